#!/usr/bin/env bash
# Checks the packages from the outside, as a user gets them: the Debian
# package unpacked into a temporary root runs `yalo --version` and one
# `yalo pulse` / `yalo pulses`, carries its man page and needs no shared
# library (yalo is linked statically); the Windows .zip holds yalo.exe and
# mid_iteration_alarm.exe, and its yalo.exe prints the version under wine.
# Called by `make check-packages`.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "check-packages: $*" >&2; exit 1; }
scratch=$(mktemp -d)
source scripts/wine-session.sh
trap 'stop_wine; rm -rf "$scratch"' EXIT

# ---- Debian package ----
debs=(build/default/packages/mav_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one .deb in build/default/packages (make package)"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -c "$deb"
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
[[ -f $root/usr/share/man/man1/yalo.1.gz ]] || fail "no man page in $deb"
yalo="$root/usr/bin/yalo"
needed=$(readelf -d "$yalo" | grep '(NEEDED)' || true)
[[ -z $needed ]] || fail "yalo needs shared libraries: $needed"
[[ $("$yalo" --version) == "mav v$version" ]] || fail "yalo --version: $("$yalo" --version), package $version"
export MAV_HOME="$scratch/home"
"$yalo" pulse package-check +1h "from the package"
listed=$("$yalo" pulses package-check)
[[ $listed == *'"message":"from the package"'* ]] || fail "yalo pulses printed: $listed"
echo "$deb: yalo --version, pulse and pulses work from the unpacked package"

# ---- Windows .zip ----
zips=(build/windows/packages/mav-*-win64.zip)
[[ ${#zips[@]} -eq 1 && -f ${zips[0]} ]] || fail "expected one .zip in build/windows/packages (make package-windows)"
zip=${zips[0]}
mkdir "$scratch/zip"
(cd "$scratch/zip" && cmake -E tar xf "$OLDPWD/$zip")
for exe in yalo.exe mid_iteration_alarm.exe; do
  found=$(find "$scratch/zip" -name "$exe")
  [[ -n $found ]] || fail "$zip lacks $exe"
done
(cd "$scratch/zip" && find . -type f | sort)
# Into a file: a wine process's output pipe may stay open after it ends.
scripts/wine-run.sh "$(find "$scratch/zip" -name yalo.exe)" --version >"$scratch/version.txt"
[[ $(tr -d '\r' <"$scratch/version.txt") == "mav v$version" ]] || fail "yalo.exe --version: $(cat "$scratch/version.txt")"
echo "$zip: yalo.exe --version works under wine"

#!/usr/bin/env bash
# Installs the Debian packages a build needs, only when one is missing.
# Usage: scripts/install-deps.sh [run|native|windows|fuzz|package]...
set -euo pipefail

# `make run`: yalo and the alarm scenarios, which need GoogleTest but none of
# the tests' or benchmarks' packages.
run=(g++ make cmake ninja-build pkg-config libsqlite3-dev nlohmann-json3-dev
     libfmt-dev libcli11-dev libgtest-dev)
native=(g++ make cmake ninja-build pkg-config libsqlite3-dev nlohmann-json3-dev
        libfmt-dev libcli11-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
        python3 procps sqlite3 strace ccache)
windows=(g++-mingw-w64-x86-64-posix wine64 wine googletest nlohmann-json3-dev
         libfmt-dev libcli11-dev cmake ninja-build make)
# The MCP server's test drives it with the official SDK client on Node.js; any
# Node.js 18 or later serves, so Debian's is installed only when there is none.
command -v npm >/dev/null || native+=(nodejs npm)
# scripts/fetch-sqlite.sh takes SQLite's source from the npm registry; any npm
# serves, so Debian's is installed only when there is none.
command -v npm >/dev/null || windows+=(npm)
# `make package`: the man page from --help, and dpkg-shlibdeps (with `file`)
# for the package's dependencies.
package=(help2man dpkg-dev file)
# clang compiles against GCC's C++ library, which comes with g++.
fuzz=(clang libclang-rt-dev g++ make cmake ninja-build pkg-config libsqlite3-dev
      nlohmann-json3-dev libfmt-dev libcli11-dev)

wanted=()
for set in "${@:-native}"; do
  case "$set" in
    run) wanted+=("${run[@]}") ;;
    native) wanted+=("${native[@]}") ;;
    windows) wanted+=("${windows[@]}") ;;
    fuzz) wanted+=("${fuzz[@]}") ;;
    package) wanted+=("${package[@]}") ;;
    *) echo "install-deps: unknown package set '$set'" >&2; exit 2 ;;
  esac
done

install_missing() {
  local missing=() pkg status sudo
  for pkg in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0

  echo "Installing: ${missing[*]}" >&2
  if [[ $(id -u) -eq 0 ]]; then
    sudo=()
  elif command -v sudo >/dev/null; then
    sudo=(sudo)
  else
    echo "install-deps: need root or sudo to install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The test-only npm packages, exactly as package-lock.json pins them; again
# only when the installed ones are not those.
install_test_packages() {
  local dir
  dir="$(dirname "$0")/../tests/mcp_client"
  if [[ ! -f "$dir/node_modules/.package-lock.json" || "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]]; then
    echo "Installing the test packages of tests/mcp_client (npm ci)" >&2
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
}

install_missing
for set in "${@:-native}"; do
  if [[ "$set" == native ]]; then install_test_packages; fi
done

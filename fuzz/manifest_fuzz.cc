// The plugin manifest lookup.
//
// Input: the text of installed_plugins.json, parsed as the agent parses it.
//
// Properties: a value is returned exactly when each step of the path
// plugins -> "mav@morrim" -> [0] -> installPath holds (an object, an object,
// a non-empty array, an object, a string), and it is the string found there.
#include <string>

#include <nlohmann/json.hpp>

#include "common/handoff.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = mav::fuzz::as_text(data, size);
  auto manifest = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (manifest.is_discarded()) return 0;
  auto found = mav::install_path_from_manifest(manifest);

  // The same walk by JSON pointers, checking the type at every step.
  using pointer = nlohmann::json::json_pointer;
  auto holds = [&](const char* path, auto&& is_right_type) {
    pointer p(path);
    return manifest.contains(p) && is_right_type(manifest.at(p));
  };
  const bool path_holds =
      manifest.is_object() && holds("/plugins", [](const auto& v) { return v.is_object(); }) &&
      holds("/plugins/mav@morrim", [](const auto& v) { return v.is_array() && !v.empty(); }) &&
      holds("/plugins/mav@morrim/0", [](const auto& v) { return v.is_object(); }) &&
      holds("/plugins/mav@morrim/0/installPath", [](const auto& v) { return v.is_string(); });

  FUZZ_CHECK(found.has_value() == path_holds);
  if (found) FUZZ_CHECK(*found == manifest.at(pointer("/plugins/mav@morrim/0/installPath")).get<std::string>());
  return 0;
}

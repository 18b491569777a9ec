// The pulse file reader, with the writer it feeds.
//
// Input: the whole content of a pulse file.
//
// Properties: the entries loaded are exactly the elements that are objects
// with an integral "epoch" in the signed 64-bit range and a string "message",
// in file order, of a file that is one JSON array nested at most 128 levels; what loads survives a save and a reload unchanged, and a
// second save writes the same text; the text written for the whole array (as
// when a pulse is appended) reads back as the same array.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "test_shortcuts.h"
#include "yalo/pulse_file.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

fs::path g_dir;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_all(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  FUZZ_CHECK(out.good());
}

// An epoch qualifies when the number is written as a plain integer: the
// library prints every non-integral number with a point or an exponent.
bool integral_in_range(const json& value, std::int64_t& out) {
  if (!value.is_number()) return false;
  std::string digits = value.dump();
  std::size_t start = digits[0] == '-' ? 1 : 0;
  if (start == digits.size() || digits.find_first_not_of("0123456789", start) != std::string::npos) return false;
  __int128 v = 0;
  for (std::size_t i = start; i < digits.size(); ++i) {
    v = v * 10 + (digits[i] - '0');
    if (v > static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) + 1) return false;
  }
  if (start == 1) v = -v;
  if (v > std::numeric_limits<std::int64_t>::max()) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

std::vector<mav::PulseEntry> reference_entries(const json& array) {
  std::vector<mav::PulseEntry> out;
  for (const auto& element : array) {
    if (!element.is_object() || !element.contains("epoch") || !element.contains("message")) continue;
    std::int64_t epoch = 0;
    if (!integral_in_range(element["epoch"], epoch) || !element["message"].is_string()) continue;
    out.push_back({epoch, element["message"].get<std::string>()});
  }
  return out;
}

// The deepest nesting of arrays and objects in a text, by the library's own
// tokenizer rather than the reader's bracket count.
struct Nesting : mav::fuzz::AcceptingSax {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return --depth, true; }
  bool open() {
    deepest = std::max(deepest, ++depth);
    return true;
  }
};

void remove_dir() {
  std::error_code ec;
  fs::remove_all(g_dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // $TMPDIR when given (scripts/run-fuzz.sh points it into its scratch
  // directory, which it removes even after a crash), else a memory file
  // system when there is one: every save flushes to disk.
  std::error_code ec;
  fs::path base = std::getenv("TMPDIR") == nullptr && fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm")
                                                                                       : fs::temp_directory_path();
  std::string pattern = (base / "mav-fuzz-pulses-XXXXXX").string();
  FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
  g_dir = pattern;
  std::atexit(remove_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = mav::fuzz::as_text(data, size);
  const fs::path input = g_dir / "input.json";
  const fs::path saved = g_dir / "saved.json";
  write_all(input, text);

  auto loaded = mav::load_pulses(input);
  FUZZ_CHECK(loaded.modified.has_value());

  json parsed = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  Nesting nesting;
  json::sax_parse(text.begin(), text.end(), &nesting, nlohmann::json::input_format_t::json, /*strict=*/false);
  const bool is_array = mav::fuzz::reference_utf8(text) && !parsed.is_discarded() && parsed.is_array() &&
                        nesting.deepest <= 128;
  if (!is_array) {
    FUZZ_CHECK(loaded.entries.empty());
  } else {
    FUZZ_CHECK(loaded.entries == reference_entries(parsed));
  }

  // Load, save, reload: the same entries, and a second save writes the same text.
  FUZZ_CHECK(mav::save_pulses(saved, loaded.entries));
  std::string first = read_all(saved);
  if (loaded.entries.empty()) FUZZ_CHECK(first == "[]");
  FUZZ_CHECK(first.empty() || first.back() != '\n');
  auto reloaded = mav::load_pulses(saved);
  FUZZ_CHECK(reloaded.entries == loaded.entries);
  FUZZ_CHECK(mav::save_pulses(saved, reloaded.entries));
  FUZZ_CHECK(read_all(saved) == first);

  // Appending keeps every element as parsed, skipped ones included.
  if (is_array) {
    json appended = parsed;
    appended.push_back(mav::pulse_to_json({-1, "appended"}));
    std::string whole = mav::pulse_file_text(appended);
    json back = json::parse(whole, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(!back.is_discarded() && back == appended);
    auto expected = reference_entries(parsed);
    expected.push_back({-1, "appended"});
    FUZZ_CHECK(reference_entries(back) == expected);
    for (const auto& element : back) {
      if (auto entry = mav::pulse_from_json(element)) {
        FUZZ_CHECK(mav::pulse_from_json(mav::pulse_to_json(*entry)) == entry);
      }
    }
  }
  return 0;
}

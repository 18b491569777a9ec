// The info.json reader, with its writer.
//
// Input: the text of an info.json file.
//
// Properties: a text that parses serialises to a compact text that parses to
// the same record, and serialising that record again gives the same text; the
// reader accepts exactly what a reference reading of the JSON value accepts
// (an object with the six required members of the right types, optional ones
// null or absent, no repeated top-level key; or an array of exactly nine).
#include <array>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/agent_record.h"
#include "fuzz_support.h"

namespace {

using json = nlohmann::ordered_json;

constexpr std::array<const char*, 9> kFields = {"yalo_id", "started",    "mode",      "pid",     "session_id",
                                                "state",   "parent_pid", "parent_id", "agent_id"};
constexpr std::array<const char*, 7> kStates = {"listener", "capsule", "live", "psyche", "spine", "touch", "working"};

// Notes whether a top-level object repeats a key; everything else passes.
struct RepeatedKeys : mav::fuzz::AcceptingSax {
  int depth = 0;
  std::set<std::string> seen;
  bool repeated = false;
  bool start_object(std::size_t) override { return ++depth, true; }
  bool key(string_t& k) override {
    if (depth == 1 && !seen.insert(k).second) repeated = true;
    return true;
  }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return ++depth, true; }
  bool end_array() override { return --depth, true; }
};

// A JSON integer from 0 to 4294967295, digits only, judged from the number as
// printed. A minus sign, even on zero, makes it negative: the library stores
// every number written with one as signed, and prints "-0" as "0".
std::optional<std::uint32_t> u32_of(const json& value) {
  if (!value.is_number() || (value.is_number_integer() && !value.is_number_unsigned())) return std::nullopt;
  std::string digits = value.dump();
  if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  auto v = std::stoull(digits);
  if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<mav::InfoJson> reference_record(const std::array<const json*, 9>& v) {
  for (int i = 0; i < 6; ++i) {
    if (v[i] == nullptr) return std::nullopt;
  }
  mav::InfoJson info;
  for (int i : {0, 1, 2, 4}) {
    if (!v[i]->is_string()) return std::nullopt;
  }
  info.yalo_id = v[0]->get<std::string>();
  info.started = v[1]->get<std::string>();
  info.mode = v[2]->get<std::string>();
  info.session_id = v[4]->get<std::string>();
  if (auto number = u32_of(*v[3])) {
    info.pid = *number;
  } else if (v[3]->is_string()) {
    info.pid = v[3]->get<std::string>();
  } else {
    return std::nullopt;
  }
  if (!v[5]->is_string()) return std::nullopt;
  bool known = false;
  for (std::size_t i = 0; i < kStates.size(); ++i) {
    if (v[5]->get<std::string>() == kStates[i]) {
      info.state = static_cast<mav::PerchState>(i);
      known = true;
    }
  }
  if (!known) return std::nullopt;
  if (v[6] != nullptr && !v[6]->is_null()) {
    auto number = u32_of(*v[6]);
    if (!number) return std::nullopt;
    info.parent_pid = *number;
  }
  for (int i : {7, 8}) {
    if (v[i] == nullptr || v[i]->is_null()) continue;
    if (!v[i]->is_string()) return std::nullopt;
    (i == 7 ? info.parent_id : info.agent_id) = v[i]->get<std::string>();
  }
  return info;
}

std::optional<mav::InfoJson> reference_parse(std::string_view text) {
  json parsed = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  std::array<const json*, 9> values{};
  if (parsed.is_object()) {
    RepeatedKeys sax;
    json::sax_parse(text.begin(), text.end(), &sax);
    if (sax.repeated) return std::nullopt;
    for (std::size_t i = 0; i < 9; ++i) {
      if (parsed.contains(kFields[i])) values[i] = &parsed[kFields[i]];
    }
    return reference_record(values);
  }
  if (parsed.is_array() && parsed.size() == 9) {
    for (std::size_t i = 0; i < 9; ++i) values[i] = &parsed[i];
    return reference_record(values);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = mav::fuzz::as_text(data, size);
  auto record = mav::parse_info(text);
  auto expected = reference_parse(text);
  FUZZ_CHECK(record.ok() == expected.has_value());
  if (!record) return 0;
  FUZZ_CHECK(*record == *expected);

  auto first = mav::serialize_info(*record);
  FUZZ_CHECK(first);
  auto back = mav::parse_info(*first);
  FUZZ_CHECK(back);
  FUZZ_CHECK(*back == *record);
  auto second = mav::serialize_info(*back);
  FUZZ_CHECK(second && *second == *first);

  // Compact, members in field order, absent optionals left out.
  json written = json::parse(*first);
  FUZZ_CHECK(written.dump() == *first);
  std::vector<std::string> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  std::vector<std::string> order;
  for (std::size_t i = 0; i < 9; ++i) {
    bool present = i < 6 || (i == 6 && record->parent_pid) || (i == 7 && record->parent_id) ||
                   (i == 8 && record->agent_id);
    if (present) order.emplace_back(kFields[i]);
  }
  FUZZ_CHECK(keys == order);
  return 0;
}

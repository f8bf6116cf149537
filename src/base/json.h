// JSON helpers over nlohmann::ordered_json: parsing that returns errors instead
// of throwing, compact output that replaces invalid UTF-8, omit-when-empty
// setters, lists that are never null, and case-insensitive key lookup for
// decoding (unknown keys are ignored by the decoders that use these).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessaro::base {

using Json = nlohmann::ordered_json;

Result<Json> ParseJSON(std::string_view text);
// Compact text; invalid UTF-8 in strings becomes U+FFFD. indent > 0 pretty-prints.
std::string DumpJSON(const Json& value, int indent = -1);

// Finds a member by exact name first, then by ASCII case-insensitive name.
const Json* FindKey(const Json& object, std::string_view key);

// Typed lookups that return nullopt when the key is absent or of another type.
std::optional<std::string> GetString(const Json& object, std::string_view key);
std::optional<int64_t> GetInt(const Json& object, std::string_view key);
std::optional<bool> GetBool(const Json& object, std::string_view key);

template <typename T>
void SetIfNotEmpty(Json& object, const char* key, const T& value) {
  if (!value.empty()) object[key] = value;
}
inline void SetIfNonZero(Json& object, const char* key, int64_t value) {
  if (value != 0) object[key] = value;
}

// An array value, [] when the list is empty.
template <typename T, typename F>
Json ArrayOf(const std::vector<T>& items, F toJson) {
  Json arr = Json::array();
  for (const auto& item : items) arr.push_back(toJson(item));
  return arr;
}
template <typename T>
Json ArrayOf(const std::vector<T>& items) {
  Json arr = Json::array();
  for (const auto& item : items) arr.push_back(item);
  return arr;
}

}  // namespace tessaro::base

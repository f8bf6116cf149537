/*
 * Wraps the JSON library so that bad input shows up as an Err, a null pointer or nullopt. The
 * typed getters all go through FindKey and then check the type without converting.
 */
#include "base/json.h"

#include "base/strings.h"

namespace tessaro::base {

Result<Json> ParseJSON(std::string_view text) {
  // The final false turns exceptions off; a syntax error then yields a discarded value.
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return Err("invalid JSON");
  return value;
}

std::string DumpJSON(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

const Json* FindKey(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(key);
  if (exact != object.end()) return &*exact;
  // Members are visited in insertion order, so the first case-insensitive match wins.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::optional<std::string> GetString(const Json& object, std::string_view key) {
  const Json* v = FindKey(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<int64_t> GetInt(const Json& object, std::string_view key) {
  const Json* v = FindKey(object, key);
  // A number written as 1.0 is a float and gives nullopt.
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<int64_t>();
}

std::optional<bool> GetBool(const Json& object, std::string_view key) {
  const Json* v = FindKey(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace tessaro::base

// Decoding of JSON objects into records the way the configuration file and
// the messages of the phone expect: members in any order, names matched
// exactly or else without regard to ASCII letter case, unknown members
// ignored, null leaving a field as it is, and a value of the wrong type (or a
// number out of the field's range) an error. Internal to the package.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tessaro::profile {

class JSONFields {
 public:
  using Decoder = std::function<base::Status(const base::Json&)>;

  JSONFields& String(std::string_view name, std::string& out);
  JSONFields& Bool(std::string_view name, bool& out);
  JSONFields& Uint16(std::string_view name, uint16_t& out);
  JSONFields& Int64(std::string_view name, int64_t& out);
  JSONFields& StringList(std::string_view name, std::vector<std::string>& out);
  JSONFields& Uint16List(std::string_view name, std::vector<uint16_t>& out);
  // A field of any other shape; the decoder sees every non-null value.
  JSONFields& Custom(std::string_view name, Decoder decode);

  // Decodes `value`, which must be an object (or null, which changes nothing).
  base::Status Decode(const base::Json& value) const;

 private:
  struct Field {
    std::string name;
    Decoder decode;
  };
  const Field* find(std::string_view key) const;
  std::vector<Field> fields_;
};

// The type words of error messages ("string", "number", "object", ...).
std::string_view JSONTypeName(const base::Json& value);

}  // namespace tessaro::profile

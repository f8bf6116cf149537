/*
 * Maps the members of a JSON object onto C++ variables. A caller first registers names with the
 * typed methods, which wrap a type check and an assignment in a decoder and pass it to Custom;
 * Decode then walks the object and runs the decoder that find picks for each key. The decoders
 * hold references, so the variables must outlive the last Decode. Members are stored as they are
 * met, so a failed Decode may leave earlier ones already changed.
 */
#include "profile/json_fields.h"

#include <limits>

#include "base/strings.h"

namespace tessaro::profile {

namespace {

base::Error typeError(const base::Json& value, std::string_view want) {
  return base::Errorf("json: cannot decode {} into a value of type {}", JSONTypeName(value), want);
}

// Integers only: 49295.0 or 4.9e4 are refused like any other non-integer.
base::Result<int64_t> integerIn(const base::Json& v, int64_t lo, int64_t hi, std::string_view want) {
  // Must come first, because is_number_integer is also true for unsigned values, and reading a
  // large one as int64_t would turn it negative. Only the upper bound is tested, which is enough
  // since both callers pass a lower bound of 0 or less. For uint16, 65535 passes and 65536
  // overflows.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi))
      return base::Err(base::Errorf("json: number {} overflows {}", u, want));
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    // Negative numbers arrive here: -1 is below the uint16 minimum of 0 and is reported as an
    // overflow, not as a wrong type.
    if (i < lo || i > hi) return base::Err(base::Errorf("json: number {} overflows {}", i, want));
    return i;
  }
  return base::Err(typeError(v, want));
}

base::Result<uint16_t> uint16Of(const base::Json& v) {
  auto i = integerIn(v, 0, std::numeric_limits<uint16_t>::max(), "uint16");
  if (!i) return base::Err(i.error());
  return static_cast<uint16_t>(*i);
}

}  // namespace

std::string_view JSONTypeName(const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::null:
      return "null";
    case base::Json::value_t::boolean:
      return "bool";
    case base::Json::value_t::string:
      return "string";
    case base::Json::value_t::array:
      return "array";
    case base::Json::value_t::object:
      return "object";
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
    case base::Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

JSONFields& JSONFields::String(std::string_view name, std::string& out) {
  return Custom(name, [&out](const base::Json& v) -> base::Status {
    if (!v.is_string()) return base::Err(typeError(v, "string"));
    out = v.get<std::string>();
    return base::Ok();
  });
}

JSONFields& JSONFields::Bool(std::string_view name, bool& out) {
  return Custom(name, [&out](const base::Json& v) -> base::Status {
    if (!v.is_boolean()) return base::Err(typeError(v, "bool"));
    out = v.get<bool>();
    return base::Ok();
  });
}

JSONFields& JSONFields::Uint16(std::string_view name, uint16_t& out) {
  return Custom(name, [&out](const base::Json& v) -> base::Status {
    auto u = uint16Of(v);
    if (!u) return base::Err(u.error());
    out = *u;
    return base::Ok();
  });
}

JSONFields& JSONFields::Int64(std::string_view name, int64_t& out) {
  return Custom(name, [&out](const base::Json& v) -> base::Status {
    // The upper bound still matters with the full range: an unsigned value above the int64_t
    // maximum is refused instead of wrapping.
    auto i = integerIn(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "int");
    if (!i) return base::Err(i.error());
    out = *i;
    return base::Ok();
  });
}

JSONFields& JSONFields::StringList(std::string_view name, std::vector<std::string>& out) {
  return Custom(name, [&out](const base::Json& v) -> base::Status {
    if (!v.is_array()) return base::Err(typeError(v, "[]string"));
    // Collected apart and moved at the end, so a bad item leaves the caller's list as it was, and
    // a good list replaces the old content instead of extending it.
    std::vector<std::string> items;
    for (const auto& item : v) {
      if (item.is_null()) {
        // A null item keeps its place as an empty string, so later items do not shift: ["a", null,
        // "b"] gives three entries.
        items.emplace_back();
        continue;
      }
      if (!item.is_string()) return base::Err(typeError(item, "string"));
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return base::Ok();
  });
}

JSONFields& JSONFields::Uint16List(std::string_view name, std::vector<uint16_t>& out) {
  return Custom(name, [&out](const base::Json& v) -> base::Status {
    if (!v.is_array()) return base::Err(typeError(v, "[]uint16"));
    std::vector<uint16_t> items;
    for (const auto& item : v) {
      if (item.is_null()) {
        // As in StringList, null holds its position, here as 0.
        items.push_back(0);
        continue;
      }
      auto u = uint16Of(item);
      if (!u) return base::Err(u.error());
      items.push_back(*u);
    }
    out = std::move(items);
    return base::Ok();
  });
}

JSONFields& JSONFields::Custom(std::string_view name, Decoder decode) {
  fields_.push_back(Field{std::string(name), std::move(decode)});
  return *this;
}

const JSONFields::Field* JSONFields::find(std::string_view key) const {
  // Exact spelling is tried over all fields before letter case is ignored. With fields Port and
  // port registered in that order, the key port finds the second, which a single loose pass would
  // miss.
  for (const auto& f : fields_) {
    if (f.name == key) return &f;
  }
  for (const auto& f : fields_) {
    if (base::EqualFoldASCII(f.name, key)) return &f;
  }
  return nullptr;
}

base::Status JSONFields::Decode(const base::Json& value) const {
  if (value.is_null()) return base::Ok();
  if (!value.is_object()) return base::Err(typeError(value, "object"));
  // Members are applied in order, so of two spellings of one name the later wins.
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Null is skipped before the lookup, so no decoder sees it, those given to Custom included,
    // and the variable keeps the value it had.
    if (it.value().is_null()) continue;
    const Field* f = find(it.key());
    if (f == nullptr) continue;
    if (auto st = f->decode(it.value()); !st) {
      // Quotes the key as the input spelled it, which may differ in case from the registered name.
      return base::Err(base::Wrapf(st.error(), "field {}: ", base::Quote(it.key())));
    }
  }
  return base::Ok();
}

}  // namespace tessaro::profile

#pragma once
// The JSON codec of the data folder.
//
// Writing: records are built as ordered objects (fields in declared order); free-form objects go
// through SortKeys. MarshalUTF8 writes raw UTF-8 (also "<", ">", "&", U+2028, U+2029), short
// escapes for \" \\ \b \f \n \r \t, lower-case \u00xx for other controls, and U+FFFD for invalid
// bytes. MarshalEscaped additionally writes "<", ">", "&", U+2028 and U+2029 as \u sequences, for
// the files that want them escaped.
//
// Reading is lenient: ParseJSON turns invalid UTF-8 and lone surrogate escapes into U+FFFD and
// never throws. ObjectReader finds a key exactly, else without regard to letter case; unknown keys
// are ignored, null and missing keys leave the destination as it was, and a value of the wrong
// type is an error rather than a silent conversion.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base {

using Json = nlohmann::ordered_json;

// indent < 0: one line. No final newline.
std::string MarshalUTF8(const Json& v, int indent = -1);
std::string MarshalEscaped(const Json& v, int indent = -1);
// Keys of every object in v sorted byte-wise, recursively.
Json SortKeys(const Json& v);

Result<Json> ParseJSON(std::string_view text);

// Nesting deeper than this is refused rather than risking the stack.
inline constexpr int kMaxJSONDepth = 10000;

// ---- Decoding values into C++ fields -------------------------------------------------------

Error TypeError(const Json& j, std::string_view field, std::string_view want);

Status DecodeValue(const Json& j, std::string& out, std::string_view field);
Status DecodeValue(const Json& j, bool& out, std::string_view field);
Status DecodeValue(const Json& j, double& out, std::string_view field);
Status DecodeValue(const Json& j, Time& out, std::string_view field);
Status DecodeValue(const Json& j, Json& out, std::string_view field);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Status DecodeValue(const Json& j, T& out, std::string_view field) {
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Fail(TypeError(j, field, "integer"));
    out = static_cast<T>(v);
    return Ok();
  }
  if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0) return Fail(TypeError(j, field, "unsigned integer"));
      if (static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return Fail(TypeError(j, field, "integer"));
    } else {
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return Fail(TypeError(j, field, "integer"));
    }
    out = static_cast<T>(v);
    return Ok();
  }
  return Fail(TypeError(j, field, "integer"));
}

// Containers decode element by element; declared first so they can nest in any order.
template <class T>
Status DecodeValue(const Json& j, std::optional<T>& out, std::string_view field);
template <class T>
Status DecodeValue(const Json& j, std::vector<T>& out, std::string_view field);
template <class T>
Status DecodeValue(const Json& j, std::map<std::string, T>& out, std::string_view field);

// Records provide `base::Status FromJSON(const base::Json&, Record&)`, found by ADL.
template <class T>
concept JsonRecord = requires(const Json& j, T& t) {
  { FromJSON(j, t) } -> std::same_as<Status>;
};

template <JsonRecord T>
Status DecodeValue(const Json& j, T& out, std::string_view field) {
  if (!j.is_object()) return Fail(TypeError(j, field, "object"));
  return FromJSON(j, out);
}

template <class T>
Status DecodeValue(const Json& j, std::optional<T>& out, std::string_view field) {
  if (j.is_null()) return Ok();
  T v = out ? *out : T{};
  if (auto s = DecodeValue(j, v, field); !s) return s;
  out = std::move(v);
  return Ok();
}

template <class T>
Status DecodeValue(const Json& j, std::vector<T>& out, std::string_view field) {
  if (j.is_null()) return Ok();
  if (!j.is_array()) return Fail(TypeError(j, field, "array"));
  std::vector<T> v;
  v.reserve(j.size());
  for (const auto& e : j) {
    T item{};
    if (!e.is_null())
      if (auto s = DecodeValue(e, item, field); !s) return s;
    v.push_back(std::move(item));
  }
  out = std::move(v);
  return Ok();
}

template <class T>
Status DecodeValue(const Json& j, std::map<std::string, T>& out, std::string_view field) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(TypeError(j, field, "object"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    T item{};
    if (!it.value().is_null())
      if (auto s = DecodeValue(it.value(), item, field); !s) return s;
    out[it.key()] = std::move(item);
  }
  return Ok();
}

// Lenient field lookup over one JSON object.
class ObjectReader {
 public:
  // j must be an object (null reads as an empty object).
  explicit ObjectReader(const Json& j) : j_(j) {}

  // The value of key: exact match first, else the first key equal without regard to case.
  const Json* Find(std::string_view key) const;
  // The key is present with a value other than null.
  bool Has(std::string_view key) const {
    const Json* v = Find(key);
    return v && !v->is_null();
  }
  // Decodes the key's value into out; a missing key or null leaves out unchanged.
  template <class T>
  Status Get(std::string_view key, T& out) const {
    const Json* v = Find(key);
    if (!v || v->is_null()) return Ok();
    return DecodeValue(*v, out, key);
  }

 private:
  const Json& j_;
};

// Decodes a whole text into a record (ParseJSON then FromJSON).
template <class T>
Status DecodeText(std::string_view text, T& out) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  if (j->is_null()) return Ok();
  return DecodeValue(*j, out, "");
}

// Time as a JSON string (RFC 3339 with nanoseconds).
inline Json TimeJSON(const Time& t) { return FormatRFC3339Nano(t); }

}  // namespace base

#pragma once
// Decoding JSON Lines records straight into structs with simdjson On-Demand, for the files read at
// start-up that grow with use (transcripts, tool logs).
//
// The fast path takes only the plain shape our writers produce: one object whose keys all equal a
// field's key exactly, each at most once, with values of the field's type or null. Anything else
// (a key matching only without regard to case, an unknown or repeated key, invalid UTF-8, a lone
// surrogate escape, a type mismatch, malformed text) makes it give up, and the caller decodes the
// line with the general lenient reader (base/json.h), which then decides. So both paths read every
// line alike; the fast one only avoids building a DOM.
#include <simdjson.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "store/text.h"

namespace store::fastjson {

namespace od = simdjson::ondemand;

// One field of a record: its key and a setter that decodes a non-null value (false: give up).
template <class Rec>
struct Field {
  std::string_view key;
  bool (*set)(od::value& v, Rec& out);
};

inline bool getString(od::value& v, std::string& out) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out.assign(s.data(), s.size());
  return true;
}

// A long text, packed into the reading thread's blocks (see store/text.h).
inline bool getText(od::value& v, Text& out) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out = Text::Packed(s);
  return true;
}

// A short value repeated on many lines, shared with its earlier equals (see store/text.h).
inline bool getSharedText(od::value& v, Text& out) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out = Text::Shared(s);
  return true;
}

inline bool getInt(od::value& v, int64_t& out) { return !v.get_int64().get(out); }

inline bool getTime(od::value& v, base::Time& out) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  auto t = base::ParseRFC3339(s);
  if (!t) return false;
  out = *t;
  return true;
}

// A list of texts; a null item reads as the empty text.
inline bool getStrings(od::value& v, std::vector<std::string>& out) {
  od::array arr;
  if (v.get_array().get(arr)) return false;
  std::vector<std::string> list;
  for (auto item : arr) {
    od::value e;
    if (item.get(e)) return false;
    bool isNull = false;
    if (e.is_null().get(isNull)) return false;
    list.emplace_back();
    if (!isNull && !getString(e, list.back())) return false;
  }
  out = std::move(list);
  return true;
}

// One parser and one padded copy buffer, reused for every line of a file.
class Parser {
 public:
  // Decodes line into out (which should start as a fresh record); false: use the general reader.
  template <class Rec, size_t N>
  bool decode(std::string_view line, const std::array<Field<Rec>, N>& fields, Rec& out) {
    return decode(line, line.size(), fields, out);
  }

  // The same for a line inside a larger buffer of which `readable` bytes from the line's start
  // may be read: with room for the parser's padding the line is parsed where it lies, not copied.
  template <class Rec, size_t N>
  bool decode(std::string_view line, size_t readable, const std::array<Field<Rec>, N>& fields, Rec& out) {
    static_assert(N <= 32);
    simdjson::padded_string_view view;
    if (readable >= line.size() + simdjson::SIMDJSON_PADDING) {
      view = simdjson::padded_string_view(line.data(), line.size(), readable);
    } else {
      pad_.assign(line.data(), line.size());
      pad_.append(simdjson::SIMDJSON_PADDING, ' ');
      view = simdjson::padded_string_view(pad_.data(), line.size(), pad_.size());
    }
    od::document doc;
    if (parser_.iterate(view).get(doc)) return false;
    od::object obj;
    if (doc.get_object().get(obj)) return false;
    uint32_t seen = 0;
    for (auto field : obj) {
      std::string_view key;
      if (field.unescaped_key().get(key)) return false;
      size_t i = 0;
      while (i < N && fields[i].key != key) ++i;
      if (i == N || (seen & (uint32_t{1} << i))) return false;
      seen |= uint32_t{1} << i;
      od::value v;
      if (field.value().get(v)) return false;
      bool isNull = false;
      if (v.is_null().get(isNull)) return false;
      if (!isNull && !fields[i].set(v, out)) return false;
    }
    // Nothing may follow the object.
    return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
  }

 private:
  od::parser parser_;
  std::string pad_;
};

}  // namespace store::fastjson

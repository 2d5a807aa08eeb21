/*
 * Turns JSON values into text and back, and checks types as values move into C++ variables.
 * Writing goes through dump, which repairs invalid UTF-8 in a copy where needed; MarshalEscaped
 * then works on the finished text. Reading repairs bytes first, lets prepare check nesting and
 * surrogates, and then runs the parser, whose exceptions become error results. The DecodeValue
 * overloads refuse a wrong type through TypeError, and ObjectReader::Find looks up the values
 * handed to them by field name.
 */
#include "base/json.h"

#include <algorithm>

#include "base/utf8.h"

namespace base {
namespace {

// Walks the tree without copying and stops at the first bad string or key, so a valid value costs
// dump no second tree.
bool hasInvalidUTF8(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return !utf8::Valid(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return std::any_of(v.begin(), v.end(), [](const Json& e) { return hasInvalidUTF8(e); });
    case Json::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it)
        if (!utf8::Valid(it.key()) || hasInvalidUTF8(it.value())) return true;
      return false;
    default:
      return false;
  }
}

// Replaces every invalid byte with U+FFFD, one per byte, before the encoder sees it.
Json repairUTF8(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return utf8::ToValid(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : v) out.push_back(repairUTF8(e));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      // Two keys that become equal once repaired share one entry: it keeps the first one's place
      // and the last one's value.
      for (auto it = v.begin(); it != v.end(); ++it) out[utf8::ToValid(it.key())] = repairUTF8(it.value());
      return out;
    }
    default:
      return v;
  }
}

std::string dump(const Json& v, int indent) {
  // The replace handler by itself would write one mark for a cut-off sequence such as E4 B8;
  // repairing first gives two, one per byte.
  if (hasInvalidUTF8(v)) return repairUTF8(v).dump(indent, ' ', false, Json::error_handler_t::replace);
  return v.dump(indent, ' ', false, Json::error_handler_t::replace);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int parseU(std::string_view s, size_t i) {  // s[i] == '\\', s[i+1] == 'u'
  if (i + 6 > s.size() || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// One pass over the text: checks nesting depth and rewrites lone surrogate escapes as \ufffd
// (the parser refuses them; the store reads them as U+FFFD). Returns false when too deep.
bool prepare(std::string_view in, std::string& out, bool& rewritten) {
  int depth = 0;
  bool inString = false;
  rewritten = false;
  size_t copied = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (c == '[' || c == '{') {
        // Brackets inside strings don't count, which is why the scan has to track quotes and
        // escapes at all.
        if (++depth > kMaxJSONDepth) return false;
      } else if (c == ']' || c == '}') {
        --depth;
      }
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\' || i + 1 >= in.size()) continue;
    if (in[i + 1] != 'u') {
      ++i;  // skip the escaped character (may be a quote or backslash)
      continue;
    }
    int u = parseU(in, i);
    // A malformed escape (-1) lands here too and stays as it is, for the parser to refuse.
    if (u < 0xD800 || u > 0xDFFF) {
      i += 5;
      continue;
    }
    // A high surrogate is kept if a low one follows directly. Otherwise just this escape is
    // replaced, and the next one is judged on its own turn.
    if (u <= 0xDBFF && i + 6 < in.size() && in[i + 6] == '\\') {
      int lo = parseU(in, i + 6);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    // Until the first rewrite out stays empty and the caller goes on with its own text. The
    // replacement is as long as the escape it replaces, so this reservation is enough.
    if (!rewritten) {
      out.reserve(in.size());
      rewritten = true;
    }
    out.append(in.substr(copied, i - copied));
    out.append("\\ufffd");
    copied = i + 6;
    i += 5;
  }
  if (rewritten) out.append(in.substr(copied));
  return true;
}

const char* typeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number";
    default: return "value";
  }
}

}  // namespace

std::string MarshalUTF8(const Json& v, int indent) { return dump(v, indent); }

std::string MarshalEscaped(const Json& v, int indent) {
  std::string s = dump(v, indent);
  std::string out;
  out.reserve(s.size() + 16);
  // These bytes occur only inside strings, so a byte-wise pass is exact.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // E2 80 A8 is U+2028 and E2 80 A9 is U+2029. Other characters starting with E2 80, such as
      // the ellipsis (E2 80 A6), take the plain copy below.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Json keeps insertion order, so inserting the keys in sorted order is what sorts the output.
// Array elements keep their places, but objects inside them are sorted too.
Json SortKeys(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(SortKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  keys.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = SortKeys(v.at(k));
  return out;
}

// The parser quotes what it read last, which is a whole string when a file ends inside one (a
// checkpoint cut short quotes a bot's whole instructions): an error shown or logged keeps only
// the start of the quote.
static std::string shortParseError(std::string what) {
  constexpr size_t kQuoted = 40;
  constexpr std::string_view kMark = "last read: '";
  const size_t at = what.find(kMark);
  if (at == std::string::npos) return what;
  const size_t from = at + kMark.size();
  // Searches from the back because the quoted text may itself contain single quotes. With no
  // closing quote this finds the opening one, before from, and the quote then runs to the end.
  size_t end = what.rfind('\'');
  if (end == std::string::npos || end < from) end = what.size();
  const std::string_view quoted(what.data() + from, end - from);
  if (utf8::Count(quoted) <= kQuoted) return what;
  return what.substr(0, from) + std::string(utf8::Cut(quoted, kQuoted)) + "…" + what.substr(end);
}

Result<Json> ParseJSON(std::string_view text) {
  // Both buffers live to the end of the function because text may be pointed at either of them
  // while the parser reads it.
  std::string fixedUTF8;
  if (!utf8::Valid(text)) {
    fixedUTF8 = utf8::ToValid(text);
    text = fixedUTF8;
  }
  std::string rewritten;
  bool changed = false;
  if (!prepare(text, rewritten, changed)) return Fail("json: nesting too deep", ErrorKind::Invalid);
  if (changed) text = rewritten;
  try {
    // The arguments after the range mean no callback, errors thrown as exceptions, and comments
    // treated as syntax errors.
    return Json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const std::exception& e) {
    return Fail("json: " + shortParseError(e.what()), ErrorKind::Invalid);
  }
}

// Names the kind of the value, not its content: a string given for n reads "json: cannot unmarshal
// string into field n of type integer". An empty field name, as for a whole text, drops the "into
// field" part.
Error TypeError(const Json& j, std::string_view field, std::string_view want) {
  std::string msg = "json: cannot unmarshal ";
  msg += typeName(j);
  if (!field.empty()) {
    msg += " into field ";
    msg += field;
  }
  msg += " of type ";
  msg += want;
  return Error(std::move(msg), ErrorKind::Invalid);
}

// As in the overloads below, out is written after the check has passed, so a refused value leaves
// it untouched.
Status DecodeValue(const Json& j, std::string& out, std::string_view field) {
  if (!j.is_string()) return Fail(TypeError(j, field, "string"));
  out = j.get<std::string>();
  return Ok();
}

Status DecodeValue(const Json& j, bool& out, std::string_view field) {
  if (!j.is_boolean()) return Fail(TypeError(j, field, "bool"));
  out = j.get<bool>();
  return Ok();
}

// Whole numbers are accepted as well, so 2 reads as 2.0; integers beyond 2^53 may be rounded.
Status DecodeValue(const Json& j, double& out, std::string_view field) {
  if (!j.is_number()) return Fail(TypeError(j, field, "number"));
  out = j.get<double>();
  return Ok();
}

Status DecodeValue(const Json& j, Time& out, std::string_view field) {
  if (!j.is_string()) return Fail(TypeError(j, field, "time"));
  auto t = ParseRFC3339(j.get_ref<const std::string&>());
  // Text that is no valid time returns the time parser's own error, which is not given the field
  // name.
  if (!t) return Fail(t.error());
  out = *t;
  return Ok();
}

Status DecodeValue(const Json& j, Json& out, std::string_view) {
  out = j;
  return Ok();
}

// Takes two passes so that an exact key wins even when a key differing in case comes before it.
// The pointer leads into the object being read and must not outlive it. A key holding null is
// still found; a value that is no object acts as an empty one.
const Json* ObjectReader::Find(std::string_view key) const {
  if (!j_.is_object()) return nullptr;
  for (auto it = j_.begin(); it != j_.end(); ++it)
    if (it.key() == key) return &it.value();
  for (auto it = j_.begin(); it != j_.end(); ++it)
    if (utf8::EqualFold(it.key(), key)) return &it.value();
  return nullptr;
}

}  // namespace base

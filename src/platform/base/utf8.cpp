/*
 * Reads, repairs, measures, trims and case-folds UTF-8 text. Decode is the base for nearly all of
 * it: callers walk a string by adding the length it returns, which is never 0, so each loop ends
 * even on broken input. A bad byte counts as one unit of length 1; each caller decides whether to
 * stop there, replace it or copy it. The functions that return a string_view point into the
 * caller's text, which must outlive the result.
 */
#include "base/utf8.h"

#include <utf8proc.h>

namespace base::utf8 {

// Requires i < s.size(), since the first byte is read without a check. On failure ok is false, len
// is 1 and the result is kReplacement, so the caller resumes at the very next byte.
char32_t Decode(std::string_view s, size_t i, size_t& len, bool& ok) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  size_t n = s.size() - i;
  unsigned char c0 = b(0);
  ok = false;
  len = 1;
  if (c0 < 0x80) {
    ok = true;
    return c0;
  }
  // Tests k against the bytes left before reading, so a sequence cut off by the end of the text is
  // rejected without reading past it.
  auto cont = [&](size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are left out because they could only encode ASCII in two bytes. C3 A9
  // gives (3 << 6) | 0x29 = U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kReplacement;
    len = 2;
    ok = true;
    return (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kReplacement;
    if (c0 == 0xE0 && b(1) < 0xA0) return kReplacement;  // overlong
    if (c0 == 0xED && b(1) > 0x9F) return kReplacement;  // surrogate
    len = 3;
    ok = true;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kReplacement;
    // Below 90 the value would fit in three bytes; after F4, anything above 8F would exceed
    // U+10FFFF.
    if (c0 == 0xF0 && b(1) < 0x90) return kReplacement;
    if (c0 == 0xF4 && b(1) > 0x8F) return kReplacement;
    len = 4;
    ok = true;
    return (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
           (b(3) & 0x3F);
  }
  // Reached by a stray continuation byte and by lead bytes that can never occur: C0, C1 and F5 to
  // FF.
  return kReplacement;
}

void Append(std::string& out, char32_t c) {
  // Surrogates and values beyond U+10FFFF have no UTF-8 form, so they are replaced before the
  // length is chosen.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC is split into 4, 6 and 6 bits and written as E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string Encode(char32_t c) {
  std::string s;
  Append(s, c);
  return s;
}

// Returns the byte offset of the first invalid sequence, or the full size. A sequence cut off at
// the end counts as invalid: "ab" followed by a lone C3 gives 2.
size_t ValidPrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    bool ok;
    Decode(s, i, len, ok);
    if (!ok) return i;
    i += len;
  }
  return i;
}

bool Valid(std::string_view s) { return ValidPrefix(s) == s.size(); }

// Tells whether s, starting at a lead byte, is a proper beginning that more bytes could complete.
// E2 82 is; E2 28 and ED A0 are not, because nothing added could make them valid.
bool IncompleteSequence(std::string_view s) {
  if (s.empty()) return false;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(0);
  size_t need;
  if (c0 >= 0xC2 && c0 <= 0xDF)
    need = 2;
  else if (c0 >= 0xE0 && c0 <= 0xEF)
    need = 3;
  else if (c0 >= 0xF0 && c0 <= 0xF4)
    need = 4;
  else
    return false;
  // With all its bytes present the sequence is no longer incomplete, whether it is valid or not.
  if (s.size() >= need) return false;
  for (size_t k = 1; k < s.size(); ++k)
    if ((b(k) & 0xC0) != 0x80) return false;
  if (s.size() >= 2) {
    // The same second-byte ranges as Decode: no overlong forms, surrogates or code points
    // beyond U+10FFFF.
    unsigned char c1 = b(1);
    if ((c0 == 0xE0 && c1 < 0xA0) || (c0 == 0xED && c1 > 0x9F) || (c0 == 0xF0 && c1 < 0x90) ||
        (c0 == 0xF4 && c1 > 0x8F))
      return false;
  }
  return true;
}

std::string ToValid(std::string_view s) {
  size_t first = ValidPrefix(s);
  if (first == s.size()) return std::string(s);
  std::string out(s.substr(0, first));
  out.reserve(s.size() + 8);
  size_t i = first;
  while (i < s.size()) {
    size_t len;
    bool ok;
    // For a bad byte c is already kReplacement, so each one gets its own replacement: a four-byte
    // character missing its last byte turns into three.
    char32_t c = Decode(s, i, len, ok);
    if (ok)
      out.append(s.substr(i, len));
    else
      Append(out, c);
    i += len;
  }
  return out;
}

size_t Count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    bool ok;
    Decode(s, i, len, ok);
    i += len;
    ++n;
  }
  return n;
}

// Counts as Count does, a bad byte being one, and cuts only between units, so no character is
// split. Text shorter than n units comes back whole.
std::string_view Cut(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len;
    bool ok;
    Decode(s, i, len, ok);
    i += len;
  }
  return s.substr(0, i);
}

bool IsSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the fixed-width spaces; the zero-width space U+200B is not trimmed.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    bool ok;
    char32_t c = Decode(s, i, len, ok);
    // A bad byte ends the trimming even if kReplacement is what was decoded, so broken bytes are
    // kept.
    if (!ok || !IsSpace(c)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view TrimRightSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t len;
    bool ok;
    char32_t c = Decode(s, start, len, ok);
    // The decoded character must end exactly at end. For 20 80 the step back reaches the space,
    // whose length 1 leaves the stray 80 uncovered, so trimming stops and both bytes stay.
    if (!ok || start + len != end || !IsSpace(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  // Bytes from 0x80 up are not touched, so multi-byte characters survive unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    bool ok;
    char32_t c = Decode(s, i, len, ok);
    if (!ok) {
      // Bad bytes are copied as they are, unlike in ToValid.
      out.append(s.substr(i, len));
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else {
      // Encoded anew because the length may change: the Kelvin sign takes three bytes, its lower
      // case k only one.
      Append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
    i += len;
  }
  return out;
}

namespace {
char32_t fold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  auto lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
  // Characters whose lower case maps back to a different upper case (ſ, K sign) fold through
  // the upper case first.
  auto upper = static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
  // ſ is its own lower case, but its upper case is S, so it folds to s and matches both s and S.
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(upper))) == lower
             ? lower
             : static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(upper)));
}
}  // namespace

// Each text advances by its own length, since characters that match may differ in size. Bad bytes
// decode to kReplacement and so match each other whatever their value.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la, lb;
    bool oka, okb;
    char32_t ca = Decode(a, i, la, oka);
    char32_t cb = Decode(b, j, lb, okb);
    if (ca != cb && fold(ca) != fold(cb)) return false;
    i += la;
    j += lb;
  }
  // If one text ends first, the other still has characters left and the two are not equal.
  return i == a.size() && j == b.size();
}

}  // namespace base::utf8

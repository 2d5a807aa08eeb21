#include "gui/text_edit.h"

#include <algorithm>

#include "base/utf8.h"

namespace gui {

size_t ByteOfCodePoint(std::string_view s, int cp) {
  size_t i = 0;
  for (int n = 0; n < cp && i < s.size(); ++n) {
    size_t len = 1;
    bool ok = true;
    base::utf8::Decode(s, i, len, ok);
    i += len;
  }
  return std::min(i, s.size());
}

int CodePointOfByte(std::string_view s, size_t b) {
  int n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    bool ok = true;
    base::utf8::Decode(s, i, len, ok);
    if (i + len > b) break;
    i += len;
    ++n;
  }
  return n;
}

int CodePointCount(std::string_view s) { return int(base::utf8::Count(s)); }

void ReplaceRange(std::string& text, int from, int to, std::string_view insert, int* caret) {
  if (from > to) std::swap(from, to);
  const size_t a = ByteOfCodePoint(text, from), b = ByteOfCodePoint(text, to);
  text.replace(a, b - a, insert);
  if (caret != nullptr) *caret = from + CodePointCount(insert);
}

std::string CleanTyped(std::string_view typed, bool multiline) {
  std::string out;
  const std::string valid = base::utf8::ToValid(typed);
  for (size_t i = 0; i < valid.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(valid[i]);
    if (c == '\r') {
      if (i + 1 < valid.size() && valid[i + 1] == '\n') continue;
      out += multiline ? '\n' : ' ';
    } else if (c == '\n') {
      out += multiline ? '\n' : ' ';
    } else if (c == '\t') {
      out += multiline ? '\t' : ' ';
    } else if (c < 0x20 || c == 0x7F) {
      continue;
    } else {
      out += char(c);
    }
  }
  return out;
}

}  // namespace gui

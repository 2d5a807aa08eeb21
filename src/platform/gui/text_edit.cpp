/*
 * Counts positions in code points but cuts strings by bytes, so an edit first turns its range into
 * byte offsets through the UTF-8 decoder. Word moves split the text into grapheme clusters, class
 * each one, and walk over them from the caret. The undo history is separate from both: it stores
 * whole texts in two deques, with one byte total and one run state covering both. Positions are
 * found by walking from the start of the text, so their cost grows with its length.
 */
#include "gui/text_edit.h"

#include <utf8proc.h>

#include <algorithm>
#include <vector>

#include "base/utf8.h"

namespace gui {

// A negative cp never enters the loop and gives 0.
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
    // The sequence holding b is not counted. In "éa", where é takes two bytes, b = 1 gives 0 and b
    // = 2 gives 1.
    if (i + len > b) break;
    i += len;
    ++n;
  }
  return n;
}

int CodePointCount(std::string_view s) { return int(base::utf8::Count(s)); }

void ReplaceRange(std::string& text, int from, int to, std::string_view insert, int* caret) {
  if (from > to) std::swap(from, to);
  // Both offsets are taken before the text changes, since the replacement shifts every byte after
  // it. With from 4, to 1 and insert "ab", the swap makes the range [1, 4) and the caret lands on
  // 3.
  const size_t a = ByteOfCodePoint(text, from), b = ByteOfCodePoint(text, to);
  text.replace(a, b - a, insert);
  if (caret != nullptr) *caret = from + CodePointCount(insert);
}

std::string CleanTyped(std::string_view typed, bool multiline) {
  std::string out;
  // Going byte by byte works because every byte of a multi-byte UTF-8 sequence is 0x80 or above,
  // so the tests below match only ASCII characters.
  const std::string valid = base::utf8::ToValid(typed);
  for (size_t i = 0; i < valid.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(valid[i]);
    if (c == '\r') {
      // The '\n' that follows stands for the pair, so "\r\n" yields one break and not two.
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

// ------------------------------------------------------------------ words

namespace {

enum class CharClass { Between, Word, Wide };

// A user-perceived character (a grapheme cluster) classed by its first code point.
struct Cluster {
  int start = 0, end = 0;  // code points
  CharClass cls = CharClass::Between;
};

// Combining marks class as words, so a mark that opens the text, with no letter to join, still
// counts as part of a word.
CharClass ClassOf(char32_t c) {
  const auto cp = static_cast<utf8proc_int32_t>(c);
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return utf8proc_charwidth(cp) >= 2 ? CharClass::Wide : CharClass::Word;
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      // Emoji and other wide symbols read as words; narrow ones (+, $, ^) as punctuation.
      return utf8proc_charwidth(cp) >= 2 ? CharClass::Wide : CharClass::Between;
    default:
      return CharClass::Between;  // blanks, line breaks, punctuation, controls
  }
}

std::vector<Cluster> Clusters(std::string_view text) {
  std::vector<Cluster> out;
  // The state carries over between calls because some breaks depend on more than two neighbours,
  // such as flags made of pairs of regional indicators. The initial prev is not used: the first
  // code point opens a cluster because out is empty.
  utf8proc_int32_t state = 0, prev = -1;
  int index = 0;
  for (size_t i = 0; i < text.size(); ++index) {
    size_t len = 1;
    bool ok = true;
    const char32_t c = base::utf8::Decode(text, i, len, ok);
    i += len;
    const auto cp = static_cast<utf8proc_int32_t>(c);
    if (out.empty() || utf8proc_grapheme_break_stateful(prev, cp, &state)) {
      out.push_back(Cluster{index, index + 1, ClassOf(c)});
    } else {
      // Growing the last cluster keeps the class of its first code point. An "e", a combining
      // accent and an "a" give the clusters [0, 2) and [2, 3).
      out.back().end = index + 1;
    }
    prev = cp;
  }
  return out;
}

}  // namespace

// In "ab, cd" a caret at 6 goes to 4. From 4 it first crosses the blank and the comma, then the
// letters, and ends at 0. A caret inside a cluster goes at least to that cluster's start.
int WordStartBefore(std::string_view text, int caret) {
  const std::vector<Cluster> cs = Clusters(text);
  int pos = std::clamp(caret, 0, cs.empty() ? 0 : cs.back().end);
  int k = int(cs.size()) - 1;
  while (k >= 0 && cs[size_t(k)].start >= pos) --k;
  while (k >= 0 && cs[size_t(k)].cls == CharClass::Between) pos = cs[size_t(k--)].start;
  // A wide cluster ends the move at once, while narrow word clusters run together below.
  if (k >= 0 && cs[size_t(k)].cls == CharClass::Wide) return cs[size_t(k)].start;
  while (k >= 0 && cs[size_t(k)].cls == CharClass::Word) pos = cs[size_t(k--)].start;
  return pos;
}

// In "ab, cd" a caret at 2 crosses the comma and the blank to 4, then the letters to 6. Trailing
// punctuation with no word after it takes the caret to the end.
int WordEndAfter(std::string_view text, int caret) {
  const std::vector<Cluster> cs = Clusters(text);
  int pos = std::clamp(caret, 0, cs.empty() ? 0 : cs.back().end);
  size_t k = 0;
  while (k < cs.size() && cs[k].end <= pos) ++k;
  while (k < cs.size() && cs[k].cls == CharClass::Between) pos = cs[k++].end;
  if (k < cs.size() && cs[k].cls == CharClass::Wide) return cs[k].end;
  while (k < cs.size() && cs[k].cls == CharClass::Word) pos = cs[k++].end;
  return pos;
}

// ------------------------------------------------------------------ undo

void EditHistory::Record(EditSnapshot before, Kind kind, int caretAfter) {
  // A run goes on while the same kind of edit continues at the caret the last one left, with
  // nothing selected in between.
  const bool continues = run_ && kind != Kind::Other && kind == kind_ && before.caret == before.anchor &&
                         before.caret == runCaret_ && !undo_.empty();
  // When a run continues, before is dropped: the step pushed at the start of the run already holds
  // the older text that an undo should bring back.
  if (!continues) {
    // The size is read before the move empties the snapshot.
    bytes_ += before.text.size();
    undo_.push_back(std::move(before));
  }
  // Undone states no longer follow from the new text, so they go, and their bytes leave the total
  // with them.
  for (const EditSnapshot& s : redo_) bytes_ -= s.text.size();
  redo_.clear();
  run_ = kind != Kind::Other;
  kind_ = kind;
  runCaret_ = caretAfter;
  Trim();
}

bool EditHistory::Undo(EditSnapshot& current) { return Step(undo_, redo_, current); }

bool EditHistory::Redo(EditSnapshot& current) { return Step(redo_, undo_, current); }

// Takes the newest state of one direction into current and keeps current for the other.
bool EditHistory::Step(std::deque<EditSnapshot>& from, std::deque<EditSnapshot>& to, EditSnapshot& current) {
  if (from.empty()) return false;
  // After the swap, from.back() holds the old current, which then moves to the other side. With
  // current "abc" and "ab" on the undo side, current becomes "ab", redo gets "abc" and bytes_
  // rises by one.
  std::swap(current, from.back());
  to.push_back(std::move(from.back()));
  from.pop_back();
  bytes_ += to.back().text.size();
  bytes_ -= current.text.size();
  run_ = false;
  Trim();
  return true;
}

void EditHistory::Clear() {
  undo_.clear();
  redo_.clear();
  bytes_ = 0;
  run_ = false;
}

void EditHistory::Trim() {
  // The last condition keeps one step even when its text alone exceeds kMaxBytes.
  while ((undo_.size() + redo_.size() > kMaxSteps || bytes_ > kMaxBytes) && undo_.size() + redo_.size() > 1) {
    std::deque<EditSnapshot>& from = undo_.empty() ? redo_ : undo_;  // the farthest from now goes
    bytes_ -= from.front().text.size();
    from.pop_front();
  }
}

}  // namespace gui

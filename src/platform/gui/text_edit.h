#pragma once
// Text editing in code points over UTF-8: what an editor does to its text for a key or typed
// text, free of drawing so that it can be reasoned about on its own.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace gui {

// Byte offset of code point cp (clamped to the end).
size_t ByteOfCodePoint(std::string_view s, int cp);
// Code point index of byte offset b (b inside a sequence counts from its start).
int CodePointOfByte(std::string_view s, size_t b);
int CodePointCount(std::string_view s);

// The text with [from, to) (code points) replaced by insert; the caret after the insert.
void ReplaceRange(std::string& text, int from, int to, std::string_view insert, int* caret);

// Removes what a single-line field cannot hold (line breaks become blanks) and control characters.
std::string CleanTyped(std::string_view typed, bool multiline);

// Word moves (Ctrl with the arrows, Backspace and Delete), in code points. Runs of letters and
// digits are words; blanks, line breaks, punctuation and narrow symbols lie between words; each
// wide character (CJK, kana, Hangul, emoji) is a word of its own. Characters that join the one
// before (accents, emoji modifiers and sequences) go with it.
// WordStartBefore: the start of the word before the caret (blanks between skipped);
// WordEndAfter: the end of the word after it.
int WordStartBefore(std::string_view text, int caret);
int WordEndAfter(std::string_view text, int caret);

// An editor's text, caret and selection at one moment.
struct EditSnapshot {
  std::string text;
  int caret = 0, anchor = 0;
};

// Undo and redo of one editor. Each step keeps the whole text as it was before an edit; typing
// (and deleting character by character) in one run, without moving the caret in between, is one
// step. Bounded in steps and in bytes: the oldest steps go first, the last one always stays.
class EditHistory {
 public:
  static constexpr size_t kMaxSteps = 100;
  static constexpr size_t kMaxBytes = size_t(4) << 20;
  enum class Kind { Typing, DeleteBack, DeleteForward, Other };

  // After an edit that changed the text: before is what it was, caretAfter where the caret went.
  void Record(EditSnapshot before, Kind kind, int caretAfter);
  // The caret moved (or the text came from elsewhere): the next edit starts a step of its own.
  void EndRun() { run_ = false; }
  // Puts the state before the last step (after the last undone step) into current and keeps
  // current for the other direction; false when there is none.
  bool Undo(EditSnapshot& current);
  bool Redo(EditSnapshot& current);
  void Clear();
  size_t UndoSteps() const { return undo_.size(); }
  size_t RedoSteps() const { return redo_.size(); }

 private:
  bool Step(std::deque<EditSnapshot>& from, std::deque<EditSnapshot>& to, EditSnapshot& current);
  void Trim();
  std::deque<EditSnapshot> undo_, redo_;  // back: the next to undo / redo
  size_t bytes_ = 0;                      // text bytes held in both
  bool run_ = false;
  Kind kind_ = Kind::Other;
  int runCaret_ = 0;
};

}  // namespace gui

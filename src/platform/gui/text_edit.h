#pragma once
// Text editing in code points over UTF-8: what an editor does to its text for a key or typed
// text, free of drawing so that it can be reasoned about on its own.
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

}  // namespace gui

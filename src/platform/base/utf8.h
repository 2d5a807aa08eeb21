#pragma once
// UTF-8 helpers. Lengths that users see (titles, descriptions, cuts) count code points, and
// white space is Unicode White_Space, never isspace.
#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; on an invalid or incomplete sequence returns kReplacement and
// sets len to 1 (one bad byte is consumed). ok reports whether the sequence was valid.
char32_t Decode(std::string_view s, size_t i, size_t& len, bool& ok);
void Append(std::string& out, char32_t c);
std::string Encode(char32_t c);

bool Valid(std::string_view s);
// Length in bytes of the longest prefix that is valid UTF-8 (stops before the first bad byte).
size_t ValidPrefix(std::string_view s);
// s is the start of a valid sequence that was cut off before its last byte (what a byte limit
// leaves behind when it falls inside a character). False for the empty text.
bool IncompleteSequence(std::string_view s);
// Every invalid byte becomes U+FFFD.
std::string ToValid(std::string_view s);

// Number of code points (an invalid byte counts as one).
size_t Count(std::string_view s);
// The first n code points.
std::string_view Cut(std::string_view s, size_t n);

// Unicode White_Space (U+0009–U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t c);
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

// ASCII letters lowered, every other byte as it is (schemes, hosts, header names, hints).
std::string LowerASCII(std::string_view s);

// Lower case per code point (Unicode simple mapping).
std::string ToLower(std::string_view s);
// Case-insensitive equality by simple case folding per code point.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace base::utf8

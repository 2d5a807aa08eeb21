// Properties of the UTF-8 helpers on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.h"

// Checks the helpers against one another rather than against expected text, trapping at the first
// disagreement; the count taken from the raw input also measures the repaired copy and the cuts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace base::utf8;
  std::string s(reinterpret_cast<const char*>(data), size);
  size_t prefix = ValidPrefix(s);
  if (prefix > s.size() || !Valid(s.substr(0, prefix))) __builtin_trap();
  // Holds both ways: a prefix stopping short of valid text traps too.
  if (Valid(s) != (prefix == s.size())) __builtin_trap();
  std::string fixed = ToValid(s);
  if (!Valid(fixed)) __builtin_trap();
  if (Valid(s) && fixed != s) __builtin_trap();
  size_t n = Count(s);
  if (Count(fixed) != n) __builtin_trap();  // one replacement per bad byte
  // With n = 5 the limits are 0, 2, 5 and 6, and the cuts must count 0, 2, 5 and 5.
  for (size_t k : {size_t(0), n / 2, n, n + 1}) {
    auto cut = Cut(s, k);
    if (s.compare(0, cut.size(), cut) != 0) __builtin_trap();
    if (Count(cut) != std::min(k, n)) __builtin_trap();
  }
  auto trimmed = TrimSpace(s);
  if (trimmed.size() > s.size()) __builtin_trap();
  if (TrimSpace(trimmed) != trimmed) __builtin_trap();
  if (Valid(s) && !Valid(ToLower(s))) __builtin_trap();
  if (!EqualFold(s, s)) __builtin_trap();
  return 0;
}

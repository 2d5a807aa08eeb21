/*
 * Draws bytes from OpenSSL's generator and spells them as letters or hex digits. Both text forms
 * take their bytes from RandomBytes and pass its error on, so a failed draw never yields a partial
 * string.
 */
#include "base/random.h"

#include <openssl/rand.h>

namespace base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return Fail("random source failed", ErrorKind::Io);
  return out;
}

Result<std::string> folderToken(size_t n) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
  std::string out;
  out.reserve(n);
  // Skipped bytes make the number of draws vary, so batches are taken until n letters exist. Byte
  // 27 gives 27 % 26 = 1, "b"; byte 240 gives nothing.
  while (out.size() < n) {
    auto batch = RandomBytes(32);
    if (!batch) return Fail(batch.error());
    for (unsigned char b : *batch) {
      if (b >= 234) continue;  // 234 = 9 * 26: keeps every letter equally likely
      out.push_back(kLetters[b % 26]);
      if (out.size() == n) break;
    }
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto b = RandomBytes(n);
  if (!b) return Fail(b.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : *b) {
    // High half first: byte 0x3F becomes "3f".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace base

#pragma once
// Cryptographic randomness (OpenSSL).
#include <cstddef>
#include <string>

#include "base/error.h"

namespace base {

Result<std::string> RandomBytes(size_t n);
// n letters from "a".."z", each equally likely (bytes 234..255 are skipped).
Result<std::string> folderToken(size_t n);
// 2n lower-case hex digits.
Result<std::string> RandomHex(size_t n);

}  // namespace base

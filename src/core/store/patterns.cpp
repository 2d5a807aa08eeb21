/*
 * Each function builds its RE2 on first call as a function-local static, so later callers share
 * one compiled object by reference.
 */
#include "store/patterns.h"

namespace store {

const re2::RE2& imageNamePattern() {
  static const re2::RE2 re(R"(^(image|gen)-([0-9]{1,9})\.(png|jpg|jpeg|webp)$)");
  return re;
}

const re2::RE2& placeholderPattern() {
  static const re2::RE2 re(R"(\$\{([A-Za-z_][A-Za-z0-9_]*)(:-([^}]*))?\})");
  return re;
}

const re2::RE2& videoNamePattern() {
  static const re2::RE2 re(R"(^vid-([0-9]{1,9})\.(mp4|webm)$)");
  return re;
}

}  // namespace store

/*
 * A readable sentence is recognised by code and kind together: message sets the pair, and Text
 * demands both before handing out the text.
 */
#include "browser/error.h"

namespace browser {

base::Error message(std::string text) { return base::Error(std::move(text), base::ErrorKind::Other, kMessageCode); }

std::pair<std::string, bool> Text(const base::Error& err) {
  if (err.code == kMessageCode && err.kind == base::ErrorKind::Other) return {err.message, true};
  return {std::string(), false};
}

}  // namespace browser

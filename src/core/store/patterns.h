#pragma once
// Name patterns compiled once and shared.
#include <re2/re2.h>

namespace store {

// Chat images: image-N or gen-N with a picture extension.
const re2::RE2& imageNamePattern();
// MCP setting placeholders: ${NAME} or ${NAME:-default}.
const re2::RE2& placeholderPattern();
// Chat videos: vid-N.mp4 or vid-N.webm.
const re2::RE2& videoNamePattern();

}  // namespace store

#pragma once
// Pictures attached to the next message of the active chat: taken from files (the open-file
// dialog, a drop, pasted file items) or bytes (a pasted picture), normalised to PNG, JPEG or WebP
// and stored at once as chat images of the chat, so a draft keeps them across chat switches.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace workbench {

class App;
struct conversation;

// A draft holds at most this many pictures; each is at most this long as read (a GIF's PNG too).
inline constexpr size_t kMaxPendingImages = 4;
inline constexpr size_t kMaxAttachBytes = size_t{8} << 20;
// Pictures decoded from untrusted bytes stay below these sizes.
inline constexpr int kMaxDecodeSide = 16384;
inline constexpr long long kMaxDecodePixels = 64LL * 1000 * 1000;

struct normalizedImage {
  std::string bytes;
  std::string extension;  // ".png", ".jpg", ".webp"
  bool ok = false;
};
// PNG, JPEG and WebP are kept as they are; a GIF becomes a PNG of its first frame; anything else
// is refused.
normalizedImage normalizeImage(std::string bytes);

// Attaches the files in order until the draft holds four; unreadable, empty, oversized and
// unknown files are skipped silently. Nothing while a turn runs.
void attachPaths(App& app, conversation* conv, const std::vector<std::string>& paths);
// Attaches one picture given as bytes; a failure to store it sets the thread's notice.
void attachBytes(App& app, conversation* conv, std::string bytes);
// Takes an attached picture back and deletes its file.
void removePending(App& app, conversation* conv, std::string_view name);

}  // namespace workbench

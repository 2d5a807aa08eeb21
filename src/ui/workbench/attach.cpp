/*
 * Turns picture files or raw bytes into stored chat images listed in a conversation's Pending.
 * attachPaths reads each file within the size limit and hands the bytes to attachBytes, which has
 * normalizeImage settle the format, saves the result in the store and then lists it. removePending
 * takes the entry out of the list first and deletes the file after. Both ways of attaching do
 * nothing while a turn runs, and each change to Pending is followed by conv->stash().
 */
#include "workbench/attach.h"

#include <stb_image.h>
#include <stb_image_write.h>

#include <climits>
#include <fstream>
#include <system_error>

#include "store/images.h"
#include "workbench/app.h"

namespace workbench {
namespace {

namespace fs = std::filesystem;

// substr shortens the count when b is shorter than the prefix, so short input compares unequal and
// doesn't throw.
bool startsWith(std::string_view b, std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; }

// Callback for the stb PNG writer. ctx is the output string given by gifToPng, and appending keeps
// the result right however many pieces arrive.
void appendBytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size_t(size));
}

// The first frame of a GIF as PNG bytes; empty when it does not decode within the limits.
std::string gifToPng(const std::string& gif) {
  // stb takes the length as an int, so a longer buffer would not survive the casts below.
  if (gif.size() > size_t(INT_MAX)) return {};
  const auto* data = reinterpret_cast<const stbi_uc*>(gif.data());
  int w = 0, h = 0, comp = 0;
  // The header is read first so that a hostile size never reaches the decoder.
  if (stbi_info_from_memory(data, int(gif.size()), &w, &h, &comp) == 0 || w <= 0 || h <= 0 || w > kMaxDecodeSide ||
      h > kMaxDecodeSide || (long long)w * h > kMaxDecodePixels) {
    // Both limits matter: 16384 by 16384 passes the side check but has 268,435,456 pixels, over
    // the 64,000,000 allowed.
    return {};
  }
  // The 4 asks for RGBA whatever comp reports, which is why the writer gets 4 channels and a row
  // length of w * 4.
  stbi_uc* px = stbi_load_from_memory(data, int(gif.size()), &w, &h, &comp, 4);
  if (px == nullptr) return {};
  std::string out;
  const int ok = stbi_write_png_to_func(appendBytes, &out, w, h, 4, px, w * 4);
  stbi_image_free(px);
  if (ok == 0) return {};
  return out;
}

bool turnRunning(const App& app) { return !app.replyingID.empty(); }

}  // namespace

// The leading bytes decide the format, never a file name. Only a GIF is decoded; ok stays false on
// every refusal.
normalizedImage normalizeImage(std::string bytes) {
  normalizedImage r;
  const std::string_view b = bytes;
  if (b.size() >= 8 && startsWith(b, std::string_view("\x89PNG\r\n\x1a\n", 8))) {
    r.extension = ".png";
  } else if (b.size() >= 3 && startsWith(b, "\xFF\xD8\xFF")) {
    r.extension = ".jpg";
  } else if (b.size() >= 12 && startsWith(b, "RIFF") && b.substr(8, 4) == "WEBP") {
    // RIFF is a container for other formats too, so the type at bytes 8 to 11 is read as well,
    // hence the minimum of 12.
    r.extension = ".webp";
  } else if (b.size() >= 6 && (startsWith(b, "GIF87a") || startsWith(b, "GIF89a"))) {
    std::string png = gifToPng(bytes);
    // The PNG can be longer than the GIF it came from, so the limit is checked again.
    if (png.empty() || png.size() > kMaxAttachBytes) return r;
    r.bytes = std::move(png);
    r.extension = ".png";
    r.ok = true;
    return r;
  } else {
    return r;
  }
  r.bytes = std::move(bytes);
  r.ok = true;
  return r;
}

void attachPaths(App& app, conversation* conv, const std::vector<std::string>& paths) {
  if (conv == nullptr || turnRunning(app)) return;
  for (const std::string& p : paths) {
    // Checked before each file because attachBytes fills Pending as the loop goes.
    if (conv->Pending.size() >= kMaxPendingImages) break;
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);  // follows links
    if (ec || !fs::is_regular_file(st)) continue;
    const auto size = fs::file_size(p, ec);
    if (ec || size < 1 || size > kMaxAttachBytes) continue;
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    // One byte more than measured notices a file that grew since (one still being written): it
    // is read on to its end, at most one byte past the limit, and taken as it is now, or not at
    // all when too long.
    std::string bytes(size_t(size) + 1, '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    size_t got = size_t(in.gcount());
    // A file measured at 100 bytes gets a buffer of 101; only a filled buffer shows that it grew.
    if (got == bytes.size()) {
      bytes.resize(kMaxAttachBytes + 1);
      in.read(bytes.data() + got, std::streamsize(bytes.size() - got));
      got += size_t(in.gcount());
    }
    // A read that meets the end of the file early sets failbit, which is normal here, so only
    // badbit counts as an error.
    if (in.bad()) continue;
    bytes.resize(got);
    if (bytes.empty() || bytes.size() > kMaxAttachBytes) continue;
    attachBytes(app, conv, std::move(bytes));
  }
}

void attachBytes(App& app, conversation* conv, std::string bytes) {
  if (conv == nullptr || turnRunning(app) || conv->Pending.size() >= kMaxPendingImages) return;
  if (bytes.empty() || bytes.size() > kMaxAttachBytes) return;
  normalizedImage img = normalizeImage(std::move(bytes));
  if (!img.ok) return;
  std::vector<std::string> reserved;
  for (const pendingImage& p : conv->Pending) reserved.push_back(p.Name);
  auto name = store::NextImageName(app.root, conv->ID, conv->ActiveChat, "image", img.extension, reserved);
  if (!name) {
    app.notice = std::string(kWriteFailedText);
    return;
  }
  // Saving comes before listing, so a failed write leaves no entry in Pending without a file.
  if (auto s = store::SaveChatImage(app.root, conv->ID, conv->ActiveChat, *name, img.bytes); !s) {
    app.notice = std::string(kWriteFailedText);
    return;
  }
  conv->Pending.push_back(pendingImage{*name});
  conv->stash();
}

void removePending(App& app, conversation* conv, std::string_view name) {
  if (conv == nullptr || name.empty()) return;
  std::erase_if(conv->Pending, [&](const pendingImage& p) { return p.Name == name; });
  conv->stash();
  if (auto path = store::ChatImagePath(app.root, conv->ID, conv->ActiveChat, name)) {
    (void)store::RemoveChatImage(app.root, conv->ID, conv->ActiveChat, name);
    // The bitmap cache is keyed by path, and its entry would otherwise outlive the file.
    app.bitmaps.erase(path->string());
  }
}

}  // namespace workbench

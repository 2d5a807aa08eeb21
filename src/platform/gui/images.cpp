/*
 * Decodes picture bytes to RGBA, encodes RGBA as PNG and keeps uploaded textures within a byte
 * budget. In the cache, Get finds or loads an entry, uploads its pixels through the host and then
 * lets Evict trim the least recent ones. map_, order_ and bytes_ describe the same entries, so an
 * entry's map slot, list node and byte count must be added and removed together.
 */
#include "gui/images.h"

#include <stb_image.h>
#include <stb_image_write.h>
#include <webp/decode.h>

#include <climits>
#include <cstring>

namespace gui {
namespace {

// Bytes 4 to 7 hold the RIFF chunk size, which varies by file, so they are not compared.
bool IsWebP(std::string_view b) { return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP"; }

// Callback for stb's PNG writer: ctx is the output string that EncodePng passes in.
void AppendBytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size_t(size));
}

}  // namespace

base::Result<Image> DecodeImage(std::string_view bytes) {
  // stb takes the length as an int, so a longer input would be narrowed by the casts below.
  if (bytes.empty() || bytes.size() > size_t(INT_MAX)) return base::Fail("图片无法读取。", base::ErrorKind::Invalid);
  Image img;
  if (IsWebP(bytes)) {
    int w = 0, h = 0;
    // Only the header is read here, so the sides are checked before any pixels are allocated: the
    // largest allowed picture takes 16384 × 16384 × 4 bytes, 1 GiB.
    if (WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h) == 0 || w <= 0 || h <= 0 ||
        w > kMaxImageSide || h > kMaxImageSide) {
      return base::Fail("图片无法读取。", base::ErrorKind::Invalid);
    }
    img.width = w;
    img.height = h;
    img.rgba.resize(size_t(w) * size_t(h) * 4);
    if (WebPDecodeRGBAInto(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), img.rgba.data(), img.rgba.size(),
                           w * 4) == nullptr) {
      return base::Fail("图片无法读取。", base::ErrorKind::Invalid);
    }
    return img;
  }
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int w = 0, h = 0, comp = 0;
  if (stbi_info_from_memory(data, int(bytes.size()), &w, &h, &comp) == 0 || w <= 0 || h <= 0 || w > kMaxImageSide ||
      h > kMaxImageSide) {
    return base::Fail("图片无法读取。", base::ErrorKind::Invalid);
  }
  // The final 4 makes stb deliver RGBA whatever channel count the file has; comp only reports that
  // count.
  stbi_uc* px = stbi_load_from_memory(data, int(bytes.size()), &w, &h, &comp, 4);
  if (px == nullptr) return base::Fail("图片无法读取。", base::ErrorKind::Invalid);
  img.width = w;
  img.height = h;
  img.rgba.assign(px, px + size_t(w) * size_t(h) * 4);
  stbi_image_free(px);
  return img;
}

base::Result<std::string> EncodePng(const Image& image) {
  // The writer reads height rows of width * 4 bytes, so a shorter buffer would be read past its
  // end.
  if (image.width <= 0 || image.height <= 0 || image.rgba.size() != size_t(image.width) * image.height * 4) {
    return base::Fail("图片尺寸不正确。", base::ErrorKind::Invalid);
  }
  std::string out;
  if (stbi_write_png_to_func(AppendBytes, &out, image.width, image.height, 4, image.rgba.data(), image.width * 4) == 0) {
    return base::Fail("图片编码失败。");
  }
  return out;
}

TextureCache::~TextureCache() {
  for (auto& [key, e] : map_) {
    if (e.tex.id != 0) host_.DestroyTexture(e.tex.id);
  }
}

base::Result<TextureCache::Texture> TextureCache::Get(const std::string& key, const Loader& load) {
  auto it = map_.find(key);
  if (it != map_.end()) {
    // Splicing moves the node without invalidating the stored pos.
    order_.splice(order_.begin(), order_, it->second.pos);
    if (it->second.error) return tl::unexpected(*it->second.error);
    return it->second.tex;
  }
  Entry e;
  order_.push_front(key);
  e.pos = order_.begin();
  auto img = load();
  if (!img) {
    // A failed entry keeps id 0 and zero bytes: it takes a place in the order but none of the
    // budget.
    e.error = img.error();
  } else {
    auto id = host_.CreateTexture(img->rgba.data(), img->width, img->height);
    if (!id) {
      e.error = id.error();
    } else {
      e.tex = Texture{*id, img->width, img->height};
      e.bytes = img->rgba.size();
      bytes_ += e.bytes;
    }
  }
  auto& stored = map_.emplace(key, std::move(e)).first->second;
  const std::optional<base::Error> err = stored.error;
  const Texture tex = stored.tex;
  Evict();
  if (err) return tl::unexpected(*err);
  return tex;
}

void TextureCache::Forget(const std::string& key) {
  auto it = map_.find(key);
  if (it == map_.end()) return;
  // The texture goes at once, not through Post as in Evict. Erasing the entry also clears a
  // remembered failure, so the next Get runs its loader again.
  if (it->second.tex.id != 0) host_.DestroyTexture(it->second.tex.id);
  bytes_ -= it->second.bytes;
  order_.erase(it->second.pos);
  map_.erase(it);
}

void TextureCache::Evict() {
  // The most recent texture stays even alone over the budget: it is being drawn. Evicted ones
  // may still be in this frame's draw list: they go once the frame is drawn.
  while (bytes_ > budget_ && order_.size() > 1) {
    auto it = map_.find(order_.back());
    const TextureId id = it->second.tex.id;
    bytes_ -= it->second.bytes;
    order_.pop_back();
    map_.erase(it);
    if (id != 0) {
      // The task captures the host and id by value, because the entry is already erased when it
      // runs.
      Host* host = &host_;
      host_.Post([host, id] { host->DestroyTexture(id); });
    }
  }
}

}  // namespace gui

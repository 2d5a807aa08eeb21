#pragma once
// Decoding pictures (PNG, JPEG, GIF, BMP through stb; WebP through libwebp), encoding PNG, and
// the texture cache the views share: textures by key, least recently used dropped once their
// pixels pass a byte budget.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "gui/host.h"

namespace gui {

// Pictures larger than this on either side are refused (a hostile file could ask for gigabytes).
inline constexpr int kMaxImageSide = 16384;

base::Result<Image> DecodeImage(std::string_view bytes);
// Whether the bytes begin with the PNG signature.
inline bool IsPng(std::string_view bytes) { return bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8); }
base::Result<std::string> EncodePng(const Image& image);

// 256 MiB of texture pixels by default.
inline constexpr size_t kTextureBudget = size_t(256) << 20;

class TextureCache {
 public:
  struct Texture {
    TextureId id = 0;
    int width = 0, height = 0;
  };
  using Loader = std::function<base::Result<Image>()>;

  TextureCache(Host& host, size_t budgetBytes = kTextureBudget) : host_(host), budget_(budgetBytes) {}
  ~TextureCache();
  TextureCache(const TextureCache&) = delete;
  TextureCache& operator=(const TextureCache&) = delete;

  // The texture of key, loaded and uploaded on first use. A failed load is remembered (and
  // returned) until Forget, so a broken file is not read again every frame.
  base::Result<Texture> Get(const std::string& key, const Loader& load);
  void Forget(const std::string& key);
  size_t bytes() const { return bytes_; }
  size_t size() const { return map_.size(); }

 private:
  struct Entry {
    Texture tex;
    size_t bytes = 0;
    std::optional<base::Error> error;
    std::list<std::string>::iterator pos;
  };
  void Evict();
  Host& host_;
  size_t budget_;
  size_t bytes_ = 0;
  std::unordered_map<std::string, Entry> map_;
  std::list<std::string> order_;  // most recent first
};

}  // namespace gui

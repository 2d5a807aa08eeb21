#pragma once
// A PNG with 16 bits per channel, written by hand (the image writer only makes 8-bit files): a
// picture that a decode and encode round trip cannot give back byte for byte.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace views::testing {

inline std::string png16Bytes(int w, int h) {
  auto be32 = [](std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += char((v >> shift) & 0xFF);
  };
  auto chunk = [&](std::string& out, std::string_view type, const std::string& data) {
    be32(out, uint32_t(data.size()));
    std::string body(type);
    body += data;
    out += body;
    be32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  };
  std::string ihdr;
  be32(ihdr, uint32_t(w));
  be32(ihdr, uint32_t(h));
  ihdr += char(16);  // bits per channel
  ihdr += char(2);   // RGB
  ihdr += std::string(3, '\0');
  // Rows without filter; every sample has a low byte an 8-bit copy drops.
  std::string raw;
  for (int y = 0; y < h; ++y) {
    raw += '\0';
    for (int x = 0; x < w; ++x) {
      for (uint32_t v : {uint32_t(x * 65535 / (w > 1 ? w - 1 : 1)), uint32_t(y * 65535 / (h > 1 ? h - 1 : 1)),
                         uint32_t((x + y) * 65535 / (w + h > 2 ? w + h - 2 : 1))}) {
        raw += char(v >> 8);
        raw += char(v & 0xFF);
      }
    }
  }
  uLongf packedSize = compressBound(uLong(raw.size()));
  std::string packed(packedSize, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
            uLong(raw.size()), 9);
  packed.resize(packedSize);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  return out;
}

}  // namespace views::testing

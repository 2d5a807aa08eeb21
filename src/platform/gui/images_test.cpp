/*
 * Checks that pixels survive PNG and WebP round trips unchanged, that unusable input is refused,
 * and that the texture cache evicts by recency and remembers failures. The cache test counts
 * loader calls to tell a hit from a reload.
 */
#include "gui/images.h"

#include <gtest/gtest.h>
#include <webp/encode.h>

namespace gui {
namespace {

// Alpha is 255 throughout, so no colour is lost under transparent pixels and the round trips can
// be compared exactly.
Image Checker(int w, int h) {
  Image img{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.rgba[(size_t(y) * w + x) * 4];
      p[0] = (x + y) % 2 ? 255 : 0;
      p[1] = uint8_t(x * 10);
      p[2] = uint8_t(y * 10);
      p[3] = 255;
    }
  }
  return img;
}

TEST(Images, PngAndWebPDecodeAndJunkIsRefused) {
  const Image src = Checker(7, 5);
  auto png = EncodePng(src);
  ASSERT_TRUE(png);
  auto back = DecodeImage(*png);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->width, 7);
  EXPECT_EQ(back->height, 5);
  EXPECT_EQ(back->rgba, src.rgba);

  uint8_t* out = nullptr;
  const size_t n = WebPEncodeLosslessRGBA(src.rgba.data(), 7, 5, 7 * 4, &out);
  ASSERT_GT(n, 0u);
  const std::string webp(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  auto w = DecodeImage(webp);
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->rgba, src.rgba);

  EXPECT_FALSE(DecodeImage(""));
  EXPECT_FALSE(DecodeImage("not a picture at all"));
  // The signature and header chunk end at byte 33, so the size still reads correctly and it is the
  // pixel decoding that fails.
  EXPECT_FALSE(DecodeImage(png->substr(0, 40)));  // cut short
  EXPECT_FALSE(EncodePng(Image{2, 2, {}}));
}

TEST(Images, TextureCacheKeepsWithinItsBudgetAndRemembersFailures) {
  HostOptions o;
  o.headless = true;
  o.readSystemPrefs = false;
  auto host = Host::Open(o);
  ASSERT_TRUE(host);
  // Room for two 10 × 10 pictures (400 bytes each).
  TextureCache cache(**host, 800);
  int loads = 0;
  auto loader = [&] {
    ++loads;
    return base::Result<Image>(Checker(10, 10));
  };
  ASSERT_TRUE(cache.Get("a", loader));
  ASSERT_TRUE(cache.Get("b", loader));
  ASSERT_TRUE(cache.Get("a", loader));  // cached; a is now the most recent
  EXPECT_EQ(loads, 2);
  // Three pictures make 1200 bytes; dropping b brings the total back to 800, which is not over the
  // budget.
  ASSERT_TRUE(cache.Get("c", loader));  // over budget: b, the least recent, goes
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_LE(cache.bytes(), 800u);
  ASSERT_TRUE(cache.Get("a", loader));
  EXPECT_EQ(loads, 3);
  // b was evicted, so it loads again, and c goes in its turn because a was just used.
  ASSERT_TRUE(cache.Get("b", loader));
  EXPECT_EQ(loads, 4);

  int bad = 0;
  auto broken = [&] {
    ++bad;
    return DecodeImage("junk");
  };
  // The second Get returns the stored error without calling the loader, so bad stays at 1.
  EXPECT_FALSE(cache.Get("x", broken));
  EXPECT_FALSE(cache.Get("x", broken));
  EXPECT_EQ(bad, 1);
}

}  // namespace
}  // namespace gui

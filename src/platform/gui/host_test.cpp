#include "gui/host.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <map>
#include <thread>

#include "gui/png.h"
#include "testing/support.h"
#include "testing/window.h"
#include "testing/xvfb.h"

namespace gui {
namespace {

using namespace std::chrono_literals;

// Over this long an idle window must draw nothing.
constexpr auto kIdle = 5s;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << display_.error();
    host_ = testing_support::OpenTestWindow(480, 320);
    ASSERT_TRUE(host_);
  }
  testing_support::VirtualDisplay display_;
  std::unique_ptr<Host> host_;
};

void Scene(Frame& f) {
  Element& root = f.Column().Padding(24).Gap(12).Fill(f.theme().background);
  root.Add(f.Text("你好，世界 😀 Kolvane").FontSize(20));
  root.Add(f.Row().Size(120, 40).Fill(Color{220, 40, 40, 255}).Radius(8));
  f.Render(root);
}

// Runs the loop until the window's start-up events stop drawing frames.
void Settle(Host& host, const DrawFn& draw) {
  for (int i = 0; i < 20; ++i) {
    const uint64_t before = host.FrameCount();
    host.RunFor(300ms, draw);
    if (host.FrameCount() == before && before > 0) return;
  }
}

TEST_F(WindowTest, IdleWindowDrawsNoFrame) {
  Settle(*host_, Scene);
  ASSERT_GE(host_->FrameCount(), 1u);
  host_->ResetFrameCount();
  host_->RunFor(kIdle, Scene);
  EXPECT_EQ(host_->FrameCount(), 0u);
}

TEST_F(WindowTest, AskedFramesComeAtTheirTimeAndWakeFromAnotherThread) {
  Settle(*host_, Scene);
  int asks = 0;
  const DrawFn askOnce = [&](Frame& f) {
    if (asks++ == 0) f.RequestFrameAfter(100ms);
    Scene(f);
  };
  host_->DrawFrame(askOnce);
  host_->ResetFrameCount();
  host_->RunFor(400ms, askOnce);
  EXPECT_EQ(host_->FrameCount(), 1u);  // the asked-for frame, and nothing after it

  host_->ResetFrameCount();
  int ran = 0;
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    host_->Post([&] { ++ran; });
  });
  host_->RunFor(300ms, Scene);
  t.join();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(host_->FrameCount(), 1u);
}

TEST_F(WindowTest, CaptureDrawsTextFillsAndImages) {
  // A 2 × 2 image: green above, blue below, drawn 40 × 40.
  const uint8_t px[16] = {0, 200, 0, 255, 0, 200, 0, 255, 0, 0, 200, 255, 0, 0, 200, 255};
  auto tex = host_->CreateTexture(px, 2, 2);
  ASSERT_TRUE(tex) << tex.error().message;
  EXPECT_FALSE(host_->CreateTexture(px, 0, 2));
  Rect box, image;
  auto img = host_->Capture([&](Frame& f) {
    Element& root = f.Column().Padding(24).Gap(12).Fill(f.theme().background).AlignItems(Align::Start);
    Element& red = f.Row().Size(120, 40).Fill(Color{220, 40, 40, 255}).Radius(8);
    Element& pic = f.Image(*tex, 40, 40);
    root.Add(f.Text("你好，世界 😀 Kolvane").FontSize(20)).Add(red).Add(pic);
    f.Render(root);
    box = red.Box();
    image = pic.Box();
  });
  host_->DestroyTexture(*tex);
  ASSERT_TRUE(img) << img.error().message;
  ASSERT_EQ(img->width, 480);
  ASSERT_EQ(img->height, 320);
  auto at = [&](int x, int y) {
    const uint8_t* p = &img->rgba[(size_t(y) * img->width + size_t(x)) * 4];
    return Color{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(int(box.x + 60), int(box.y + 20)), (Color{220, 40, 40, 255}));  // the red box's middle
  EXPECT_EQ(at(5, 5), kWhite);  // the light theme's background
  const Color green = at(int(image.x + 20), int(image.y + 5)), blue = at(int(image.x + 20), int(image.y + 35));
  EXPECT_GT(green.g, 150);
  EXPECT_LT(green.b, 60);
  EXPECT_GT(blue.b, 150);
  EXPECT_LT(blue.g, 60);
  testing_support::TempDir dir;
  ASSERT_TRUE(WritePng(dir / "smoke.png", *img));
  EXPECT_GT(std::filesystem::file_size(dir / "smoke.png"), 1000u);
}

// Whether any pixel of the rectangle is dark (text drawn in black on the light background).
bool DarkIn(const Image& img, int x0, int x1, int y0, int y1) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      if (img.rgba[(size_t(y) * img.width + size_t(x)) * 4] < 128) return true;
    }
  return false;
}

TEST_F(WindowTest, PaddedTextDrawsInsideItsPadding) {
  Rect box;
  auto img = host_->Capture([&](Frame& f) {
    Element& root = f.Column().Fill(f.theme().background).AlignItems(Align::Start);
    Element& text = f.Text("还没有文本模型").FontSize(20).Padding(8, 40).Foreground(Color{0, 0, 0, 255});
    root.Add(text);
    f.Render(root);
    box = text.Box();
  });
  ASSERT_TRUE(img) << img.error().message;
  auto inkIn = [&](int x0, int x1, int y0, int y1) { return DarkIn(*img, x0, x1, y0, y1); };
  const int top = int(box.y), bottom = int(box.y + box.h);
  EXPECT_FALSE(inkIn(int(box.x), int(box.x + 40), top, bottom)) << "ink in the left padding";
  EXPECT_FALSE(inkIn(int(box.x), int(box.x + box.w), top, top + 8)) << "ink in the top padding";
  EXPECT_TRUE(inkIn(int(box.x + 40), int(box.x + box.w - 40), top + 8, bottom - 8)) << "no text inside";
}

// A multi-line editor shows at most its lines: the rest of a longer text stays out of its
// padding (a composer of six lines showed a seventh there).
TEST_F(WindowTest, AMultiLineEditorShowsNoLineInItsPadding) {
  Rect box;
  auto img = host_->Capture([&](Frame& f) {
    Element& root = f.Column().Fill(f.theme().background).AlignItems(Align::Start);
    Element& ed = f.Editor("notes", "一行\n二行\n三行\n四行\n五行\n六行\n七行")
                      .Lines(1, 3)
                      .Width(200)
                      .Padding(30, 10, 30, 10)
                      .FontSize(16)
                      .Foreground(Color{0, 0, 0, 255});
    root.Add(ed);
    f.Render(root);
    box = ed.Box();
  });
  ASSERT_TRUE(img) << img.error().message;
  auto inkIn = [&](int x0, int x1, int y0, int y1) { return DarkIn(*img, x0, x1, y0, y1); };
  const int top = int(box.y), bottom = int(box.y + box.h);
  EXPECT_TRUE(inkIn(int(box.x + 10), int(box.x + box.w - 10), top + 30, bottom - 30)) << "no text inside";
  EXPECT_FALSE(inkIn(int(box.x), int(box.x + box.w), bottom - 26, bottom)) << "a line in the bottom padding";
  EXPECT_FALSE(inkIn(int(box.x), int(box.x + box.w), top, top + 26)) << "a line in the top padding";
}

// Rounded boxes are tessellated once and copied into later frames: each copy has its own size,
// colour and place, whatever was drawn where before.
TEST_F(WindowTest, KeptShapesFollowSizeColourAndPlace) {
  const Color red{220, 40, 40, 255}, blue{40, 40, 220, 255};
  auto boxes = [&](bool swapped) {
    return [=](Frame& f) {
      Element& root = f.Stack().Fill(f.theme().background);
      const Color wide = swapped ? blue : red, square = swapped ? red : blue;
      root.Add(f.Row().Size(120, 40).Fill(wide).Radius(8).Absolute(swapped ? 200 : 20, 20));
      root.Add(f.Row().Size(60, 60).Fill(square).Radius(12).Border(2, Color{0, 0, 0, 255}).Absolute(swapped ? 20 : 200, 120));
      f.Render(root);
    };
  };
  host_->DrawFrame(boxes(false));
  auto img = host_->Capture(boxes(true));
  ASSERT_TRUE(img) << img.error().message;
  auto at = [&](int x, int y) {
    const uint8_t* p = &img->rgba[(size_t(y) * img->width + size_t(x)) * 4];
    return Color{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(260, 40), blue);           // the wide box, now blue, now at the right
  EXPECT_EQ(at(310, 40), blue);           // ... and 120 wide there too
  EXPECT_EQ(at(80, 40), kWhite);          // nothing left where it was
  EXPECT_EQ(at(50, 150), red);            // the square, now red, now at the left
  EXPECT_EQ(at(21, 150), (Color{0, 0, 0, 255}));  // with its border
  EXPECT_EQ(at(230, 150), kWhite);
}

// A kept painting is drawn once for each key and size, and its copies land wherever its box is.
TEST_F(WindowTest, AKeptPaintingIsDrawnOncePerKeyAndSize) {
  const Color green{30, 160, 60, 255};
  int painted = 0;
  auto scene = [&](float x, float size, uint64_t key) {
    return [=, &painted](Frame& f) {
      Element& root = f.Stack().Fill(f.theme().background);
      root.Add(f.Paint(key, [&painted, green](ImDrawList* dl, const Rect& b) {
                   ++painted;
                   dl->AddRectFilled(ImVec2(b.x, b.y), ImVec2(b.x + b.w, b.y + b.h), green.Packed(), b.w / 4);
                 })
                   .Size(size, size)
                   .Absolute(x, 30));
      f.Render(root);
    };
  };
  host_->DrawFrame(scene(20, 40, 7));
  host_->DrawFrame(scene(20, 40, 7));
  EXPECT_EQ(painted, 1);
  auto img = host_->Capture(scene(300, 40, 7));  // moved: the same vertices, elsewhere
  ASSERT_TRUE(img) << img.error().message;
  EXPECT_EQ(painted, 1);
  auto at = [&](int x, int y) {
    const uint8_t* p = &img->rgba[(size_t(y) * img->width + size_t(x)) * 4];
    return Color{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(320, 50), green);
  EXPECT_EQ(at(40, 50), kWhite);
  host_->DrawFrame(scene(20, 60, 7));  // another size
  EXPECT_EQ(painted, 2);
  host_->DrawFrame(scene(20, 60, 8));  // another key
  EXPECT_EQ(painted, 3);
}

// Kept paintings take bounded memory: a list that shows thousands of different ones (a sidebar's
// group faces) does not keep them all; what was let go is drawn again when shown again.
TEST_F(WindowTest, KeptPaintingsTakeBoundedMemory) {
  constexpr int kRects = 15'000;  // 60,000 vertices: about 1.4 MB kept
  std::map<uint64_t, int> painted;
  auto scene = [&](uint64_t key) {
    return [&painted, key](Frame& f) {
      Element& root = f.Stack().Fill(f.theme().background);
      root.Add(f.Paint(key, [&painted, key](ImDrawList* dl, const Rect& b) {
                   ++painted[key];
                   for (int i = 0; i < kRects; ++i) {
                     const float x = b.x + float(i % 100), y = b.y + float(i / 100 % 100);
                     dl->AddRectFilled(ImVec2(x, y), ImVec2(x + 0.5f, y + 0.5f), IM_COL32(0, 0, 0, 255));
                   }
                 })
                   .Size(100, 100)
                   .Absolute(10, 10));
      f.Render(root);
    };
  };
  host_->DrawFrame(scene(1));
  host_->DrawFrame(scene(2));
  host_->DrawFrame(scene(1));
  EXPECT_EQ(painted[1], 1);  // kept while there is room
  const uint64_t many = 2 * DrawnShapes::kMaxBytes / (kRects * 4 * sizeof(DrawnShapes::Vertex)) + 1;
  for (uint64_t key = 3; key < 3 + many; ++key) host_->DrawFrame(scene(key));
  host_->DrawFrame(scene(1));
  EXPECT_EQ(painted[1], 2);  // let go, drawn again
  host_->DrawFrame(scene(1));
  EXPECT_EQ(painted[1], 2);  // and kept again
}

// A warm-up while the state loads leaves the window hidden, and the first frame shows exactly what
// it would have shown without it; one told to stop at once does nothing.
TEST(HostWarmUp, LeavesTheWindowHiddenAndTheFirstFrameUnchanged) {
  testing_support::VirtualDisplay display(640, 480);
  ASSERT_TRUE(display.ok()) << display.error();
  auto firstFrame = [](bool warm) -> base::Result<Image> {
    HostOptions o;
    o.width = 480;
    o.height = 320;
    o.readSystemPrefs = false;
    o.startHidden = true;
    auto h = Host::Open(o);
    if (!h) return tl::unexpected(h.error());
    Host& host = **h;
    int asked = 0;
    host.WarmUp([&] {
      ++asked;
      return !warm;
    });
    if (warm) {
      EXPECT_GE(asked, 16);  // the draw, then each face and size
    } else {
      EXPECT_EQ(asked, 1);
    }
    EXPECT_FALSE(host.WindowShown());
    EXPECT_EQ(host.FrameCount(), 0u);
    host.ShowWindow();
    return host.Capture(Scene);
  };
  auto cold = firstFrame(false);
  ASSERT_TRUE(cold) << cold.error().message;
  auto warm = firstFrame(true);
  ASSERT_TRUE(warm) << warm.error().message;
  ASSERT_EQ(warm->width, cold->width);
  ASSERT_EQ(warm->height, cold->height);
  EXPECT_TRUE(warm->rgba == cold->rgba) << "the warmed-up first frame differs";
  size_t ink = 0;
  for (size_t i = 0; i < warm->rgba.size(); i += 4) ink += warm->rgba[i] < 128 ? 1 : 0;
  EXPECT_GT(ink, 100u);  // the scene's text and box are there
}

}  // namespace
}  // namespace gui

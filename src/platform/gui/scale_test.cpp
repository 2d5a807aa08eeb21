// The display scale: where it comes from, and that layout stays in logical units while text is
// rasterised and the window drawn at device resolution (headless and under Xvfb).
#include "gui/scale.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <map>

#include "gui/host.h"
#include "testing/support.h"
#include "testing/xvfb.h"

// Last: Xlib's macros (Status, None, Bool) would rename what the headers above declare.
#include <SDL.h>
#include <SDL_syswm.h>

namespace gui {
namespace {

using namespace std::chrono_literals;

TEST(DisplayScale, FromTheDesktopsSettings) {
  struct Case {
    const char* gdk;
    std::optional<float> dpi;
    float want;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, 1},  {nullptr, 96, 1},     {nullptr, 192, 2},   {nullptr, 144, 1.5f},
      {nullptr, 120, 1.25f},       {nullptr, 110, 1.25f}, {nullptr, 72, 1},    {nullptr, 960, 4},
      {"2", 96, 2},                {"1", 192, 1},        {"3", std::nullopt, 3}, {"0", 192, 2},
      {"1.5", 96, 1},              {"x", std::nullopt, 1}, {"9", 96, 1},       {"", 144, 1.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.gdk ? c.gdk : "(unset)") + " " + (c.dpi ? std::to_string(*c.dpi) : "-"));
    EXPECT_EQ(DesktopScale(c.gdk, c.dpi), c.want);
  }
  EXPECT_EQ(XftDpi("Xcursor.size:\t24\nXft.dpi:\t192\nXft.hinting:\t1\n"), 192.0f);
  EXPECT_EQ(XftDpi("Xft.dpi: 120.5"), 120.5f);
  EXPECT_EQ(XftDpi("Xft.dpi:\t\n"), std::nullopt);
  EXPECT_EQ(XftDpi("Xft.dpi:\tlarge\n"), std::nullopt);
  EXPECT_EQ(XftDpi("Xft.dpi:\t-96\n"), std::nullopt);
  EXPECT_EQ(XftDpi("Xft.dpiX:\t96\nXcursor.size:\t24\n"), std::nullopt);
  EXPECT_EQ(XftDpi(""), std::nullopt);
}

// What a scene looked like: the labelled boxes (layout units), and the glyph "字" as rasterised
// for it (texture pixels) with the density of its baked font.
struct Seen {
  std::map<std::string, Rect> boxes;
  float scale = 0;
  float density = 0;
  int glyphW = 0, glyphH = 0;
};

constexpr float kTextSize = 20;

std::string Text(const Rect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) + "×" + std::to_string(r.h);
}

void Scene(Frame& f) {
  Element& root = f.Column().Padding(16).Gap(8).AlignItems(Align::Start);
  root.Add(f.Text("字体清晰 Kolvane").FontSize(kTextSize).Label("正文"));
  root.Add(f.Row().Size(120, 36).Radius(8).Fill(Color{220, 40, 40, 255}).Label("按钮"));
  root.Add(f.Editor("输入", "你好@小助手").Width(200).Label("输入框"));
  f.Render(root);
}

Seen Look(Host& host) {
  Seen s;
  host.DrawFrame([&](Frame& f) {
    s.scale = f.Scale();
    Scene(f);
  });
  host.DrawFrame(Scene);
  for (const auto& e : host.Accessibility()) s.boxes[e.label] = e.box;
  // The baked sizes of the regular face that hold the glyph: the one drawn this frame is there.
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  ImFont* regular = atlas->Fonts[0];
  auto& pool = atlas->Builder->BakedPool;
  for (int i = 0; i < pool.Size; ++i) {
    ImFontBaked& b = pool[i];
    if (b.ContainerFont != regular || b.WantDestroy || b.LastUsedFrame < atlas->Builder->FrameCount - 1) continue;
    if (std::abs(b.Size - kTextSize * 1.448f) > 1.5f) continue;
    const ImFontGlyph* g = b.FindGlyphNoFallback(U'字');
    ImFontAtlasRect r;
    if (g == nullptr || !atlas->GetCustomRect(g->PackId, &r)) continue;
    s.density = b.RasterizerDensity;
    s.glyphW = r.w;
    s.glyphH = r.h;
  }
  return s;
}

std::unique_ptr<Host> Headless(float scale) {
  HostOptions o;
  o.headless = true;
  o.width = 480;
  o.height = 320;
  o.readSystemPrefs = false;
  o.scale = scale;
  auto h = Host::Open(o);
  EXPECT_TRUE(h) << h.error().message;
  return h ? std::move(*h) : nullptr;
}

TEST(DisplayScale, LayoutInLogicalUnitsGlyphsAtDeviceResolution) {
  auto one = Headless(1);
  auto two = Headless(2);
  ASSERT_TRUE(one && two);
  ImGui::SetCurrentContext(nullptr);
  const Seen a = Look(*one);
  const Seen b = Look(*two);
  EXPECT_EQ(a.scale, 1);
  EXPECT_EQ(b.scale, 2);
  // The same layout, box for box. Only a text's own width may differ a little: its advances are
  // hinted to whole device pixels, which at twice the density are half units.
  ASSERT_EQ(a.boxes.size(), 3u);
  for (const auto& [label, box] : a.boxes) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(b.boxes.count(label));
    const Rect& other = b.boxes.at(label);
    if (label == "正文") {
      EXPECT_EQ(Text(Rect{other.x, other.y, 0, other.h}), Text(Rect{box.x, box.y, 0, box.h}));
      EXPECT_NEAR(other.w, box.w, box.w * 0.02f);
    } else {
      EXPECT_EQ(Text(other), Text(box));
    }
  }
  // The glyph is rasterised at twice the density, so it has twice the pixels each way.
  EXPECT_EQ(a.density, 1);
  EXPECT_EQ(b.density, 2);
  ASSERT_GT(a.glyphW, 4);
  EXPECT_NEAR(b.glyphW, 2 * a.glyphW, 2);
  EXPECT_NEAR(b.glyphH, 2 * a.glyphH, 2);
}

TEST(DisplayScale, HeadlessInputStaysLogical) {
  auto host = Headless(2);
  ASSERT_TRUE(host);
  int clicks = 0;
  auto draw = [&](Frame& f) {
    Element& root = f.Column().Padding(100);
    root.Add(f.Row().Size(40, 40).Label("按钮").OnClick([&] { ++clicks; }));
    f.Render(root);
  };
  host->MouseMove(120, 120);
  host->DrawFrame(draw);
  host->MouseButton(true);
  host->DrawFrame(draw);
  host->MouseButton(false);
  host->DrawFrame(draw);
  host->DrawFrame(draw);
  EXPECT_EQ(clicks, 1);
}

// Under X11 the window is sized and drawn in device pixels: at GDK_SCALE=2 a 480 × 320 window is
// 960 × 640 on screen, a box at (100, 100) of the layout lands at (200, 200) of the screenshot,
// and the pointer at device (240, 240) is over it.
TEST(DisplayScale, X11WindowAtTwiceTheScale) {
  testing_support::VirtualDisplay display(1600, 1200);
  ASSERT_TRUE(display.ok()) << display.error();
  testing_support::ScopedEnv gdk("GDK_SCALE", "2");
  HostOptions o;
  o.width = 480;
  o.height = 320;
  o.readSystemPrefs = false;
  auto h = Host::Open(o);
  ASSERT_TRUE(h) << h.error().message;
  Host& host = **h;
  int w = 0, hh = 0;
  host.WindowSize(&w, &hh);
  EXPECT_EQ(w, 960);
  EXPECT_EQ(hh, 640);

  int clicks = 0;
  Vec2 logical;
  float scale = 0;
  auto draw = [&](Frame& f) {
    logical = f.WindowSize();
    scale = f.Scale();
    Element& root = f.Column().Padding(100).Gap(20).Fill(kWhite).AlignItems(Align::Start);
    root.Add(f.Row().Size(40, 40).Fill(Color{220, 40, 40, 255}).Label("按钮").OnClick([&] { ++clicks; }));
    root.Add(f.Row().Size(80, 80).Radius(40).Fill(kBlack).Label("圆"));
    f.Render(root);
  };
  auto img = host.Capture(draw);
  ASSERT_TRUE(img) << img.error().message;
  EXPECT_EQ(logical.x, 480);
  EXPECT_EQ(logical.y, 320);
  EXPECT_EQ(scale, 2);
  ASSERT_EQ(img->width, 960);
  ASSERT_EQ(img->height, 640);
  auto at = [&](int x, int y) {
    const uint8_t* p = &img->rgba[(size_t(y) * img->width + size_t(x)) * 4];
    return Color{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(240, 240), (Color{220, 40, 40, 255}));
  EXPECT_EQ(at(190, 240), kWhite);  // left of the box (x 95 in layout units)
  EXPECT_EQ(at(275, 240), (Color{220, 40, 40, 255}));
  EXPECT_EQ(at(290, 240), kWhite);  // right of it (x 145)
  // The circle's edge fades over about one device pixel, not over one layout unit (two): the
  // pixels between black and white add up to about its circumference in device pixels.
  const A11yEntry* circle = host.FindLabel("圆");
  ASSERT_NE(circle, nullptr);
  int soft = 0;
  for (int y = int(2 * circle->box.y) - 2; y < int(2 * (circle->box.y + circle->box.h)) + 2; ++y) {
    for (int x = int(2 * circle->box.x) - 2; x < int(2 * (circle->box.x + circle->box.w)) + 2; ++x) {
      const Color c = at(x, y);
      if (c.r > 10 && c.r < 245) ++soft;
    }
  }
  const float circumference = 2 * 3.14159f * circle->box.w;  // device radius: the box's width in units
  EXPECT_GT(soft, 0.5f * circumference);
  EXPECT_LT(soft, 1.5f * circumference);
  const A11yEntry* button = host.FindLabel("按钮");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(Text(button->box), Text(Rect{100, 100, 40, 40}));

  // The real pointer, moved by the X server in device pixels, is over the box.
  SDL_Window* win = SDL_GetMouseFocus() != nullptr ? SDL_GetMouseFocus() : SDL_GetKeyboardFocus();
  if (win == nullptr) {
    for (Uint32 id = 1; id < 16 && win == nullptr; ++id) win = SDL_GetWindowFromID(id);
  }
  ASSERT_NE(win, nullptr);
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  ASSERT_EQ(SDL_GetWindowWMInfo(win, &info), SDL_TRUE);
  ::Display* dpy = info.info.x11.display;
  XWarpPointer(dpy, 0, info.info.x11.window, 0, 0, 0, 0, 240, 240);
  XFlush(dpy);
  host.RunFor(300ms, draw);
  SDL_Event ev{};
  ev.type = SDL_MOUSEBUTTONDOWN;
  ev.button.windowID = SDL_GetWindowID(win);
  ev.button.button = SDL_BUTTON_LEFT;
  ev.button.state = SDL_PRESSED;
  ev.button.x = ev.button.y = 240;
  SDL_PushEvent(&ev);
  host.RunFor(100ms, draw);
  ev.type = SDL_MOUSEBUTTONUP;
  ev.button.state = SDL_RELEASED;
  SDL_PushEvent(&ev);
  host.RunFor(300ms, draw);
  EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace gui

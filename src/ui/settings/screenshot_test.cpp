// Every tab of the settings window in both themes, drawn in a real window under a private X
// server and kept as PNGs for people to look at (in KOLVANE_KEEP_SCREENSHOTS when set, else in
// the build folder's screenshots/); every control drawn must carry a label.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "gui/host.h"
#include "gui/png.h"
#include "settings/settings.h"
#include "store/providers.h"
#include "testing/workbench_harness.h"
#include "testing/window.h"
#include "testing/xvfb.h"

namespace settings {
namespace {

namespace ts = testing_support;

// The first variable that is set wins. The fallback's path is returned without taking ownership,
// so the caller must keep the TempDir alive while it writes there.
std::filesystem::path shotDir(const ts::TempDir& fallback) {
  if (const char* keep = std::getenv("KOLVANE_KEEP_SCREENSHOTS")) return keep;
  if (const char* build = std::getenv("KOLVANE_BUILD_DIR")) return std::filesystem::path(build) / "screenshots";
  return fallback.path();
}

// Fills a store, opens the app on it, then draws four tabs in two themes, eight images in all.
// ASSERT stops the test where later steps need the result; EXPECT lets one run report every
// missing label.
TEST(SettingsScreens, EachTabInBothThemesWithEveryControlLabelled) {
  ts::VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << display.error();
  ts::WorkbenchHarness h;
  ts::MakeStandardFolder(h.root());
  // The provider, its key and its models are written before Open, so the app starts with them. The
  // three models differ in capabilities, which gives the marks and the model lists something to
  // show.
  ASSERT_TRUE(store::InsertProvider(h.root(), "mine", "本地服务", "http://127.0.0.1:9/v1", "byok"));
  ASSERT_TRUE(store::SetProviderKey(h.root(), "mine", "sk-shot"));
  ASSERT_TRUE(store::AddProviderModelWithWindow(h.root(), "mine", "chat-pro", "chat-pro", {"chat", "vision"}, "128K", 0));
  ASSERT_TRUE(store::SetModelThinking(h.root(), "mine", "chat-pro", true));
  ASSERT_TRUE(store::AddProviderModelWithWindow(h.root(), "mine", "chat-lite", "chat-lite", {"chat"}, "", 0));
  ASSERT_TRUE(store::AddProviderModelWithWindow(h.root(), "mine", "painter", "painter", {"image"}, "", 0));
  ASSERT_TRUE(h.Open());
  workbench::App& app = h.app();
  app.settingsOpen = true;
  app.providerPick = "mine";
  app.providerEditor = "mine";
  // The notice and the fetched models are set by hand, so the filled list is drawn without a fetch
  // being started here.
  app.fetchNotice = "拉到 2 个模型，点一个加入当前顺序。";
  app.fetchedModels.resize(2);
  app.fetchedModels[0].ID = "chat-max";
  app.fetchedModels[0].Thinking = true;
  app.fetchedModels[1].ID = "clip-1";
  app.fetchedModels[1].Video = true;

  auto host = testing_support::OpenTestWindow(1100, 760);
  ASSERT_TRUE(host);
  // The theme is applied again in each frame from app.appearance, so changing that field in the
  // loop is enough to switch themes.
  auto draw = [&](gui::Frame& f) {
    const theme::Palette p = theme::Apply(f, app.appearance);
    gui::Element& root = f.Column().Grow().Fill(p.Theme.background);
    settings(f, app, true, p);
    f.Render(root);
  };

  ts::TempDir fallback;
  const std::filesystem::path dir = shotDir(fallback);
  std::filesystem::create_directories(dir);
  const char* names[] = {"general", "providers", "models", "updates"};
  // Indexed by tab in the same order as names. The updates tab has no labels of its own here and
  // is held only to the common ones below.
  const std::vector<std::vector<std::string>> want = {
      {"禁止休眠", "选择主题"},
      {"收起 本地服务", "API秘钥输入", "查看密钥", "删除 chat-pro", "支持思考", "支持看图", "选用 chat-max", "搜索模型",
       "加入模型"},
      {"文本模型顺序", "chat-pro", "painter"},
      {},
  };
  for (const char* appearance : {"light", "dark"}) {
    app.appearance = appearance;
    for (int tab = 0; tab < 4; ++tab) {
      SCOPED_TRACE(std::string(appearance) + " " + names[tab]);
      app.settingsTab = tab;
      host->DrawFrame(draw);  // glyphs load in the first frame
      auto img = host->Capture(draw);
      ASSERT_TRUE(img) << img.error().message;
      const auto out = dir / (std::string("settings-") + names[tab] + "-" + appearance + ".png");
      ASSERT_TRUE(gui::WritePng(out, *img));
      std::cout << "screenshot: " << out << "\n";

      // These belong to the window around the pages, so they must be present on every tab.
      for (const std::string& label : {"设置面板", "通用", "服务商", "模型", "更新", "关闭设置", "设置内容"})
        EXPECT_NE(host->FindLabel(label), nullptr) << label;
      for (const std::string& label : want[tab]) EXPECT_NE(host->FindLabel(label), nullptr) << label;
      for (const auto& e : host->Accessibility())
        EXPECT_FALSE(e.label.empty()) << "a " << e.role << " without a label at " << e.box.x << "," << e.box.y;
      // The panel is drawn in the theme asked for: a light or a dark pixel inside it.
      const gui::A11yEntry* panel = host->FindLabel("设置面板");
      ASSERT_NE(panel, nullptr);
      // Samples 8 pixels in from the panel's top and right edges, at 4 bytes a pixel. For a panel
      // at x 100, y 40, 900 wide in an image 1100 wide, that is (48 * 1100 + 992) * 4 = 215168.
      const size_t px = (size_t(panel->box.y + 8) * img->width + size_t(panel->box.x + panel->box.w - 8)) * 4;
      // One channel is enough: below 100 counts as dark and above 200 as light, and anything
      // between fails in either theme.
      const int level = img->rgba[px];
      if (std::string(appearance) == "dark") {
        EXPECT_LT(level, 100);
      } else {
        EXPECT_GT(level, 200);
      }
    }
  }
}

}  // namespace
}  // namespace settings

// The whole main window over the development sample in a real window under a private X server,
// in the light and the dark theme. The pictures are kept for people to look at (under the build
// folder, or KOLVANE_KEEP_SCREENSHOTS); the test checks that every control drawn has a label.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "gui/host.h"
#include "gui/png.h"
#include "store/seed.h"
#include "testing/support.h"
#include "testing/window.h"
#include "testing/xvfb.h"
#include "views/views.h"
#include "workbench/app.h"

namespace views {
namespace {

namespace fs = std::filesystem;

fs::path screenshotFolder(const fs::path& fallback) {
  if (const char* keep = std::getenv("KOLVANE_KEEP_SCREENSHOTS")) return keep;
  if (const char* build = std::getenv("KOLVANE_BUILD_DIR")) return fs::path(build) / "screenshots";
  return fallback;
}

TEST(MainWindowShot, SampleInBothThemesEveryControlLabelled) {
  testing_support::VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << display.error();
  testing_support::TempDir data;
  ASSERT_TRUE(store::Seed(data.path()));
  auto opened = workbench::Open(data.path());
  ASSERT_TRUE(opened) << opened.error().message;
  workbench::App& app = **opened;
  ASSERT_FALSE(app.conversations.empty());

  auto host = testing_support::OpenTestWindow(1280, 800);
  ASSERT_TRUE(host);
  auto draw = [&](gui::Frame& f) { view(f, app); };

  const fs::path out = screenshotFolder(data.path());
  fs::create_directories(out);
  for (const char* appearance : {"light", "dark"}) {
    SCOPED_TRACE(appearance);
    app.appearance = appearance;
    host->DrawFrame(draw);  // glyphs load in the first frame
    host->DrawFrame(draw);
    auto img = host->Capture(draw);
    ASSERT_TRUE(img) << img.error().message;
    const fs::path file = out / (std::string("main-window-") + appearance + ".png");
    ASSERT_TRUE(gui::WritePng(file, *img));
    std::cout << "screenshot: " << file << "\n";

    int buttons = 0;
    for (const gui::A11yEntry& e : host->Accessibility()) {
      if (e.role == "button") ++buttons;
      EXPECT_FALSE(e.label.empty() && e.role != "text field")
          << "a " << e.role << " without a label at " << e.box.x << "," << e.box.y;
    }
    EXPECT_GT(buttons, 5);
    for (const char* label : {"创建 Bot 或群聊", "搜索会话", "扩展商店", "设置", "关闭右侧栏"}) {
      EXPECT_NE(host->FindLabel(label), nullptr) << label;
    }
  }
}

}  // namespace
}  // namespace views

// The store's catalog, installed page and a detail page drawn in a real window under a private X
// server and kept as PNGs for people to look at (in KOLVANE_KEEP_SCREENSHOTS when set, else in
// store-screenshots/ of the test's working folder, which ctest puts in the build tree).
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "connect/extensions.h"
#include "gui/host.h"
#include "gui/png.h"
#include "settings/settings.h"
#include "testing/catalog_server.h"
#include "testing/workbench_harness.h"
#include "testing/window.h"
#include "testing/xvfb.h"
#include "workbench/store_jobs.h"

namespace settings {
namespace {

// Draws three pages of the extension store in a real window and writes each one as a PNG. The
// fixture catalogue is fetched to the end before the window opens; after that one draw function
// rebuilds the page from the App's store fields for each frame. The test picks a page by setting
// those fields directly and looks for one label of it before the capture, so a picture of the
// wrong page fails the test.
TEST(StoreWindow, ScreenshotsOfTheCatalogTheInstalledPageAndADetailPage) {
  testing_support::VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << display.error();
  testing_support::CatalogServer catalog;
  setenv(connectors::kCatalogRawBaseEnv, catalog.Base().c_str(), 1);
  setenv(connectors::kCatalogAPIBaseEnv, catalog.Base().c_str(), 1);
  testing_support::WorkbenchHarness h;
  testing_support::MakeStandardFolder(h.root());
  testing_support::WriteFile(h.root() / "skills" / "weekly-report" / "SKILL.md",
                             "---\ndescription: 每周五整理本周进度\n---\n# 周报\n");
  ASSERT_TRUE(h.Open());
  ASSERT_TRUE(connectors::InstallExtension(
      h.root(), "gh", "GitHub", "someone/else", ".", "abc1234", "",
      {{"mcp.json", R"({"mcpServers":{"gh":{"url":"https://api.example.com/mcp","headers":{"Authorization":"Bearer ${GITHUB_TOKEN}"}}}})"}}));
  workbench::openExtensionStore(h.app());
  // The fetch result is taken over by takeStoreFetch, so the loop has to keep calling it while it
  // waits. 500 rounds of 10 ms bound the wait at roughly five seconds.
  for (int i = 0; i < 500 && h->storeFetching; ++i) {
    workbench::takeStoreFetch(h.app(), *h.frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(h->storeCatalogReady);

  auto host = testing_support::OpenTestWindow(1000, 780);
  ASSERT_TRUE(host);
  auto draw = [&](gui::Frame& f) {
    workbench::takeStoreFetch(h.app(), *h.frame);
    theme::Palette p = theme::Apply(f, "light");
    gui::Element& root = f.Column().Grow().Fill(p.Theme.background);
    extensionStore(f, h.app(), p);
    f.Render(root);
  };
  std::filesystem::path dir = std::filesystem::current_path() / "store-screenshots";
  if (const char* keep = std::getenv("KOLVANE_KEEP_SCREENSHOTS")) dir = keep;
  std::filesystem::create_directories(dir);
  auto shoot = [&](const std::string& name, const std::string& mustShow) {
    // The label is looked up in what was last drawn, so frames come first. An ASSERT in this
    // lambda leaves only the lambda: the later pages are still attempted after one fails.
    host->DrawFrame(draw);
    host->DrawFrame(draw);
    EXPECT_NE(host->FindLabel(mustShow), nullptr) << name;
    auto img = host->Capture(draw);
    ASSERT_TRUE(img) << img.error().message;
    ASSERT_TRUE(gui::WritePng(dir / name, *img));
    std::cout << "screenshot: " << (dir / name) << "\n";
  };
  shoot("store-catalog.png", "打开 alpha");
  h->storeInstalled = true;
  shoot("store-installed.png", "打开 gh");
  // storeInstalled is still true here; a set storeDetail wins over it.
  h->storeDetail = "gh";
  shoot("store-detail.png", "令牌 gh");
  unsetenv(connectors::kCatalogRawBaseEnv);
  unsetenv(connectors::kCatalogAPIBaseEnv);
}

}  // namespace
}  // namespace settings

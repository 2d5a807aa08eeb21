// The materials tab headless: which files list, their icons, a folder that cannot be read, and
// showing a file in the file manager.
#include <gtest/gtest.h>

#include "icons/icons.h"
#include "store/artifacts.h"
#include "testing/support.h"
#include "views/panels.h"
#include "views/thread_parts.h"
#include "views/view_testing.h"

namespace views {
namespace {

namespace fs = std::filesystem;
using testing::MainWindow;

TEST(Materials, IconByKind) {
  struct Case {
    const char* name;
    const gui::Svg* icon;
  } cases[] = {
      {"deck.pptx", &icons::Slides}, {"clip.webm", &icons::Video}, {"notes.md", &icons::FileText},
      {"shot.png", &icons::Picture}, {"data.xyz", &icons::File},   {"README", &icons::File},
  };
  for (const Case& c : cases) EXPECT_EQ(&artifactIcon(store::ArtifactKind(c.name)), c.icon) << c.name;
}

class MaterialsTab : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::MakeStandardFolder(w.wb.root());
    dir = w.wb.root() / "bots/bot-alpha/artifacts";
    fs::create_directories(dir / "sub");
    for (const char* f : {"a.pptx", "b.webm", ".hidden", "sub/inner.md"}) testing_support::WriteFile(dir / f, "x");
    testing_support::WriteFile(w.wb.root() / "threads/group-team/artifacts/plan.md", "x");
    w.Start();
    w.Click("Alpha");
    w.Click("资料库");
  }
  MainWindow w;
  fs::path dir;
};

TEST_F(MaterialsTab, ListsPlainVisibleFilesOfTheRightFolder) {
  int rows = 0;
  for (const gui::A11yEntry& e : w.host->Accessibility()) rows += e.label.rfind("打开产物 ", 0) == 0;
  EXPECT_EQ(rows, 2);
  EXPECT_TRUE(w.Has("打开产物 a.pptx"));
  EXPECT_TRUE(w.Has("打开产物 b.webm"));
  EXPECT_LT(w.Find("打开产物 a.pptx")->box.y, w.Find("打开产物 b.webm")->box.y);  // by name

  // A group lists its own folder, never its bots'.
  w.Click("团队");
  w.Click("资料库");
  EXPECT_TRUE(w.Has("打开产物 plan.md"));
  EXPECT_FALSE(w.Has("打开产物 a.pptx"));

  // A bot without artifacts, and a file deleted outside: gone in the next frame.
  w.Click("Beta");
  w.Click("资料库");
  EXPECT_TRUE(w.Shows("还没有产物。"));
  w.Click("Alpha");
  fs::remove(dir / "b.webm");
  w.Draw();
  EXPECT_FALSE(w.Has("打开产物 b.webm"));
}

TEST_F(MaterialsTab, UnreadableFolderSaysSoNotAWriteFailure) {
  fs::remove_all(dir);
  testing_support::WriteFile(dir, "not a folder");
  w.Draw();
  EXPECT_TRUE(w.Shows("bots/bot-alpha/artifacts 无法读取。"));
  EXPECT_FALSE(w.Shows("没能写入配置目录。"));
}

TEST_F(MaterialsTab, ClickShowsTheFileOrSaysItCannot) {
  std::vector<fs::path> shown;
  auto saved = fileRevealer;
  fileRevealer = [&shown](const std::string& p) -> base::Status {
    shown.push_back(p);
    return base::Ok();
  };
  w.app().panelNotice = "旧的提示";
  w.Draw();
  EXPECT_TRUE(w.Shows("旧的提示"));
  w.Click("打开产物 a.pptx");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], dir / "a.pptx");
  EXPECT_EQ(w.app().panelNotice, "");

  // The file vanished between the frame that drew its row and the click.
  fs::remove(dir / "a.pptx");
  const gui::A11yEntry* row = w.Find("打开产物 a.pptx");
  ASSERT_NE(row, nullptr);
  revealMaterial(w.app(), dir, "a.pptx");
  EXPECT_EQ(w.app().panelNotice, "没能打开文件位置。");
  // A hidden file is never shown, even when it is there.
  testing_support::WriteFile(dir / ".env", "SECRET=1");
  for (const char* bad : {"../bot.json", "", "sub", ".env", "."}) {
    w.app().panelNotice.clear();
    revealMaterial(w.app(), dir, bad);
    EXPECT_EQ(w.app().panelNotice, "没能打开文件位置。") << bad;
  }
  EXPECT_EQ(shown.size(), 1u);
  fileRevealer = saved;
}

}  // namespace
}  // namespace views

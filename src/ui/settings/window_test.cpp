// The settings window drawn headless over fixture folders and driven by synthetic input, found by
// accessibility labels: the panel's size, the navigation, the general page's stored choices and
// their failed writes, the provider page's forms, the eye button and dragging a lane's rows.
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "gui/host.h"
#include "settings/pages.h"
#include "store/providers.h"
#include "store/settings.h"
#include "testing/fake_provider.h"
#include "testing/workbench_harness.h"
#include "workbench/fetch.h"
#include "workbench/lanes.h"
#include "workbench/providers.h"

namespace settings {
namespace {

namespace ts = testing_support;
using namespace std::chrono_literals;
using Refs = std::vector<store::ModelRef>;

// The cases walk through the branches of panelSide. A side of 60 loses a quarter on both ends and
// gives 30, and a side of 1 gives 0.5, raised to the floor. The pair 80 and 81 sits on the
// boundary: 80 - 2 * 20 = 40, but 81 - 2 * 40 = 1.
TEST(SettingsPanel, SizeFollowsTheWindowWithMarginsCapsAndAFloor) {
  struct Case {
    gui::Vec2 window, want;
  } cases[] = {
      {{1000, 600}, {900, 520}}, {{60, 60}, {30, 30}}, {{1000, 1}, {900, 1}},
      {{2000, 2000}, {900, 700}}, {{80, 81}, {40, 1}},
  };
  for (const auto& c : cases) {
    const gui::Vec2 got = panelSize(c.window);
    EXPECT_EQ(got.x, c.want.x) << c.window.x << "×" << c.window.y;
    EXPECT_EQ(got.y, c.want.y) << c.window.x << "×" << c.window.y;
  }
}

// Holds a workbench over a fixture folder and a headless host to draw it. SetUp prepares the
// folder and the host but does not open the workbench, so a test can first put providers into the
// folder and then call Open. Assertions read the app, the stored files or the accessibility
// entries of the last frame.
class SettingsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::MakeStandardFolder(h.root());
    // The size fixes the geometry used below: the panel is 900 by 680 and leaves backdrop around
    // it. System preferences are not read, so the machine's own theme cannot change a result.
    auto host = gui::Host::Open(gui::HostOptions{.width = 1100, .height = 760, .headless = true, .readSystemPrefs = false});
    ASSERT_TRUE(host) << host.error().message;
    host_ = std::move(*host);
  }
  void Open() {
    auto s = h.Open();
    ASSERT_TRUE(s) << s.error().message;
    app().settingsOpen = true;
  }
  workbench::App& app() { return h.app(); }

  // One frame as the root view draws it: the theme of the appearance, then the window when open.
  void Frame() {
    host_->DrawFrame([&](gui::Frame& f) {
      const theme::Palette p = theme::Apply(f, app().appearance);
      // Recorded while the frame is built, so a test can tell which theme was really installed and
      // not just which one the app asks for.
      frameDark = f.theme().dark;
      // An open provider menu is dropped as soon as the settings are closed or storeOpen is set,
      // so it cannot reappear when the window is next drawn.
      if (!app().settingsOpen || app().storeOpen) app().providerMenuOpen = false;
      gui::Element& root = f.Column().Grow().Fill(p.Theme.background);
      if (app().settingsOpen) settings(f, app(), true, p);
      f.Render(root);
    });
  }
  // Two frames by default: the first can run an intent, the second draws the state it left behind.
  void Frames(int n = 2) {
    for (int i = 0; i < n; ++i) Frame();
  }
  const gui::A11yEntry* Find(const std::string& label) { return host_->FindLabel(label); }
  // Clicks land in the frame after the event; the intent runs once it is drawn.
  void Click(gui::Vec2 at) {
    // Move, press and release each get a frame of their own, so the element is seen hovered, then
    // pressed, then clicked. The closing pair of frames shows the outcome.
    host_->MouseMove(at.x, at.y);
    Frame();
    host_->MouseButton(true);
    Frame();
    host_->MouseButton(false);
    Frames();
  }
  // The assertion ends this helper only, so a missing label is reported and the test body carries
  // on. The centre is passed by value because the other overload draws new frames.
  void Click(const std::string& label) {
    const gui::A11yEntry* e = Find(label);
    ASSERT_NE(e, nullptr) << label;
    Click(e->box.Center());
  }
  // The click gives the field the focus; text sent without it would have no field to go to.
  void Type(const std::string& field, const std::string& text) {
    Click(field);
    host_->TextInput(text);
    Frames();
  }
  // Labels are gathered in a set, so a label used by several elements counts once.
  std::set<std::string> Labels() {
    std::set<std::string> out;
    for (const auto& e : host_->Accessibility()) out.insert(e.label);
    return out;
  }
  void ExpectLabels(const std::vector<std::string>& want) {
    const auto have = Labels();
    for (const auto& l : want) EXPECT_TRUE(have.count(l)) << "no control labelled " << l;
  }
  // Reads the settings from disk and not from the app, which separates a stored choice from one
  // held in memory. An unreadable file is recorded as a failure and yields default settings.
  store::Settings Stored() {
    auto s = store::readSettings(h.root());
    EXPECT_TRUE(s);
    return s ? *s : store::Settings{};
  }
  // settings.json cannot be replaced while a folder stands in its place (root ignores modes).
  void BreakSettingsFile() {
    std::filesystem::remove(h.root() / "settings.json");
    std::filesystem::create_directory(h.root() / "settings.json");
  }

  ts::WorkbenchHarness h;
  std::unique_ptr<gui::Host> host_;
  bool frameDark = false;
};

// Follows both general settings through commitGeneral, first with working writes and then with
// failing ones, comparing the app, the file and the drawn theme.
TEST_F(SettingsWindow, GeneralPageStoresItsChoicesAndUndoesAFailedWrite) {
  Open();
  Frames();
  ExpectLabels({"设置面板", "通用", "服务商", "模型", "更新", "关闭设置", "设置内容", "禁止休眠", "选择主题"});
  EXPECT_FALSE(frameDark);

  Click("选择主题");
  ExpectLabels({"主题菜单", "跟随系统", "浅色", "深色", "当前主题"});
  ASSERT_NE(Find("跟随系统"), nullptr);
  EXPECT_TRUE(Find("跟随系统")->selected);
  Click("深色");
  EXPECT_EQ(app().appearance, "dark");
  EXPECT_EQ(Stored().Appearance, "dark");
  EXPECT_TRUE(frameDark);  // the next frame follows
  // Choosing an entry erases the menu's key, so the menu is gone from the following frame.
  EXPECT_EQ(Find("主题菜单"), nullptr);

  Click("禁止休眠");
  EXPECT_TRUE(app().preventSleep);
  EXPECT_TRUE(Stored().PreventSleep);
  EXPECT_TRUE(app().settingsNotice.empty());

  // A write that fails puts both choices back and says so.
  BreakSettingsFile();
  Click("禁止休眠");
  // The click asked for false; the failed write restored true.
  EXPECT_TRUE(app().preventSleep);
  EXPECT_EQ(app().settingsNotice, workbench::kWriteFailedText);
  Click("选择主题");
  Click("浅色");
  // The failed choice passes through the same restore, so the app stays dark and the frames drawn
  // afterwards do too.
  EXPECT_EQ(app().appearance, "dark");
  EXPECT_EQ(app().settingsNotice, workbench::kWriteFailedText);
  EXPECT_TRUE(frameDark);
}

// Values are compared by exact case. In the first frame theme::Apply already treats "Dark" as
// unknown and follows the system, and the general page then rewrites it to "system", which is why
// the menu marks that entry.
TEST_F(SettingsWindow, AnAppearanceOfAnotherCaseFollowsTheSystem) {
  Open();
  app().appearance = "Dark";
  host_->SetPrefs(gui::SystemPrefs{});
  Frames();
  EXPECT_EQ(app().appearance, "system");
  EXPECT_FALSE(frameDark);
  Click("选择主题");
  ASSERT_NE(Find("跟随系统"), nullptr);
  EXPECT_TRUE(Find("跟随系统")->selected);
  EXPECT_FALSE(Find("深色")->selected);
}

TEST_F(SettingsWindow, TabsKeepTheLastChoiceAndLeaveTheProviderPageClean) {
  ts::FakeProvider fake;
  ASSERT_TRUE(store::InsertProvider(h.root(), "pa", "供应商A", fake.BaseURL(), "byok"));
  ASSERT_TRUE(store::SetProviderKey(h.root(), "pa", "sk-pa"));
  ts::FakeReply slow = ts::FakeReply::JSON(R"({"data":[{"id":"late-1"}]})");
  // The delay keeps the fetch running while the test changes tabs. It must outlast the clicks and
  // stay below the 500 ms waited later.
  slow.delayHeaders = 300ms;
  fake.Push("/models", slow);
  Open();
  Frames();
  Click("服务商");
  EXPECT_EQ(app().settingsTab, 1);
  Click("编辑 供应商A");
  EXPECT_EQ(app().providerEditor, "pa");
  ExpectLabels({"收起 供应商A", "服务商名称输入", "API地址输入", "API秘钥输入", "查看密钥", "从供应商拉取模型列表",
                "删除服务商", "保存", "模型ID输入", "加入模型", "添加服务商"});
  Click("从供应商拉取模型列表");
  ASSERT_TRUE(app().fetching);
  // The button is disabled while a fetch runs, so a second press cannot start another.
  EXPECT_FALSE(Find("从供应商拉取模型列表")->enabled);

  Click("模型");
  EXPECT_EQ(app().settingsTab, 2);
  EXPECT_FALSE(app().fetching);
  EXPECT_TRUE(app().providerEditor.empty());
  // After 500 ms a reply delayed by 300 ms would have arrived. Taking results now must therefore
  // yield nothing, which shows that the fetch was dropped and not just hidden.
  std::this_thread::sleep_for(500ms);
  workbench::takeModelFetch(app());
  EXPECT_TRUE(app().fetchedModels.empty());

  Click("关闭设置");
  EXPECT_FALSE(app().settingsOpen);
  EXPECT_EQ(Find("设置面板"), nullptr);
  // Reopening sets nothing but the flag, so the selected tab below is the one closeSettings left
  // behind.
  app().settingsOpen = true;
  Frames();
  ASSERT_NE(Find("模型"), nullptr);
  EXPECT_TRUE(Find("模型")->selected);

  // A press on the backdrop dismisses the window as well.
  Click(gui::Vec2{5, 700});
  EXPECT_FALSE(app().settingsOpen);

  // Closing the window while a fetch runs stops it; its result never shows.
  fake.Push("/models", slow);
  app().settingsOpen = true;
  app().settingsTab = 1;
  Frames();
  // The earlier change of tab cleared providerEditor, so the card has to be unfolded again before
  // its fetch button exists.
  Click("编辑 供应商A");
  Click("从供应商拉取模型列表");
  ASSERT_TRUE(app().fetching);
  Click("关闭设置");
  EXPECT_FALSE(app().fetching);
  std::this_thread::sleep_for(500ms);
  workbench::takeModelFetch(app());
  EXPECT_TRUE(app().fetchedModels.empty());
  EXPECT_TRUE(app().fetchNotice.empty());
}

// Checks the strip's box at two title bar heights: with 0 the title row's 52 wins, with 60 the
// title bar does. It then checks that a key press reaches the settings beneath the strip.
TEST_F(SettingsWindow, TheDragStripCoversTheTitleRow) {
  Open();
  for (float titleBar : {0.0f, 60.0f}) {
    host_->SetTitleBarHeight(titleBar);
    host_->DrawFrame([&](gui::Frame& f) {
      const theme::Palette p = theme::Apply(f, "light");
      gui::Element& root = f.Column().Grow();
      settings(f, app(), true, p);
      windowDragStrip(f);
      f.Render(root);
    });
    const gui::A11yEntry* strip = Find("拖动窗口");
    ASSERT_NE(strip, nullptr);
    EXPECT_EQ(strip->box.y, 0);
    EXPECT_EQ(strip->box.x, 0);
    EXPECT_EQ(strip->box.w, 1100);
    EXPECT_EQ(strip->box.h, std::max(52.0f, titleBar));
  }
  // The strip lies above the window but does not take Escape from it: Escape closes the settings.
  auto frame = [&](gui::Frame& f) {
    const theme::Palette p = theme::Apply(f, "light");
    gui::Element& root = f.Column().Grow();
    // The check matters in the second frame: once Escape has cleared the flag, the panel must not
    // be built again.
    if (app().settingsOpen) settings(f, app(), true, p);
    windowDragStrip(f);
    f.Render(root);
  };
  host_->Key(ImGuiKey_Escape, true);
  host_->DrawFrame(frame);
  host_->Key(ImGuiKey_Escape, false);
  host_->DrawFrame(frame);
  EXPECT_FALSE(app().settingsOpen);
}

// Goes through the form as a user would, from the menu to the saved files, and ends at the delete
// dialog.
TEST_F(SettingsWindow, AddingACustomProviderThroughTheForm) {
  Open();
  app().settingsTab = 1;
  Frames();
  Click("添加服务商");
  EXPECT_TRUE(app().providerMenuOpen);
  ExpectLabels({"添加服务商菜单", "DeepSeek", "Anthropic", "ChatGPT", "Grok 订阅", "GLM", "MiniMax", "Kimi",
                "OpenRouter", "自定义服务商"});
  Click("自定义服务商");
  EXPECT_FALSE(app().providerMenuOpen);
  ExpectLabels({"服务商名称输入", "API地址输入", "API秘钥输入", "模型ID输入", "从供应商拉取模型列表", "保存"});
  Type("服务商名称输入", "本地服务");
  Type("API地址输入", "http://127.0.0.1:9/v1");
  Type("API秘钥输入", "sk-form");
  Type("模型ID输入", "local-1");
  // The typed text is already in the app before saving, since the input edits the app's string
  // through a pointer.
  EXPECT_EQ(app().newProviderName, "本地服务");

  // The eye shows and hides every key field at once.
  Click("查看密钥");
  EXPECT_TRUE(app().providerKeyOpen);
  ASSERT_NE(Find("隐藏密钥"), nullptr);
  Click("隐藏密钥");
  EXPECT_FALSE(app().providerKeyOpen);

  Click("保存");
  ASSERT_TRUE(app().providerNotice.empty()) << app().providerNotice;
  auto listed = store::ListProviders(h.root());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->Providers.size(), 1u);
  EXPECT_EQ(listed->Providers[0].Name, "本地服务");
  EXPECT_TRUE(listed->Providers[0].HasKey);
  // Mode 0600 lets the file's owner read and write it and gives the group and others no access.
  EXPECT_EQ(ts::Mode(h.root() / "providers.json") & 0777, 0600u);
  // Saving leaves the new provider's card unfolded, now with the collapse and delete controls of a
  // stored one.
  ExpectLabels({"收起 本地服务", "删除 local-1"});
  // The model entered in the form also lands in the text lane, under the ID the store gave the
  // provider.
  EXPECT_EQ(Stored().Lanes.Text, (Refs{{listed->Providers[0].ID, "local-1"}}));

  // The delete button asks for confirmation through the dialog.
  Click("删除服务商");
  EXPECT_EQ(app().dialog, "delete-provider");
}

// Picking a preset sets providerEditor to its ID, which can differ from the menu label. Saving
// without a key shows the notice and creates no providers file.
TEST_F(SettingsWindow, ThePresetSetupCardAndTheGrokPlaceholder) {
  Open();
  app().settingsTab = 1;
  Frames();
  Click("添加服务商");
  Click("Grok 订阅");
  EXPECT_EQ(app().providerEditor, "grok");
  EXPECT_EQ(Find("API秘钥输入"), nullptr);  // nothing to fill in yet
  Click("添加服务商");
  Click("Kimi");
  EXPECT_EQ(app().providerEditor, "moonshot");
  ExpectLabels({"API秘钥输入", "查看密钥", "从供应商拉取模型列表", "保存"});
  Click("保存");
  EXPECT_EQ(app().providerNotice, workbench::kNeedKeyText);
  EXPECT_FALSE(std::filesystem::exists(h.root() / "providers.json"));
}

TEST_F(SettingsWindow, DraggingALaneRowReordersAndStoresTheLane) {
  ASSERT_TRUE(store::InsertProvider(h.root(), "pa", "供应商A", "http://127.0.0.1:9/v1", "byok"));
  ASSERT_TRUE(store::SetProviderKey(h.root(), "pa", "sk-pa"));
  // The models go in before Open, so the workbench starts with a lane of three rows in this order.
  for (const char* m : {"m-one", "m-two", "m-three"})
    ASSERT_TRUE(store::AddProviderModelWithWindow(h.root(), "pa", m, m, {"chat"}, "", 0));
  Open();
  app().settingsTab = 2;
  Frames();
  ExpectLabels({"文本模型顺序", "m-one", "m-two", "m-three"});
  ASSERT_EQ(app().lanes.Text, (Refs{{"pa", "m-one"}, {"pa", "m-two"}, {"pa", "m-three"}}));

  // The boxes are copied because the rows move during the drag and later frames give new
  // positions.
  const gui::Rect third = Find("m-three")->box, first = Find("m-one")->box;
  EXPECT_EQ(third.h, 36);
  host_->MouseMove(third.Center().x, third.Center().y);
  Frame();
  host_->MouseButton(true);
  Frame();
  // The pointer first leaves the row: from the centre, 18 below its top, to 20 above the top is a
  // move of 38. The next move ends 4 below the first row's top, well inside its upper half, so the
  // dropped row goes before it.
  host_->MouseMove(third.Center().x, third.y - 20);
  Frame();
  host_->MouseMove(first.Center().x, first.y + 4);
  Frame();
  host_->MouseButton(false);
  Frames();
  EXPECT_EQ(app().lanes.Text, (Refs{{"pa", "m-three"}, {"pa", "m-one"}, {"pa", "m-two"}}));
  EXPECT_EQ(Stored().Lanes.Text, app().lanes.Text);
  // The rows follow the new order.
  EXPECT_LT(Find("m-three")->box.y, Find("m-one")->box.y);

  // A click without a drag changes nothing.
  const std::string before = ts::ReadFile(h.root() / "settings.json");
  // The file is compared as a whole, so a click that altered any stored setting would show up
  // here.
  Click("m-two");
  EXPECT_EQ(ts::ReadFile(h.root() / "settings.json"), before);
}

}  // namespace
}  // namespace settings

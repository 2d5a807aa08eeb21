// Intents, overlays, virtual lists, editors and popovers driven headless with synthetic input.
#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "gui/frame.h"
#include "gui/host.h"
#include "gui/text_edit.h"
#include "testing/support.h"

namespace gui {
namespace {

class Widgets : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions o;
    o.headless = true;
    o.width = 400;
    o.height = 300;
    o.readSystemPrefs = false;
    auto h = Host::Open(o);
    ASSERT_TRUE(h) << h.error().message;
    host_ = std::move(*h);
  }
  // Input lands in the frame after the event, as in the window's loop (which draws two).
  void Step(const DrawFn& draw) {
    host_->DrawFrame(draw);
    host_->DrawFrame(draw);
  }
  void Click(float x, float y, const DrawFn& draw, int button = 0) {
    host_->MouseMove(x, y);
    Step(draw);
    host_->MouseButton(true, button);
    Step(draw);
    host_->MouseButton(false, button);
    Step(draw);
  }
  void Press(int key, const DrawFn& draw) {
    host_->Key(key, true);
    Step(draw);
    host_->Key(key, false);
    Step(draw);
  }
  std::unique_ptr<Host> host_;
};

TEST_F(Widgets, ClicksRunAfterTheFrameAndOverlaysBlockWhatIsBeneath) {
  int clicks = 0, seenDuringFrame = -1, beneath = 0;
  bool overlay = false;
  auto draw = [&](Frame& f) {
    seenDuringFrame = clicks;
    Element& root = f.Column().AlignItems(Align::Start);
    Element& b = f.Row().Size(100, 40).Label("按钮").OnClick([&] { ++clicks; });
    Element& under = f.Row().Size(100, 40).Label("下面").OnClick([&] { ++beneath; });
    root.Add(b).Add(under);
    if (overlay) {
      OverlaySpec s;
      s.key = "cover";
      s.point = Vec2{0, 40};
      s.dismissOnOutside = false;
      f.Overlay(f.Column().Size(200, 100).Fill(kWhite), s);
    }
    f.Render(root);
    // The click has not run while this frame was built and drawn.
    EXPECT_EQ(clicks, seenDuringFrame);
  };
  Click(20, 20, draw);
  EXPECT_EQ(clicks, 1);
  overlay = true;
  Click(20, 60, draw);
  EXPECT_EQ(beneath, 0);  // the overlay took the press
  overlay = false;
  Click(20, 60, draw);
  EXPECT_EQ(beneath, 1);
}

TEST_F(Widgets, StateKeptByKeyAndHoverKnownWhileBuilding) {
  bool hoveredWhileBuilding = false;
  auto draw = [&](Frame& f) {
    hoveredWhileBuilding = f.Hovered("row");
    Element& root = f.Column().AlignItems(Align::Start);
    Element& row = f.Row().Key("row").Size(200, 40).OnClick([] {});
    root.Add(row);
    int& n = f.State().Get<int>("counter");
    ++n;
    f.Render(root);
  };
  host_->MouseMove(10, 10);
  Step(draw);
  Step(draw);
  EXPECT_TRUE(hoveredWhileBuilding);
  host_->MouseMove(300, 200);
  Step(draw);
  EXPECT_FALSE(hoveredWhileBuilding);
}

// A chat-like list: rows 20 to 200 high by index, keyed "r<i>".
struct Rows {
  size_t count = 5000;
  int built = 0;
  std::map<std::string, Rect> boxes;
  Rect view;
  Element* list = nullptr;
  void Draw(Frame& f) {
    built = 0;
    boxes.clear();
    std::vector<Element*> made;
    ListSpec spec;
    spec.count = count;
    spec.estimate = 60;
    spec.rowKey = [](size_t i) { return "r" + std::to_string(i); };
    spec.build = [&](size_t i) -> Element& {
      ++built;
      Element& r = f.Column().Height(float(20 + (i * 37) % 181));
      made.push_back(&r);
      return r;
    };
    Element& root = f.Column();
    Element& l = f.List("chat", spec).Grow();
    root.Add(l);
    f.Render(root);
    view = l.Box();
    for (Element* r : made) boxes[r->key()] = r->Box();
  }
};

TEST_F(Widgets, VirtualListBuildsOnlyVisibleRowsFollowsTheEndAndKeepsItsPlace) {
  Rows rows;
  auto draw = [&](Frame& f) { rows.Draw(f); };
  for (int i = 0; i < 6; ++i) host_->DrawFrame(draw);
  EXPECT_LT(rows.built, 50);
  EXPECT_GT(rows.built, 0);
  // At the end: the last row's bottom is the view's bottom.
  auto last = [&] { return rows.boxes.at("chat/r" + std::to_string(rows.count - 1)); };
  ASSERT_TRUE(rows.boxes.count("chat/r4999"));
  EXPECT_NEAR(last().y + last().h, rows.view.y + rows.view.h, 0.5);
  // A row arrives: still at the end.
  rows.count = 5001;
  host_->DrawFrame(draw);
  host_->DrawFrame(draw);
  ASSERT_TRUE(rows.boxes.count("chat/r5000"));
  EXPECT_NEAR(last().y + last().h, rows.view.y + rows.view.h, 0.5);
  EXPECT_LT(rows.built, 50);

  // Scrolled up, a new row leaves the rows in view where they were.
  host_->MouseMove(100, 100);
  host_->Wheel(10);
  Step(draw);
  host_->DrawFrame(draw);
  ASSERT_FALSE(rows.boxes.count("chat/r5000"));
  // Pick a row fully in view.
  std::string watched;
  Rect before;
  for (auto& [k, b] : rows.boxes) {
    if (b.y >= rows.view.y && b.y + b.h <= rows.view.y + rows.view.h) {
      watched = k;
      before = b;
      break;
    }
  }
  ASSERT_FALSE(watched.empty());
  rows.count = 5002;
  host_->DrawFrame(draw);
  host_->DrawFrame(draw);
  ASSERT_TRUE(rows.boxes.count(watched));
  EXPECT_NEAR(rows.boxes.at(watched).y, before.y, 0.5);
  EXPECT_LT(rows.built, 50);

  // Scrolling back down follows the end again.
  host_->Wheel(-1000);
  Step(draw);
  rows.count = 5003;
  host_->DrawFrame(draw);
  host_->DrawFrame(draw);
  ASSERT_TRUE(rows.boxes.count("chat/r5002"));
  EXPECT_NEAR(last().y + last().h, rows.view.y + rows.view.h, 0.5);
}

struct Composer {
  std::string text = "你好@小助手";
  int submits = 0, escapes = 0;
  bool setCaret = false;
  EditorInfo info;
  void Draw(Frame& f) {
    if (setCaret) {
      f.SetCaret("composer", 3);
      setCaret = false;
    }
    Element& root = f.Column().Padding(10).AlignItems(Align::Start);
    root.Add(f.Editor("composer", text)
                 .Size(300, 80)
                 .Lines(1, 6)
                 .Placeholder("输入消息")
                 .OnEdit([this](const std::string& t) { text = t; })
                 .OnSubmit([this] { ++submits; })
                 .OnEscape([this] { ++escapes; }));
    f.Render(root);
    info = f.EditorStatus("composer");
  }
};

// An editor disabled for a while (the composer while a reply runs) takes no keys then, and has
// the keys again once it is enabled, without a click; a press elsewhere meanwhile still ends it.
TEST_F(Widgets, AnEditorKeepsItsFocusWhileDisabled) {
  std::string text;
  bool disabled = false;
  EditorInfo info;
  auto draw = [&](Frame& f) {
    Element& root = f.Column().Padding(10).AlignItems(Align::Start).Gap(10);
    root.Add(f.Editor("composer", text).Size(300, 40).Disabled(disabled).OnEdit([&](const std::string& t) { text = t; }));
    root.Add(f.Row().Size(100, 40).Label("别处"));
    f.Render(root);
    info = f.EditorStatus("composer");
  };
  Click(30, 30, draw);
  ASSERT_TRUE(info.focused);
  host_->TextInput("a");
  Step(draw);
  disabled = true;
  Step(draw);
  host_->TextInput("b");
  Step(draw);
  EXPECT_EQ(text, "a");
  disabled = false;
  Step(draw);
  host_->TextInput("c");
  Step(draw);
  EXPECT_EQ(text, "ac");
  EXPECT_TRUE(info.focused);

  disabled = true;
  Step(draw);
  Click(50, 80, draw);
  disabled = false;
  Step(draw);
  host_->TextInput("d");
  Step(draw);
  EXPECT_EQ(text, "ac");
  EXPECT_FALSE(info.focused);
}

TEST_F(Widgets, EditorWorksInCodePointsComposesAndLeavesEscapeToTheView) {
  Composer c;
  auto draw = [&](Frame& f) { c.Draw(f); };
  Click(30, 30, draw);
  ASSERT_TRUE(c.info.focused);
  c.setCaret = true;
  host_->DrawFrame(draw);
  host_->TextInput("x");
  Step(draw);
  EXPECT_EQ(c.text, "你好@x小助手");
  EXPECT_EQ(c.info.caret, 4);

  Press(ImGuiKey_Escape, draw);
  EXPECT_EQ(c.text, "你好@x小助手");
  EXPECT_EQ(c.escapes, 1);

  // While the input method composes, Enter belongs to it: nothing is sent.
  host_->Compose("ni");
  Step(draw);
  EXPECT_TRUE(c.info.composing);
  Press(ImGuiKey_Enter, draw);
  EXPECT_EQ(c.submits, 0);
  EXPECT_EQ(c.text, "你好@x小助手");
  host_->TextInput("你");
  Step(draw);
  EXPECT_FALSE(c.info.composing);
  EXPECT_EQ(c.text, "你好@x你小助手");
  Press(ImGuiKey_Enter, draw);
  EXPECT_EQ(c.submits, 1);
  // Shift+Enter is a new line in a multi-line editor; Backspace takes one code point.
  host_->KeyMods(false, true);
  Press(ImGuiKey_Enter, draw);
  host_->KeyMods(false, false);
  EXPECT_EQ(c.text, "你好@x你\n小助手");
  Press(ImGuiKey_Backspace, draw);
  Press(ImGuiKey_Backspace, draw);
  EXPECT_EQ(c.text, "你好@x小助手");
  // A change of the model from the view replaces the editor's text.
  c.text.clear();
  Step(draw);
  EXPECT_EQ(c.info.caret, 0);
  host_->TextInput("a");
  Step(draw);
  EXPECT_EQ(c.text, "a");
}

TEST_F(Widgets, EditorSelectsCopiesAndPastesWholeCodePoints) {
  Composer c;
  c.text = "前😀中";
  auto draw = [&](Frame& f) { c.Draw(f); };
  Click(30, 30, draw);
  host_->KeyMods(true, false);
  Press(ImGuiKey_A, draw);
  Press(ImGuiKey_C, draw);
  host_->KeyMods(false, false);
  EXPECT_EQ(host_->ClipboardText(), "前😀中");
  Press(ImGuiKey_End, draw);
  host_->KeyMods(false, true);
  Press(ImGuiKey_LeftArrow, draw);
  Press(ImGuiKey_LeftArrow, draw);
  host_->KeyMods(false, false);
  EXPECT_EQ(c.info.caret, 1);
  EXPECT_EQ(c.info.anchor, 3);
  host_->TextInput("后");
  Step(draw);
  EXPECT_EQ(c.text, "前后");
  host_->KeyMods(true, false);
  Press(ImGuiKey_V, draw);
  host_->KeyMods(false, false);
  EXPECT_EQ(c.text, "前后前😀中");
}

TEST_F(Widgets, APressElsewhereEndsAnEditThroughTheFocusLostHandler) {
  std::string name = "旧名", other;
  int lost = 0, clicks = 0;
  auto draw = [&](Frame& f) {
    Element& root = f.Column().AlignItems(Align::Start).Gap(10);
    root.Add(f.Editor("name", name).Size(200, 30).OnEdit([&](const std::string& t) { name = t; }).OnFocusLost([&] {
      ++lost;
    }));
    root.Add(f.Row().Size(100, 30).Label("别处").OnClick([&] { ++clicks; }));
    root.Add(f.Editor("other", other).Size(200, 30).OnEdit([&](const std::string& t) { other = t; }));
    f.Render(root);
  };
  Step(draw);
  // Rows at y 0, 40 and 80.
  Click(100, 15, draw);
  host_->TextInput("新");
  Step(draw);
  Click(50, 55, draw);
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(name, "旧名新");
  // Another field takes the focus: the first one's handler runs; a press on nothing runs none twice.
  Click(100, 15, draw);
  Click(100, 95, draw);
  EXPECT_EQ(lost, 2);
  Click(300, 250, draw);
  Click(300, 250, draw);
  EXPECT_EQ(lost, 2);
}

TEST_F(Widgets, KeyHandlersTakeOnlyTheirModifiersAndTheKeypadEnterIsEnter) {
  std::string text;
  std::vector<std::string> got;
  auto draw = [&](Frame& f) {
    Element& root = f.Column();
    root.Add(f.Editor("e", text)
                 .Lines(1, 4)
                 .Size(300, 100)
                 .OnEdit([&](const std::string& t) { text = t; })
                 .OnKey(ImGuiKey_Enter, [&] { got.push_back("enter"); })
                 .OnKey(ImGuiKey_UpArrow, [&] { got.push_back("up"); })
                 .OnKey(ImGuiKey_V, [&] { got.push_back("paste"); }, kModCtrl));
    f.Render(root);
  };
  Click(100, 30, draw);
  host_->TextInput("ab");
  Step(draw);
  host_->KeyMods(false, true);
  Press(ImGuiKey_Enter, draw);
  Press(ImGuiKey_UpArrow, draw);
  host_->KeyMods(false, false);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(text, "ab\n");  // Shift+Enter keeps its ordinary effect
  Press(ImGuiKey_Enter, draw);
  Press(ImGuiKey_KeypadEnter, draw);
  Press(ImGuiKey_UpArrow, draw);
  host_->KeyMods(true, false);
  Press(ImGuiKey_V, draw);
  host_->KeyMods(false, false);
  Press(ImGuiKey_V, draw);
  EXPECT_EQ(got, (std::vector<std::string>{"enter", "enter", "up", "paste"}));
  EXPECT_EQ(text, "ab\n");
}

TEST_F(Widgets, PopoverToggleClosesAndReopensAndMenusCloseOnAnOutsidePress) {
  int picked = 0;
  auto draw = [&](Frame& f) {
    Element& root = f.Column().AlignItems(Align::Start).Gap(10);
    Element& toggle = f.Row().Size(80, 30).Label("选择").Toggles("pop");
    Element& target = f.Row().Size(200, 60).Label("消息").OpensMenu("menu");
    root.Add(toggle).Add(target);
    Element& panel = f.Column().Size(120, 50).Fill(kWhite);
    panel.Add(f.Row().Size(120, 25).Label("选项").OnClick([&] { ++picked; }));
    f.Popover("pop", toggle, panel);
    Element& menu = f.Column().Size(100, 40).Fill(kWhite).Label("菜单", "menu");
    f.Menu("menu", menu);
    f.Render(root);
  };
  Step(draw);
  auto open = [&](const char* label) { return host_->FindLabel(label) != nullptr; };
  Click(20, 15, draw);
  EXPECT_TRUE(open("选项"));
  Click(20, 15, draw);  // the toggle of an open popover closes it
  EXPECT_FALSE(open("选项"));
  Click(20, 15, draw);  // and a second click opens it again
  EXPECT_TRUE(open("选项"));
  Click(20, 45, draw);  // inside the panel: its entry is clicked
  EXPECT_EQ(picked, 1);
  EXPECT_TRUE(open("选项"));
  host_->Key(ImGuiKey_Escape, true);
  Step(draw);
  host_->Key(ImGuiKey_Escape, false);
  EXPECT_FALSE(open("选项"));

  // A right press opens the menu at the pointer; the next press outside closes it.
  Click(150, 60, draw, 1);
  ASSERT_TRUE(open("菜单"));
  const A11yEntry* m = host_->FindLabel("菜单");
  EXPECT_NEAR(m->box.x, 150, 0.5);
  EXPECT_NEAR(m->box.y, 60, 0.5);
  host_->MouseMove(380, 280);
  host_->DrawFrame(draw);
  host_->MouseButton(true);
  host_->DrawFrame(draw);
  host_->DrawFrame(draw);
  EXPECT_FALSE(open("菜单"));
  host_->MouseButton(false);
  Step(draw);
}

// Escape closes the topmost layer that can be closed: a strip laid over the window that nothing
// dismisses does not swallow it, and only one layer closes per press.
TEST_F(Widgets, EscapeClosesTheTopmostLayerThatCanBeClosed) {
  bool modal = true;
  auto draw = [&](Frame& f) {
    Element& root = f.Column().AlignItems(Align::Start);
    Element& toggle = f.Row().Size(80, 30).Label("选择").Toggles("pop");
    root.Add(toggle);
    f.Popover("pop", toggle, f.Column().Size(120, 50).Fill(kWhite).Label("弹层"));
    if (modal) f.Modal(f.Column().Size(200, 100).Fill(kWhite).Label("对话框"), [&] { modal = false; });
    Element& strip = f.Stack().Size(400, 20).Absolute(0, 0).Label("拖动条");
    OverlaySpec spec;
    spec.key = "strip";
    spec.point = Vec2{0, 0};
    spec.dismissOnOutside = false;
    f.Overlay(strip, std::move(spec));
    f.Render(root);
  };
  auto open = [&](const char* label) { return host_->FindLabel(label) != nullptr; };
  modal = false;
  Step(draw);
  Click(20, 25, draw);
  ASSERT_TRUE(open("弹层"));
  modal = true;
  Step(draw);
  ASSERT_TRUE(open("对话框"));
  Press(ImGuiKey_Escape, draw);
  EXPECT_FALSE(modal);
  EXPECT_FALSE(open("对话框"));
  EXPECT_TRUE(open("弹层"));
  EXPECT_TRUE(open("拖动条"));
  Press(ImGuiKey_Escape, draw);
  EXPECT_FALSE(open("弹层"));
  EXPECT_TRUE(open("拖动条"));
}

// With one context menu open, a right press on another target closes it and opens the other's
// menu at once; a left press outside only closes.
TEST_F(Widgets, ARightPressOutsideAnOpenMenuOpensTheMenuOfWhatItLandsOn) {
  auto draw = [&](Frame& f) {
    Element& root = f.Column().AlignItems(Align::Start).Gap(10);
    root.Add(f.Row().Size(200, 60).Label("甲").OpensMenu("menu-a"));
    root.Add(f.Row().Size(200, 60).Label("乙").OpensMenu("menu-b"));
    f.Menu("menu-a", f.Column().Size(100, 40).Fill(kWhite).Label("菜单甲", "menu"));
    f.Menu("menu-b", f.Column().Size(100, 40).Fill(kWhite).Label("菜单乙", "menu"));
    f.Render(root);
  };
  auto open = [&](const char* label) { return host_->FindLabel(label) != nullptr; };
  Step(draw);
  Click(20, 20, draw, 1);
  ASSERT_TRUE(open("菜单甲"));
  Click(150, 100, draw, 1);  // on 乙, outside the open menu
  EXPECT_FALSE(open("菜单甲"));
  ASSERT_TRUE(open("菜单乙"));
  EXPECT_NEAR(host_->FindLabel("菜单乙")->box.x, 150, 0.5);
  Click(380, 280, draw);  // a left press outside only closes
  EXPECT_FALSE(open("菜单乙"));
  EXPECT_FALSE(open("菜单甲"));
}

TEST_F(Widgets, ModalDimsTheWindowAndTooltipsShowAfterARest) {
  int dismissed = 0, beneath = 0;
  auto t0 = Clock::time_point(std::chrono::seconds(1'700'000'000));
  host_->SetClock(t0);
  bool modal = false;
  auto draw = [&](Frame& f) {
    Element& root = f.Column().AlignItems(Align::Start);
    root.Add(f.Row().Size(60, 30).Label("帮助").Tooltip("打开帮助").OnClick([&] { ++beneath; }));
    if (modal) f.Modal(f.Column().Size(200, 100).Label("对话框", "dialog"), [&] { ++dismissed; modal = false; });
    f.Render(root);
  };
  host_->MouseMove(10, 10);
  Step(draw);
  EXPECT_EQ(host_->FindLabel("打开帮助"), nullptr);
  EXPECT_EQ(host_->NextFrameWanted(), t0 + std::chrono::milliseconds(501));
  host_->SetClock(t0 + std::chrono::milliseconds(600));
  host_->DrawFrame(draw);
  ASSERT_NE(host_->FindLabel("打开帮助"), nullptr);
  EXPECT_EQ(host_->FindLabel("打开帮助")->role, "tooltip");
  modal = true;
  Click(10, 10, draw);  // on the backdrop: the dialog is dismissed, the button beneath untouched
  EXPECT_EQ(beneath, 0);
  EXPECT_EQ(dismissed, 1);
}

TEST_F(Widgets, LinkClicksOpenOnlyWebAddressesThroughXdgOpen) {
  testing_support::TempDir dir;
  const auto log = dir / "opened";
  const auto script = dir / "xdg-open";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\nprintf '%s\\n' \"$#:$1\" >> '" << log.string() << "'\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string path = dir.path().string() + ":" + getenv("PATH");
  testing_support::ScopedEnv env("PATH", path.c_str());
  host_->SetLinkOpener(nullptr);  // the real opener
  const std::vector<std::string> links = {"https://x.test/a?b=1&c=2", "javascript:alert(1)", "file:///etc/passwd"};
  auto draw = [&](Frame& f) {
    Element& root = f.Column().AlignItems(Align::Start);
    for (const std::string& l : links) root.Add(f.Rich({Span{.text = "链接文字", .link = l}}).Height(30));
    f.Render(root);
  };
  for (size_t i = 0; i < links.size(); ++i) Click(10, 15 + 30 * float(i), draw);
  std::string got;
  for (int i = 0; i < 100 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(log);
    got.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing else arrives
  std::ifstream in(log);
  got.assign(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(got, "1:https://x.test/a?b=1&c=2\n");
}

TEST_F(Widgets, DroppedFilesReachTheElementUnderThePointer) {
  std::vector<std::string> onLeft, onRight;
  auto draw = [&](Frame& f) {
    Element& root = f.Row();
    root.Add(f.Column().Size(200, 300).OnDropFiles([&](const std::vector<std::string>& p) { onLeft = p; }));
    root.Add(f.Column().Size(200, 300).OnDropFiles([&](const std::vector<std::string>& p) { onRight = p; }));
    f.Render(root);
  };
  host_->MouseMove(300, 100);
  Step(draw);
  host_->DropFiles({"/tmp/a b.png", "/tmp/c.txt"});
  Step(draw);
  EXPECT_TRUE(onLeft.empty());
  EXPECT_EQ(onRight, (std::vector<std::string>{"/tmp/a b.png", "/tmp/c.txt"}));
}

TEST(TextEdit, CodePointsAndCleaning) {
  EXPECT_EQ(ByteOfCodePoint("你好@小助手", 3), 7u);
  EXPECT_EQ(CodePointOfByte("你好@小助手", 7), 3);
  EXPECT_EQ(CodePointOfByte("你好", 4), 1);  // inside a sequence: from its start
  std::string s = "前😀中";
  int caret = 0;
  ReplaceRange(s, 2, 1, "后", &caret);
  EXPECT_EQ(s, "前后中");
  EXPECT_EQ(caret, 2);
  EXPECT_EQ(CleanTyped("a\r\nb\x01", false), "a b");
  EXPECT_EQ(CleanTyped("a\r\nb\tc", true), "a\nb\tc");
}

}  // namespace
}  // namespace gui

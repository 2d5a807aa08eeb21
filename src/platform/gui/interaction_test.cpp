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
#include "testing/window.h"

namespace gui {
namespace {

class Widgets : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = testing_support::OpenTestWindow(400, 300, true);
    ASSERT_TRUE(host_);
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

// A sidebar-like list that starts at its top: rows keyed by name, in an order that changes.
TEST_F(Widgets, AListAtItsTopShowsTheRowThatMovedToTheFront) {
  std::vector<std::string> order;
  for (int i = 0; i < 40; ++i) order.push_back("c" + std::to_string(i));
  std::map<std::string, Rect> boxes;
  Rect view;
  auto draw = [&](Frame& f) {
    boxes.clear();
    std::vector<Element*> made;
    ListSpec spec;
    spec.count = order.size();
    spec.followEnd = false;
    spec.rowKey = [&](size_t i) { return order[i]; };
    spec.build = [&](size_t) -> Element& {
      Element& r = f.Column().Height(50);
      made.push_back(&r);
      return r;
    };
    Element& root = f.Column();
    Element& l = f.List("side", spec).Grow();
    root.Add(l);
    f.Render(root);
    view = l.Box();
    for (Element* r : made) boxes[r->key()] = r->Box();
  };
  auto moveToFront = [&](const std::string& key) {
    order.erase(std::find(order.begin(), order.end(), key));
    order.insert(order.begin(), key);
  };
  Step(draw);
  ASSERT_NEAR(boxes.at("side/c0").y, view.y, 0.5);
  moveToFront("c7");
  Step(draw);
  ASSERT_TRUE(boxes.count("side/c7"));
  EXPECT_NEAR(boxes.at("side/c7").y, view.y, 0.5);
  EXPECT_NEAR(boxes.at("side/c0").y, view.y + 50, 0.5);

  // Scrolled down, the rows in view stay where they were when another row moves to the front.
  host_->MouseMove(100, 100);
  Step(draw);
  host_->Wheel(-3);
  Step(draw);
  ASSERT_FALSE(boxes.count("side/c7") && boxes.at("side/c7").y >= view.y - 0.5);  // scrolled past it
  std::string watched;
  Rect before;
  for (auto& [k, b] : boxes) {
    if (b.y >= view.y + 50 && b.y + b.h <= view.y + view.h) {
      watched = k;
      before = b;
      break;
    }
  }
  ASSERT_FALSE(watched.empty());
  moveToFront("c30");
  Step(draw);
  ASSERT_TRUE(boxes.count(watched));
  EXPECT_NEAR(boxes.at(watched).y, before.y, 0.5);
}

// A following list of rows given by key and height, filling the 300-high window.
struct KeyedRows {
  std::string key = "chat";
  std::vector<std::pair<std::string, float>> rows;
  std::map<std::string, Rect> boxes;
  Rect view;
  void Draw(Frame& f) {
    boxes.clear();
    std::vector<Element*> made;
    ListSpec spec;
    spec.count = rows.size();
    spec.rowKey = [this](size_t i) { return rows[i].first; };
    spec.build = [&](size_t i) -> Element& {
      Element& r = f.Column().Height(rows[i].second);
      made.push_back(&r);
      return r;
    };
    Element& root = f.Column();
    Element& l = f.List(key, spec).Grow();
    root.Add(l);
    f.Render(root);
    view = l.Box();
    for (Element* r : made) boxes[r->key()] = r->Box();
  }
  static std::vector<std::pair<std::string, float>> Make(const std::string& prefix, int n, float h) {
    std::vector<std::pair<std::string, float>> out;
    for (int i = 0; i < n; ++i) out.emplace_back(prefix + std::to_string(i), h);
    return out;
  }
  // Whether the last row ends at the view's end (rows that fit it start at its top).
  bool AtEnd() const {
    float total = 0;
    for (const auto& r : rows) total += r.second;
    auto it = boxes.find(key + "/" + rows.back().first);
    return it != boxes.end() && std::abs(it->second.y + it->second.h - (view.y + std::min(view.h, total))) <= 0.5f;
  }
};

// A list scrolled up whose place ends up at its end (another, short set of rows; rows gone from
// below the place) is at its end: it follows again as rows arrive or the last one grows.
TEST_F(Widgets, AListLeftAtItsEndFollowsItAgain) {
  struct Case {
    const char* name;
    std::function<void(KeyedRows&)> land;  // what leaves the scrolled-up view at the end
    bool grow;                             // then the last row grows (else rows are added)
  };
  const Case cases[] = {
      {"a new short set of rows", [](KeyedRows& r) { r.rows = KeyedRows::Make("n", 1, 50); }, false},
      {"a new short set whose row grows", [](KeyedRows& r) { r.rows = KeyedRows::Make("n", 1, 50); }, true},
      {"rows gone from below the place", [](KeyedRows& r) { r.rows.resize(20); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedRows rows;
    rows.key = "chat" + std::to_string(n++);
    rows.rows = KeyedRows::Make("r", 40, 50);
    auto draw = [&](Frame& f) { rows.Draw(f); };
    Step(draw);
    ASSERT_TRUE(rows.AtEnd());
    host_->MouseMove(100, 100);
    host_->Wheel(5);
    Step(draw);
    host_->DrawFrame(draw);
    ASSERT_FALSE(rows.AtEnd());
    c.land(rows);
    Step(draw);
    for (int i = 0; i < 20; ++i) {
      if (c.grow) {
        rows.rows.back().second += 40;
      } else {
        rows.rows.emplace_back("a" + std::to_string(i), 50);
      }
      host_->DrawFrame(draw);
      host_->DrawFrame(draw);
      EXPECT_TRUE(rows.AtEnd()) << "step " << i;
    }
  }
}

// A row replaced by a row of another key (a streamed reply stored under its id) keeps the view a
// user scrolled up where it was, whether the view starts inside that row or above it.
TEST_F(Widgets, ARowReplacedInPlaceKeepsAScrolledUpViewWhereItWas) {
  struct Case {
    float notches;
    float storedHeight;  // the replacing row, as measured
  };
  const Case cases[] = {{2, 1000}, {12, 1000}, {2, 1030}, {16, 1000}, {16, 970}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("notches " + std::to_string(c.notches) + ", height " + std::to_string(c.storedHeight));
    KeyedRows rows;
    rows.key = "chat" + std::to_string(n++);
    rows.rows = KeyedRows::Make("m", 10, 60);
    rows.rows.emplace_back("live", 1000);
    auto draw = [&](Frame& f) { rows.Draw(f); };
    Step(draw);
    ASSERT_TRUE(rows.AtEnd());
    host_->MouseMove(100, 100);
    host_->Wheel(c.notches);
    Step(draw);
    host_->DrawFrame(draw);
    ASSERT_FALSE(rows.AtEnd());
    std::map<std::string, Rect> before;
    for (auto& [k, b] : rows.boxes) {
      if (b.y < rows.view.y + rows.view.h && b.y + b.h > rows.view.y) before[k == rows.key + "/live" ? rows.key + "/m10" : k] = b;
    }
    ASSERT_FALSE(before.empty());
    rows.rows.back() = {"m10", c.storedHeight};
    for (int i = 0; i < 3; ++i) {
      host_->DrawFrame(draw);
      for (auto& [k, b] : before) {
        ASSERT_TRUE(rows.boxes.count(k)) << k << " frame " << i;
        EXPECT_NEAR(rows.boxes.at(k).y, b.y, 0.5) << k << " frame " << i;
      }
    }
  }
}

// Forty clickable rows of 50 (2000 high) filling the 400 × 300 window, in a virtual list that
// follows its end or in a scroll area: 1700 to scroll, a thumb 45 high travelling 255.
struct ScrolledRows {
  std::string key = "area";
  bool list = true;
  size_t count = 40;
  int clicks = 0;
  std::vector<std::pair<size_t, Rect>> built;
  Rect view;
  void Draw(Frame& f) {
    built.clear();
    std::vector<std::pair<size_t, Element*>> made;
    auto row = [&](size_t i) -> Element& {
      Element& r = f.Row().Key("r" + std::to_string(i)).Height(50).OnClick([this] { ++clicks; });
      made.emplace_back(i, &r);
      return r;
    };
    Element& root = f.Column();
    Element* area;
    if (list) {
      ListSpec spec;
      spec.count = count;
      spec.estimate = 50;
      spec.rowKey = [](size_t i) { return "r" + std::to_string(i); };
      spec.build = row;
      area = &f.List(key, spec);
    } else {
      area = &f.Scroll(key);
      for (size_t i = 0; i < count; ++i) area->Add(row(i));
    }
    root.Add(area->Grow());
    f.Render(root);
    view = area->Box();
    for (auto& [i, e] : made) built.emplace_back(i, e->Box());
  }
  // How far the content is scrolled, from where the first row built would be unscrolled.
  float Offset() const { return float(built.at(0).first) * 50 - (built.at(0).second.y - view.y); }
};

// The pointer pressed at `at`, moved along `path` with the button held, and released there.
void PressAndDrag(Host& host, Vec2 at, const std::vector<Vec2>& path, const DrawFn& draw) {
  auto step = [&] {
    host.DrawFrame(draw);
    host.DrawFrame(draw);
  };
  host.MouseMove(at.x, at.y);
  step();
  host.MouseButton(true);
  step();
  for (Vec2 p : path) {
    host.MouseMove(p.x, p.y);
    step();
  }
  host.MouseButton(false);
  step();
}

// A press on the scrollbar (the last 8 units of the width, wider than the thumb drawn) pages
// the track by one view once, or drags the thumb with the grab point kept, also beyond the bar
// and the window; the row beneath it is never clicked, while a row just left of it is.
TEST_F(Widgets, APressOnAScrollbarPagesOrDragsTheView) {
  struct Case {
    const char* name;
    bool list;
    Vec2 press;
    std::vector<Vec2> path;
    float offset;  // after the release
  };
  const Case cases[] = {
      {"list: on the track above the thumb", true, {396, 100}, {}, 1400},
      {"scroll area: on the track below the thumb", false, {396, 200}, {}, 300},
      {"list: on the thumb, released where it was", true, {396, 270}, {}, 1700},
      {"list: thumb up 51, off the bar", true, {393, 280}, {{300, 250}, {150, 229}}, 1360},
      {"list: thumb above the window", true, {399, 290}, {{396, -100}}, 0},
      {"scroll area: thumb down 51", false, {398, 10}, {{398, 40}, {398, 61}}, 340},
      {"scroll area: thumb below the window and outside it", false, {396, 20}, {{-50, 500}}, 1700},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScrolledRows rows;
    rows.key = "area" + std::to_string(n++);
    rows.list = c.list;
    auto draw = [&](Frame& f) { rows.Draw(f); };
    Step(draw);
    const float start = c.list ? 1700 : 0;
    ASSERT_NEAR(rows.Offset(), start, 0.5);
    PressAndDrag(*host_, c.press, c.path, draw);
    host_->DrawFrame(draw);
    EXPECT_NEAR(rows.Offset(), c.offset, 1);
    EXPECT_EQ(rows.clicks, 0);
    const int clicks = rows.clicks;
    Click(380, 150, draw);
    EXPECT_EQ(rows.clicks, clicks + 1);
    EXPECT_NEAR(rows.Offset(), c.offset, 1);
  }
}

// A long history reached through the scrollbar: the thumb dragged above the window shows the
// first row, a view left in the middle of the history stays put as rows arrive, and only a drag
// back down to the end follows the end again.
TEST_F(Widgets, DraggingAListsThumbReachesItsFirstAndLastRowsAndFollowsOnlyAtTheEnd) {
  Rows rows;
  auto draw = [&](Frame& f) { rows.Draw(f); };
  Step(draw);
  Step(draw);
  auto last = [&] { return rows.boxes.at("chat/r" + std::to_string(rows.count - 1)); };
  auto atEnd = [&] {
    return rows.boxes.count("chat/r" + std::to_string(rows.count - 1)) > 0 &&
           std::abs(last().y + last().h - (rows.view.y + rows.view.h)) <= 0.5f;
  };
  auto arrive = [&] {
    ++rows.count;
    host_->DrawFrame(draw);
    host_->DrawFrame(draw);
  };
  ASSERT_TRUE(atEnd());
  // The thumb is at the foot of the track, 24 high at the least.
  PressAndDrag(*host_, {396, rows.view.y + rows.view.h - 4}, {{300, 150}, {100, -200}}, draw);
  ASSERT_TRUE(rows.boxes.count("chat/r0"));
  EXPECT_NEAR(rows.boxes.at("chat/r0").y, rows.view.y, 0.5);
  arrive();
  ASSERT_TRUE(rows.boxes.count("chat/r0"));
  EXPECT_NEAR(rows.boxes.at("chat/r0").y, rows.view.y, 0.5);

  // From the top of the track to its middle: about the middle of the history.
  PressAndDrag(*host_, {396, rows.view.y + 4}, {{396, rows.view.y + rows.view.h / 2}}, draw);
  size_t first = rows.count;
  Rect firstBox;
  for (auto& [k, b] : rows.boxes) {
    const size_t i = std::stoul(k.substr(std::string("chat/r").size()));
    if (b.y + b.h > rows.view.y && i < first) {
      first = i;
      firstBox = b;
    }
  }
  EXPECT_GT(first, rows.count * 45 / 100);
  EXPECT_LT(first, rows.count * 60 / 100);
  arrive();
  EXPECT_FALSE(atEnd());
  const std::string watched = "chat/r" + std::to_string(first);
  ASSERT_TRUE(rows.boxes.count(watched));
  EXPECT_NEAR(rows.boxes.at(watched).y, firstBox.y, 0.5);

  // Down below the window: the last row, and the end followed as rows arrive.
  PressAndDrag(*host_, {396, rows.view.y + rows.view.h / 2}, {{396, rows.view.y + rows.view.h + 200}}, draw);
  EXPECT_TRUE(atEnd());
  for (int i = 0; i < 3; ++i) {
    arrive();
    EXPECT_TRUE(atEnd()) << i;
  }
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

// A disabled field takes no keys, and shows it: its text and its placeholder are drawn faded.
TEST_F(Widgets, ADisabledEditorShowsItsTextAndPlaceholderFaded) {
  for (const std::string text : {"typed", ""}) {
    Color ink;
    auto strongest = [&](bool disabled) {
      host_->DrawFrame([&](Frame& f) {
        ink = text.empty() ? f.theme().mutedText : f.theme().text;
        Element& root = f.Column().Padding(10).AlignItems(Align::Start);
        root.Add(f.Editor("composer", text).Size(300, 40).Placeholder("发送消息").Disabled(disabled));
        f.Render(root);
      });
      int alpha = 0;
      for (ImDrawList* l : ImGui::GetDrawData()->CmdLists)
        for (const ImDrawVert& v : l->VtxBuffer)
          if ((v.col & 0x00FFFFFF) == (ink.Packed() & 0x00FFFFFF)) alpha = std::max(alpha, int(v.col >> 24));
      return alpha;
    };
    EXPECT_EQ(strongest(false), ink.a) << "text: " << text;
    const int faded = strongest(true);
    EXPECT_GT(faded, 0) << "text: " << text;
    EXPECT_LT(faded, ink.a * 0.6) << "text: " << text;
  }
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

// Ctrl with the arrows, Backspace and Delete goes by word, as in the desktop's text fields: runs
// of letters and digits are words, blanks and punctuation lie between them, each wide character
// is a word of its own; a masked field has no words to show, so it goes to either end.
TEST_F(Widgets, CtrlWithArrowsBackspaceAndDeleteGoesByWord) {
  constexpr int L = ImGuiKey_LeftArrow, R = ImGuiKey_RightArrow, BS = ImGuiKey_Backspace, DEL = ImGuiKey_Delete;
  struct Case {
    const char* text;
    int caret, anchor;
    int key;
    bool shift, masked;
    const char* wantText;  // null: unchanged
    int wantCaret, wantAnchor;
  };
  const Case cases[] = {
      // Ctrl+Left to the start of the word before, Ctrl+Right to the end of the word after.
      {"hello world", 11, 11, L, false, false, nullptr, 6, 6},
      {"hello world", 6, 6, L, false, false, nullptr, 0, 0},
      {"hello world", 3, 3, L, false, false, nullptr, 0, 0},
      {"hello world", 0, 0, L, false, false, nullptr, 0, 0},
      {"hello world", 3, 3, R, false, false, nullptr, 5, 5},
      {"hello world", 5, 5, R, false, false, nullptr, 11, 11},
      {"hello world", 11, 11, R, false, false, nullptr, 11, 11},
      {"foo, bar.", 9, 9, L, false, false, nullptr, 5, 5},
      {"foo, bar.", 3, 3, R, false, false, nullptr, 8, 8},
      {"foo, bar.", 8, 8, R, false, false, nullptr, 9, 9},
      {"a_b-c", 5, 5, L, false, false, nullptr, 4, 4},
      {"x12 y", 0, 0, R, false, false, nullptr, 3, 3},
      {"  ", 2, 2, L, false, false, nullptr, 0, 0},
      {"  ", 0, 0, R, false, false, nullptr, 2, 2},
      {"line one\nline two", 13, 13, L, false, false, nullptr, 9, 9},
      {"line one\nline two", 9, 9, L, false, false, nullptr, 5, 5},
      {"line one\nline two", 8, 8, R, false, false, nullptr, 13, 13},
      // Wide characters one by one; full-width punctuation lies between words.
      {"你好，世界", 5, 5, L, false, false, nullptr, 4, 4},
      {"你好，世界", 3, 3, L, false, false, nullptr, 1, 1},
      {"你好，世界", 2, 2, R, false, false, nullptr, 4, 4},
      {"ab你好", 4, 4, L, false, false, nullptr, 3, 3},
      {"ab你好", 2, 2, L, false, false, nullptr, 0, 0},
      {"ab你好", 0, 0, R, false, false, nullptr, 2, 2},
      {"ab你好", 2, 2, R, false, false, nullptr, 3, 3},
      // An emoji with its skin tone, and an accent written as a second code point, stay whole.
      {"ok 👍🏽", 5, 5, L, false, false, nullptr, 3, 3},
      {"ok 👍🏽!", 3, 3, R, false, false, nullptr, 5, 5},
      {"cafe\u0301 x", 0, 0, R, false, false, nullptr, 5, 5},
      // Shift extends the selection from its anchor; without Shift a selection ends where the
      // caret went.
      {"hello world", 11, 11, L, true, false, nullptr, 6, 11},
      {"hello world", 0, 0, R, true, false, nullptr, 5, 0},
      {"hello world", 6, 11, L, true, false, nullptr, 0, 11},
      {"hello world", 6, 0, R, false, false, nullptr, 11, 11},
      // Ctrl+Backspace and Ctrl+Delete take the word before or after, or the selection.
      {"hello world", 11, 11, BS, false, false, "hello ", 6, 6},
      {"hello ", 6, 6, BS, false, false, "", 0, 0},
      {"foo, bar", 4, 4, BS, false, false, " bar", 0, 0},
      {"hello world", 5, 5, DEL, false, false, "hello", 5, 5},
      {"hello world", 0, 0, DEL, false, false, " world", 0, 0},
      {"hello world", 0, 0, BS, false, false, nullptr, 0, 0},
      {"你好世界", 4, 4, BS, false, false, "你好世", 3, 3},
      {"ok 👍🏽", 5, 5, BS, false, false, "ok ", 3, 3},
      {"hello world", 2, 8, BS, false, false, "herld", 2, 2},
      {"hello world", 8, 2, DEL, false, false, "herld", 2, 2},
      // A masked field: the whole text either side of the caret.
      {"pass word", 7, 7, L, false, true, nullptr, 0, 0},
      {"pass word", 2, 2, R, false, true, nullptr, 9, 9},
      {"pass word", 7, 7, L, true, true, nullptr, 0, 7},
      {"pass word", 7, 7, BS, false, true, "rd", 0, 0},
      {"pass word", 2, 2, DEL, false, true, "pa", 2, 2},
  };
  std::string text;
  bool masked = false;
  int setCaret = -1, setAnchor = -1;
  EditorInfo info;
  auto draw = [&](Frame& f) {
    Element& root = f.Column().Padding(10).AlignItems(Align::Start);
    Element& e = f.Editor("e", text).Size(360, 80).Lines(1, 4).Masked(masked).OnEdit([&](const std::string& t) { text = t; });
    if (setCaret >= 0) {
      f.SetCaret("e", setCaret, setAnchor);
      setCaret = -1;
    }
    root.Add(e);
    f.Render(root);
    info = f.EditorStatus("e");
  };
  Click(30, 30, draw);
  ASSERT_TRUE(info.focused);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" caret " << c.caret << " anchor " << c.anchor << " key "
                                      << c.key << (c.shift ? " shift" : "") << (c.masked ? " masked" : ""));
    text = c.text;
    masked = c.masked;
    Step(draw);
    setCaret = c.caret;
    setAnchor = c.anchor;
    Step(draw);
    ASSERT_EQ(info.caret, c.caret);
    host_->KeyMods(true, c.shift);
    Press(c.key, draw);
    host_->KeyMods(false, false);
    Step(draw);
    EXPECT_EQ(text, c.wantText != nullptr ? c.wantText : c.text);
    EXPECT_EQ(info.caret, c.wantCaret);
    EXPECT_EQ(info.anchor, c.wantAnchor);
  }
}

// Ctrl+Z takes back the field's last edit (a typed run is one step), Ctrl+Shift+Z and Ctrl+Y
// bring it again; text and caret come back and reach the view as any edit does; a text set by
// the program starts a fresh history.
TEST_F(Widgets, CtrlZUndoesAndCtrlShiftZOrCtrlYRedoesTheFieldsEdits) {
  std::string text;
  int changes = 0;
  int setCaret = -1;
  EditorInfo info;
  auto draw = [&](Frame& f) {
    Element& root = f.Column().Padding(10).AlignItems(Align::Start);
    Element& e = f.Editor("e", text).Size(300, 40).OnEdit([&](const std::string& t) { text = t; }).OnChange([&] { ++changes; });
    if (setCaret >= 0) {
      f.SetCaret("e", setCaret);
      setCaret = -1;
    }
    root.Add(e);
    f.Render(root);
    info = f.EditorStatus("e");
  };
  auto chord = [&](int key, bool shift = false) {
    host_->KeyMods(true, shift);
    Press(key, draw);
    host_->KeyMods(false, false);
    Step(draw);
  };
  Click(30, 30, draw);
  ASSERT_TRUE(info.focused);
  host_->TextInput("hel");
  Step(draw);
  host_->TextInput("lo");
  Step(draw);
  Press(ImGuiKey_Backspace, draw);
  Press(ImGuiKey_Backspace, draw);
  host_->TextInput("p");
  Step(draw);
  ASSERT_EQ(text, "help");

  struct Expect {
    int key;
    bool shift;
    const char* text;
    int caret;
  };
  const Expect steps[] = {
      {ImGuiKey_Z, false, "hel", 3},   // the typed "p"
      {ImGuiKey_Z, false, "hello", 5},  // both Backspaces at once
      {ImGuiKey_Z, false, "", 0},      // "hel" and "lo": one run
      {ImGuiKey_Z, false, "", 0},      // nothing left to undo
      {ImGuiKey_Z, true, "hello", 5},
      {ImGuiKey_Y, false, "hel", 3},
      {ImGuiKey_Y, false, "help", 4},
      {ImGuiKey_Y, false, "help", 4},  // nothing left to redo
  };
  for (const Expect& s : steps) {
    SCOPED_TRACE(::testing::Message() << "to \"" << s.text << '"');
    const int before = changes;
    const std::string was = text;
    chord(s.key, s.shift);
    EXPECT_EQ(text, s.text);
    EXPECT_EQ(info.caret, s.caret);
    EXPECT_EQ(info.anchor, s.caret);
    EXPECT_EQ(changes - before, was != text ? 1 : 0);
  }

  // A caret move ends a typed run; a word deletion is a step of its own and brings back the
  // selection it took.
  setCaret = 2;
  Step(draw);
  host_->TextInput("X");
  Step(draw);
  Press(ImGuiKey_End, draw);
  host_->TextInput("Y");
  Step(draw);
  ASSERT_EQ(text, "heXlpY");
  chord(ImGuiKey_Z);
  EXPECT_EQ(text, "heXlp");
  chord(ImGuiKey_Z);
  EXPECT_EQ(text, "help");
  EXPECT_EQ(info.caret, 2);
  chord(ImGuiKey_Y);
  chord(ImGuiKey_Y);
  ASSERT_EQ(text, "heXlpY");
  host_->KeyMods(false, true);
  Press(ImGuiKey_Home, draw);
  host_->KeyMods(false, false);
  ASSERT_EQ(info.anchor, 6);
  Press(ImGuiKey_Backspace, draw);
  EXPECT_EQ(text, "");
  chord(ImGuiKey_Z);
  EXPECT_EQ(text, "heXlpY");
  EXPECT_EQ(info.caret, 0);
  EXPECT_EQ(info.anchor, 6);

  // A new edit drops what could be redone.
  chord(ImGuiKey_Z);
  ASSERT_EQ(text, "heXlp");
  host_->TextInput("!");
  Step(draw);
  chord(ImGuiKey_Y);
  EXPECT_EQ(text, "heXlp!");

  // The program sets the text: nothing before it comes back.
  text = "from the program";
  Step(draw);
  chord(ImGuiKey_Z);
  EXPECT_EQ(text, "from the program");
  host_->TextInput("?");
  Step(draw);
  chord(ImGuiKey_Z);
  EXPECT_EQ(text, "from the program");
  chord(ImGuiKey_Z);
  EXPECT_EQ(text, "from the program");
}

// Each separate edit is a step; only the newest steps are kept.
TEST_F(Widgets, UndoKeepsOnlyTheNewestSteps) {
  std::string text;
  EditorInfo info;
  auto draw = [&](Frame& f) {
    Element& root = f.Column().Padding(10).AlignItems(Align::Start);
    root.Add(f.Editor("e", text).Size(300, 40).OnEdit([&](const std::string& t) { text = t; }));
    f.Render(root);
    info = f.EditorStatus("e");
  };
  const int words = int(EditHistory::kMaxSteps) + 20;
  Click(30, 30, draw);
  ASSERT_TRUE(info.focused);
  for (int i = 0; i < words; ++i) text += "w ";
  Step(draw);
  Press(ImGuiKey_End, draw);
  host_->KeyMods(true, false);
  Step(draw);
  for (int i = 0; i < words; ++i) {
    host_->Key(ImGuiKey_Backspace, true);
    host_->Key(ImGuiKey_Backspace, false);
    Step(draw);
  }
  ASSERT_EQ(text, "");
  for (int i = 0; i < words; ++i) {
    host_->Key(ImGuiKey_Z, true);
    host_->Key(ImGuiKey_Z, false);
    Step(draw);
  }
  host_->KeyMods(false, false);
  Step(draw);
  std::string kept;
  for (size_t i = 0; i < EditHistory::kMaxSteps; ++i) kept += "w ";
  EXPECT_EQ(text, kept);
}

// Tab and Shift+Tab move the keys to the next and previous enabled field in drawing order,
// round the end; the text typed next lands there. A field alone keeps them.
TEST_F(Widgets, TabMovesTheKeysToTheNextFieldInDrawingOrder) {
  std::string id, secret, note, off;
  bool noteShown = true, dialog = false, alone = false;
  int lostId = 0, submits = 0;
  std::string focused;
  std::string dialogText;
  auto draw = [&](Frame& f) {
    Element& root = f.Column().Padding(10).AlignItems(Align::Start).Gap(10);
    root.Add(f.Editor("id", id).Size(300, 30).OnEdit([&](const std::string& t) { id = t; }).OnFocusLost([&] { ++lostId; }));
    if (alone) {
      f.Render(root);
      focused = f.EditorStatus("id").focused ? "id" : "";
      return;
    }
    root.Add(f.Editor("off", off).Size(300, 30).Disabled().OnEdit([&](const std::string& t) { off = t; }));
    root.Add(f.Editor("secret", secret).Size(300, 30).Masked().OnEdit([&](const std::string& t) { secret = t; }));
    if (noteShown) {
      root.Add(f.Editor("note", note).Size(300, 60).Lines(1, 3).OnEdit([&](const std::string& t) { note = t; }).OnSubmit([&] {
        ++submits;
      }));
    }
    if (dialog) {
      Element& box = f.Column().Size(200, 60).Fill(kWhite);
      box.Add(f.Editor("dlg", dialogText).Size(180, 30).OnEdit([&](const std::string& t) { dialogText = t; }));
      f.Modal(box, [&] { dialog = false; });
    }
    f.Render(root);
    focused.clear();
    for (const char* k : {"id", "off", "secret", "note", "dlg"}) {
      if (f.EditorStatus(k).focused) focused = k;
    }
  };
  Click(30, 25, draw);
  ASSERT_EQ(focused, "id");
  host_->TextInput("client");
  Step(draw);
  Press(ImGuiKey_Tab, draw);
  EXPECT_EQ(focused, "secret");  // the disabled field is passed over
  EXPECT_EQ(lostId, 1);
  host_->TextInput("s3cret");
  Step(draw);
  EXPECT_EQ(id, "client");
  EXPECT_EQ(secret, "s3cret");
  Press(ImGuiKey_Tab, draw);
  EXPECT_EQ(focused, "note");
  Press(ImGuiKey_Tab, draw);
  EXPECT_EQ(focused, "id");
  host_->KeyMods(false, true);
  Press(ImGuiKey_Tab, draw);
  EXPECT_EQ(focused, "note");
  Press(ImGuiKey_Tab, draw);
  EXPECT_EQ(focused, "secret");
  host_->KeyMods(false, false);
  EXPECT_EQ(id, "client");
  EXPECT_EQ(secret, "s3cret");
  EXPECT_EQ(note, "");  // Tab types nothing, not even in a multi-line field

  // The field's own keys are untouched, and while the input method composes Tab is its own.
  Press(ImGuiKey_Tab, draw);
  ASSERT_EQ(focused, "note");
  Press(ImGuiKey_Enter, draw);
  EXPECT_EQ(submits, 1);
  host_->Compose("ni");
  Step(draw);
  Press(ImGuiKey_Tab, draw);
  EXPECT_EQ(focused, "note");
  host_->TextInput("你");
  Step(draw);
  EXPECT_EQ(note, "你");

  // Ctrl+Tab is not Tab.
  host_->KeyMods(true, false);
  Press(ImGuiKey_Tab, draw);
  host_->KeyMods(false, false);
  EXPECT_EQ(focused, "note");

  // Under a modal dialog only the dialog's fields take the keys.
  dialog = true;
  Step(draw);
  Press(ImGuiKey_Tab, draw);
  EXPECT_EQ(focused, "dlg");
  Press(ImGuiKey_Tab, draw);
  EXPECT_EQ(focused, "dlg");
  dialog = false;
  Step(draw);

  // Without the last field Tab goes round the two left; a field alone keeps the keys.
  noteShown = false;
  Click(30, 25, draw);
  ASSERT_EQ(focused, "id");
  Press(ImGuiKey_Tab, draw);
  EXPECT_EQ(focused, "secret");
  Press(ImGuiKey_Tab, draw);
  EXPECT_EQ(focused, "id");
  alone = true;
  Step(draw);
  const int lost = lostId;
  Press(ImGuiKey_Tab, draw);
  EXPECT_EQ(focused, "id");
  EXPECT_EQ(lostId, lost);
  Press(ImGuiKey_End, draw);
  host_->TextInput("!");
  Step(draw);
  EXPECT_EQ(id, "client!");
}

// With no field focused (at start, or after a click elsewhere) Tab gives the keys to the first
// field and shift+Tab to the last: a keyboard alone can begin.
TEST_F(Widgets, TabWithNoFieldFocusedStartsAtTheFirstOrLastField) {
  std::string a, b;
  bool aFocused = false, bFocused = false;
  auto draw = [&](Frame& f) {
    Element& root = f.Column().Padding(10).AlignItems(Align::Start).Gap(10);
    root.Add(f.Editor("a", a).Size(300, 30).OnEdit([&](const std::string& t) { a = t; }));
    root.Add(f.Editor("b", b).Size(300, 30).OnEdit([&](const std::string& t) { b = t; }));
    f.Render(root);
    aFocused = f.EditorStatus("a").focused;
    bFocused = f.EditorStatus("b").focused;
  };
  Step(draw);
  ASSERT_FALSE(aFocused || bFocused);
  Press(ImGuiKey_Tab, draw);
  EXPECT_TRUE(aFocused);
  host_->TextInput("first");
  Step(draw);
  EXPECT_EQ(a, "first");
  Click(350, 250, draw);  // nothing there: the field loses the keys
  ASSERT_FALSE(aFocused || bFocused);
  host_->KeyMods(false, true);
  Press(ImGuiKey_Tab, draw);
  host_->KeyMods(false, false);
  EXPECT_TRUE(bFocused);
}

// Typing after a Tab round trip is a step of its own: ctrl+z takes back only what was typed since.
TEST_F(Widgets, UndoAfterTabbingAwayAndBackTakesBackOnlyTheNewTyping) {
  std::string name, other;
  auto draw = [&](Frame& f) {
    Element& root = f.Column().Padding(10).AlignItems(Align::Start).Gap(10);
    root.Add(f.Editor("name", name).Size(300, 30).OnEdit([&](const std::string& t) { name = t; }));
    root.Add(f.Editor("other", other).Size(300, 30).OnEdit([&](const std::string& t) { other = t; }));
    f.Render(root);
  };
  Click(30, 25, draw);
  host_->TextInput("Fake Local");
  Step(draw);
  Press(ImGuiKey_Tab, draw);
  host_->KeyMods(false, true);
  Press(ImGuiKey_Tab, draw);
  host_->KeyMods(false, false);
  host_->TextInput("XYZ");
  Step(draw);
  ASSERT_EQ(name, "Fake LocalXYZ");
  host_->KeyMods(true, false);
  Press(ImGuiKey_Z, draw);
  host_->KeyMods(false, false);
  EXPECT_EQ(name, "Fake Local");
}

// In an open menu Up and Down move a highlight through its enabled items, round the ends and
// starting from the item under the pointer, and Enter chooses it as a click would.
TEST_F(Widgets, ArrowKeysAndEnterChooseFromAMenu) {
  bool open = false;
  int submits = 0;
  std::string note, chosen, lit;  // lit: the items drawn with the highlight fill
  auto draw = [&](Frame& f) {
    std::vector<std::pair<std::string, Element*>> items;
    Element& root = f.Column().Padding(10).AlignItems(Align::Start);
    Element& anchor = f.Row().Size(100, 30).Label("选择");
    root.Add(anchor);
    root.Add(f.Editor("note", note).Size(200, 30).OnEdit([&](const std::string& t) { note = t; }).OnSubmit([&] { ++submits; }));
    if (open) {
      Element& menu = f.Column().Width(120).Label("菜单", "menu");
      for (const char* name : {"一", "二", "三", "四"}) {
        Element& item = f.Row().Height(30).Label(name, "option").FillStates(kTransparent, kBlack, kBlack);
        if (std::string(name) == "三") item.Disabled();
        item.OnClick([&chosen, &open, name] {
          chosen = name;
          open = false;
        });
        menu.Add(item);
        items.emplace_back(name, &item);
      }
      OverlaySpec spec;
      spec.key = "menu";
      spec.anchor = &anchor;
      spec.onDismiss = [&] { open = false; };
      f.Overlay(menu, std::move(spec));
    }
    f.Render(root);
    lit.clear();
    for (auto& [name, e] : items) {
      if (e->DrawnFill() == kBlack) lit += name;
    }
  };
  auto highlighted = [&] { return lit; };
  // A field behind the menu has the keys: while the menu is open they are the menu's.
  Click(30, 60, draw);
  ASSERT_EQ(submits, 0);
  open = true;
  host_->MouseMove(300, 250);
  Step(draw);
  EXPECT_EQ(highlighted(), "");
  Press(ImGuiKey_DownArrow, draw);
  EXPECT_EQ(highlighted(), "一");
  Press(ImGuiKey_DownArrow, draw);
  Press(ImGuiKey_DownArrow, draw);  // past the disabled item
  EXPECT_EQ(highlighted(), "四");
  Press(ImGuiKey_DownArrow, draw);
  EXPECT_EQ(highlighted(), "一");
  Press(ImGuiKey_UpArrow, draw);
  EXPECT_EQ(highlighted(), "四");
  // The pointer moving onto an item takes the highlight there.
  const A11yEntry* two = host_->FindLabel("二");
  ASSERT_NE(two, nullptr);
  host_->MouseMove(two->box.x + 5, two->box.y + 5);
  Step(draw);
  EXPECT_EQ(highlighted(), "二");
  Press(ImGuiKey_DownArrow, draw);
  EXPECT_EQ(highlighted(), "四");
  Press(ImGuiKey_Enter, draw);
  EXPECT_EQ(chosen, "四");
  EXPECT_FALSE(open);
  EXPECT_EQ(submits, 0);
  EXPECT_EQ(note, "");
}

// A field reached by Tab is scrolled into view, forwards and back round the end: the text typed
// there is seen as it is typed.
TEST_F(Widgets, TabScrollsTheFieldItReachesIntoView) {
  std::vector<std::string> values(8);
  std::string focused;
  auto draw = [&](Frame& f) {
    Element& root = f.Column().Padding(10).AlignItems(Align::Start);
    Element& scroll = f.Scroll("form").Size(320, 120);
    Element& col = f.Column().Gap(20).Padding(8);
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string key = "field" + std::to_string(i);
      col.Add(f.Editor(key, values[i]).Size(300, 30).Label(key).OnEdit([&values, i](const std::string& t) { values[i] = t; }));
    }
    scroll.Add(col);
    root.Add(scroll);
    f.Render(root);
    focused.clear();
    for (size_t i = 0; i < values.size(); ++i) {
      if (f.EditorStatus("field" + std::to_string(i)).focused) focused = "field" + std::to_string(i);
    }
  };
  auto shown = [&](const std::string& key) {
    for (const A11yEntry& a : host_->Accessibility()) {
      if (a.label == key) return a.box.y >= 10 && a.box.y + a.box.h <= 130;
    }
    return false;
  };
  Click(30, 30, draw);
  ASSERT_EQ(focused, "field0");
  for (int i = 1; i < 8; ++i) {
    Press(ImGuiKey_Tab, draw);
    ASSERT_EQ(focused, "field" + std::to_string(i));
    EXPECT_TRUE(shown(focused)) << focused;
  }
  Press(ImGuiKey_Tab, draw);
  ASSERT_EQ(focused, "field0");
  EXPECT_TRUE(shown("field0"));
  host_->KeyMods(false, true);
  Press(ImGuiKey_Tab, draw);
  host_->KeyMods(false, false);
  ASSERT_EQ(focused, "field7");
  EXPECT_TRUE(shown("field7"));
  host_->TextInput("seen");
  Step(draw);
  EXPECT_EQ(values[7], "seen");
}

TEST(TextEdit, HistoryIsBoundedInBytesAndKeepsTheLastStep) {
  EditHistory h;
  const std::string big(EditHistory::kMaxBytes / 3 + 1, 'a');
  for (int i = 0; i < 5; ++i) h.Record(EditSnapshot{big + char('0' + i), 0, 0}, EditHistory::Kind::Other, 0);
  EXPECT_EQ(h.UndoSteps(), 2u);
  EditSnapshot now{"now", 3, 3};
  ASSERT_TRUE(h.Undo(now));
  EXPECT_EQ(now.text, big + '4');
  ASSERT_TRUE(h.Undo(now));
  EXPECT_EQ(now.text, big + '3');
  EXPECT_FALSE(h.Undo(now));
  // One step larger than the bound still comes back.
  EditHistory one;
  one.Record(EditSnapshot{std::string(EditHistory::kMaxBytes + 1, 'b'), 1, 1}, EditHistory::Kind::Other, 0);
  EditSnapshot cur{"x", 1, 1};
  ASSERT_TRUE(one.Undo(cur));
  EXPECT_EQ(cur.text.size(), EditHistory::kMaxBytes + 1);
  ASSERT_TRUE(one.Redo(cur));
  EXPECT_EQ(cur.text, "x");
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

TEST_F(Widgets, ADragSelectsUpToThePointerWhereverItEndsAndAcrossTheTextsOfAGroup) {
  // A group of two texts (a bubble of two paragraphs) beside a lone text.
  auto draw = [&](Frame& f) {
    Element& root = f.Column().Padding(10).Gap(8);
    Element& group = f.Column().Gap(10).Padding(6).SelectsTextAsOne();
    group.Add(f.Rich({Span{.text = "first block"}}).Width(200));
    group.Add(f.Rich({Span{.text = "second block"}}).Width(200));
    root.Add(group);
    root.Add(f.Rich({Span{.text = "lone text"}}).Width(200));
    f.Render(root);
  };
  Step(draw);
  auto box = [&](std::string_view label) {
    for (const A11yEntry& e : host_->Texts()) {
      if (e.label == label) return e.box;
    }
    ADD_FAILURE() << label;
    return Rect{};
  };
  const Rect first = box("first block"), second = box("second block"), lone = box("lone text");
  struct Case {
    const char* name;
    Vec2 from, to;
    std::string copied;
  };
  const Case cases[] = {
      {"past the end of its line", {first.x + 1, first.y + 4}, {first.x + 190, first.y + 4}, "first block"},
      {"below the text, out of it", {lone.x + 1, lone.y + 4}, {lone.x + 40, lone.y + 60}, "lone text"},
      {"into the next text of the group", {first.x + 1, first.y + 4}, {second.x + second.w - 1, second.y + 4},
       "first block\nsecond block"},
      {"backwards from the second", {second.x + second.w - 1, second.y + 4}, {first.x + 1, first.y - 20},
       "first block\nsecond block"},
      {"into the gap below the first", {first.x + 1, first.y + 4}, {first.x + 100, first.y + first.h + 3}, "first block"},
  };
  for (const Case& c : cases) {
    host_->MouseMove(c.from.x, c.from.y);
    Step(draw);
    host_->MouseButton(true);
    Step(draw);
    // One move while the button is held, then the frames a resting window draws.
    host_->MouseMove(c.to.x, c.to.y);
    Step(draw);
    host_->KeyMods(true, false);
    Press(ImGuiKey_C, draw);
    host_->KeyMods(false, false);
    EXPECT_EQ(host_->ClipboardText(), c.copied) << c.name;
    host_->MouseButton(false);
    Step(draw);
  }
}

}  // namespace
}  // namespace gui

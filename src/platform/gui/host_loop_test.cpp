// The loop that outlives its window: closing and reopening, posted work and blocking calls from
// other threads, and the window's remembered place; and input reaching the views through the
// loop in the batches an X server delivers.
#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "gui/host.h"
#include "gui/place.h"
#include "testing/helpers.h"
#include "testing/support.h"
#include "testing/window.h"
#include "testing/xvfb.h"

namespace gui {
namespace {

using namespace std::chrono_literals;

void Blank(Frame& f) { f.Render(f.Column()); }

TEST(HostLoop, CallRunsOnTheInterfaceThreadAndReturnsOnceTheLoopEnded) {
  auto h = Host::Open(HostOptions{.headless = true, .readSystemPrefs = false});
  ASSERT_TRUE(h) << h.error().message;
  Host& host = **h;
  // From the interface thread: at once.
  int direct = 0;
  host.Call([&] { ++direct; });
  EXPECT_EQ(direct, 1);

  // From another thread: waits until the pump ran it, there.
  std::atomic<bool> ranThere{false}, returned{false};
  std::thread t([&] {
    host.Call([&] { ranThere = host.OnInterfaceThread(); });
    returned = true;
  });
  for (int i = 0; i < 200 && !returned; ++i) host.RunFor(10ms, Blank);
  t.join();
  EXPECT_TRUE(ranThere);

  // Posted work runs in the headless pump even when no frame is wanted.
  host.DrawFrame(Blank);
  std::atomic<int> posted{0};
  std::thread poster([&] { host.Post([&] { ++posted; }); });
  poster.join();
  host.RunFor(50ms, Blank);
  EXPECT_EQ(posted.load(), 1);

  // A caller still waiting when the loop ends gets its answer, and later calls return at once.
  std::atomic<bool> waiting{false}, ran{false}, back{false};
  std::thread late([&] {
    waiting = true;
    host.Call([&] { ran = true; });
    back = true;
  });
  while (!waiting) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  host.Quit();
  host.Run(Blank);
  late.join();
  EXPECT_TRUE(back);
  std::thread after([&] { host.Call([&] { ran = true; }); });
  after.join();
  SUCCEED();
}

class HostWindow : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display_.ok()) << display_.error(); }
  // A 400 x 300 window into host_.
  void OpenSmallWindow(std::string title = "") {
    host_ = testing_support::OpenTestWindow(400, 300, false, std::move(title));
    ASSERT_TRUE(host_);
  }
  // The window goes before what the test started beside it (a window manager, say).
  void TearDown() override { host_.reset(); }
  testing_support::VirtualDisplay display_;
  testing_support::TempDir tmp_;
  std::unique_ptr<Host> host_;
  DrawFn draw_;
};

TEST_F(HostWindow, ClosingHidesTheWindowWhileTheLoopGoesOn) {
  HostOptions o;
  o.width = 1120;
  o.height = 740;
  o.minWidth = 880;
  o.minHeight = 560;
  o.readSystemPrefs = false;
  o.keepRunningWhenClosed = true;
  o.placeFile = tmp_ / "window.json";
  auto h = Host::Open(o);
  ASSERT_TRUE(h) << h.error().message;
  Host& host = **h;
  int w = 0, hgt = 0;
  host.WindowSize(&w, &hgt);
  EXPECT_EQ(w, 1120);
  EXPECT_EQ(hgt, 740);
  host.WindowMinimumSize(&w, &hgt);
  EXPECT_EQ(w, 880);
  EXPECT_EQ(hgt, 560);

  int closed = 0;
  host.SetWindowClosedHandler([&] { ++closed; });
  host.RunFor(300ms, Blank);
  EXPECT_TRUE(host.WindowShown());
  host.CloseWindow();
  host.RunFor(200ms, Blank);
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(host.WindowShown());
  EXPECT_TRUE(testing_support::ReadFile(tmp_ / "window.json").find("\"width\": 1120") != std::string::npos);

  // Hidden: work still runs, frames are not drawn.
  host.ResetFrameCount();
  std::atomic<int> calls{0};
  std::thread t([&] {
    for (int i = 0; i < 3; ++i) host.Call([&] { ++calls; });
  });
  host.RunFor(300ms, Blank);
  t.join();
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(host.FrameCount(), 0u);

  // Shown again: frames come back; Quit ends the loop.
  host.ShowWindow();
  host.RunFor(200ms, Blank);
  EXPECT_TRUE(host.WindowShown());
  EXPECT_GE(host.FrameCount(), 1u);
  std::thread quitter([&] {
    std::this_thread::sleep_for(50ms);
    host.Quit();
  });
  host.Run(Blank);
  quitter.join();
}

TEST_F(HostWindow, OpensAtTheSizeItWasLeftAt) {
  const auto file = tmp_ / "window.json";
  ASSERT_TRUE(SaveWindowPlace(file, WindowPlace{30, 40, 1000, 620, false, true, {}}));
  HostOptions o;
  o.width = 1120;
  o.height = 740;
  o.minWidth = 880;
  o.minHeight = 560;
  o.readSystemPrefs = false;
  o.placeFile = file;
  {
    auto h = Host::Open(o);
    ASSERT_TRUE(h) << h.error().message;
    int w = 0, hgt = 0;
    (*h)->WindowSize(&w, &hgt);
    EXPECT_EQ(w, 1000);
    EXPECT_EQ(hgt, 620);
  }
  // Written back when the host closes.
  auto again = ReadWindowPlace(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->width, 1000);
  EXPECT_EQ(again->height, 620);
}

// Real SDL events for the window, queued at once as one batch the way a fast user or an X server
// hands them over (xdotool: move, press and release within a few milliseconds).
class Batch {
 public:
  Batch() : window_(SDL_GetWindowID(SDL_GL_GetCurrentWindow())) {}
  bool ok() const { return window_ != 0; }
  Batch& Move(int x, int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = window_;
    e.motion.x = x;
    e.motion.y = y;
    return Push(e);
  }
  Batch& Button(bool down, int clicks = 1) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = window_;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = Uint8(clicks);
    return Push(e);
  }
  Batch& Click(int x, int y) { return Move(x, y).Button(true).Button(false); }
  Batch& Quit() {
    SDL_Event e{};
    e.type = SDL_QUIT;
    return Push(e);
  }
  Batch& Key(SDL_Keycode sym, SDL_Scancode code, bool down, Uint16 mod = KMOD_NONE) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = window_;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = sym;
    e.key.keysym.scancode = code;
    e.key.keysym.mod = mod;
    return Push(e);
  }
  // Lower-case letters as typed, an upper-case one with Shift held around it.
  Batch& Type(const std::string& text) {
    for (char c : text) {
      const bool upper = c >= 'A' && c <= 'Z';
      const char lower = upper ? char(c - 'A' + 'a') : c;
      const SDL_Keycode sym = SDL_Keycode(lower);
      const SDL_Scancode code = SDL_Scancode(SDL_SCANCODE_A + (lower - 'a'));
      const Uint16 mod = upper ? KMOD_LSHIFT : KMOD_NONE;
      if (upper) Key(SDLK_LSHIFT, SDL_SCANCODE_LSHIFT, true, mod);
      Key(sym, code, true, mod);
      SDL_Event t{};
      t.type = SDL_TEXTINPUT;
      t.text.windowID = window_;
      t.text.text[0] = c;
      Push(t);
      Key(sym, code, false, mod);
      if (upper) Key(SDLK_LSHIFT, SDL_SCANCODE_LSHIFT, false);
    }
    return *this;
  }
  Batch& Space() {
    Key(SDLK_SPACE, SDL_SCANCODE_SPACE, true);
    SDL_Event t{};
    t.type = SDL_TEXTINPUT;
    t.text.windowID = window_;
    t.text.text[0] = ' ';
    Push(t);
    return Key(SDLK_SPACE, SDL_SCANCODE_SPACE, false);
  }
  // A key pressed and let go with Ctrl held around it (and Shift, when asked).
  Batch& Ctrl(SDL_Keycode sym, SDL_Scancode code, bool shift = false) {
    const Uint16 mod = KMOD_LCTRL | (shift ? KMOD_LSHIFT : 0);
    Key(SDLK_LCTRL, SDL_SCANCODE_LCTRL, true, KMOD_LCTRL);
    if (shift) Key(SDLK_LSHIFT, SDL_SCANCODE_LSHIFT, true, mod);
    Key(sym, code, true, mod).Key(sym, code, false, mod);
    if (shift) Key(SDLK_LSHIFT, SDL_SCANCODE_LSHIFT, false, KMOD_LCTRL);
    return Key(SDLK_LCTRL, SDL_SCANCODE_LCTRL, false);
  }

 private:
  Batch& Push(SDL_Event& e) {
    e.common.timestamp = SDL_GetTicks();
    EXPECT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    return *this;
  }
  Uint32 window_;
};

// Two buttons, a target for double clicks and two text fields, each logging what reached it.
class HostInput : public HostWindow {
 protected:
  void SetUp() override {
    HostWindow::SetUp();
    ASSERT_NO_FATAL_FAILURE(OpenSmallWindow());
    draw_ = [this](Frame& f) {
      Element& root = f.Stack().Fill(kWhite);
      auto button = [&](const std::string& name, float x, float y) -> Element& {
        Element& b = f.Row().Size(100, 40).Absolute(x, y).Label(name).OnClick([this, name] { log_.push_back(name); });
        root.Add(b);
        return b;
      };
      button("A", 20, 20);
      button("B", 200, 20);
      button("D", 20, 100).OnDoubleClick([this] { log_.push_back("double D"); });
      root.Add(f.Editor("f1", one_).Size(160, 32).Absolute(20, 180).OnEdit([this](const std::string& t) { one_ = t; }));
      root.Add(f.Editor("f2", two_)
                   .Lines(1, 3)
                   .Size(160, 32)
                   .Absolute(200, 180)
                   .OnEdit([this](const std::string& t) { two_ = t; })
                   .OnKey(ImGuiKey_Enter, [this] { log_.push_back("enter"); }));
      f.Render(root);
    };
    // The window's own start-up events first.
    for (int i = 0; i < 20; ++i) {
      const uint64_t before = host_->FrameCount();
      host_->RunFor(200ms, draw_);
      if (host_->FrameCount() == before) break;
    }
    log_.clear();
  }
  // The loop until it rests: what was pushed has landed, or never will.
  void Run() {
    for (int i = 0; i < 100; ++i) {
      const uint64_t before = host_->FrameCount();
      host_->RunFor(200ms, draw_);
      if (host_->FrameCount() == before) return;
    }
  }

  std::vector<std::string> log_;
  std::string one_, two_;
};

TEST_F(HostInput, EveryClickOfABatchActsOnceWhereItWasMadeAndTheWindowThenRests) {
  Batch batch;
  ASSERT_TRUE(batch.ok());
  // Two clicks, then a press on one button released over the other (which is no click).
  batch.Click(70, 40).Click(250, 40).Move(70, 40).Button(true).Move(250, 40).Button(false);
  Run();
  EXPECT_EQ(log_, (std::vector<std::string>{"A", "B"}));

  // A double click: two clicks and one double click.
  log_.clear();
  batch.Move(70, 120).Button(true, 1).Button(false, 1).Button(true, 2).Button(false, 2);
  Run();
  EXPECT_EQ(log_, (std::vector<std::string>{"D", "double D", "D"}));

  // Settled: an idle window draws nothing more.
  host_->ResetFrameCount();
  host_->RunFor(300ms, draw_);
  EXPECT_EQ(host_->FrameCount(), 0u);
}

TEST_F(HostInput, AClickAtHumanPaceActsWhereThePointerRestsWhileTheWindowHasTheFocus) {
  // With the focus, the toolkit's backend also reads SDL's global pointer state, which need not
  // agree with the window's pointer events (on X11 it is a cache that moves sent through XTEST do
  // not renew); here the server's own pointer stays where it is while the events say otherwise.
  SDL_Window* window = SDL_GL_GetCurrentWindow();
  ASSERT_NE(window, nullptr);
  SDL_SetWindowInputFocus(window);
  for (int i = 0; i < 50 && SDL_GetKeyboardFocus() != window; ++i) host_->RunFor(20ms, draw_);
  ASSERT_EQ(SDL_GetKeyboardFocus(), window);
  Batch batch;
  for (int i = 0; i < 4; ++i) {
    const int x = i % 2 == 0 ? 70 : 250;
    batch.Move(x, 40);
    host_->RunFor(300ms, draw_);
    batch.Button(true);
    host_->RunFor(100ms, draw_);
    batch.Button(false);
    Run();
  }
  EXPECT_EQ(log_, (std::vector<std::string>{"A", "B", "A", "B"}));
}

TEST_F(HostInput, KeysTypedRightAfterAClickLandInTheFieldJustClicked) {
  Batch batch;
  ASSERT_TRUE(batch.ok());
  batch.Click(100, 196).Type("ab").Click(280, 196).Type("cDe");
  Run();
  EXPECT_EQ(one_, "ab");
  EXPECT_EQ(two_, "cDe");
  // Back in the first field: typing goes on there.
  batch.Click(170, 196).Type("Xy");
  Run();
  EXPECT_EQ(one_, "abXy");
  EXPECT_EQ(two_, "cDe");
}

TEST_F(HostInput, AKeyIsReadWithTheModifiersHeldWhenItWentDown) {
  Batch batch;
  ASSERT_TRUE(batch.ok());
  // Shift+Enter as a fast typist (and xdotool) sends it: Shift held first, then Enter goes down
  // with Shift coming up at once, before Enter does.
  batch.Click(280, 196).Type("a").Key(SDLK_LSHIFT, SDL_SCANCODE_LSHIFT, true, KMOD_LSHIFT);
  Run();
  batch.Key(SDLK_RETURN, SDL_SCANCODE_RETURN, true, KMOD_LSHIFT).Key(SDLK_LSHIFT, SDL_SCANCODE_LSHIFT, false);
  batch.Key(SDLK_RETURN, SDL_SCANCODE_RETURN, false);
  batch.Type("b").Key(SDLK_RETURN, SDL_SCANCODE_RETURN, true).Key(SDLK_RETURN, SDL_SCANCODE_RETURN, false);
  Run();
  EXPECT_EQ(two_, "a\nb");
  EXPECT_EQ(log_, (std::vector<std::string>{"enter"}));
}

TEST_F(HostInput, ABurstOfKeysIsAppliedWithoutPuttingEveryStepOnTheScreen) {
  Batch batch;
  ASSERT_TRUE(batch.ok());
  batch.Click(100, 196).Type("abcdefghijklmnop");
  host_->ResetFrameCount();
  Run();
  EXPECT_EQ(one_, "abcdefghijklmnop");
  // Frames of their own for the presses and releases, but only the frames that leave no input
  // behind (and those after the screen waited too long) are shown.
  EXPECT_GE(host_->FrameCount(), 16u);
  EXPECT_GE(host_->ShownFrameCount(), 1u);
  EXPECT_LT(host_->ShownFrameCount() * 4, host_->FrameCount());
}

TEST_F(HostInput, InputMadeBeforeTheRequestToQuitIsAppliedBeforeTheLoopEnds) {
  Batch batch;
  ASSERT_TRUE(batch.ok());
  // A fast typist sends a message and closes the window at once: all of it is in one batch.
  batch.Click(280, 196).Type("sent").Key(SDLK_RETURN, SDL_SCANCODE_RETURN, true).Key(SDLK_RETURN, SDL_SCANCODE_RETURN, false);
  batch.Click(70, 40).Quit();
  host_->Run(draw_);
  EXPECT_EQ(two_, "sent");
  EXPECT_EQ(log_, (std::vector<std::string>{"enter", "A"}));
}

// A form typed at through the X server: Ctrl+BackSpace takes the word before the caret, Ctrl+Left
// goes to the start of a word, Ctrl+Z takes edits back and Ctrl+Shift+Z brings one again, and Tab
// takes the typing to the next field, a masked one.
TEST_F(HostInput, WordKeysUndoAndTabFromTheServerActOnTheFieldsOfAForm) {
  std::string secret;
  draw_ = [this, &secret](Frame& f) {
    Element& root = f.Stack().Fill(kWhite);
    root.Add(f.Editor("f1", one_).Size(160, 32).Absolute(20, 180).OnEdit([this](const std::string& t) { one_ = t; }));
    root.Add(f.Editor("secret", secret).Masked().Size(160, 32).Absolute(200, 180).OnEdit([&secret](const std::string& t) {
      secret = t;
    }));
    f.Render(root);
  };
  Batch batch;
  ASSERT_TRUE(batch.ok());
  batch.Click(100, 196).Type("client").Space().Type("id");
  Run();
  ASSERT_EQ(one_, "client id");
  batch.Ctrl(SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE);
  Run();
  EXPECT_EQ(one_, "client ");
  batch.Ctrl(SDLK_LEFT, SDL_SCANCODE_LEFT).Type("my");
  Run();
  EXPECT_EQ(one_, "myclient ");
  batch.Ctrl(SDLK_z, SDL_SCANCODE_Z);
  Run();
  EXPECT_EQ(one_, "client ");
  batch.Ctrl(SDLK_z, SDL_SCANCODE_Z);
  Run();
  EXPECT_EQ(one_, "client id");
  batch.Ctrl(SDLK_z, SDL_SCANCODE_Z, true);
  Run();
  EXPECT_EQ(one_, "client ");
  batch.Ctrl(SDLK_y, SDL_SCANCODE_Y);
  Run();
  EXPECT_EQ(one_, "myclient ");

  batch.Key(SDLK_TAB, SDL_SCANCODE_TAB, true).Key(SDLK_TAB, SDL_SCANCODE_TAB, false).Type("hush");
  Run();
  EXPECT_EQ(secret, "hush");
  EXPECT_EQ(one_, "myclient ");
  batch.Ctrl(SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE);
  Run();
  EXPECT_EQ(secret, "");
}

// The window under a real window manager (openbox), the pointer driven through the X server as
// xdotool does it (press and release within a millisecond, like a tap on a touchpad).
class HostUnderWindowManager : public HostWindow {
 protected:
  void SetUp() override {
    HostWindow::SetUp();
    for (const char* tool : {"openbox", "xdotool"}) {
      if (!testing_support::HaveProgram(tool)) GTEST_SKIP() << tool << " is needed (scripts/setup installs it)";
    }
    testing_support::HelperOptions wm;
    wm.argv = {"openbox", "--sm-disable"};
    wm_ = testing_support::Helper(wm);
    ASSERT_TRUE(wm_.ok()) << wm_.error();
    std::this_thread::sleep_for(700ms);  // openbox takes over the screen
    ASSERT_NO_FATAL_FAILURE(OpenSmallWindow("drag-check"));
    draw_ = [](Frame& f) {
      Element& root = f.Column().Fill(kWhite);
      root.Add(f.Row().Height(60).Width(Length::Share()).DragsWindow().Fill(Color{200, 200, 220, 255}));
      f.Render(root);
    };
    host_->RunFor(500ms, draw_);
    const std::string found = Run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^drag-check$"});
    window_ = found.substr(0, found.find('\n'));
    ASSERT_FALSE(window_.empty());
  }
  void TearDown() override { host_.reset(); }

  // Runs a program to its end while the window keeps answering; its standard output.
  std::string Run(std::vector<std::string> argv) {
    std::string out = testing_support::OutputWhile(std::move(argv), [this] { host_->RunFor(20ms, draw_); });
    host_->RunFor(200ms, draw_);
    return out;
  }
  // The client area's place on the screen, as the X server has it.
  std::pair<int, int> Origin() {
    std::istringstream in(Run({"xdotool", "getwindowgeometry", "--shell", window_}));
    int x = -1, y = -1;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
      if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
    }
    return {x, y};
  }
  std::string At(int x, int y) { return std::to_string(x) + " " + std::to_string(y); }

  testing_support::Helper wm_;
  std::string window_;
};

TEST_F(HostUnderWindowManager, AQuickClickOnADragAreaLeavesTheWindowWhereItWasAndADragMovesIt) {
  const auto [x0, y0] = Origin();
  ASSERT_GE(x0, 0);
  // A click as quick as a tap, then the pointer wanders off with no button held.
  Run({"xdotool", "mousemove", "--sync", std::to_string(x0 + 100), std::to_string(y0 + 30), "click", "1"});
  Run({"xdotool", "mousemove", "--sync", std::to_string(x0 + 220), std::to_string(y0 + 140)});
  Run({"xdotool", "mousemove", "--sync", std::to_string(x0 + 260), std::to_string(y0 + 180)});
  EXPECT_EQ(Origin(), std::make_pair(x0, y0)) << "the window followed the pointer after a click";
  // A real drag still moves it.
  Run({"xdotool", "mousemove", "--sync", std::to_string(x0 + 100), std::to_string(y0 + 30), "mousedown", "1"});
  Run({"xdotool", "mousemove", "--sync", std::to_string(x0 + 140), std::to_string(y0 + 60)});
  Run({"xdotool", "mousemove", "--sync", std::to_string(x0 + 180), std::to_string(y0 + 90)});
  Run({"xdotool", "mouseup", "1"});
  const auto [x1, y1] = Origin();
  EXPECT_GT(x1 - x0, 40);
  EXPECT_GT(y1 - y0, 30);
}

}  // namespace
}  // namespace gui

// The loop that outlives its window: closing and reopening, posted work and blocking calls from
// other threads, and the window's remembered place.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gui/host.h"
#include "gui/place.h"
#include "testing/support.h"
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
  testing_support::VirtualDisplay display_;
  testing_support::TempDir tmp_;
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

}  // namespace
}  // namespace gui

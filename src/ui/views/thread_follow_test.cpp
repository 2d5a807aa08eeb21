// The message list following its end while a reply streams from a fake provider: a new chat
// after a scrolled-up one, and a scrolled-up view when the streamed reply is stored.
#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "agentkit/tool.h"
#include "testing/fake_provider.h"
#include "testing/workbench_harness.h"
#include "views/view_testing.h"

namespace views {
namespace {

using testing_support::FakeProvider;

constexpr int kReplyLines = 150;
constexpr int kLongWait = 4000;  // frames: a reply of kReplyLines lines takes longer than the usual wait

// Reply n's line i, as the bubble shows it.
std::string replyLine(int n, int i) { return "回复 " + std::to_string(n) + " 第 " + std::to_string(i) + " 行"; }

class ThreadFollow : public ::testing::Test, public views::testing::MainWindow {
 protected:
  // Every chat request is answered with kReplyLines paragraphs, a few milliseconds apart; reply
  // number holdReply stops after holdAfter lines until Release().
  ThreadFollow() {
    fake.Route("POST", "/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      const int n = ++served;
      res.set_chunked_content_provider("text/event-stream", [this, n](size_t, httplib::DataSink& sink) {
        for (int i = 1; i <= kReplyLines; ++i) {
          if (n == holdReply && i == holdAfter + 1) {
            std::unique_lock lk(gateMu);
            gateCv.wait_for(lk, std::chrono::seconds(30), [this] { return released; });
          }
          const std::string ev = FakeProvider::Delta(replyLine(n, i) + "\n\n");
          if (!sink.write(ev.data(), ev.size())) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
        const std::string done = "data: [DONE]\n\n";
        sink.write(done.data(), done.size());
        sink.done();
        return true;
      });
    });
  }
  ~ThreadFollow() override { Release(); }

  void Release() {
    std::lock_guard lk(gateMu);
    released = true;
    gateCv.notify_all();
  }

  // A direct chat with Alpha of forty short lines, more than the list shows at once.
  void Open() {
    auto f = testing_support::MakeStandardFolder(wb.root());
    ASSERT_NO_FATAL_FAILURE(testing_support::AddFakeModel(wb.root(), fake.BaseURL()));
    for (int i = 0; i < 40; ++i) {
      testing_support::AddLine(wb.root(), "dm-bot-alpha", f.alphaChat, 100 + i, i % 2 ? "bot-alpha" : "you",
                               "第 " + std::to_string(i) + " 行", testing_support::FixtureTime(30 + i));
    }
    Start();
    app().builtinTools = [](std::string_view, const workbench::conversation*, std::shared_ptr<workbench::mentionBox>)
        -> base::Result<std::vector<std::shared_ptr<agentkit::Tool>>> {
      return std::vector<std::shared_ptr<agentkit::Tool>>{};
    };
    app().switchTo("dm-bot-alpha");
    Draw(3);
  }


  void Send(const std::string& text) {
    Click("消息输入");
    Type(text);
    Press(ImGuiKey_Enter);
  }
  void ScrollUp(float notches) {
    const gui::A11yEntry* list = Find("消息列表");
    ASSERT_NE(list, nullptr);
    MoveTo(list->box.Center());
    host->Wheel(notches);
    Draw(3);
  }
  // The texts drawn inside the message list, by text, with their tops.
  std::map<std::string, float> ListTexts() const {
    std::map<std::string, float> out;
    const gui::A11yEntry* list = Find("消息列表");
    if (list == nullptr) return out;
    for (const gui::A11yEntry& e : host->Texts()) {
      if (list->box.Contains(e.box.Center())) out[e.label] = e.box.y;
    }
    return out;
  }
  // Whether the live bubble ends at the list's end (below it: the row's padding, the gap between
  // rows and the list's own padding).
  bool LivePinned() const {
    const gui::A11yEntry* live = Find("回复中");
    const gui::A11yEntry* list = Find("消息列表");
    return live != nullptr && list != nullptr &&
           std::abs(live->box.y + live->box.h - (list->box.y + list->box.h - 8 - 2)) <= 3;
  }

  FakeProvider fake;
  std::atomic<int> served{0};
  int holdReply = 0, holdAfter = 0;  // reply 0: none is held
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool released = false;
};

// A new chat started from a chat left scrolled up is short, so at its end: the streaming reply
// stays in view as it grows, and so do the next message and its reply.
TEST_F(ThreadFollow, ANewChatFollowsItsRepliesAfterAScrolledUpChat) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ScrollUp(20);
  ASSERT_EQ(ListTexts().count("第 39 行"), 0u);  // away from the end
  Click("新对话");
  Draw(2);
  ASSERT_TRUE(app().active()->Messages.empty());

  holdReply = 2;  // the second message shows before its reply starts
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE("reply " + std::to_string(n));
    const std::string asked = "从 1 数到 150，第 " + std::to_string(n) + " 次";
    Send(asked);
    if (n == 2) {
      Draw(2);
      EXPECT_EQ(ListTexts().count(asked), 1u);
      Release();
    }
    int liveFrames = 0, pinned = 0;
    ASSERT_TRUE(DrawUntil(
        [&] {
          if (Find("回复中") != nullptr) {
            ++liveFrames;
            if (LivePinned()) ++pinned;
          }
          return idle();
        },
        kLongWait));
    Draw(3);
    EXPECT_GT(liveFrames, 5);
    EXPECT_EQ(pinned, liveFrames);
    const std::map<std::string, float> shown = ListTexts();
    EXPECT_EQ(shown.count(replyLine(n, kReplyLines)), 1u);
  }
}

// Scrolled up inside a streaming reply, the view stays where it is when the reply is stored and
// its row is drawn from the stored line instead of the live text.
TEST_F(ThreadFollow, StoringAReplyLeavesAScrolledUpViewWhereItWas) {
  holdReply = 1;
  holdAfter = 100;
  ASSERT_NO_FATAL_FAILURE(Open());
  Send("从 1 数到 150");
  ASSERT_TRUE(DrawUntil([&] { return app().shownText.find(replyLine(1, 100)) != std::string::npos; }, kLongWait));
  Draw(3);
  ASSERT_TRUE(LivePinned());
  ScrollUp(3);
  const std::map<std::string, float> before = ListTexts();
  ASSERT_GE(before.size(), 5u);
  ASSERT_EQ(before.count(replyLine(1, 100)), 0u);  // away from the end
  for (const auto& [text, y] : before) ASSERT_EQ(text.rfind("回复 1 第 ", 0), 0u) << text;  // inside the reply

  Release();
  ASSERT_TRUE(DrawUntil([&] { return idle(); }, kLongWait));
  ASSERT_NE(app().active()->Messages.back().Content.find(replyLine(1, kReplyLines)), std::string::npos);
  // The list may have grown at its bottom (the composer no longer shows the run): what was in
  // view is where it was.
  for (int frame = 0; frame < 3; ++frame) {
    Draw();
    const std::map<std::string, float> after = ListTexts();
    for (const auto& [text, y] : before) {
      ASSERT_EQ(after.count(text), 1u) << text << " frame " << frame;
      EXPECT_NEAR(after.at(text), y, 1) << text << " frame " << frame;
    }
  }
}

}  // namespace
}  // namespace views

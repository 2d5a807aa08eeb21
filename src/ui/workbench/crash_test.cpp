// Crash harness of paused runs: the workbench runs in a child process that is killed (SIGKILL: no
// clean-up of any kind) right before its n-th change to the file system, for n = 1, 2, ... until
// a run gets through: while a scheduled task's run pauses (the holds file and the checkpoint are
// written), and while the answered hold's run is resumed. After every crash the next start
// prepares and loads the folder, keeps what was acknowledged (a parked hold, a stored answer), has
// nothing stuck, and the run can be finished: its reply stored exactly once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "agentkit/tool.h"
#include "base/files.h"
#include "base/json.h"
#include "store/prepare.h"
#include "store/providers.h"
#include "testing/fake_provider.h"
#include "testing/processes.h"
#include "testing/support.h"
#include "testing/workbench_harness.h"
#include "workbench/app.h"
#include "workbench/ask.h"

namespace workbench {
namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using namespace std::chrono_literals;

constexpr const char* kQuestion = "今天寄到哪里？";
constexpr const char* kReply = "已经寄到公司";

base::Time nine() { return *base::ParseRFC3339("2026-03-02T09:00:00Z"); }

class PausedRunCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::MakeStandardFolder(h.root());
    ASSERT_NO_FATAL_FAILURE(ts::AddFakeModel(h.root(), fake.BaseURL()));
    // The model asks first; once the request carries the tool's answer, it replies.
    fake.Route("POST", "/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
      std::string body;
      if (req.body.find("\"role\":\"tool\"") != std::string::npos) {
        body = ts::FakeProvider::Delta(kReply);
      } else {
        base::Json args = {{"question", kQuestion}};
        base::Json call = {
            {"choices",
             base::Json::array({{{"index", 0},
                                 {"delta",
                                  {{"tool_calls",
                                    base::Json::array({{{"index", 0},
                                                        {"id", "call_1"},
                                                        {"type", "function"},
                                                        {"function", {{"name", "ask_user"}, {"arguments", base::MarshalUTF8(args)}}}}})}}}}})}};
        body = ts::FakeProvider::Data(base::MarshalUTF8(call));
      }
      res.set_content(body + "data: [DONE]\n\n", "text/event-stream");
    });
    h.frame->SetNow(*base::ParseRFC3339("2026-03-02T08:00:00Z"));
    Open();
    store::Task task = ts::MailTask();
    botConfig cfg = app().configs["bot-alpha"];
    cfg.Tasks = {task};
    ASSERT_TRUE(app().storeBotConfig("bot-alpha", cfg));
    h.Close();
  }

  void Open() {
    auto s = h.Open();
    ASSERT_TRUE(s) << s.error().message;
    app().builtinTools = [](std::string_view, const conversation*, std::shared_ptr<mentionBox>)
        -> base::Result<std::vector<std::shared_ptr<agentkit::Tool>>> {
      return std::vector<std::shared_ptr<agentkit::Tool>>{agentkit::NewTool(
          agentkit::ToolInfo{"ask_user", "问用户", agentkit::ObjectSchema({})},
          [](agentkit::ToolContext& tc, const std::string& args) { return runAskUser(tc, args); })};
    };
  }
  App& app() { return h.app(); }
  bool RunUntilIdle() {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      app().tick();
      if (app().replyingID.empty() && !app().replyWait) return true;
      std::this_thread::sleep_for(5ms);
      h.frame->Advance(5ms);
    }
    return false;
  }
  // The task fires at nine and its run pauses on the question.
  void FireTask() {
    h.frame->SetNow(nine());
    RunUntilIdle();
  }
  void AnswerAndFinish() {
    for (const auto& held : app().holds)
      if (held.Status == "waiting" && !held.Ready) {
        pauses::Answer a;
        a.Text = "公司";
        app().answerHold(held.ID, a);
        break;
      }
    RunUntilIdle();
  }
  std::string holdsFile() {
    auto text = base::ReadFile(h.root() / "pauses/holds.json");
    return text ? *text : "";
  }

  void snapshot() {
    fs::remove_all(saved.path() / "data");
    fs::copy(h.root(), saved.path() / "data", fs::copy_options::recursive);
  }
  void restore() {
    fs::remove_all(h.root());
    fs::copy(saved.path() / "data", h.root(), fs::copy_options::recursive);
  }

  // Runs op in a child killed before its n-th file-system change, for every n until op completes;
  // check(n) runs in the parent after each child. Returns the number of crash points.
  int crashAtEveryStep(const std::function<void()>& op, const std::function<void(int)>& check) {
    return ts::CrashAtEveryStep([&] { restore(); }, op, [&](int n, bool) { check(n); }, 300);
  }

  // What a crash left: the next start prepares the folder and opens it; a hold the file kept is
  // never stuck resuming; answering what still waits finishes the run with its reply once. A run
  // killed before its hold was written is lost with its unanswered question (its slot is not run
  // twice), never half there.
  void expectRecovers(int n, bool answered) {
    SCOPED_TRACE("step " + std::to_string(n));
    const std::string before = holdsFile();
    ASSERT_TRUE(store::Prepare(h.root()));
    for (const auto& e : fs::recursive_directory_iterator(h.root()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
    Open();
    if (fs::exists(h.root() / "pauses"))
      for (const auto& e : fs::directory_iterator(h.root() / "pauses"))
        EXPECT_FALSE(e.path().filename().string().starts_with("holds.json.broken-")) << e.path();
    for (const auto& held : app().holds) EXPECT_NE(held.Status, "resuming");
    // A stored answer is never lost: the hold resumes without being asked again.
    if (before.find("\"ready\": true") != std::string::npos || before.find("\"resuming\"") != std::string::npos) {
      // Unless its reply was stored already: then the hold has gone.
      ASSERT_LE(app().holds.size(), 1u);
      if (!app().holds.empty()) EXPECT_TRUE(app().holds[0].Ready);
    }
    RunUntilIdle();
    AnswerAndFinish();
    EXPECT_TRUE(app().holds.empty());
    EXPECT_FALSE(app().botBusy("bot-alpha"));
    int replies = 0;
    std::set<int64_t> ids;
    for (const auto& m : app().conversationByID("dm-bot-alpha")->Messages) {
      replies += m.Content == kReply;
      EXPECT_TRUE(ids.insert(m.ID).second) << "id " << m.ID << " twice";
    }
    if (answered || before.find("\"status\"") != std::string::npos)
      EXPECT_EQ(replies, 1) << before;
    else
      EXPECT_LE(replies, 1);
    if (fs::exists(h.root() / "pauses/cp")) EXPECT_TRUE(fs::is_empty(h.root() / "pauses/cp"));
    h.Close();
  }

  ts::TempDir saved;
  // Preparation links skills from the home folder: a private one.
  ts::ScopedEnv home{"HOME", (saved.path() / "home").c_str()};
  ts::FakeProvider fake;
  ts::WorkbenchHarness h;
};

TEST_F(PausedRunCrash, KilledWhileAScheduledRunPauses) {
  snapshot();
  int steps = crashAtEveryStep(
      [&] {
        Open();
        FireTask();
      },
      [&](int n) { expectRecovers(n, false); });
  EXPECT_GT(steps, 3);
}

TEST_F(PausedRunCrash, KilledWhileTheAnsweredRunResumes) {
  Open();
  FireTask();
  ASSERT_EQ(app().holds.size(), 1u);
  ASSERT_EQ(app().holds[0].Status, "waiting");
  h.Close();
  snapshot();
  int steps = crashAtEveryStep(
      [&] {
        Open();
        AnswerAndFinish();
      },
      [&](int n) { expectRecovers(n, true); });
  EXPECT_GT(steps, 3);
}

}  // namespace
}  // namespace workbench

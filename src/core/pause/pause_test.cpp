/*
 * Checks cards and answers, the checkpoint store, and a paused run carried over to a second
 * process. The first tests call the functions directly with hand-made tool contexts, and the store
 * tests run over memory and over a temporary folder. The last two tests belong together: the
 * parent runs an agent until its tool asks a question, then starts this same binary again to
 * resume from the checkpoint file. They share only that folder, the environment variables and an
 * output file.
 */
#include "pause/pause.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "agentkit/agent.h"
#include "pause/store.h"
#include "testing/helpers.h"
#include "testing/support.h"

namespace pauses {
namespace {

namespace ts = testing_support;

// Three options, so valid indexes are 0 to 2; the tables below rely on that.
const Card kTrip{.Kind = kKindChoice, .Title = "去哪", .Options = {"北京", "上海", "广州"}};

// Pins the order of precedence: message, then options, then note. The rows with Choices also set
// Picked and Choice 0, to show that a list without a valid index does not fall back to the single
// choice.
TEST(FormatAsk, Table) {
  struct Case {
    const char* name;
    Answer a;
    std::string want;
  };
  std::vector<Case> cases = {
      {"sorted, repeats and out of range skipped", {.Choices = {2, 0, 2, 9}}, "用户选择：北京、广州"},
      {"only out-of-range choices, no note", {.Picked = true, .Choice = 0, .Choices = {5, -1}}, "用户没有回答。"},
      {"only out-of-range choices, note", {.Picked = true, .Choice = 0, .Choices = {5}, .Text = " 随便 "}, "用户回答：随便"},
      {"message of blanks ignores options", {.Picked = true, .Choice = 1, .Text = " \u3000", .Message = true}, "用户没有回答。"},
      {"message", {.Picked = true, .Choice = 1, .Text = "都行", .Message = true}, "用户回答：都行"},
      {"picked with note", {.Picked = true, .Choice = 1, .Text = "  早点出发\n"}, "用户选择：上海\n补充：早点出发"},
      {"picked out of range", {.Picked = true, .Choice = 3}, "用户没有回答。"},
      {"not picked: choice ignored", {.Choice = 1}, "用户没有回答。"},
      {"empty answer", {}, "用户没有回答。"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatAsk(kTrip, c.a), c.want) << c.name;
}

// Whole strings are compared, so the order of the keys is fixed along with their names and the
// omission of defaults.
TEST(Records, JSONKeysAndOmissions) {
  EXPECT_EQ(base::MarshalUTF8(ToJSON(Card{.Kind = "input", .Title = "t"})), R"({"kind":"input","title":"t"})");
  // Every field differs from its default, so a key forgotten in either direction breaks the round
  // trip.
  Card full{.Kind = "choice", .Title = "t", .Lines = {"l"}, .Skip = "s", .Options = {"a"}, .Placeholder = "p", .Multiple = true, .AllowText = true};
  EXPECT_EQ(base::MarshalUTF8(ToJSON(full)),
            R"({"kind":"choice","title":"t","lines":["l"],"skip":"s","options":["a"],"placeholder":"p","multiple":true,"allowText":true})");
  Card back;
  ASSERT_TRUE(FromJSON(ToJSON(full), back));
  EXPECT_EQ(back, full);
  EXPECT_EQ(base::MarshalUTF8(ToJSON(Answer{})), R"({"allow":false})");
  Answer a{.Allow = true, .Picked = true, .Choice = 2, .Choices = {1, 2}, .Text = "x", .Message = true};
  Answer ab;
  ASSERT_TRUE(FromJSON(ToJSON(a), ab));
  EXPECT_EQ(ab, a);
}

TEST(ReadCard, CardsAndPointersOnly) {
  Card c = kTrip;
  EXPECT_EQ(ReadCard(std::any(c)), c);
  EXPECT_EQ(ReadCard(std::any(&c)), c);
  EXPECT_EQ(ReadCard(std::any(std::make_shared<Card>(c))), c);
  // The type matches but the pointer is null, so there is no card to copy.
  EXPECT_FALSE(ReadCard(std::any(static_cast<Card*>(nullptr))));
  EXPECT_FALSE(ReadCard(std::any(std::string("卡"))));
  EXPECT_FALSE(ReadCard(std::any()));
}

TEST(Await, ResumedTargetWithoutDataGivesAnEmptyAnswer) {
  agentkit::ToolContext first(base::Context::Background(), "a");
  auto r = Await(first, kTrip);
  ASSERT_FALSE(r);
  EXPECT_TRUE(agentkit::IsInterruptSignal(r.error()));
  // The interrupt's information must be readable by ReadCard, as a caller outside the tool would
  // do it.
  EXPECT_EQ(ReadCard(first.raised_info()), kTrip);

  agentkit::ToolContext again(base::Context::Background(), "a");
  again.SetRerun(kTrip);
  // An empty value marks this call as the one resumed but brings no answer; Await then gives a
  // default Answer and no error.
  again.SetResumeTarget(std::any());
  auto ans = Await(again, Card{.Kind = "confirm"});
  ASSERT_TRUE(ans);
  EXPECT_EQ(*ans, Answer{});
  EXPECT_EQ(FormatAsk(kTrip, *ans), "用户没有回答。");

  // Resumed for another call: stops again with the card first shown, not the new one.
  agentkit::ToolContext other(base::Context::Background(), "b");
  // Marked as run again but not as the target, which is the state of a second stopped call while
  // another one is answered.
  other.SetRerun(kTrip);
  auto again2 = Await(other, Card{.Kind = "input", .Title = "别的"});
  ASSERT_FALSE(again2);
  EXPECT_EQ(ReadCard(other.raised_info()), kTrip);
  // The state must be the first card too, or the next resume would show the wrong question.
  EXPECT_EQ(std::any_cast<Card>(other.raised_state()), kTrip);
}

// ---- Store ------------------------------------------------------------------------------------------

TEST(Store, MemoryStoreHandsOutCopies) {
  // An empty folder selects the table in memory.
  auto s = NewStore("");
  auto ctx = base::Context::Background();
  auto none = s->Get(ctx, "never");
  // Two levels: the call succeeded, and the optional inside it says that nothing is stored.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  std::string buf = "abc";
  ASSERT_TRUE(s->Set(ctx, "x", buf));
  // Changing the caller's buffer, and further down the returned string, must not reach the stored
  // bytes.
  buf[0] = 'Z';
  auto got = s->Get(ctx, "x");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "abc");
  (**got)[0] = 'Q';
  EXPECT_EQ(**s->Get(ctx, "x"), "abc");
  ASSERT_TRUE(s->Delete(ctx, "x"));
  EXPECT_FALSE(*s->Get(ctx, "x"));
  auto e = s->Set(ctx, "", "b");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, kNoIDText);
}

TEST(Store, FolderStoreFilesModesAndIds) {
  ts::TempDir tmp;
  // Two levels that do not exist yet, so the first Set has to create both.
  auto dir = tmp / "pauses" / "cp";
  auto s = NewStore(dir);
  auto ctx = base::Context::Background();
  auto none = s->Get(ctx, "chat-1");  // the folder does not exist yet
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(s->Set(ctx, "chat-1", "one"));
  EXPECT_EQ(ts::Mode(dir), 0755u);
  EXPECT_EQ(ts::Mode(dir / "chat-1"), 0600u);
  // The second text is longer, and the file must hold exactly it, with its mode unchanged.
  ASSERT_TRUE(s->Set(ctx, "chat-1", "two, longer"));
  EXPECT_EQ(ts::ReadFile(dir / "chat-1"), "two, longer");
  EXPECT_EQ(ts::Mode(dir / "chat-1"), 0600u);
  size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) files++;
  EXPECT_EQ(files, 1u);  // no temporary file left beside it
  EXPECT_EQ(**s->Get(ctx, "chat-1"), "two, longer");

  for (std::string bad : {"..", "../escape", "a/b", " x"}) {
    EXPECT_FALSE(s->Set(ctx, bad, "x")) << bad;
    EXPECT_FALSE(s->Get(ctx, bad)) << bad;
    EXPECT_FALSE(s->Delete(ctx, bad)) << bad;
  }
  // From pauses/cp the id "../escape" would land here, so this is where a refused write would
  // show.
  EXPECT_FALSE(std::filesystem::exists(tmp / "pauses" / "escape"));

  ASSERT_TRUE(s->Delete(ctx, "chat-1"));
  ASSERT_TRUE(s->Delete(ctx, "chat-1"));  // already gone
  EXPECT_FALSE(*s->Get(ctx, "chat-1"));
  // An empty id is harmless for Delete and Get, which treat it as nothing stored; only Set refuses
  // it.
  EXPECT_TRUE(s->Delete(ctx, ""));
  EXPECT_FALSE(*s->Get(ctx, ""));
}

// ---- A paused run resumed by another process ---------------------------------------------------------

// Asks where to go, then answers with the tool result it received.
class TripModel : public agentkit::ChatBackend {
 public:
  // Decides by the last message alone, so a new model object in another process continues
  // correctly from the restored messages.
  base::Result<agentkit::ModelMessage> Generate(const base::Context&, const std::vector<agentkit::ModelMessage>& msgs,
                                                const agentkit::CallOptions&) override {
    if (msgs.back().role == agentkit::kRoleTool) {
      received = msgs.back().content;
      return agentkit::AssistantMessage("好的");
    }
    agentkit::ToolCall c;
    c.id = "call-1";
    c.type = "function";
    c.function = {"ask_user", "{}"};
    return agentkit::AssistantMessage("问一下", {c});
  }
  // Wraps the finished message in a stream of one piece, so streamed and plain calls give the same
  // reply.
  base::Result<agentkit::StreamReader> Stream(const base::Context& ctx, const std::vector<agentkit::ModelMessage>& msgs,
                                              const agentkit::CallOptions& o) override {
    auto m = Generate(ctx, msgs, o);
    if (!m) return base::Fail(m.error());
    return agentkit::StreamReader::Of({*m});
  }
  // The tool result as the model saw it. It stays empty in the process that only pauses.
  std::string received;
};

std::shared_ptr<agentkit::Tool> AskUser() {
  return agentkit::NewTool(agentkit::ToolInfo{"ask_user", "问用户", base::Json()},
                           [](agentkit::ToolContext& tc, const std::string&) -> base::Result<std::string> {
                             auto ans = Await(tc, kTrip);
                             // The interrupt travels as an error and must be returned unchanged
                             // for the run to stop.
                             if (!ans) return base::Fail(ans.error());
                             return FormatAsk(kTrip, *ans);
                           });
}

// Both processes build the runner here, so the agent that resumes has the same name, instruction
// and tool as the one that paused.
agentkit::Runner TripRunner(std::shared_ptr<TripModel> model, std::shared_ptr<Store> store) {
  agentkit::AgentConfig cfg;
  cfg.name = "bot";
  cfg.instruction = "你是 Bot。";
  cfg.model = model;
  cfg.tools = {AskUser()};
  auto agent = agentkit::NewChatModelAgent(std::move(cfg));
  EXPECT_TRUE(agent);
  return agentkit::Runner({*agent, true, store});
}

TEST(PausedRun, ResumesInAnotherProcessFromTheFile) {
  ts::TempDir tmp;
  auto dir = tmp / "pauses" / "cp";
  auto model = std::make_shared<TripModel>();
  auto runner = TripRunner(model, NewStore(dir));
  auto events = runner.Run(base::Context::Background(), {agentkit::UserMessage("周末去哪")}, "chat-42");
  std::optional<agentkit::InterruptReport> report;
  // Reads the events to the end; the report comes from the interrupt event and is checked after
  // the loop.
  while (auto ev = events.Next()) {
    ASSERT_FALSE(ev->err) << ev->err->message;
    if (ev->output) {
      ASSERT_TRUE(ev->output->Get());
    }
    if (ev->interrupt) report = ev->interrupt;
  }
  ASSERT_TRUE(report);
  ASSERT_EQ(report->contexts.size(), 1u);
  EXPECT_EQ(ReadCard(report->contexts[0].info), kTrip);
  EXPECT_EQ(ts::Mode(dir / "chat-42"), 0600u);
  EXPECT_EQ(ts::Mode(dir), 0755u);

  auto out = tmp / "received.txt";
  ts::HelperOptions child;
  // Starts the running test binary again, with a filter that leaves only the child test.
  child.argv = {"/proc/self/exe", "--gtest_filter=PausedRunChild.Resume"};
  // The child needs the folder, the address of the stopped call and a place to write its result;
  // the checkpoint id is the same literal in both tests.
  child.env = {"KOLVANE_PAUSE_CHILD_DIR=" + dir.string(), "KOLVANE_PAUSE_CHILD_ADDRESS=" + report->contexts[0].address,
               "KOLVANE_PAUSE_CHILD_OUT=" + out.string()};
  child.fds = {{1, 1}, {2, 2}};
  std::string error;
  auto status = ts::RunHelper(child, std::chrono::seconds(120), &error);
  ASSERT_TRUE(status) << error;
  // The exit status has a meaning only after a normal exit, so this is checked first.
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // A skipped child would also exit with 0, so this text is the real proof that the answer
  // arrived.
  EXPECT_EQ(ts::ReadFile(out), "用户选择：北京、广州");
}

// Runs only as the child of the test above.
TEST(PausedRunChild, Resume) {
  const char* dir = std::getenv("KOLVANE_PAUSE_CHILD_DIR");
  // In an ordinary run of all tests the variable is not set and there is nothing to resume.
  if (!dir) GTEST_SKIP() << "runs as a child process only";
  auto model = std::make_shared<TripModel>();
  auto runner = TripRunner(model, NewStore(dir));
  Answer a;
  a.Picked = true;
  // Out of order on purpose: the parent expects options 0 and 2 in the card's order.
  a.Choices = {2, 0};
  // The answer is filed under the address of the stopped call, which is how Await finds itself to
  // be the target.
  auto events = runner.Resume(base::Context::Background(), "chat-42", {{std::getenv("KOLVANE_PAUSE_CHILD_ADDRESS"), std::any(a)}});
  ASSERT_TRUE(events) << events.error().message;
  std::string reply;
  while (auto ev = events->Next()) {
    ASSERT_FALSE(ev->err) << ev->err->message;
    // A second interrupt would mean that the answer did not reach the call.
    ASSERT_FALSE(ev->interrupt);
    if (ev->output) {
      auto m = ev->output->Get();
      ASSERT_TRUE(m);
      if (m->role == agentkit::kRoleAssistant) reply = m->content;
    }
  }
  EXPECT_EQ(reply, "好的");
  std::ofstream(std::getenv("KOLVANE_PAUSE_CHILD_OUT")) << model->received;
}

}  // namespace
}  // namespace pauses

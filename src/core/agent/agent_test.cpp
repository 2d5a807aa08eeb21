/*
 * Checks whole turns through agent::Run, the choice of card in pausedFrom, and the group router,
 * with a scripted model in place of a provider. Scripted keeps the messages and tools of each
 * call, so a test can look at what was sent as well as what came back, and watch gathers the
 * request's callbacks in a Seen. Two tests start a real MCP server process. The pause test also
 * starts this test binary again, so that the answer is given in another process which shares only
 * files and environment variables with the first.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "agent/context.h"
#include "pause/store.h"
#include "testing/helpers.h"
#include "testing/node_peer.h"
#include "testing/support.h"

namespace agent {
namespace {

namespace ts = testing_support;
using namespace std::chrono_literals;
using agentkit::ModelMessage;

// A model that answers from a script, one message per call, and keeps what it was sent.
class Scripted final : public agentkit::ChatBackend {
 public:
  explicit Scripted(std::vector<ModelMessage> script) : script_(std::move(script)) {}

  base::Result<ModelMessage> Generate(const base::Context& ctx, const std::vector<ModelMessage>& msgs,
                                      const agentkit::CallOptions& opts) override {
    return next(ctx, msgs, opts);
  }
  // Goes through next like Generate, so streamed calls are counted and kept the same way. A
  // failure is returned before any chunk is made.
  base::Result<agentkit::StreamReader> Stream(const base::Context& ctx, const std::vector<ModelMessage>& msgs,
                                              const agentkit::CallOptions& opts) override {
    auto m = next(ctx, msgs, opts);
    if (!m) return base::Fail(m.error());
    // Text and reasoning arrive in two chunks, as a provider would send them.
    ModelMessage first = *m, second;
    second.role = m->role;
    // The cut is by bytes, not characters. 好的 splits cleanly into 好 and 的, while a reply that
    // starts with two spaces and 查 is cut inside that character, whose three bytes begin at offset
    // 2. Shorter content stays whole in the first chunk, which also holds the tool calls and
    // reasoning.
    if (m->content.size() > 3) {
      first.content = m->content.substr(0, 3);
      second.content = m->content.substr(3);
    }
    return agentkit::StreamReader::Of({first, second});
  }

  int calls() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(sent_.size());
  }
  // The index starts at zero, and at throws for a call that was never made instead of reading past
  // the end.
  std::vector<ModelMessage> sent(int call) const {
    std::lock_guard lk(mu_);
    return sent_.at(static_cast<size_t>(call));
  }
  std::vector<agentkit::ToolInfo> tools(int call) const {
    std::lock_guard lk(mu_);
    return tools_.at(static_cast<size_t>(call));
  }
  // When set, it answers in place of the script and gets the call's number, from zero. It runs
  // with mu_ held, so it must not use calls, sent or tools, which would lock the same mutex again.
  std::function<base::Result<ModelMessage>(int call)> failWith;

 private:
  // The request is stored before the answer is chosen, so failed calls count too.
  base::Result<ModelMessage> next(const base::Context& ctx, const std::vector<ModelMessage>& msgs,
                                  const agentkit::CallOptions& opts) {
    std::lock_guard lk(mu_);
    sent_.push_back(msgs);
    tools_.push_back(opts.tools);
    int call = static_cast<int>(sent_.size()) - 1;
    if (failWith) return failWith(call);
    // Has to come before the index is worked out, since size() - 1 would wrap around for an empty
    // script.
    if (script_.empty()) return base::Fail("script ended");
    // A used-up script repeats its last message. With two messages, calls 0 and 1 get their own
    // and call 5 gets the second again; a script of one tool call therefore asks for that tool
    // forever.
    size_t i = std::min(static_cast<size_t>(call), script_.size() - 1);
    return script_[i];
  }
  mutable std::mutex mu_;
  std::vector<ModelMessage> script_;
  std::vector<std::vector<ModelMessage>> sent_;
  std::vector<std::vector<agentkit::ToolInfo>> tools_;
};

ModelMessage callTool(const std::string& text, const std::string& id, const std::string& name, const std::string& args) {
  agentkit::ToolCall c;
  c.id = id;
  c.type = "function";
  c.function.name = name;
  c.function.arguments = args;
  return agentkit::AssistantMessage(text, {c});
}

// One user line is enough to pass the history check. The time is fixed, so nothing built from it
// differs between runs.
Request userTurn(const std::string& text) {
  Request r;
  r.Name = "小助手";
  r.Messages = {Line{"user", text, {}}};
  r.Now = ZonedTime::UTC(base::Time::FromUnixNanos(1700000000000000000LL, false));
  return r;
}

// Callbacks may come from another thread, so the lists are filled under mu. Tests read them
// without the lock, but only after Run has returned, when no callback can still come.
struct Seen {
  std::mutex mu;
  std::vector<std::string> asides, texts, phases;
  std::vector<ToolRecord> tools;
};

// The callbacks keep a reference to s, which must outlive the run. Setting OnText and OnPhase also
// makes the turn stream, so tests that use this take the Stream path.
void watch(Request& r, Seen& s) {
  r.OnAside = [&s](const std::string& t) {
    std::lock_guard lk(s.mu);
    s.asides.push_back(t);
  };
  r.OnTool = [&s](const ToolRecord& t) {
    std::lock_guard lk(s.mu);
    s.tools.push_back(t);
  };
  r.OnText = [&s](const std::string& t) {
    std::lock_guard lk(s.mu);
    s.texts.push_back(t);
  };
  r.OnPhase = [&s](const std::string& kind, const std::string& name) {
    std::lock_guard lk(s.mu);
    s.phases.push_back(kind + ":" + name);
  };
}

TEST(Run, AsideToolThenReplyThroughAnMCPServer) {
  auto cmd = ts::EverythingStdioCommand();
  // The scripted call has to use the name the tool bears once connected: server everything and
  // tool echo give everything_echo.
  MCPServer everything;
  everything.ID = "everything";
  everything.Command = cmd[0];
  everything.Args.assign(cmd.begin() + 1, cmd.end());
  auto model = std::make_shared<Scripted>(std::vector<ModelMessage>{
      callTool("我先查一下", "call-1", "everything_echo", R"({"message":"你好"})"),
      agentkit::AssistantMessage("  查到了：你好  "),
  });
  Request req = userTurn("帮我查一下");
  req.MCPServers = std::vector<MCPServer>{everything};
  req.MCP = {"everything"};
  Seen seen;
  watch(req, seen);
  // Old text is put in to show that the run overwrites it: no message here has reasoning, so an
  // empty text must be written.
  std::string reasoning = "stale";
  req.Reasoning = &reasoning;
  auto r = agent::Run(base::Context::Background().WithTimeout(60s), model, req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "查到了：你好");
  EXPECT_EQ(seen.asides, std::vector<std::string>{"我先查一下"});
  ASSERT_EQ(seen.tools.size(), 1u);
  EXPECT_EQ(seen.tools[0].Name, "everything_echo");
  EXPECT_EQ(seen.tools[0].Arguments, R"({"message":"你好"})");
  EXPECT_NE(seen.tools[0].Result.find("你好"), std::string::npos);
  EXPECT_TRUE(seen.tools[0].Err.empty());
  EXPECT_EQ(reasoning, "");
  // The second model call carries the tool's result under the call's id.
  ASSERT_EQ(model->calls(), 2);
  auto second = model->sent(1);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back().role, "tool");
  EXPECT_EQ(second.back().tool_call_id, "call-1");
  // Streaming progress reached the callbacks: the reply grows, phases name the tool.
  EXPECT_NE(std::find(seen.phases.begin(), seen.phases.end(), "tool:everything_echo"), seen.phases.end());
  // Streamed text arrives as the model wrote it, with the outer spaces; only the returned reply is
  // trimmed.
  EXPECT_EQ(seen.texts.back(), "  查到了：你好  ");
}

TEST(Run, RefusesWithoutModelOrSendableLine) {
  auto model = std::make_shared<Scripted>(std::vector<ModelMessage>{agentkit::AssistantMessage("x")});
  EXPECT_EQ(agent::Run(base::Context::Background(), nullptr, userTurn("hi")).error().message, kNoModelText);
  Request botLast = userTurn("hi");
  // A chat that ends with the bot's own line leaves nothing to answer, so validateHistory refuses
  // it.
  botLast.Messages.push_back(Line{"assistant", "我说完了", {}});
  auto r = agent::Run(base::Context::Background(), model, botLast);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "这轮发言没有可以发送的内容。");
  // Both refusals have to come before the model is asked.
  EXPECT_EQ(model->calls(), 0);
  Request resume = userTurn("hi");
  // There is a user line, so the history check passes; the missing store and id are what make the
  // answer expired.
  resume.Resume = agent::Resume{"addr", {}};
  EXPECT_EQ(agent::Run(base::Context::Background(), model, resume).error().message, kExpiredText);
}

// A bot's reply over the byte limit stays in the chat: later turns go on, and the model is sent
// that reply cut, ending with the clip mark.
TEST(Run, ALongEarlierReplyDoesNotStopLaterTurns) {
  auto model = std::make_shared<Scripted>(std::vector<ModelMessage>{agentkit::AssistantMessage("好的")});
  Request req = userTurn("写一个长程序");
  const std::string listing = "int main() {\n" + std::string(30000, ';') + "\n}\n";
  req.Messages.push_back(Line{"assistant", listing, {}});
  req.Messages.push_back(Line{"user", "再解释一下", {}});
  auto r = agent::Run(base::Context::Background(), model, req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "好的");
  ASSERT_EQ(model->calls(), 1);
  auto sent = model->sent(0);
  auto it = std::find_if(sent.begin(), sent.end(), [](const ModelMessage& m) { return m.role == "assistant"; });
  ASSERT_NE(it, sent.end());
  EXPECT_LE(it->content.size(), kMaxTextBytes);
  EXPECT_TRUE(it->content.ends_with(kClippedTail));
  // rfind from position 0 can match only at the very start, so this checks that the text sent,
  // without its mark, is an unchanged beginning of the listing.
  EXPECT_EQ(listing.rfind(it->content.substr(0, it->content.size() - kClippedTail.size()), 0), 0u);
  EXPECT_EQ(sent.back().content, "再解释一下");
}

TEST(Run, ReplyRules) {
  // Reasoning only: it becomes the reply and is not kept as a thought.
  ModelMessage thinking = agentkit::AssistantMessage("   ");
  thinking.reasoning_content = " 答案是四 ";
  auto model = std::make_shared<Scripted>(std::vector<ModelMessage>{thinking});
  std::string reasoning;
  // Asking for the saved reasoning does not turn streaming on; only the text, phase and reasoning
  // callbacks do.
  Request req = userTurn("二加二");
  req.Reasoning = &reasoning;
  auto r = agent::Run(base::Context::Background(), model, req);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "答案是四");
  EXPECT_EQ(reasoning, "");
  // No text at all: no reply.
  auto empty = std::make_shared<Scripted>(std::vector<ModelMessage>{agentkit::AssistantMessage("")});
  auto none = agent::Run(base::Context::Background(), empty, userTurn("hi"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNoReply(none.error()));
  EXPECT_EQ(none.error().message, "模型没有给出回复。");
}

TEST(Run, ModelCallLimitFailureAndCancellation) {
  auto echo = agentkit::NewTool(agentkit::ToolInfo{"noop", "does nothing", agentkit::ObjectSchema({})},
                                [](agentkit::ToolContext&, const std::string&) -> base::Result<std::string> {
                                  return std::string("ok");
                                });
  // A model that always asks for a tool runs out of calls.
  auto loop = std::make_shared<Scripted>(std::vector<ModelMessage>{callTool("", "c", "noop", "{}")});
  Request req = userTurn("go");
  req.Tools = {echo};
  auto r = agent::Run(base::Context::Background(), loop, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kOutOfCallsText);
  // Together with the next check this fixes the count at exactly 20: tools(19) would throw if the
  // twentieth call had not been made.
  EXPECT_LE(loop->calls(), 20);
  EXPECT_TRUE(loop->tools(19).empty());  // the last call is offered no tools

  // A provider failure is returned as it is.
  auto failing = std::make_shared<Scripted>(std::vector<ModelMessage>{});
  // failWith is consulted before the script, so the empty script here does not matter.
  failing->failWith = [](int) -> base::Result<ModelMessage> { return base::Fail("模型出错了。"); };
  auto f = agent::Run(base::Context::Background(), failing, userTurn("hi"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "模型出错了。");

  // A cancelled turn ends; the pending calls are reported with the error.
  auto ctx = base::Context::Background().WithCancel();
  // The tool cancels the turn from inside its own call, so the cancel is sure to land while calls
  // are open, with no timing involved. The five seconds only bound the wait.
  auto slow = agentkit::NewTool(agentkit::ToolInfo{"slow", "waits", agentkit::ObjectSchema({})},
                                [ctx](agentkit::ToolContext& tc, const std::string&) -> base::Result<std::string> {
                                  ctx.Cancel();
                                  tc.ctx().WaitFor(5s);
                                  return base::Fail(*tc.ctx().Err());
                                });
  // The two ids differ, so mergeCalls keeps two entries although both name the same tool.
  agentkit::ToolCall a, b;
  a.id = "a";
  a.function.name = "slow";
  b.id = "b";
  b.function.name = "slow";
  auto twoCalls = std::make_shared<Scripted>(std::vector<ModelMessage>{agentkit::AssistantMessage("", {a, b})});
  Request cancelled = userTurn("go");
  cancelled.Tools = {slow};
  Seen seen;
  watch(cancelled, seen);
  auto c = agent::Run(ctx, twoCalls, cancelled);
  ASSERT_FALSE(c);
  ASSERT_EQ(seen.tools.size(), 2u);
  EXPECT_EQ(seen.tools[0].Name, "slow");
  EXPECT_FALSE(seen.tools[1].Err.empty());
}

TEST(Run, ThrowingToolBecomesAnError) {
  auto boom = agentkit::NewTool(agentkit::ToolInfo{"boom", "throws", agentkit::ObjectSchema({})},
                                [](agentkit::ToolContext&, const std::string&) -> base::Result<std::string> {
                                  throw std::runtime_error("炸了");
                                });
  auto model = std::make_shared<Scripted>(std::vector<ModelMessage>{callTool("", "c", "boom", "{}")});
  Request req = userTurn("go");
  req.Tools = {boom};
  auto r = agent::Run(base::Context::Background(), model, req);
  ASSERT_FALSE(r);
  // Looks for the tool's words anywhere in the message, because text is put around them on the way
  // out.
  EXPECT_NE(r.error().message.find("炸了"), std::string::npos);
}

TEST(Run, RedactsRecordedArguments) {
  auto typeTool = agentkit::NewTool(agentkit::ToolInfo{"type", "types", agentkit::ObjectSchema({})},
                                    [](agentkit::ToolContext&, const std::string&) -> base::Result<std::string> {
                                      return std::string("已输入。");
                                    });
  auto model = std::make_shared<Scripted>(std::vector<ModelMessage>{
      callTool("", "c", "type", R"({"text":"hunter2"})"), agentkit::AssistantMessage("好了")});
  Request req = userTurn("登录");
  req.Tools = {typeTool};
  Seen seen;
  watch(req, seen);
  // Gets the tool's name as well, so it can hide one tool's arguments and leave the others as they
  // are. It shapes only the record.
  req.RedactArguments = [](const std::string& tool, const std::string& args) {
    return tool == "type" ? std::string(R"({"text":"••••"})") : args;
  };
  ASSERT_TRUE(agent::Run(base::Context::Background(), model, req));
  ASSERT_EQ(seen.tools.size(), 1u);
  EXPECT_EQ(seen.tools[0].Arguments, R"({"text":"••••"})");
}

// ---- Pause and resume across processes -------------------------------------------------------

std::shared_ptr<agentkit::Tool> askTool() {
  return agentkit::NewTool(agentkit::ToolInfo{"ask_user", "asks", agentkit::ObjectSchema({})},
                           [](agentkit::ToolContext& tc, const std::string&) -> base::Result<std::string> {
                             pauses::Card card;
                             card.Kind = pauses::kKindChoice;
                             card.Title = "去哪个城市？";
                             card.Options = {"北京", "上海"};
                             // In the first run this returns an error that stops the turn. After
                             // the resume the function starts again from its top, builds the same
                             // card, and gets the answer here. Whatever stands before this call
                             // therefore runs twice and must bear repeating.
                             auto answer = pauses::Await(tc, card);
                             if (!answer) return base::Fail(answer.error());
                             return pauses::FormatAsk(card, *answer);
                           });
}

// The first message leads to the pause, the second follows the answer. The first process gets no
// further than the first message.
std::vector<ModelMessage> askScript() {
  return {callTool("", "ask-1", "ask_user", "{}"), agentkit::AssistantMessage("那就去北京。")};
}

TEST(Run, PausesAndAnotherProcessResumes) {
  // Registration lives in the process and not in the checkpoint file, so the resuming process has
  // to do it again.
  pauses::RegisterTypes();
  ts::TempDir dir;
  auto pidFile = (dir / "pid").string();
  auto cmd = ts::EverythingStdioCommand();
  MCPServer everything;
  everything.ID = "everything";
  everything.Command = "/bin/sh";
  // With sh -c, the words after the script become $0, $1 and so on: the pid file is $0 and the
  // server's command fills $1 to $3. exec replaces the shell without changing its pid, so the
  // number written is the server's own.
  everything.Args = {"-c", "echo $$ > \"$0\"; exec \"$1\" \"$2\" \"$3\"", pidFile, cmd[0], cmd[1], cmd[2]};

  auto model = std::make_shared<Scripted>(askScript());
  Request req = userTurn("帮我选");
  req.Tools = {askTool()};
  req.MCPServers = std::vector<MCPServer>{everything};
  req.MCP = {"everything"};
  req.CheckPointStore = pauses::NewStore(dir / "pauses" / "cp");
  req.CheckPointID = "chat-1";
  auto r = agent::Run(base::Context::Background().WithTimeout(60s), model, req);
  ASSERT_FALSE(r);
  const Paused* p = AsPaused(r.error());
  ASSERT_NE(p, nullptr) << r.error().message;
  EXPECT_EQ(r.error().message, "这一轮停下来等你回答。");
  EXPECT_EQ(p->CheckpointID, "chat-1");
  EXPECT_EQ(p->Card.Title, "去哪个城市？");
  // The checkpoint's id is also its file name, and only the owner may read or write the file.
  EXPECT_EQ(ts::Mode(dir / "pauses" / "cp" / "chat-1"), 0600u);
  // Nothing of the turn runs while it waits: the server, closed as the turn returned, is gone
  // once its closing (which goes on in the background) is over.
  pid_t server = std::stoi(ts::ReadFile(pidFile));
  // Polls for at most 200 times 20 ms, four seconds in all, and leaves early once the group is
  // gone. The check after the loop decides.
  for (int i = 0; i < 200 && !ts::GroupGone(server); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ts::GroupGone(server));

  // A new process resumes from the file with the user's answer.
  ts::HelperOptions child;
  // Starts this same binary with a filter that leaves one test to run. The directory and the
  // address reach it through the environment, the saved run through the checkpoint file.
  child.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=TurnResumeChild.Resume"};
  child.env = {"KOLVANE_RESUME_DIR=" + dir.path().string(), "KOLVANE_RESUME_ADDRESS=" + p->Address};
  child.fds = {{1, 1}, {2, 2}};
  std::string error;
  auto rc = ts::RunHelper(child, 120s, &error);
  ASSERT_TRUE(rc) << error;
  ASSERT_EQ(*rc, 0);
  // A skipped test exits with zero too, so the exit code alone does not show that the child
  // resumed. These files do, as it writes them only after its run has succeeded.
  EXPECT_EQ(ts::ReadFile(dir / "reply"), "那就去北京。");
  EXPECT_EQ(ts::ReadFile(dir / "tool-result"), "用户选择：北京");
}

// Does its work only as the child of the pause test. In an ordinary run of all tests the variable
// is absent and it skips.
TEST(TurnResumeChild, Resume) {
  const char* dirEnv = std::getenv("KOLVANE_RESUME_DIR");
  if (!dirEnv) GTEST_SKIP() << "run by Run.PausesAndAnotherProcessResumes";
  pauses::RegisterTypes();
  std::filesystem::path dir = dirEnv;
  // The model's first call of this process comes after the answered question.
  auto model = std::make_shared<Scripted>(std::vector<ModelMessage>{askScript()[1]});
  // The line is neither checked nor sent here, because a resumed run takes its conversation from
  // the checkpoint.
  Request req = userTurn("帮我选");
  req.Tools = {askTool()};
  req.CheckPointStore = pauses::NewStore(dir / "pauses" / "cp");
  req.CheckPointID = "chat-1";
  pauses::Answer answer;
  answer.Picked = true;
  // An index from zero into the card's Options, so 0 stands for 北京.
  answer.Choice = 0;
  req.Resume = agent::Resume{std::getenv("KOLVANE_RESUME_ADDRESS"), answer};
  Seen seen;
  watch(req, seen);
  auto r = agent::Run(base::Context::Background().WithTimeout(30s), model, req);
  ASSERT_TRUE(r) << r.error().message;
  ts::WriteFile(dir / "reply", *r);
  // The call was made in the other process, but its result comes out of this run, so exactly one
  // record is expected here.
  ASSERT_EQ(seen.tools.size(), 1u);
  ts::WriteFile(dir / "tool-result", seen.tools[0].Result);
}

TEST(PausedFrom, CardsAndBindings) {
  pauses::RegisterTypes();
  pauses::Card choice{pauses::kKindChoice, "a", {}, "", {"x"}, "", false, false};
  pauses::Card confirm{pauses::kKindConfirm, "b", {}, "", {}, "", false, false};
  // pausedFrom tests only that there is a store and copies the id; it reads nothing from the
  // store.
  Binding binding{pauses::NewStore(""), "cp", std::nullopt};
  agentkit::InterruptReport report;
  // The first context has neither address nor info and is passed over. "first" is taken for want
  // of a better one, then "root" replaces it as a root cause and ends the search, so "later" is
  // not looked at.
  report.contexts = {{"", {}, false}, {"first", std::any(choice), false}, {"root", std::any(confirm), true},
                     {"later", std::any(choice), true}};
  auto r = pausedFrom(binding, report);
  ASSERT_FALSE(r);
  const Paused* p = AsPaused(r.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Address, "root");
  // The wording for a confirmation proves that the card came from "root" along with the address,
  // since the other cards are choices.
  EXPECT_EQ(r.error().message, "这一轮停下来等你确认。");
  EXPECT_EQ(pausedFrom(std::nullopt, report).error().message, kNowhereToSaveText);
  agentkit::InterruptReport noCard;
  // Being a root cause does not help here: an int is not a card, so nothing is taken.
  noCard.contexts = {{"x", std::any(42), true}};
  EXPECT_EQ(pausedFrom(binding, noCard).error().message, kNoCardText);
}

// ---- Group routing ---------------------------------------------------------------------------

TEST(Route, ChoosesAMember) {
  // Covers a name with spaces around it and no summary, a blank name that must be dropped, and a
  // name that occurs twice once trimmed.
  std::vector<Profile> members = {{" 小林 ", ""}, {"Ann", "写代码"}, {"  ", "nobody"}, {"小林", "重名"}};
  struct Case {
    std::string reply, want;
  };
  // Quotes and brackets come off and only the first line counts, but the rest must match exactly,
  // so ann and @Ann pick nobody. The blank reply takes another path: runAgent reports no reply and
  // Route turns that into the empty text.
  const Case cases[] = {
      {"「小林」\n因为她最合适", "小林"}, {"\"Ann\"", "Ann"}, {"无", ""}, {"「无」", ""}, {"ann", ""},
      {"@Ann", ""},                    {"  ", ""},         {"Bob", ""},
  };
  for (const auto& c : cases) {
    auto model = std::make_shared<Scripted>(std::vector<ModelMessage>{agentkit::AssistantMessage(c.reply)});
    auto r = Route(base::Context::Background(), model, members, {});
    ASSERT_TRUE(r) << c.reply;
    EXPECT_EQ(*r, c.want) << c.reply;
    ASSERT_EQ(model->calls(), 1);
    auto sent = model->sent(0);
    // The instruction must reach the model with nothing added. Both members called 小林 stay in it,
    // while the blank one is gone.
    EXPECT_EQ(sent[0].content,
              "你负责决定这间群聊里谁来回复。只输出一个成员的名字，或者「无」。不要输出别的话。\n成员：\n"
              "- 小林：没有公开简介。\n- Ann：写代码\n- 小林：重名\n");
    EXPECT_EQ(sent.back().content, "（还没有发言）");
  }
  auto model = std::make_shared<Scripted>(std::vector<ModelMessage>{agentkit::AssistantMessage("Ann")});
  auto blank = Route(base::Context::Background(), model, {{" ", "x"}}, {});
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, "");
  // With no usable name left, Route answers without asking the model.
  EXPECT_EQ(model->calls(), 0);
  EXPECT_EQ(Route(base::Context::Background(), nullptr, members, {}).error().message, kNoModelText);
  // Only the role is trimmed: the blank one becomes 成员, while the space after 你好 stays.
  EXPECT_EQ(routeTranscript({{" ", "你好 ", {}}, {"Ann", "在", {}}}), "成员：你好 \nAnn：在\n");
}

}  // namespace
}  // namespace agent

/*
 * Checks the agent loop from outside: event order, what the model is sent, the call limit,
 * interrupts and resumes, cancellation and the skills middleware. ScriptedModel answers from a
 * function and records each request, and Trace drains a run's events into short strings that are
 * compared with the expected ones. Models and tools run on the run's thread, so the tests look at
 * their records only after the events have been drained. The LoopTest cases run once without and
 * once with streaming, from the same scripts.
 */
#include "agentkit/agent.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "agentkit/skill.h"

namespace agentkit {
namespace {

// A model that answers from a script and records what each call received.
class ScriptedModel : public ChatBackend {
 public:
  using Step = std::function<std::vector<ModelMessage>(int call, const std::vector<ModelMessage>&)>;
  explicit ScriptedModel(Step s) : step_(std::move(s)) {}

  // Joins the step's chunks into one message, so a script written as stream chunks also serves the
  // runs without streaming.
  base::Result<ModelMessage> Generate(const base::Context&, const std::vector<ModelMessage>& msgs,
                                      const CallOptions& opts) override {
    auto chunks = Record(msgs, opts);
    return ConcatMessages(chunks);
  }
  base::Result<StreamReader> Stream(const base::Context&, const std::vector<ModelMessage>& msgs,
                                    const CallOptions& opts) override {
    return StreamReader::Of(Record(msgs, opts));
  }

  // One entry per model call, so entry 0 belongs to call 1. The same holds for seen_tools.
  std::vector<std::vector<ModelMessage>> seen_messages;
  std::vector<std::vector<std::string>> seen_tools;
  int calls() const { return static_cast<int>(seen_tools.size()); }

 private:
  std::vector<ModelMessage> Record(const std::vector<ModelMessage>& msgs, const CallOptions& opts) {
    seen_messages.push_back(msgs);
    std::vector<std::string> names;
    for (const auto& t : opts.tools) names.push_back(t.name);
    // Recorded before the step runs, because calls() is the size of this list; that makes the
    // step's first call number 1.
    seen_tools.push_back(names);
    return step_(calls(), msgs);
  }
  Step step_;
};

ToolCall Call(std::string id, std::string name, std::string args) {
  return ToolCall{.index = std::nullopt, .id = std::move(id), .type = "function", .function = {std::move(name), std::move(args)}};
}

// The log belongs to the test and is written from the run's thread. It must outlive the run, which
// holds when it is declared before the events object, whose destructor joins the thread.
std::shared_ptr<Tool> EchoTool(std::string name, std::vector<std::string>* log) {
  return NewTool(ToolInfo{name, "echo", ObjectSchema({{.name = "x", .type = "string"}})},
                 [name, log](ToolContext&, const std::string& args) -> base::Result<std::string> {
                   log->push_back(name + args);
                   return name + ":" + args;
                 });
}

// Reads every event into a compact trace: "A:<text>|<calls>", "T:<name>=<result>", "E:<error>", "I:<address>".
std::vector<std::string> Trace(AgentEvents& events) {
  std::vector<std::string> out;
  while (auto ev = events.Next()) {
    if (ev->err) {
      out.push_back("E:" + ev->err->message);
      continue;
    }
    if (ev->interrupt) {
      for (auto& c : ev->interrupt->contexts) out.push_back("I:" + c.address);
      continue;
    }
    if (!ev->output) continue;
    // For a streamed message this waits for the last chunk, so both modes produce the same trace.
    // A stream that fails is shown as "R:", which keeps it apart from the "E:" of the run itself.
    auto m = ev->output->Get();
    if (!m) {
      out.push_back("R:" + m.error().message);
      continue;
    }
    if (m->role == kRoleTool) {
      out.push_back("T:" + m->tool_name + "=" + m->content);
    } else {
      std::string calls;
      // Each name is followed by a comma, so calls to b and a give "b,a," and a message without
      // calls ends in "|".
      for (auto& c : m->tool_calls) calls += c.function.name + ",";
      out.push_back("A:" + m->content + "|" + calls);
    }
  }
  return out;
}

std::shared_ptr<Agent> MakeAgent(std::shared_ptr<ChatBackend> model, std::vector<std::shared_ptr<Tool>> tools,
                                 std::vector<std::shared_ptr<AgentHooks>> mws = {}, int max = 20) {
  AgentConfig cfg;
  cfg.name = "bot";
  cfg.instruction = "你是 Bot。";
  cfg.model = std::move(model);
  cfg.tools = std::move(tools);
  cfg.max_iterations = max;
  cfg.middlewares = std::move(mws);
  auto a = NewChatModelAgent(std::move(cfg));
  // On failure this reports the message, but the function goes on to use the result, so it is
  // meant for valid configurations only.
  EXPECT_TRUE(a) << a.error().message;
  return *a;
}

// The parameter is the runner's streaming flag.
class LoopTest : public ::testing::TestWithParam<bool> {};

TEST_P(LoopTest, TwoToolCallsRunInOrderAndEventsFollow) {
  std::vector<std::string> log;
  auto model = std::make_shared<ScriptedModel>([](int call, const std::vector<ModelMessage>&) -> std::vector<ModelMessage> {
    // The message asks for b before a, while the agent is given a before b. The expected trace
    // therefore shows that the message sets the order, not the tool list.
    if (call == 1) return {AssistantMessage("先看看", {Call("c1", "b", "{\"x\":1}"), Call("c2", "a", "{\"x\":2}")})};
    return {AssistantMessage("好了")};
  });
  Runner runner({MakeAgent(model, {EchoTool("a", &log), EchoTool("b", &log)}), GetParam(), nullptr});
  auto events = runner.Run(base::Context::Background(), {UserMessage("你好")});
  EXPECT_EQ(Trace(events), (std::vector<std::string>{"A:先看看|b,a,", "T:b=b:{\"x\":1}", "T:a=a:{\"x\":2}", "A:好了|"}));
  EXPECT_EQ(log, (std::vector<std::string>{"b{\"x\":1}", "a{\"x\":2}"}));
  // The second call saw: system, user, the assistant message, both results in order.
  ASSERT_EQ(model->calls(), 2);
  const auto& m = model->seen_messages[1];
  // One system, one user and one assistant message plus two tool results make five.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].role, kRoleSystem);
  EXPECT_EQ(m[0].content, "你是 Bot。");
  EXPECT_EQ(m[3].tool_call_id, "c1");
  EXPECT_EQ(m[4].tool_call_id, "c2");
  EXPECT_EQ(m[4].tool_name, "a");
}

TEST_P(LoopTest, StopsAfterExactlyTheLimitOfModelCalls) {
  std::vector<std::string> log;
  auto model = std::make_shared<ScriptedModel>([](int call, const std::vector<ModelMessage>&) -> std::vector<ModelMessage> {
    // Asks for a tool every time, so only the limit can end this run.
    return {AssistantMessage("", {Call("c" + std::to_string(call), "a", "{}")})};
  });
  Runner runner({MakeAgent(model, {EchoTool("a", &log)}, {}, 5), GetParam(), nullptr});
  auto events = runner.Run(base::Context::Background(), {UserMessage("你好")});
  auto trace = Trace(events);
  // The limit is 5, and the tools of the fifth message still run. The error comes when the loop
  // turns to a sixth call, which is why the log also has five entries.
  EXPECT_EQ(model->calls(), 5);
  EXPECT_EQ(log.size(), 5u);
  ASSERT_FALSE(trace.empty());
  EXPECT_NE(trace.back().find(kMaxIterationsText), std::string::npos) << trace.back();
}

TEST_P(LoopTest, StreamedToolCallDeltasJoinIntoOneCall) {
  std::vector<std::string> log;
  auto model = std::make_shared<ScriptedModel>([](int call, const std::vector<ModelMessage>&) -> std::vector<ModelMessage> {
    if (call > 1) return {AssistantMessage("完")};
    // Only the first piece carries the id and the name; index 0 ties the others to it. The
    // arguments join as {"x" then :"你 then 好"} into {"x":"你好"}, which the tool must receive in a
    // single call.
    return {
        ModelMessage{.role = kRoleAssistant, .tool_calls = {ToolCall{.index = 0, .id = "c1", .type = "function", .function = {"a", "{\"x\""}}}},
        ModelMessage{.role = kRoleAssistant, .tool_calls = {ToolCall{.index = 0, .function = {"", ":\"你"}}}},
        ModelMessage{.role = kRoleAssistant, .tool_calls = {ToolCall{.index = 0, .function = {"", "好\"}"}}}},
    };
  });
  Runner runner({MakeAgent(model, {EchoTool("a", &log)}), GetParam(), nullptr});
  auto events = runner.Run(base::Context::Background(), {UserMessage("你好")});
  auto trace = Trace(events);
  EXPECT_EQ(log, (std::vector<std::string>{"a{\"x\":\"你好\"}"}));
  EXPECT_EQ(trace.back(), "A:完|");
}

// Bool() yields false and true, so each LoopTest case runs in both modes.
INSTANTIATE_TEST_SUITE_P(StreamedOrNot, LoopTest, ::testing::Bool());

class EmptyTools : public AgentHooks {
 public:
  base::Status BeforeModelRewriteState(const base::Context&, AgentState& s, const ModelCallInfo& call) override {
    calls.push_back(call.call);
    // Clears the list at call 2 only. If call 3 is also sent no tools, the change was kept by the
    // run and not rebuilt from the configuration.
    if (call.call == 2) s.tools.clear();
    return base::Ok();
  }
  std::vector<int> calls;
};

TEST(Loop, MiddlewareThatEmptiesToolsReachesTheModelAndStays) {
  std::vector<std::string> log;
  auto model = std::make_shared<ScriptedModel>([](int call, const std::vector<ModelMessage>&) -> std::vector<ModelMessage> {
    // Call 2 asks for "a" although no tool was offered to it. The call still runs, because the
    // loop looks tools up in its own map, and so a third model call follows.
    if (call < 3) return {AssistantMessage("", {Call("c" + std::to_string(call), "a", "{}")})};
    return {AssistantMessage("完")};
  });
  auto mw = std::make_shared<EmptyTools>();
  Runner runner({MakeAgent(model, {EchoTool("a", &log)}, {mw}), false, nullptr});
  auto events = runner.Run(base::Context::Background(), {UserMessage("你好")});
  Trace(events);
  ASSERT_EQ(model->calls(), 3);
  EXPECT_EQ(model->seen_tools[0], std::vector<std::string>{"a"});
  EXPECT_TRUE(model->seen_tools[1].empty());
  EXPECT_TRUE(model->seen_tools[2].empty());
  EXPECT_EQ(mw->calls, (std::vector<int>{1, 2, 3}));
}

struct In {
  int n = 0;
  static base::Json Schema() { return ObjectSchema({{.name = "n", .type = "integer", .required = true}}); }
};
// Fails when n is not an integer, which is how the "x" argument in the next test becomes a parse
// failure.
base::Status FromJSON(const base::Json& j, In& in) { return base::ObjectReader(j).Get("n", in.n); }

TEST(Loop, ToolFailuresAreTextButAToolErrorEndsTheRun) {
  auto typed = NewTypedTool<In>("typed", "t", [](ToolContext&, const In& in) -> base::Result<std::string> {
    // A failure returned by the tool's own code ends the run, unlike arguments that cannot be
    // parsed, which come back to the model as text.
    if (in.n < 0) return base::Fail("工具坏了");
    return "n=" + std::to_string(in.n);
  });
  auto model = std::make_shared<ScriptedModel>([](int call, const std::vector<ModelMessage>&) -> std::vector<ModelMessage> {
    if (call == 1)
      return {AssistantMessage("", {Call("c1", "nope", "{}"), Call("c2", "typed", "{\"n\":\"x\"}"), Call("c3", "typed", "{\"n\":3}")})};
    return {AssistantMessage("", {Call("c4", "typed", "{\"n\":-1}"), Call("c5", "typed", "{\"n\":1}")})};
  });
  Runner runner({MakeAgent(model, {typed}), false, nullptr});
  auto events = runner.Run(base::Context::Background(), {UserMessage("你好")});
  auto trace = Trace(events);
  // Six events: the first message, three tool results, the second message and the error. An
  // unknown tool and unreadable arguments count as results, so c3 still runs after them.
  ASSERT_EQ(trace.size(), 6u);
  EXPECT_EQ(trace[1], "T:nope=没有这个工具：nope");
  EXPECT_EQ(trace[2].rfind("T:typed=工具 typed 的参数无法解析：", 0), 0u) << trace[2];
  EXPECT_EQ(trace[3], "T:typed=n=3");
  EXPECT_EQ(trace[5], "E:工具坏了");  // c5 never ran
}

// Serves as both the info and the state of an interrupt. The two functions below let it be written
// to a checkpoint and read back.
struct Question {
  std::string text;
};
base::Json ToJSON(const Question& q) { return base::Json{{"text", q.text}}; }
base::Status FromJSON(const base::Json& j, Question& q) { return base::ObjectReader(j).Get("text", q.text); }

// The mutex is needed because a run calls Set from its own thread while Resume calls Get from the
// test's thread.
class MemStore : public CheckpointStore {
 public:
  base::Result<std::optional<std::string>> Get(const base::Context&, const std::string& id) override {
    std::lock_guard lk(mu);
    auto it = m.find(id);
    // A missing id is a success holding an empty optional, which Resume turns into its not-found
    // error.
    if (it == m.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  base::Status Set(const base::Context&, const std::string& id, const std::string& bytes) override {
    std::lock_guard lk(mu);
    m[id] = bytes;
    return base::Ok();
  }
  std::mutex mu;
  std::map<std::string, std::string> m;
};

// Asks once; on the resume aimed at it, answers with the data; otherwise stops again with its first question.
std::shared_ptr<Tool> AskTool(std::string name) {
  return NewTool(ToolInfo{name, "ask", base::Json()}, [name](ToolContext& tc, const std::string& args) -> base::Result<std::string> {
    Question q{name + args};
    auto st = tc.GetInterruptState<Question>();
    // First run of the call: it stops and keeps the question as its state. Arguments "A" to the
    // tool "ask" give "askA".
    if (!st.interrupted) return base::Fail(tc.Interrupt(q, q));
    // Prefers the question kept in the checkpoint; a record without state, as in the
    // corrupt-checkpoint test, falls back to the one built from the arguments.
    Question shown = st.has_state ? st.state : q;
    auto rc = tc.GetResumeContext<std::string>();
    // Stopped before, but this resume is aimed at another call, so it stops again with the same
    // question.
    if (!rc.is_target) return base::Fail(tc.Interrupt(shown, shown));
    return shown.text + "->" + rc.data;
  });
}

TEST(Loop, InterruptSavesAndResumeAnswersOnlyTheTarget) {
  // Must come before the run, because the checkpoint can only encode the state of a stopped call
  // when its type is known.
  RegisterValueType<Question>("test.Question");
  std::vector<std::string> log;
  auto script = [](int, const std::vector<ModelMessage>& msgs) -> std::vector<ModelMessage> {
    // Decides by the last message and not by the call number, so the script gives the right answer
    // whether or not the run was resumed in between.
    if (msgs.back().role == kRoleTool) return {AssistantMessage("收到")};
    return {AssistantMessage("", {Call("c1", "e", "1"), Call("c2", "ask", "A"), Call("c3", "ask", "B")})};
  };
  auto store = std::make_shared<MemStore>();
  int echo_runs = 0;
  auto echo = NewTool(ToolInfo{"e", "", base::Json()}, [&](ToolContext&, const std::string&) -> base::Result<std::string> {
    echo_runs++;
    return std::string("echo");
  });
  auto model = std::make_shared<ScriptedModel>(script);
  auto agent = MakeAgent(model, {echo, AskTool("ask")});
  Runner runner({agent, false, store});
  // A picture in the history must come back whole from the checkpoint.
  ModelMessage with_image = UserMessage("看图");
  with_image.user_input_parts = {ContentPart{.type = kPartImageURL, .image = ImagePart{.url = "", .base64_data = "AAEC", .mime_type = "image/webp"}}};
  auto events = runner.Run(base::Context::Background(), {with_image}, "cp1");
  std::vector<InterruptContext> stops;
  while (auto ev = events.Next())
    if (ev->interrupt) stops = ev->interrupt->contexts;
  // Both ask calls are reported from one pass: the first stop does not keep the later call from
  // running.
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(std::any_cast<Question>(stops[0].info).text, "askA");
  EXPECT_TRUE(stops[0].root_cause);
  ASSERT_EQ(store->m.count("cp1"), 1u);

  // Resume the first stop: the second stops again with its first question.
  auto r1 = runner.Resume(base::Context::Background(), "cp1", {{stops[0].address, std::any(std::string("是"))}});
  ASSERT_TRUE(r1) << r1.error().message;
  auto trace = Trace(*r1);
  // No "A:" entry appears, because the batch still has an open call and the model is not called
  // until all results are there.
  EXPECT_EQ(trace, (std::vector<std::string>{"T:ask=askA->是", "I:" + stops[1].address}));

  // The first resume saved again under "cp1", now with the first question answered. This resume
  // therefore runs only the call that is still open.
  auto r2 = runner.Resume(base::Context::Background(), "cp1", {{stops[1].address, std::any(std::string("否"))}});
  ASSERT_TRUE(r2);
  trace = Trace(*r2);
  EXPECT_EQ(trace, (std::vector<std::string>{"T:ask=askB->否", "A:收到|"}));
  EXPECT_EQ(echo_runs, 1);  // finished calls are not run again
  // The model saw all three results in call order.
  const auto& last = model->seen_messages.back();
  // Index 1 is the user message, since index 0 is the system message that the checkpoint also
  // kept.
  EXPECT_EQ(last[1], with_image);
  ASSERT_GE(last.size(), 3u);
  EXPECT_EQ(last[last.size() - 3].content, "echo");
  EXPECT_EQ(last[last.size() - 2].content, "askA->是");
  EXPECT_EQ(last[last.size() - 1].content, "askB->否");

  auto missing = runner.Resume(base::Context::Background(), "nope", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("nope"), std::string::npos);
  EXPECT_NE(missing.error().message.find("不存在"), std::string::npos);
}

// A checkpoint that is empty, cut off or without the conversation is an error of the resume: the
// model is never called with what is left of it.
TEST(Loop, ResumingACorruptOrEmptyCheckpointFailsWithoutAModelCall) {
  auto model = std::make_shared<ScriptedModel>([](int, const std::vector<ModelMessage>&) {
    return std::vector<ModelMessage>{AssistantMessage("不该有这句")};
  });
  auto store = std::make_shared<MemStore>();
  Runner runner({MakeAgent(model, {AskTool("ask")}), false, store});
  const std::string asking = R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"ask","arguments":"A"}}]})";
  // The address names agent "a" although the agent is called "bot". Targets are matched against
  // the stored address, so the resume at the end of this test still finds the call.
  const std::string call = R"({"call":{"id":"c1","type":"function","function":{"name":"ask","arguments":"A"}},"address":"agent:a;tool:c1","done":false,"interrupted":true})";
  // The cases go from bytes that are no record at all to records lacking one thing each: the
  // version, the conversation, the user message, the stopped calls. The last one is cut inside its
  // call and is no longer valid JSON.
  const std::string cases[] = {
      "",
      "   ",
      "{}",
      "null",
      R"({"version":1})",
      R"({"version":1,"messages":[],"calls":[]})",
      R"({"version":1,"messages":[)" + asking + R"(],"calls":[)" + call + "]}",  // no user line
      R"({"version":1,"messages":[{"role":"user","content":"问"}],"calls":[]})",
      R"({"version":1,"messages":[{"role":"user","content":"问"},)" + asking + R"(],"calls":[]})",
      R"({"version":1,"messages":[{"role":"user","content":"问"},)" + asking + R"(],"calls":[)" + call.substr(0, 40),
  };
  for (const auto& bytes : cases) {
    store->m["cp"] = bytes;
    auto r = runner.Resume(base::Context::Background(), "cp", {{"agent:a;tool:c1", std::any(std::string("是"))}});
    ASSERT_FALSE(r) << bytes;
    // All cases carry the same prefix, whichever check refused them.
    EXPECT_NE(r.error().message.find("检查点无法读取"), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(model->calls(), 0);

  // The same record whole resumes.
  store->m["cp"] = R"({"version":1,"messages":[{"role":"user","content":"问"},)" + asking + R"(],"calls":[)" + call + "]}";
  auto ok = runner.Resume(base::Context::Background(), "cp", {{"agent:a;tool:c1", std::any(std::string("是"))}});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(Trace(*ok), (std::vector<std::string>{"T:ask=askA->是", "A:不该有这句|"}));
}

class Library : public SkillLibrary {
 public:
  base::Result<std::vector<SkillFrontMatter>> List(const base::Context&) override { return std::vector<SkillFrontMatter>{{"pdf", "读 PDF"}}; }
  base::Result<Skill> Get(const base::Context&, const std::string& name) override {
    // The middleware's tool turns this failure into result text, so the run goes on to its second
    // model call.
    if (name != "pdf") return base::Fail("没有这个技能：" + name);
    return Skill{{"pdf", "读 PDF"}, "第一步……", "/skills/pdf"};
  }
};

TEST(Skills, MiddlewareListsSkillsAndItsToolReturnsBodies) {
  auto mw = NewSkillsMiddleware({std::make_shared<Library>(), true});
  ASSERT_TRUE(mw);
  auto model = std::make_shared<ScriptedModel>([](int call, const std::vector<ModelMessage>&) -> std::vector<ModelMessage> {
    if (call == 1) return {AssistantMessage("", {Call("c1", "skill", "{\"name\":\"pdf\"}"), Call("c2", "skill", "{\"name\":\"x\"}")})};
    return {AssistantMessage("完")};
  });
  // The agent is given no tools; the "skill" tool seen by the model comes from the middleware
  // alone.
  Runner runner({MakeAgent(model, {}, {*mw}), false, nullptr});
  auto events = runner.Run(base::Context::Background(), {UserMessage("你好")});
  auto trace = Trace(events);
  // The message with two calls, two results and the closing message.
  ASSERT_EQ(trace.size(), 4u);
  EXPECT_NE(trace[1].find("第一步……"), std::string::npos);
  EXPECT_NE(trace[1].find("/skills/pdf"), std::string::npos);
  EXPECT_EQ(trace[2], "T:skill=没有这个技能：x");
  EXPECT_EQ(model->seen_tools[0], std::vector<std::string>{"skill"});
  // The skill list reaches the model inside the system message, one line per skill with its name
  // and description.
  EXPECT_NE(model->seen_messages[0][0].content.find("- pdf：读 PDF"), std::string::npos);
  // A middleware without a library is refused when it is created.
  EXPECT_FALSE(NewSkillsMiddleware({nullptr, true}));
}

TEST(Agent, RefusesBadConfigurations) {
  std::vector<std::string> log;
  AgentConfig cfg;
  EXPECT_FALSE(NewChatModelAgent(cfg));  // no model
  // Supplies a model so that the next failure can only come from the two tools named "a".
  cfg.model = std::make_shared<ScriptedModel>([](int, const std::vector<ModelMessage>&) { return std::vector<ModelMessage>{}; });
  cfg.tools = {EchoTool("a", &log), EchoTool("a", &log)};
  EXPECT_FALSE(NewChatModelAgent(cfg));
}

TEST(Loop, CancellationEndsTheRun) {
  auto ctx = base::Context::Background().WithCancel();
  auto model = std::make_shared<ScriptedModel>([&](int, const std::vector<ModelMessage>&) -> std::vector<ModelMessage> {
    return {AssistantMessage("", {Call("c", "a", "{}")})};
  });
  auto tool = NewTool(ToolInfo{"a", "", base::Json()}, [&](ToolContext&, const std::string&) -> base::Result<std::string> {
    // The cancel comes from inside the tool, which still succeeds. The loop notices it at its next
    // context check, before a second model call, so the model is called exactly once.
    ctx.Cancel();
    return std::string("ok");
  });
  Runner runner({MakeAgent(model, {tool}), false, nullptr});
  auto events = runner.Run(ctx, {UserMessage("你好")});
  auto trace = Trace(events);
  EXPECT_EQ(trace.back(), std::string("E:") + base::kCanceledText);
  EXPECT_EQ(model->calls(), 1);
}

}  // namespace
}  // namespace agentkit

namespace agentkit {
namespace {

// A model whose stream never ends and ignores the context.
class HangingModel : public ChatBackend {
 public:
  base::Result<ModelMessage> Generate(const base::Context&, const std::vector<ModelMessage>&, const CallOptions&) override {
    return base::Fail("只用流式");
  }
  base::Result<StreamReader> Stream(const base::Context&, const std::vector<ModelMessage>&, const CallOptions&) override {
    auto [r, w] = MessagePipe();
    w.Send(AssistantMessage("一半"));
    // Keeping the writer open means the stream neither ends nor fails by itself. After the one
    // chunk, a read waits until something closes the stream.
    writer = std::move(w);
    return std::move(r);
  }
  StreamWriter writer;
};

TEST(Loop, CancellationEndsAStreamThatIgnoresTheContext) {
  auto ctx = base::Context::Background().WithCancel();
  auto model = std::make_shared<HangingModel>();
  Runner runner({MakeAgent(model, {}), true, nullptr});
  auto events = runner.Run(ctx, {UserMessage("你好")});
  // The streamed event arrives before the message is complete; otherwise this call would wait
  // forever on this model.
  auto first = events.Next();
  ASSERT_TRUE(first && first->output && first->output->streaming);
  auto chunk = first->output->stream.Recv();
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_EQ((*chunk)->content, "一半");
  // The model does not watch the context, so only the callback that the loop registered on it can
  // end the pending read.
  ctx.Cancel();
  std::string err;
  // Finishes only when the run has closed its queue. The last error must be the cancellation, not
  // a half-read message taken as the answer.
  while (auto ev = events.Next())
    if (ev->err) err = ev->err->message;
  EXPECT_EQ(err, base::kCanceledText);
}

}  // namespace
}  // namespace agentkit

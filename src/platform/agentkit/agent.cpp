/*
 * Runs a chat model and its tools in a loop on a separate thread and hands the resulting events to
 * a reader through a locked queue. Runner packs a new or saved run into a RunTask, Start gives it
 * to a Loop on a new thread, and AgentEvents::Next pops what the Loop pushes until the queue is
 * closed. When a tool interrupts, the conversation and the batch of calls are encoded for the
 * store; Resume decodes them, and the Loop finishes that batch before it calls the model again.
 * Ending a run early means cancelling its context first and joining its thread second.
 */
#include "agentkit/agent.h"

#include <algorithm>
#include <limits>
#include <set>

namespace agentkit {

using base::Json;

// Holds only the configuration. The messages and the call batch live in Loop, so runs of one Agent
// share its model, tools and middlewares but not their conversations.
class Agent {
 public:
  explicit Agent(AgentConfig c) : cfg(std::move(c)) {}
  AgentConfig cfg;
};

base::Result<std::shared_ptr<Agent>> NewChatModelAgent(AgentConfig config) {
  if (!config.model) return base::Fail("智能体没有模型。", base::ErrorKind::Invalid);
  std::set<std::string> names;
  for (const auto& t : config.tools) {
    if (!t) return base::Fail("智能体的工具列表里有空项。", base::ErrorKind::Invalid);
    std::string name = t->Info().name;
    if (name.empty()) return base::Fail("智能体的工具没有名字。", base::ErrorKind::Invalid);
    if (!names.insert(name).second) return base::Fail("智能体的工具重名：" + name, base::ErrorKind::Invalid);
  }
  for (const auto& m : config.middlewares)
    if (!m) return base::Fail("智能体的中间件列表里有空项。", base::ErrorKind::Invalid);
  // Zero or a negative limit becomes 20. Left at 0, Execute would report the limit before its
  // first model call, because 0 >= 0.
  if (config.max_iterations <= 0) config.max_iterations = 20;
  return std::make_shared<Agent>(std::move(config));
}

// For agent "bot" and limit 5 the text is "agent 'bot' exceeds max iterations (5)".
base::Error ErrMaxIterations(std::string_view agent, int limit) {
  return base::Error("agent '" + std::string(agent) + "' " + kMaxIterationsText + " (" + std::to_string(limit) + ")");
}

// Goes by the shared phrase anywhere in the message, so an error wrapped in more text still
// matches.
bool IsMaxIterations(const base::Error& e) { return e.message.find(kMaxIterationsText) != std::string::npos; }

// The first call on a streamed output drains the stream, stores the joined message and clears the
// streaming flag, so later calls return the stored copy.
base::Result<ModelMessage> MessageOutput::Get() {
  if (!streaming) return message;
  if (!stream.valid()) return message;
  auto m = ReadAll(stream);
  stream = StreamReader();
  if (!m) return m;
  streaming = false;
  message = std::move(*m);
  return message;
}

// ---- The run's task --------------------------------------------------------------------------------

namespace detail {

// First-in, first-out queue between the loop's thread and the reader. It has no size limit, so
// Push does not wait for a slow reader.
struct EventQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<AgentEvent> items;
  bool closed = false;

  void Push(AgentEvent e) {
    {
      std::lock_guard lk(mu);
      items.push_back(std::move(e));
    }
    cv.notify_all();
  }
  void Close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
  }
  std::optional<AgentEvent> Pop() {
    std::unique_lock lk(mu);
    // The condition is tested under the lock, which covers both spurious wake-ups and a Push or
    // Close that came before the wait began.
    cv.wait(lk, [&] { return !items.empty() || closed; });
    // Being empty here means the queue was closed. Events pushed before Close are therefore still
    // delivered, and after them every Pop returns at once with nothing.
    if (items.empty()) return std::nullopt;
    AgentEvent e = std::move(items.front());
    items.pop_front();
    return e;
  }
};

// One tool call of the message being worked on.
struct SavedCall {
  ToolCall call;
  // Key by which a resume target finds this call; it is stored in the checkpoint and not computed
  // again on resume.
  std::string address;
  bool done = false;
  std::string result;
  // Set when the tool stopped. The next RunBatch then passes state back to the tool as a rerun.
  bool interrupted = false;
  std::any state;
};

struct Saved {
  std::vector<ModelMessage> messages;  // up to and including the message that asked for the calls
  std::vector<SavedCall> calls;
};

// Everything one run needs, filled in before its thread starts and used by the Loop afterwards. A
// run begins from saved when that is set, otherwise from history.
struct RunTask {
  std::shared_ptr<Agent> agent;
  bool streaming = false;
  std::shared_ptr<CheckpointStore> store;
  std::string checkpoint_id;
  std::vector<ModelMessage> history;  // a new run
  std::optional<Saved> saved;         // a resumed run
  std::map<std::string, std::any> targets;
};

}  // namespace detail

using detail::EventQueue;
using detail::RunTask;
using detail::Saved;
using detail::SavedCall;

namespace {

constexpr int kCheckpointVersion = 1;

// Fails when the state of a stopped call cannot be encoded; nothing has been written to the store
// at that point.
base::Result<std::string> EncodeCheckpoint(const Saved& s) {
  Json msgs = Json::array();
  for (const auto& m : s.messages) msgs.push_back(MessageToJSON(m));
  Json calls = Json::array();
  for (const auto& c : s.calls) {
    Json j = Json::object();
    j["call"] = ToolCallToJSON(c.call);
    j["address"] = c.address;
    j["done"] = c.done;
    if (c.done) j["result"] = c.result;
    j["interrupted"] = c.interrupted;
    auto st = EncodeValue(c.state);
    if (!st) return base::Fail(st.error());
    j["state"] = std::move(*st);
    calls.push_back(std::move(j));
  }
  Json root = Json::object();
  root["version"] = kCheckpointVersion;
  root["messages"] = std::move(msgs);
  root["calls"] = std::move(calls);
  return base::MarshalUTF8(root);
}

base::Result<Saved> DecodeCheckpoint(const std::string& bytes) {
  auto bad = [](const std::string& why) { return base::Fail("检查点无法读取：" + why, base::ErrorKind::Invalid); };
  auto j = base::ParseJSON(bytes);
  if (!j) return bad(j.error().message);
  if (!j->is_object()) return bad("不是对象");
  base::ObjectReader r(*j);
  // Starts at 0 so that a record without a version, such as "{}", is refused by the comparison
  // below.
  int version = 0;
  if (auto s = r.Get("version", version); !s) return bad(s.error().message);
  if (version != kCheckpointVersion) return bad("版本 " + std::to_string(version));
  Saved out;
  if (auto s = r.Get("messages", out.messages); !s) return bad(s.error().message);
  const Json* calls = r.Find("calls");
  // A missing or non-array "calls" leaves the list empty, and the count check further down refuses
  // it.
  if (calls && calls->is_array()) {
    for (const auto& cj : *calls) {
      if (!cj.is_object()) return bad("调用不是对象");
      base::ObjectReader cr(cj);
      SavedCall c;
      if (auto s = cr.Get("call", c.call); !s) return bad(s.error().message);
      if (auto s = cr.Get("address", c.address); !s) return bad(s.error().message);
      if (auto s = cr.Get("done", c.done); !s) return bad(s.error().message);
      if (auto s = cr.Get("result", c.result); !s) return bad(s.error().message);
      if (auto s = cr.Get("interrupted", c.interrupted); !s) return bad(s.error().message);
      if (const Json* st = cr.Find("state")) {
        auto v = DecodeValue(*st);
        if (!v) return bad(v.error().message);
        c.state = std::move(*v);
      }
      out.calls.push_back(std::move(c));
    }
  }
  // A checkpoint is saved at a stop inside a tool: it holds the conversation up to the model's
  // message asking for the calls, and those calls with at least one still waiting. Anything less
  // (an empty or cut record) would resume into a model call without the conversation.
  const bool hasUser = std::any_of(out.messages.begin(), out.messages.end(),
                                   [](const ModelMessage& m) { return m.role == kRoleUser; });
  if (!hasUser) return bad("没有对话");
  // The list cannot be empty here, since a user message was just found in it.
  const ModelMessage& last = out.messages.back();
  // The saved calls must pair one to one with the calls of the last message; otherwise some call
  // would be left without a tool message after the resume.
  if (last.role != kRoleAssistant || last.tool_calls.empty() || last.tool_calls.size() != out.calls.size())
    return bad("没有停下的调用");
  if (std::all_of(out.calls.begin(), out.calls.end(), [](const SavedCall& c) { return c.done; }))
    return bad("没有停下的调用");
  return out;
}

// Agent "bot" with call id "c1" gives "agent:bot;tool:c1"; with an empty id at position 0 it gives
// "agent:bot;tool:call-1", the same numbering that Complete uses.
std::string CallAddress(const std::string& agent, const ToolCall& call, size_t pos) {
  return "agent:" + agent + ";tool:" + (call.id.empty() ? "call-" + std::to_string(pos + 1) : call.id);
}

// Carries out one run on one thread. Its members have no lock of their own; only the queue and the
// context are reached from the reader's side.
class Loop {
 public:
  Loop(base::Context ctx, std::shared_ptr<RunTask> task, std::shared_ptr<EventQueue> q)
      : ctx_(std::move(ctx)), task_(std::move(task)), q_(std::move(q)), cfg_(task_->agent->cfg) {}

  // A crash inside the run (a throwing tool or model) ends it with an error event instead of
  // taking the process down.
  void Run() {
    try {
      Execute();
    } catch (const std::exception& e) {
      EmitError(base::Error(std::string("这一轮出错了：") + e.what()));
    } catch (...) {
      EmitError(base::Error("这一轮出错了。"));
    }
    // Reached after a normal end, an error event or a caught exception. Without it a reader
    // waiting in Pop would never wake.
    q_->Close();
  }

 private:
  void EmitError(base::Error e) {
    AgentEvent ev;
    ev.agent_name = cfg_.name;
    ev.err = std::move(e);
    q_->Push(std::move(ev));
  }

  void EmitMessage(ModelMessage m) {
    AgentEvent ev;
    ev.agent_name = cfg_.name;
    MessageOutput out;
    out.role = m.role;
    out.tool_name = m.tool_name;
    out.message = std::move(m);
    ev.output = std::move(out);
    q_->Push(std::move(ev));
  }

  void Execute() {
    // A copy, so what BeforeAgent adds lasts for this run and leaves the shared configuration as
    // it was.
    AgentSetup setup{cfg_.instruction, cfg_.tools};
    for (const auto& mw : cfg_.middlewares) {
      if (auto s = mw->BeforeAgent(ctx_, setup); !s) return EmitError(s.error());
    }
    std::vector<ToolInfo> infos;
    for (const auto& t : setup.tools) {
      if (!t) continue;
      ToolInfo info = t->Info();
      if (info.name.empty()) return EmitError(base::Error("智能体的工具没有名字。", base::ErrorKind::Invalid));
      // NewChatModelAgent checked the configured tools, but a middleware may have added more, so
      // names are checked again. This map decides what can run; state_.tools only decides what is
      // offered to the model.
      if (!tools_.emplace(info.name, t).second)
        return EmitError(base::Error("智能体的工具重名：" + info.name, base::ErrorKind::Invalid));
      infos.push_back(std::move(info));
    }
    state_.tools = std::move(infos);

    // The saved messages already contain the system message, so the instruction is not added
    // again. The stopped batch has to finish first, because its results must follow the last saved
    // message.
    if (task_->saved) {
      state_.messages = std::move(task_->saved->messages);
      batch_ = std::move(task_->saved->calls);
      if (!RunBatch()) return;
    } else {
      if (!setup.instruction.empty()) state_.messages.push_back(SystemMessage(setup.instruction));
      for (auto& m : task_->history) state_.messages.push_back(std::move(m));
      task_->history.clear();
    }

    for (int calls = 0;;) {
      // With a limit of 5, five model calls and their tools run; the next pass finds 5 >= 5 and
      // ends with the error.
      if (calls >= cfg_.max_iterations) return EmitError(ErrMaxIterations(cfg_.name, cfg_.max_iterations));
      if (auto e = ctx_.Err()) return EmitError(*e);
      calls++;
      for (const auto& mw : cfg_.middlewares) {
        if (auto s = mw->BeforeModelRewriteState(ctx_, state_, ModelCallInfo{calls}); !s) return EmitError(s.error());
      }
      auto msg = CallModel();
      if (!msg) return EmitError(msg.error());
      // Copied, because the tool calls of msg are still needed below.
      state_.messages.push_back(*msg);
      if (msg->tool_calls.empty()) return;
      batch_.clear();
      for (size_t i = 0; i < msg->tool_calls.size(); i++) {
        SavedCall c;
        c.call = msg->tool_calls[i];
        c.address = CallAddress(cfg_.name, c.call, i);
        batch_.push_back(std::move(c));
      }
      if (!RunBatch()) return;
    }
  }

  // Fills what a complete message needs: a role and an id for every tool call.
  static void Complete(ModelMessage& m) {
    if (m.role.empty()) m.role = kRoleAssistant;
    for (size_t i = 0; i < m.tool_calls.size(); i++) {
      auto& c = m.tool_calls[i];
      if (c.id.empty()) c.id = "call-" + std::to_string(i + 1);
      if (c.type.empty()) c.type = "function";
    }
  }

  // Both modes return the complete message to the loop. Without streaming its event is pushed once
  // the message is whole; with streaming the event goes out before the first chunk, and the chunks
  // follow through the pipe.
  base::Result<ModelMessage> CallModel() {
    CallOptions opts(state_.tools);
    if (!task_->streaming) {
      auto m = cfg_.model->Generate(ctx_, state_.messages, opts);
      if (!m) return m;
      Complete(*m);
      EmitMessage(*m);
      return m;
    }
    auto in = cfg_.model->Stream(ctx_, state_.messages, opts);
    if (!in) return base::Fail(in.error());
    // The event's stream never blocks the loop: the reader may read it late or not at all.
    auto [reader, writer] = MessagePipe(std::numeric_limits<size_t>::max());
    {
      AgentEvent ev;
      ev.agent_name = cfg_.name;
      MessageOutput out;
      out.streaming = true;
      out.role = kRoleAssistant;
      out.stream = std::move(reader);
      ev.output = std::move(out);
      q_->Push(std::move(ev));
    }
    // A model whose stream does not watch the context must not keep a cancelled run alive.
    const uint64_t on_cancel = ctx_.OnCancel(in->Closer());
    // Removes the callback on every way out of the function. It is declared after the stream and
    // so destroyed before it, which keeps the callback from outliving the stream it closes.
    struct Unhook {
      const base::Context& ctx;
      uint64_t id;
      ~Unhook() {
        if (id) ctx.RemoveCallback(id);
      }
    } unhook{ctx_, on_cancel};
    std::vector<ModelMessage> chunks;
    for (;;) {
      auto r = in->Recv();
      if (!r) {
        writer.SendError(r.error());
        writer.Close();
        in->Close();
        return base::Fail(r.error());
      }
      // An empty optional marks the end of the stream, as opposed to an error.
      if (!*r) break;
      // The copy for the reader must be sent first, because the next line moves the chunk away.
      writer.Send(**r);
      chunks.push_back(std::move(**r));
    }
    writer.Close();
    in->Close();
    // Cancelling closes the stream, which can look like a normal end. This check keeps half a
    // message from being taken as the whole answer.
    if (auto e = ctx_.Err()) return base::Fail(*e);
    // A stream without chunks counts as an empty answer; having no tool calls, it ends the run.
    if (chunks.empty()) return ModelMessage{.role = kRoleAssistant};
    auto m = ConcatMessages(chunks);
    if (!m) return m;
    Complete(*m);
    return m;
  }

  // Runs the calls of batch_ that have no result yet. False when the run ends here.
  bool RunBatch() {
    // Collects every call that stops in this pass, so that one event reports them together.
    InterruptReport report;
    for (auto& c : batch_) {
      if (c.done) continue;
      if (auto e = ctx_.Err()) {
        EmitError(*e);
        return false;
      }
      ToolContext tc(ctx_, c.address);
      if (c.interrupted) tc.SetRerun(c.state);
      if (auto it = task_->targets.find(c.address); it != task_->targets.end()) tc.SetResumeTarget(it->second);
      std::string result;
      auto tool = tools_.find(c.call.function.name);
      if (tool == tools_.end()) {
        // An unknown name becomes the call's result, so the model can read it and try something
        // else instead of the run ending.
        result = "没有这个工具：" + c.call.function.name;
      } else {
        auto r = tool->second->Invoke(tc, c.call.function.arguments);
        if (!r) {
          // Only a signal raised through this call's own context counts as a stop; every other
          // error ends the run. After a stop the remaining calls of the batch still run.
          if (tc.raised() && IsInterruptSignal(r.error())) {
            c.interrupted = true;
            c.state = std::move(tc.raised_state());
            report.contexts.push_back(InterruptContext{c.address, std::move(tc.raised_info()), true});
            continue;
          }
          EmitError(r.error());
          return false;
        }
        result = std::move(*r);
      }
      c.done = true;
      c.interrupted = false;
      c.state.reset();
      c.result = result;
      EmitMessage(ToolMessage(std::move(result), c.call.id, c.call.function.name));
    }
    // A resume target is used once: a later stop of the same call waits for a new answer.
    task_->targets.clear();
    if (!report.contexts.empty()) {
      // Without a store or an id the interrupt is still reported, but nothing is saved to resume
      // from.
      if (task_->store && !task_->checkpoint_id.empty()) {
        auto bytes = EncodeCheckpoint(Saved{state_.messages, batch_});
        if (!bytes) {
          EmitError(bytes.error());
          return false;
        }
        // Saved before the event is pushed, so a reader that sees the interrupt can resume at
        // once.
        if (auto s = task_->store->Set(ctx_, task_->checkpoint_id, *bytes); !s) {
          EmitError(s.error());
          return false;
        }
      }
      AgentEvent ev;
      ev.agent_name = cfg_.name;
      ev.interrupt = std::move(report);
      q_->Push(std::move(ev));
      return false;
    }
    // Results join the conversation only when the whole batch is done, and in call order, even if
    // they were produced over several resumes.
    for (auto& c : batch_) state_.messages.push_back(ToolMessage(c.result, c.call.id, c.call.function.name));
    batch_.clear();
    return true;
  }

  base::Context ctx_;
  std::shared_ptr<RunTask> task_;
  std::shared_ptr<EventQueue> q_;
  // Refers into the agent that task_ keeps alive. Members are initialised in declaration order, so
  // task_ has to stay above this one.
  const AgentConfig& cfg_;
  std::map<std::string, std::shared_ptr<Tool>> tools_;
  AgentState state_;
  std::vector<SavedCall> batch_;
};

}  // namespace

// ---- Events and runner ----------------------------------------------------------------------------

AgentEvents::AgentEvents(AgentEvents&& o) noexcept = default;

AgentEvents& AgentEvents::operator=(AgentEvents&& o) noexcept {
  if (this != &o) {
    // The old run must be joined before th_ is replaced, since assigning to a joinable std::thread
    // terminates the program.
    Stop();
    q_ = std::move(o.q_);
    ctx_ = std::move(o.ctx_);
    th_ = std::move(o.th_);
  }
  return *this;
}

AgentEvents::~AgentEvents() { Stop(); }

// Does nothing on a moved-from object. The join lasts until the tool or model call in progress
// returns, so one that ignores the context delays it.
void AgentEvents::Stop() {
  if (ctx_) ctx_->Cancel();
  if (th_.joinable()) th_.join();
}

std::optional<AgentEvent> AgentEvents::Next() {
  if (!q_) return std::nullopt;
  return q_->Pop();
}

AgentEvents Runner::Start(const base::Context& ctx, std::shared_ptr<RunTask> task) {
  AgentEvents ev;
  ev.q_ = std::make_shared<EventQueue>();
  ev.ctx_ = std::make_unique<base::Context>(ctx.WithCancel());
  // The thread gets its own context copy and a share of the queue, so moving the returned
  // AgentEvents does not disturb it.
  ev.th_ = std::thread([c = *ev.ctx_, task = std::move(task), q = ev.q_]() mutable {
    Loop(std::move(c), std::move(task), std::move(q)).Run();
  });
  return ev;
}

AgentEvents Runner::Run(const base::Context& ctx, std::vector<ModelMessage> messages, std::string checkpoint_id) {
  auto task = std::make_shared<RunTask>();
  task->agent = cfg_.agent;
  task->streaming = cfg_.streaming;
  task->store = cfg_.store;
  task->checkpoint_id = std::move(checkpoint_id);
  task->history = std::move(messages);
  if (!task->agent) {
    // Run has no error result, so a missing agent is reported as one error event on a queue that
    // is already closed. No thread is started.
    AgentEvents ev;
    ev.q_ = std::make_shared<EventQueue>();
    AgentEvent e;
    e.err = base::Error("运行器没有智能体。", base::ErrorKind::Invalid);
    ev.q_->Push(std::move(e));
    ev.q_->Close();
    return ev;
  }
  return Start(ctx, std::move(task));
}

base::Result<AgentEvents> Runner::Resume(const base::Context& ctx, const std::string& checkpoint_id,
                                         std::map<std::string, std::any> targets) {
  if (!cfg_.agent) return base::Fail("运行器没有智能体。", base::ErrorKind::Invalid);
  if (!cfg_.store) return base::Fail("没有检查点仓库，无法继续检查点 " + checkpoint_id + "。", base::ErrorKind::Invalid);
  auto bytes = cfg_.store->Get(ctx, checkpoint_id);
  if (!bytes) return base::Fail(bytes.error());
  // The outer result tells whether the store worked, the inner optional whether it had a record.
  if (!*bytes) return base::Fail("检查点 " + checkpoint_id + " 不存在。", base::ErrorKind::NotFound);
  auto saved = DecodeCheckpoint(**bytes);
  if (!saved) return base::Fail(saved.error());
  auto task = std::make_shared<RunTask>();
  task->agent = cfg_.agent;
  task->streaming = cfg_.streaming;
  task->store = cfg_.store;
  // The same id is kept, so a further stop replaces this record with the newer one.
  task->checkpoint_id = checkpoint_id;
  task->saved = std::move(*saved);
  task->targets = std::move(targets);
  return Start(ctx, std::move(task));
}

}  // namespace agentkit

#pragma once
// The chat-model agent, its middlewares, and the runner that drives it.
//
// The agent loop: the instruction goes first as a system message, then the history; before
// every model call the middlewares may rewrite the run state (messages and offered tools); the
// model is called (streamed or not); when its message asks for tools they run one at a time in
// the order given, each result going back as a tool message; then the model is called again.
// The run ends when a message asks for no tool, when a tool returns an error (an error event),
// when the model fails, when the limit of model calls is reached (ErrMaxIterations), or when a
// tool interrupts (an interrupt event, after the run was saved in the checkpoint store).
//
// The runner runs the loop on a task of its own and hands the events to the reader in order:
// each model message (whole, or as a stream that the reader reads to its end), each tool
// result, then at most one error or interrupt. Destroying the event sequence early cancels the
// run and waits for its task.
//
// Checkpoints: when a tool interrupts and the run has a checkpoint id, the framework encodes
// the run (its messages, the tool calls of the interrupted message with the results already
// produced, and each stopped call's address and state) as JSON and hands the bytes to the
// store. Resume loads them, runs the stopped calls again (the call named by each resume target
// receives that target's data) and continues the loop. Model-call counting starts afresh.
#include <any>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agentkit/chat_backend.h"
#include "agentkit/message.h"
#include "agentkit/tool.h"
#include "base/context.h"
#include "base/error.h"

namespace agentkit {

// ---- Checkpoints -------------------------------------------------------------------------------

class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;
  // The bytes saved under id; an empty optional when there are none.
  virtual base::Result<std::optional<std::string>> Get(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Status Set(const base::Context& ctx, const std::string& id, const std::string& bytes) = 0;
};

// ---- Middlewares ---------------------------------------------------------------------------------

// What a run starts from; middlewares may extend it before the run.
struct AgentSetup {
  std::string instruction;
  std::vector<std::shared_ptr<Tool>> tools;
};

// The run state a middleware sees before each model call.
struct AgentState {
  std::vector<ModelMessage> messages;
  std::vector<ToolInfo> tools;           // offered to the model
  std::vector<ToolInfo> deferred_tools;  // offered on demand; kept for middlewares that manage them
};

struct ModelCallInfo {
  int call = 0;  // 1 for the run's first model call
};

class AgentHooks {
 public:
  virtual ~AgentHooks() = default;
  // Once at the start of a run (new or resumed), in middleware order.
  virtual base::Status BeforeAgent(const base::Context& ctx, AgentSetup& setup) { return base::Ok(); }
  // Before every model call, in middleware order. What it leaves in state is what the model is
  // sent, and the run keeps it for later calls.
  virtual base::Status BeforeModelRewriteState(const base::Context& ctx, AgentState& state, const ModelCallInfo& call) {
    return base::Ok();
  }
};

// ---- Agent -----------------------------------------------------------------------------------

struct AgentConfig {
  std::string name;
  std::string description;
  std::string instruction;  // sent as the first message, role "system"; none when empty
  std::shared_ptr<ChatBackend> model;
  std::vector<std::shared_ptr<Tool>> tools;
  int max_iterations = 20;  // model calls per run
  std::vector<std::shared_ptr<AgentHooks>> middlewares;
};

class Agent;
// Fails without a model, with a tool without a name, or with two tools of one name.
base::Result<std::shared_ptr<Agent>> NewChatModelAgent(AgentConfig config);

inline constexpr const char* kMaxIterationsText = "exceeds max iterations";
// The error of a run that reached its limit of model calls; its text contains kMaxIterationsText.
base::Error ErrMaxIterations(std::string_view agent, int limit);
bool IsMaxIterations(const base::Error& e);

// ---- Events ------------------------------------------------------------------------------------

struct MessageOutput {
  bool streaming = false;
  ModelMessage message;  // when not streaming
  StreamReader stream;   // when streaming: chunks of the message
  std::string role;      // "assistant" or "tool"
  std::string tool_name;

  // The whole message; a streamed one is read to its end (once).
  base::Result<ModelMessage> Get();
};

struct InterruptContext {
  std::string address;
  std::any info;
  bool root_cause = false;
};

struct InterruptReport {
  std::vector<InterruptContext> contexts;
};

struct AgentEvent {
  std::string agent_name;
  std::optional<base::Error> err;
  std::optional<InterruptReport> interrupt;
  std::optional<MessageOutput> output;
};

namespace detail {
struct EventQueue;
struct RunTask;
}  // namespace detail

// The events of one run, in order.
class AgentEvents {
 public:
  AgentEvents(AgentEvents&&) noexcept;
  AgentEvents& operator=(AgentEvents&&) noexcept;
  ~AgentEvents();
  // The next event; an empty optional once the run has ended.
  std::optional<AgentEvent> Next();

 private:
  friend class Runner;
  AgentEvents() = default;
  std::shared_ptr<detail::EventQueue> q_;
  std::unique_ptr<base::Context> ctx_;
  std::thread th_;
  void Stop();
};

struct RunnerConfig {
  std::shared_ptr<Agent> agent;
  bool streaming = false;
  std::shared_ptr<CheckpointStore> store;  // may be empty
};

class Runner {
 public:
  explicit Runner(RunnerConfig cfg) : cfg_(std::move(cfg)) {}
  // Runs the agent over messages. With a checkpoint id, an interrupted run is saved under it.
  AgentEvents Run(const base::Context& ctx, std::vector<ModelMessage> messages, std::string checkpoint_id = {});
  // Continues the run saved under checkpoint_id; targets maps interrupt addresses to the data
  // handed to those calls. Fails at once without a store, without a checkpoint under the id, or
  // when the checkpoint cannot be read.
  base::Result<AgentEvents> Resume(const base::Context& ctx, const std::string& checkpoint_id,
                                   std::map<std::string, std::any> targets);

 private:
  AgentEvents Start(const base::Context& ctx, std::shared_ptr<detail::RunTask> task);
  RunnerConfig cfg_;
};

}  // namespace agentkit

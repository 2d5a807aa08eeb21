#pragma once
// The stream tap: a chat model that wraps the turn's real model, passes every call through
// unchanged and reports what comes back (the reply so far, what the model is doing, its
// reasoning so far) while it arrives. Also the two readings of a finished model message the turn
// uses: its visible text and its saved thought.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <set>
#include <string>

#include "agentkit/chat_backend.h"

namespace agent {

class streamTap final : public agentkit::ChatBackend {
 public:
  using TextFn = std::function<void(const std::string&)>;
  using PhaseFn = std::function<void(const std::string& kind, const std::string& name)>;

  streamTap(std::shared_ptr<agentkit::ChatBackend> inner, TextFn onText, PhaseFn onPhase, TextFn onReasoning)
      : inner_(std::move(inner)), onText_(std::move(onText)), onPhase_(std::move(onPhase)),
        onReasoning_(std::move(onReasoning)) {}

  base::Result<agentkit::ModelMessage> Generate(const base::Context& ctx,
                                                const std::vector<agentkit::ModelMessage>& messages,
                                                const agentkit::CallOptions& opts) override;
  base::Result<agentkit::StreamReader> Stream(const base::Context& ctx,
                                              const std::vector<agentkit::ModelMessage>& messages,
                                              const agentkit::CallOptions& opts) override;

  // What one model call has shown so far.
  struct CallState {
    std::string reply;
    std::string reasoning;
    std::set<int> announced;
  };
  void observe(const agentkit::ModelMessage& m, CallState& st) const;

  // Waits until every forwarding task of this tap has ended, so no callback runs after the turn
  // has returned. A task ends at the end of its inner stream or as soon as the reader it feeds is
  // closed (which closes the inner stream too), so this waits only for callbacks under way.
  void Wait() const;

 private:
  struct Tasks {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
  std::shared_ptr<agentkit::ChatBackend> inner_;
  TextFn onText_;
  PhaseFn onPhase_;
  TextFn onReasoning_;
};

// The text a finished message shows: its text, or (when it asks for no tool) its reasoning.
std::string visibleReply(const agentkit::ModelMessage* m);
// The reasoning worth keeping: trimmed, and not the same as the visible text.
std::string savedThought(const agentkit::ModelMessage* m);

}  // namespace agent

/*
 * Runs a model call over an ordered chain of backends until one answers, then stays with that
 * backend. The first call on a chain, streaming or not, claims the walk; others go straight to the
 * current backend. A streaming walk runs on its own thread and holds chunks back until something
 * visible arrives, because after that point the reply can no longer be moved to another backend.
 * The backend and the decision are shared under one mutex, and UsedSlot tells the caller which
 * fallback was taken.
 */
#include "model/fallback.h"

#include <thread>

#include "base/utf8.h"
#include "model/log.h"

namespace model {
namespace {

using agentkit::CallOptions;
using agentkit::ChatBackend;
using agentkit::ModelMessage;
using agentkit::StreamReader;
using agentkit::StreamWriter;

// A chunk that shows something of the reply: text that is not blank, or a tool call. Reasoning
// alone never commits a step.
bool chunkMarks(const ModelMessage& m) {
  if (m.role == agentkit::kRoleTool) return false;
  return !base::utf8::TrimSpace(m.content).empty() || !m.tool_calls.empty();
}

class chainModel final : public ChatBackend, public std::enable_shared_from_this<chainModel> {
 public:
  // Needs at least one step, which WithChain ensures. current_ reads steps_, not the moved-from
  // argument, and relies on steps_ being declared first.
  chainModel(std::vector<ChainStep> steps, std::shared_ptr<UsedSlot> used)
      : steps_(std::move(steps)), used_(std::move(used)), current_(steps_.front().Chat) {}

  base::Result<ModelMessage> Generate(const base::Context& ctx, const std::vector<ModelMessage>& messages,
                                      const CallOptions& opts) override {
    auto [model, walk] = claim();
    if (!walk) return model->Generate(ctx, messages, opts);
    for (size_t i = 0; i < steps_.size(); ++i) {
      auto r = steps_[i].Chat->Generate(ctx, messages, opts);
      if (r) {
        settle(i, true);
        return r;
      }
      // On the last step the fourth argument is false, so its error is returned to the caller
      // whatever its kind.
      if (!ShouldSwitch(r.error(), false, false, i + 1 < steps_.size())) {
        settle(i, false);
        return r;
      }
      logLeft(i, r.error());
    }
    return base::Fail("模型没有给出回复。");  // not reached: the last step never switches
  }

  base::Result<StreamReader> Stream(const base::Context& ctx, const std::vector<ModelMessage>& messages,
                                    const CallOptions& opts) override {
    auto [model, walk] = claim();
    if (!walk) return model->Stream(ctx, messages, opts);
    auto [reader, writer] = agentkit::MessagePipe(agentkit::kStreamCapacity);
    // Closing the chain's reader cancels the step being read, which may be waiting on the network.
    base::Context walkCtx = ctx.WithCancel();
    writer.OnReaderClosed([walkCtx] { walkCtx.Cancel(); });
    // The thread is detached and may outlive the call, so it owns copies of the messages and
    // options and keeps the chain alive through self. This needs the chain to be held by a
    // shared_ptr, as WithChain does.
    std::thread([self = shared_from_this(), walkCtx, messages, opts, w = std::move(writer)]() mutable {
      self->walkStream(walkCtx, messages, opts, w);
      w.Close();
    }).detach();
    return std::move(reader);
  }

 private:
  // The flag is set in the same locked section that reads it, so exactly one call gets true. Calls
  // arriving during the walk use the first step until settle moves current_: with three steps, if
  // step 0 fails and step 1 answers, later calls go to step 1.
  std::pair<std::shared_ptr<ChatBackend>, bool> claim() {
    std::lock_guard lk(mu_);
    if (decided_) return {current_ ? current_ : steps_.front().Chat, false};
    decided_ = true;
    index_ = 0;
    current_ = steps_.front().Chat;
    return {current_, true};
  }

  // Also called for a step that failed without a switch; it then becomes current but is not
  // announced. Step 0 is not announced either, so an unwritten slot goes with the main model.
  void settle(size_t i, bool announce) {
    std::lock_guard lk(mu_);
    if (i >= steps_.size()) return;
    index_ = i;
    current_ = steps_[i].Chat;
    decided_ = true;
    if (announce && used_ && i != 0) used_->set(std::string(base::utf8::TrimSpace(steps_[i].Label)));
  }

  void logLeft(size_t i, const base::Error& e) const {
    std::string which(base::utf8::TrimSpace(steps_[i].Label));
    LogFailure("换模型", which.empty() ? std::string("主模型") : which, e);
  }

  void walkStream(const base::Context& ctx, const std::vector<ModelMessage>& messages, const CallOptions& opts,
                  StreamWriter& w) {
    for (size_t i = 0; i < steps_.size(); ++i) {
      bool hasNext = i + 1 < steps_.size();
      auto r = steps_[i].Chat->Stream(ctx, messages, opts);
      if (!r) {
        if (!ShouldSwitch(r.error(), false, false, hasNext)) {
          settle(i, false);
          if (!w.ReaderClosed()) w.SendError(r.error());
          return;
        }
        logLeft(i, r.error());
        continue;
      }
      // Step 0 needs no settling here, since claim already made it current.
      if (i > 0) settle(i, true);
      bool next = readUntilCommit(*r, w, hasNext, i);
      r->Close();
      if (!next) return;
    }
  }

  // Forwards one step's stream once it commits; true when the chain should try the next step.
  bool readUntilCommit(StreamReader& r, StreamWriter& w, bool hasNext, size_t i) {
    // Blank or reasoning chunks wait here. If the step fails and the chain moves on, they are
    // discarded, so the reader does not see a mix of two models.
    std::vector<ModelMessage> held;
    auto flush = [&] {
      for (auto& c : held)
        if (!w.Send(std::move(c))) return false;
      held.clear();
      return true;
    };
    for (;;) {
      auto c = r.Recv();
      if (!c) {
        if (ShouldSwitch(c.error(), false, false, hasNext)) {
          logLeft(i, c.error());
          return true;
        }
        // The held chunks go out before the error; if the reader has closed, the error is not
        // sent.
        if (flush()) w.SendError(std::move(c.error()));
        return false;
      }
      // A stream that ends without a visible chunk is not an error: what was held is delivered and
      // no other step is tried.
      if (!*c) {
        flush();
        return false;
      }
      if (!chunkMarks(**c)) {
        held.push_back(std::move(**c));
        continue;
      }
      if (!flush() || !w.Send(std::move(**c))) return false;
      // Committed: the rest of this step passes straight through.
      for (;;) {
        // Errors now go to the reader without asking ShouldSwitch, because part of this answer has
        // already been sent.
        auto rest = r.Recv();
        if (!rest) {
          w.SendError(std::move(rest.error()));
          return false;
        }
        if (!*rest || !w.Send(std::move(**rest))) return false;
      }
    }
  }

  const std::vector<ChainStep> steps_;
  const std::shared_ptr<UsedSlot> used_;
  std::mutex mu_;
  bool decided_ = false;
  size_t index_ = 0;
  std::shared_ptr<ChatBackend> current_;
};

}  // namespace

std::string UsedSlot::Get() const {
  std::lock_guard lk(mu_);
  return label_;
}

// Tells a slot that was never set from one set with a blank label, which Get alone cannot do.
bool UsedSlot::Written() const {
  std::lock_guard lk(mu_);
  return set_;
}

void UsedSlot::set(std::string label) {
  std::lock_guard lk(mu_);
  label_ = std::move(label);
  set_ = true;
}

// The error must be one that another model may not share: a retryable failure or missing tool
// support. Any visible output, or the lack of a next step, rules a switch out.
bool ShouldSwitch(const std::optional<base::Error>& err, bool textSeen, bool toolSeen, bool nextExists) {
  if (!err || textSeen || toolSeen || !nextExists) return false;
  return Retryable(*err) || UnsupportedTools(*err);
}

std::shared_ptr<ChatBackend> WithChain(std::vector<ChainStep> steps, std::shared_ptr<UsedSlot> used) {
  // Steps without a backend are removed first, so the chain can call Chat on each step unchecked.
  // Three steps with one empty give a chain of two.
  std::erase_if(steps, [](const ChainStep& s) { return !s.Chat; });
  if (steps.empty()) return nullptr;
  // A single backend is returned unwrapped, so used is not written in that case.
  if (steps.size() == 1) return steps.front().Chat;
  return std::make_shared<chainModel>(std::move(steps), std::move(used));
}

}  // namespace model

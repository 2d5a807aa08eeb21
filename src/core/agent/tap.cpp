/*
 * Wraps a model and reports its output through callbacks while passing it on. Generate observes
 * one finished message; Stream starts a detached thread that moves chunks from the inner stream
 * into a pipe and observes them on the way. Progress lives in a CallState per call, and the
 * threads share a mutex-guarded count that Wait watches.
 */
#include "agent/tap.h"

#include <thread>

#include "base/utf8.h"

namespace agent {
namespace {

std::string trim(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

bool assistantLike(const agentkit::ModelMessage& m) { return m.role.empty() || m.role == agentkit::kRoleAssistant; }

}  // namespace

void streamTap::observe(const agentkit::ModelMessage& m, CallState& st) const {
  if (m.role == agentkit::kRoleTool) return;
  if (!m.reasoning_content.empty()) {
    st.reasoning += m.reasoning_content;
    // Callbacks get the text gathered so far, not the fragment: "你" then "好" reports "你" and "你好".
    if (onReasoning_) onReasoning_(st.reasoning);
  }
  for (size_t pos = 0; pos < m.tool_calls.size(); ++pos) {
    const auto& call = m.tool_calls[pos];
    std::string name = trim(call.function.name);
    // Skipped before its key is recorded, so a later fragment that does carry the name can still
    // announce the call.
    if (name.empty()) continue;
    // Fragments of one call share an index across chunks, so the call is announced once. Without
    // an index, the position in the message stands in.
    int key = call.index ? *call.index : static_cast<int>(pos);
    if (st.announced.insert(key).second && onPhase_) onPhase_("tool", name);
  }
  if (!m.content.empty()) {
    st.reply += m.content;
    if (onPhase_) onPhase_("text", "");
    if (onText_) onText_(st.reply);
  } else if (!m.reasoning_content.empty() && st.reply.empty() && m.tool_calls.empty() && onPhase_) {
    // Reasoning that arrives after reply text has begun does not switch the phase back to
    // thinking.
    onPhase_("thinking", "");
  }
}

base::Result<agentkit::ModelMessage> streamTap::Generate(const base::Context& ctx,
                                                         const std::vector<agentkit::ModelMessage>& messages,
                                                         const agentkit::CallOptions& opts) {
  auto r = inner_->Generate(ctx, messages, opts);
  if (!r) return r;
  // The empty string clears what listeners hold from an earlier model call.
  if (onReasoning_) onReasoning_("");
  CallState st;
  observe(*r, st);
  return r;
}

base::Result<agentkit::StreamReader> streamTap::Stream(const base::Context& ctx,
                                                       const std::vector<agentkit::ModelMessage>& messages,
                                                       const agentkit::CallOptions& opts) {
  auto inner = inner_->Stream(ctx, messages, opts);
  if (!inner) return inner;
  auto [reader, writer] = agentkit::MessagePipe(agentkit::kStreamCapacity);
  // The task owns copies of the callbacks, so it may outlive the tap.
  auto self = std::make_shared<streamTap>(nullptr, onText_, onPhase_, onReasoning_);
  auto tasks = tasks_;
  {
    // Counted before the thread starts; otherwise Wait could see zero while a task was about to
    // run.
    std::lock_guard lk(tasks->mu);
    ++tasks->running;
  }
  // The framework closing its reader (a stop, a failed run) also closes the inner stream, so a
  // task waiting for the model's next chunk wakes at once and ends without another callback.
  writer.OnReaderClosed(inner->Closer());
  std::thread([self, tasks, in = std::move(*inner), out = std::move(writer)]() mutable {
    if (self->onReasoning_) self->onReasoning_("");
    CallState st;
    for (;;) {
      auto next = in.Recv();
      if (!next) {
        if (!out.ReaderClosed()) out.SendError(next.error());
        break;
      }
      if (!*next) break;
      const agentkit::ModelMessage& chunk = **next;
      // Checked again after observe, because a callback may itself stop the turn.
      if (out.ReaderClosed()) break;  // stopped: nothing more is reported
      // An empty chunk is forwarded but not reported. Observing must precede Send, which moves the
      // chunk away.
      if (!(chunk == agentkit::ModelMessage{})) self->observe(chunk, st);
      if (out.ReaderClosed()) break;
      if (!out.Send(std::move(**next))) break;
    }
    in.Close();
    out.Close();
    // The count drops last, once both ends are closed and no callback can follow.
    std::lock_guard lk(tasks->mu);
    --tasks->running;
    tasks->cv.notify_all();
  }).detach();
  return std::move(reader);
}

void streamTap::Wait() const {
  std::unique_lock lk(tasks_->mu);
  tasks_->cv.wait(lk, [&] { return tasks_->running == 0; });
}

std::string visibleReply(const agentkit::ModelMessage* m) {
  if (!m || !assistantLike(*m)) return "";
  // Text is returned with its spaces; the reasoning used in its place is trimmed.
  if (!trim(m->content).empty()) return m->content;
  if (m->tool_calls.empty()) return trim(m->reasoning_content);
  return "";
}

std::string savedThought(const agentkit::ModelMessage* m) {
  if (!m || !assistantLike(*m)) return "";
  std::string thought = trim(m->reasoning_content);
  // Reasoning already shown as the reply is not kept a second time.
  if (thought.empty() || thought == trim(visibleReply(m))) return "";
  return thought;
}

}  // namespace agent

#pragma once
// The failover chain: several chat models tried in order as one. The first call of a chain walks
// the steps and moves on only when a failure is worth it (Retryable or UnsupportedTools) and
// nothing of the reply was shown yet; once a step has answered, every later call goes to it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agentkit/chat_backend.h"
#include "base/error.h"

namespace model {

struct ChainStep {
  std::shared_ptr<agentkit::ChatBackend> Chat;
  std::string Label;  // shown when this step, not the first, answered
};

// Where a chain writes the label of a later step that answered; read it when the run ended.
class UsedSlot {
 public:
  std::string Get() const;
  bool Written() const;  // whether a label was written
  void set(std::string label);

 private:
  mutable std::mutex mu_;
  std::string label_;
  bool set_ = false;
};

// Steps without a chat model are dropped; none left gives nullptr, one gives its model itself.
std::shared_ptr<agentkit::ChatBackend> WithChain(std::vector<ChainStep> steps, std::shared_ptr<UsedSlot> used);

// Whether a failure moves the chain to its next step.
bool ShouldSwitch(const std::optional<base::Error>& err, bool textSeen, bool toolSeen, bool nextExists);

}  // namespace model

#pragma once
// Streamed chat replies: the reading of one streamed event into a chunk.
#include <optional>
#include <string_view>

#include "agentkit/message.h"
#include "base/error.h"

namespace model {

// One "data:" payload of a chat stream as a chunk; nullopt when it has nothing to report; the
// provider's error event as "模型请求失败：" and its message.
base::Result<std::optional<agentkit::ModelMessage>> deltaMessage(std::string_view payload);

}  // namespace model

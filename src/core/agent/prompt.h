#pragma once
// The system prompt of a bot's turn, in Chinese, built from the request after the skills were
// loaded and the MCP servers connected, so that it can say which of them this turn can use.
#include <string>
#include <vector>

#include "agent/request.h"

namespace agent {

// The limit of model calls the prompt announces; the runner enforces the same number.
inline constexpr int kMaxModelCalls = 20;

std::string instruction(const Request& req);
void writeCapabilities(std::string& b, const std::vector<std::string>& skills, const std::vector<std::string>& mcp,
                       const Request& req);
// "现在是 …，时区 …（…）。"; empty for a zero time.
std::string clockLine(const ZonedTime& now);
// "UTC+08:00", "UTC-05:30"; seconds are dropped.
std::string formatUTC(int offset_seconds);
std::vector<std::string> skillNames(const Request& req);
// Entries trimmed, empty ones dropped, order kept.
std::vector<std::string> listed(const std::vector<std::string>& v);

}  // namespace agent

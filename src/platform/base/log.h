#pragma once
// The line logger: one line per call on standard error, "YYYY/MM/DD HH:MM:SS " and the text.
// Diagnostics are Chinese, with the cause after a full-width colon: LogCause("没能写入", err).
#include <functional>
#include <string>
#include <string_view>

namespace base {

void Log(std::string_view text);
// "<what>：<cause>"
void LogCause(std::string_view what, std::string_view cause);

// Tests capture lines through a sink; an empty function restores standard error.
using LogSink = std::function<void(std::string_view line)>;
void SetLogSink(LogSink sink);

}  // namespace base

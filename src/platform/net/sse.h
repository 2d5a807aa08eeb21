#pragma once
// Server-sent events, read incrementally: bytes go in as they arrive, in chunks of any size, and
// events come out in order. A line ends at a line feed; a carriage return before it is dropped.
//
// Two readings of the same format:
// - DataLines: every "data:" line is one event on its own (lines are never joined), its payload
//   trimmed of white space; blank lines, comments and other fields only reset or name events.
//   Chat streams of OpenAI-compatible providers are read this way.
// - Events: the standard reading: fields build an event ("event", "data" lines joined with line
//   feeds, "id") that is dispatched at a blank line; an event without data is dropped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace net {

// Longest line accepted; a longer one ends the reading with kSSELineTooLong.
inline constexpr size_t kMaxSSELine = 1u << 20;
inline constexpr const char* kSSELineTooLong = "SSE line too long";

struct SSEEvent {
  std::string type;  // the "event" field ("message" by default in Events mode, else empty)
  std::string data;
  std::string id;
};

class SSEParser {
 public:
  enum class Mode { DataLines, Events };
  // Return false to stop: the parser then ignores all further input.
  using Emit = std::function<bool(SSEEvent&&)>;

  explicit SSEParser(Mode mode, size_t maxLine = kMaxSSELine) : mode_(mode), maxLine_(maxLine) {}

  base::Status Feed(std::string_view bytes, const Emit& emit);
  // The input ended: a last line without line feed is read as a line.
  base::Status Finish(const Emit& emit);
  bool Stopped() const { return stopped_; }
  // Events mode: the reconnection time in milliseconds that the stream's last valid "retry"
  // field set (digits only; a value past the range reads as the largest); nullopt without one.
  std::optional<int64_t> Retry() const { return retry_; }
  // DataLines: a line was read that is neither blank, a comment nor a field of the format.
  bool SawOther() const { return sawOther_; }

 private:
  void line(std::string_view l, const Emit& emit);

  Mode mode_;
  size_t maxLine_;
  std::string partial_;
  bool stopped_ = false;
  bool failed_ = false;
  bool sawOther_ = false;
  // Events mode: the event being built.
  std::string type_;
  std::string data_;
  bool hasData_ = false;
  std::string lastId_;
  std::optional<int64_t> retry_;
};

// Whether a reply is an event stream: its Content-Type says "text/event-stream" (any case), or
// else its first byte that is not a space, tab, CR or LF is anything but "{" (one JSON document).
// nullopt while prefix holds only such blanks and the content type does not decide.
std::optional<bool> SniffEventStream(std::string_view contentType, std::string_view prefix);

}  // namespace net

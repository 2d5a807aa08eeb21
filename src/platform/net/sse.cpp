/*
 * Cuts a byte stream into lines and turns them into server-sent events, and guesses whether a
 * response is such a stream at all. Feed accepts chunks split anywhere, holding an unfinished line
 * until its newline comes; Finish hands over the last one. In DataLines mode each non-empty data
 * line is an event of its own, otherwise fields gather until a blank line. An emit that returns
 * false stops parsing for good, and an overlong line makes later calls fail too.
 */
#include "net/sse.h"

#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace net {

base::Status SSEParser::Feed(std::string_view bytes, const Emit& emit) {
  if (failed_) return base::Fail(kSSELineTooLong, base::ErrorKind::Invalid);
  while (!bytes.empty() && !stopped_) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    size_t cut = nl ? static_cast<size_t>(static_cast<const char*>(nl) - bytes.data()) : bytes.size();
    // Checked before appending, so the held part never outgrows the limit even if no newline
    // comes. With a limit of 10 and 8 bytes held, 3 more fail.
    if (partial_.size() + cut > maxLine_) {
      failed_ = true;
      partial_.clear();
      return base::Fail(kSSELineTooLong, base::ErrorKind::Invalid);
    }
    if (!nl) {
      partial_.append(bytes);
      return base::Ok();
    }
    if (partial_.empty()) {
      line(bytes.substr(0, cut), emit);
    } else {
      partial_.append(bytes.substr(0, cut));
      std::string whole = std::move(partial_);
      partial_.clear();
      line(whole, emit);
    }
    bytes.remove_prefix(cut + 1);
  }
  return base::Ok();
}

// A final line needs no newline, but in Events mode an event still lacking its blank line is not
// emitted.
base::Status SSEParser::Finish(const Emit& emit) {
  if (failed_) return base::Fail(kSSELineTooLong, base::ErrorKind::Invalid);
  if (!stopped_ && !partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    line(last, emit);
  }
  partial_.clear();
  return base::Ok();
}

void SSEParser::line(std::string_view l, const Emit& emit) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (mode_ == Mode::DataLines) {
    l = base::utf8::TrimSpace(l);
    if (l.empty()) {
      // The event name applies to all data lines up to the next blank line.
      type_.clear();
      return;
    }
    if (l.front() == ':') return;
    if (l.size() >= 5 && l.compare(0, 5, "data:") == 0) {
      std::string_view payload = base::utf8::TrimSpace(l.substr(5));
      if (payload.empty()) return;
      SSEEvent ev{type_, std::string(payload), lastId_};
      if (!emit(std::move(ev))) stopped_ = true;
      return;
    }
    if (l.size() >= 6 && l.compare(0, 6, "event:") == 0) {
      type_ = std::string(base::utf8::TrimSpace(l.substr(6)));
      return;
    }
    std::string_view name = l.substr(0, l.find(':'));
    if (name != "data" && name != "event" && name != "id" && name != "retry") sawOther_ = true;
    return;
  }

  // Events mode.
  if (l.empty()) {
    // A flag rather than data_.empty(), since a bare "data:" line makes an event with empty data.
    if (!hasData_) {
      type_.clear();
      data_.clear();
      return;
    }
    SSEEvent ev{type_.empty() ? std::string("message") : type_, std::move(data_), lastId_};
    type_.clear();
    data_.clear();
    hasData_ = false;
    if (!emit(std::move(ev))) stopped_ = true;
    return;
  }
  if (l.front() == ':') return;
  std::string_view name = l, value;
  if (size_t c = l.find(':'); c != std::string_view::npos) {
    name = l.substr(0, c);
    value = l.substr(c + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "data") {
    // Lines "data: a" and "data: b" join as "a\nb".
    if (hasData_) data_.push_back('\n');
    data_.append(value);
    hasData_ = true;
  } else if (name == "event") {
    type_ = std::string(value);
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) lastId_ = std::string(value);
  } else if (name == "retry") {
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return;
    int64_t ms = 0;
    for (char c : value) {
      // Caps at INT64_MAX before the next digit could overflow.
      if (ms > (INT64_MAX - 9) / 10) {
        ms = INT64_MAX;
        break;
      }
      ms = ms * 10 + (c - '0');
    }
    retry_ = ms;
  }
}

std::optional<bool> SniffEventStream(std::string_view contentType, std::string_view prefix) {
  std::string lower(contentType);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.find("text/event-stream") != std::string::npos) return true;
  for (char c : prefix) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    return c != '{';
  }
  // Only whitespace so far: undecided until more bytes arrive.
  return std::nullopt;
}

}  // namespace net

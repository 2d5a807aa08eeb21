#pragma once
// The chat-model interface of the agent framework and the message stream that streamed calls
// return.
//
// A stream is a pipe of capacity kStreamCapacity between one writer task and one reader. Each
// item is a partial ModelMessage (a chunk) or an error. Send blocks while the queue is full and
// returns false once the reader has been closed (the writer then stops). Closing the writer ends
// the stream after the queued items. The reader's Recv gives the next chunk, an item's error, or
// the end (an empty optional); closing the reader tells the writer to stop. Both ends are
// move-only handles that close themselves when destroyed, so a forgotten end never blocks the
// other side for good.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "agentkit/message.h"
#include "base/context.h"
#include "base/error.h"

namespace agentkit {

inline constexpr size_t kStreamCapacity = 16;

// The per-call options a model client reads: the tools offered and, when not empty, a model id
// that overrides the client's own.
struct CallOptions {
  std::vector<ToolInfo> tools{};
  std::string model{};

  CallOptions() = default;
  CallOptions(std::vector<ToolInfo> t) : tools(std::move(t)) {}  // NOLINT: implicit on purpose
};

namespace detail {
struct PipeState;
}

class StreamReader {
 public:
  StreamReader() = default;
  StreamReader(StreamReader&&) noexcept = default;
  StreamReader& operator=(StreamReader&& o) noexcept;
  ~StreamReader();

  // The next chunk; an empty optional at the end of the stream; an error item as the error.
  // After an error or the end, further calls give the end. A closed or empty reader gives the end.
  base::Result<std::optional<ModelMessage>> Recv();
  // Stops the writer: its pending and later sends return false, and a Recv waiting on another
  // thread returns the end. Idempotent.
  void Close();
  // A function that closes this reader from any thread, valid even after the reader is gone.
  std::function<void()> Closer() const;
  bool valid() const { return s_ != nullptr; }

  // A finished stream holding these chunks (then the error, if any): for models that answer at
  // once and for tests.
  static StreamReader Of(std::vector<ModelMessage> chunks, std::optional<base::Error> err = std::nullopt);

 private:
  friend std::pair<StreamReader, class StreamWriter> MessagePipe(size_t);
  explicit StreamReader(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::PipeState> s_;
};

class StreamWriter {
 public:
  StreamWriter() = default;
  StreamWriter(StreamWriter&&) noexcept = default;
  StreamWriter& operator=(StreamWriter&& o) noexcept;
  ~StreamWriter();

  // Queues a chunk, waiting for room. False when the reader has been closed (nothing queued).
  bool Send(ModelMessage chunk);
  enum class SendResult { Sent, ReaderClosed, TimedOut };
  // Like Send, but waits for room only until deadline; on TimedOut nothing was queued and the
  // chunk is still the caller's.
  SendResult SendBy(ModelMessage& chunk, base::Clock::time_point deadline);
  // Queues an error item, waiting for room. False when the reader has been closed.
  bool SendError(base::Error err);
  // True once the reader has been closed.
  bool ReaderClosed() const;
  // Runs f once when the reader is closed (at once when it already is), on the closing thread:
  // a writer blocked elsewhere (say, in a network read) uses it to be woken. Replaces an earlier f.
  void OnReaderClosed(std::function<void()> f);
  // Ends the stream after what was queued. Idempotent.
  void Close();
  bool valid() const { return s_ != nullptr; }

 private:
  friend std::pair<StreamReader, StreamWriter> MessagePipe(size_t);
  explicit StreamWriter(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::PipeState> s_;
};

// A new pipe with a queue of the given capacity (at least 1).
std::pair<StreamReader, StreamWriter> MessagePipe(size_t capacity = kStreamCapacity);

// Reads a stream to its end and joins its chunks (ConcatMessages); an error item is returned as
// the error; a stream without chunks gives an empty assistant message. The reader is closed
// afterwards.
base::Result<ModelMessage> ReadAll(StreamReader& reader);

class ChatBackend {
 public:
  virtual ~ChatBackend() = default;
  // One whole reply.
  virtual base::Result<ModelMessage> Generate(const base::Context& ctx, const std::vector<ModelMessage>& messages,
                                              const CallOptions& opts) = 0;
  // A streamed reply. The error is set only when no stream was started; failures after that
  // arrive as the stream's last item.
  virtual base::Result<StreamReader> Stream(const base::Context& ctx, const std::vector<ModelMessage>& messages,
                                            const CallOptions& opts) = 0;
};

}  // namespace agentkit

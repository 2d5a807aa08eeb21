/*
 * Implements the stream as one mutex-guarded queue that the reader and writer handles share
 * through a shared_ptr. Push and SendBy wait for room and append, while Recv waits for an item,
 * takes the front one and wakes the writer. Closing either end sets a flag and notifies, so a
 * thread blocked on the other side rechecks its condition and leaves. ReadAll drains a reader and
 * hands the chunks to ConcatMessages.
 */
#include "agentkit/chat_backend.h"

namespace agentkit {

namespace detail {
// Both ends wait on the one cv for different conditions, hence notify_all after a change. Once the
// handles are in use, mu guards the fields; the hook is called without it.
struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  size_t capacity = kStreamCapacity;
  std::deque<base::Result<ModelMessage>> items;
  bool writer_closed = false;
  bool reader_closed = false;
  bool finished = false;  // the reader saw an error or the end
  std::function<void()> on_reader_closed;
};
}  // namespace detail

using detail::PipeState;

std::pair<StreamReader, StreamWriter> MessagePipe(size_t capacity) {
  auto s = std::make_shared<PipeState>();
  // With a capacity of 0 the test items.size() < capacity could never hold, and a send would wait
  // until the reader closed.
  s->capacity = capacity == 0 ? 1 : capacity;
  return {StreamReader(s), StreamWriter(s)};
}

StreamReader& StreamReader::operator=(StreamReader&& o) noexcept {
  if (this != &o) {
    // The old pipe is closed first; otherwise its writer could keep waiting for room that no
    // reader will make.
    Close();
    s_ = std::move(o.s_);
  }
  return *this;
}

StreamReader::~StreamReader() { Close(); }

void StreamReader::Close() {
  if (s_) Closer()();
}

base::Result<std::optional<ModelMessage>> StreamReader::Recv() {
  if (!s_) return std::optional<ModelMessage>();
  std::unique_lock lk(s_->mu);
  if (s_->reader_closed || s_->finished) return std::optional<ModelMessage>();
  s_->cv.wait(lk, [&] { return !s_->items.empty() || s_->writer_closed || s_->reader_closed; });
  if (s_->reader_closed) return std::optional<ModelMessage>();
  // An empty queue here means the writer has closed, so chunks queued before its Close are still
  // delivered first.
  if (s_->items.empty()) {
    s_->finished = true;
    return std::optional<ModelMessage>();
  }
  auto item = std::move(s_->items.front());
  s_->items.pop_front();
  lk.unlock();
  s_->cv.notify_all();
  if (!item) {
    std::lock_guard g(s_->mu);
    s_->finished = true;
    return base::Fail(std::move(item.error()));
  }
  return std::optional<ModelMessage>(std::move(*item));
}

std::function<void()> StreamReader::Closer() const {
  return [s = s_] {
    if (!s) return;
    std::function<void()> hook;
    {
      std::lock_guard lk(s->mu);
      // The hook is moved out under the lock but run after it is released, so it may call
      // ReaderClosed without deadlocking. A second close finds reader_closed set and runs nothing.
      if (!s->reader_closed) hook = std::move(s->on_reader_closed);
      s->on_reader_closed = nullptr;
      s->reader_closed = true;
      s->items.clear();
    }
    s->cv.notify_all();
    if (hook) hook();
  };
}

StreamReader StreamReader::Of(std::vector<ModelMessage> chunks, std::optional<base::Error> err) {
  auto s = std::make_shared<PipeState>();
  s->capacity = chunks.size() + 1;
  for (auto& c : chunks) s->items.emplace_back(std::move(c));
  if (err) s->items.emplace_back(base::Fail(std::move(*err)));
  s->writer_closed = true;
  return StreamReader(s);
}

StreamWriter& StreamWriter::operator=(StreamWriter&& o) noexcept {
  if (this != &o) {
    Close();
    s_ = std::move(o.s_);
  }
  return *this;
}

StreamWriter::~StreamWriter() { Close(); }

namespace {
bool Push(PipeState& s, base::Result<ModelMessage> item) {
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.reader_closed || s.items.size() < s.capacity; });
  if (s.reader_closed || s.writer_closed) return false;
  s.items.push_back(std::move(item));
  lk.unlock();
  s.cv.notify_all();
  return true;
}
}  // namespace

bool StreamWriter::Send(ModelMessage chunk) {
  if (!s_) return false;
  return Push(*s_, std::move(chunk));
}

StreamWriter::SendResult StreamWriter::SendBy(ModelMessage& chunk, base::Clock::time_point deadline) {
  if (!s_) return SendResult::ReaderClosed;
  PipeState& s = *s_;
  std::unique_lock lk(s.mu);
  if (!s.cv.wait_until(lk, deadline, [&] { return s.reader_closed || s.items.size() < s.capacity; }))
    return SendResult::TimedOut;
  if (s.reader_closed || s.writer_closed) return SendResult::ReaderClosed;
  // The chunk is moved from only here, so the caller still has it after TimedOut or ReaderClosed.
  s.items.push_back(std::move(chunk));
  lk.unlock();
  s.cv.notify_all();
  return SendResult::Sent;
}

bool StreamWriter::SendError(base::Error err) {
  if (!s_) return false;
  return Push(*s_, base::Fail(std::move(err)));
}

bool StreamWriter::ReaderClosed() const {
  if (!s_) return true;
  std::lock_guard lk(s_->mu);
  return s_->reader_closed;
}

void StreamWriter::OnReaderClosed(std::function<void()> f) {
  if (!s_ || !f) return;
  {
    std::lock_guard lk(s_->mu);
    // Testing the flag and storing f under one lock means a concurrent close either finds f or
    // makes this call run it.
    if (!s_->reader_closed) {
      s_->on_reader_closed = std::move(f);
      return;
    }
  }
  f();
}

void StreamWriter::Close() {
  if (!s_) return;
  {
    std::lock_guard lk(s_->mu);
    s_->writer_closed = true;
  }
  s_->cv.notify_all();
}

base::Result<ModelMessage> ReadAll(StreamReader& reader) {
  std::vector<ModelMessage> chunks;
  for (;;) {
    auto r = reader.Recv();
    if (!r) {
      reader.Close();
      return base::Fail(std::move(r.error()));
    }
    if (!*r) break;
    chunks.push_back(std::move(**r));
  }
  reader.Close();
  if (chunks.empty()) return ModelMessage{.role = kRoleAssistant};
  return ConcatMessages(chunks);
}

}  // namespace agentkit

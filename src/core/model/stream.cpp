/*
 * Turns the HTTP reply to a chat request into a stream of messages. remote::Stream posts the
 * request and, for a status below 300, returns the reading end of a pipe at once while a detached
 * thread fills the other end. On that thread writeChunks decides whether the body is an event
 * stream or one whole completion, and deltaMessage decodes each event. A refused request fails in
 * the call itself; an error met while reading the body arrives through the pipe, after the chunks
 * before it.
 */
#include "model/stream.h"

#include <thread>

#include "base/json.h"
#include "model/log.h"
#include "model/model.h"
#include "net/sse.h"

namespace model {
namespace {

using base::Json;

constexpr size_t kReadBuffer = 4096;

base::Status readString(const base::ObjectReader& r, std::string_view key, std::string& out) { return r.Get(key, out); }

base::Error stallError() {
  return base::Error(net::kStalledText, base::ErrorKind::Io, static_cast<int>(net::Fault::Stalled));
}

// Reads the reply into chunks; the error that ended the reading, if any.
//
// The stall limit counts from the last byte read, whether the time goes by waiting for the
// network or waiting for a consumer that leaves the queue full: once it has passed in a full
// queue, the connection is dropped at once; what was already read still reaches the reader, then
// the stall error ends the stream.
std::optional<base::Error> writeChunks(net::Stream& body, agentkit::StreamWriter& w, net::Duration idle) {
  const net::ResponseHead& head = body.Head();
  std::string contentType = head.Get("Content-Type");
  char buf[kReadBuffer];
  std::string sniffed;  // bytes read while deciding the form
  auto lastRead = base::Clock::now();
  bool stalled = false;
  auto read = [&](char* into, size_t n) -> base::Result<size_t> {
    // Once send has given up on a stalled queue the body is closed, so it must not be read again;
    // the stall error takes the place of the next read.
    if (stalled) return base::Fail(stallError());
    auto got = body.Read(into, n);
    if (!got) return base::Fail(bodyBroken(got.error()));
    // A read of zero bytes is the end of the body and does not count as activity.
    if (*got > 0) lastRead = base::Clock::now();
    return got;
  };
  // False when the reader has been closed.
  auto send = [&](agentkit::ModelMessage chunk) {
    // The deadline is tied to the last byte, not to this call: with a limit of 300 ms and a queue
    // that fills 50 ms after the last read, the wait is 250 ms. An idle of zero or less turns the
    // limit off.
    if (!stalled && idle > net::Duration::zero()) {
      switch (w.SendBy(chunk, lastRead + idle)) {
        case agentkit::StreamWriter::SendResult::Sent: return true;
        case agentkit::StreamWriter::SendResult::ReaderClosed: return false;
        case agentkit::StreamWriter::SendResult::TimedOut: break;
      }
      // Setting the flag first makes every later send skip the deadline and the next read fail.
      // The chunk was not moved into SendBy, so it can still go out through the plain Send below,
      // which has no deadline.
      stalled = true;
      body.Close();
    }
    return w.Send(std::move(chunk));
  };
  // The header alone may settle the form. While it does not, bytes are collected in sniffed and
  // judged again after each read.
  std::optional<bool> sse = net::SniffEventStream(contentType, "");
  while (!sse) {
    auto n = read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return MakeFailure(FailureKind::Connection, 0, kEmptyReplyText);
    sniffed.append(buf, *n);
    sse = net::SniffEventStream(contentType, sniffed);
  }

  if (!*sse) {
    std::string all = std::move(sniffed);
    // Cutting to the limit first keeps the unsigned subtraction below from wrapping round. With
    // 1000 bytes left to the limit, the next read asks for 1000, not 4096.
    if (all.size() > kMaxReplyBody) all.resize(kMaxReplyBody);
    while (all.size() < kMaxReplyBody) {
      auto n = read(buf, std::min(sizeof buf, kMaxReplyBody - all.size()));
      if (!n) return n.error();
      if (*n == 0) break;
      all.append(buf, *n);
    }
    auto m = completionMessage(all, head.status, head.StatusLine());
    if (!m) return m.error();
    send(std::move(*m));
    return std::nullopt;
  }

  net::SSEParser parser(net::SSEParser::Mode::DataLines);
  std::optional<base::Error> err;
  bool stop = false;
  bool anyEvent = false;
  // Returning false tells the parser to stop. That happens at "[DONE]", on an event that cannot be
  // decoded and when the reader is gone; only the undecodable event sets err, the other two end
  // the stream without one.
  auto emit = [&](net::SSEEvent&& ev) {
    anyEvent = true;
    if (ev.data == "[DONE]") {
      stop = true;
      return false;
    }
    auto chunk = deltaMessage(ev.data);
    if (!chunk) {
      err = std::move(chunk.error());
      return false;
    }
    if (!*chunk) return true;
    if (!send(std::move(**chunk))) {
      stop = true;
      return false;
    }
    return true;
  };
  auto feed = [&](std::string_view bytes) {
    if (auto s = parser.Feed(bytes, emit); !s) err = base::Error(kLongLineText);
    return !err && !stop;
  };
  // The sniffed bytes are the start of the stream and must be parsed before reading on, or the
  // first events would be lost.
  if (!sniffed.empty() && !feed(sniffed)) return err;
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) {
      // Finish may still call emit, so err and anyEvent are looked at only afterwards. A body that
      // ends without "[DONE]" is a normal end.
      if (auto s = parser.Finish(emit); !s) return base::Error(kLongLineText);
      // Not a single event, but lines that are no part of an event stream: a page or a text of
      // some other kind (a proxy's, a login portal's) came back instead of a reply.
      if (!err && !anyEvent && parser.SawOther()) return base::Error(unknownFormText(contentType));
      return err;
    }
    if (!feed(std::string_view(buf, *n))) return err;
  }
}

}  // namespace

namespace {

base::Result<std::optional<agentkit::ModelMessage>> readDelta(std::string_view payload);

}  // namespace

base::Result<std::optional<agentkit::ModelMessage>> deltaMessage(std::string_view payload) {
  auto m = readDelta(payload);
  // An event that is not the JSON of a chunk: the decoder's own words are no use to the user.
  if (!m && m.error().message.rfind(kFailedPrefix, 0) != 0) return base::Fail(base::Error(kBadReplyText));
  return m;
}

namespace {

// Reads the first choice only. A level that is missing or null means there is nothing to report,
// while a wrong type is an error: {"choices":[]} gives nullopt, {"choices":{"delta":1}} a type
// error.
base::Result<std::optional<agentkit::ModelMessage>> readDelta(std::string_view payload) {
  auto j = base::ParseJSON(payload);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail(base::TypeError(*j, "", "object"));
  base::ObjectReader r(*j);
  // Looked at before choices, so a provider's error message wins over any content in the same
  // event.
  if (const Json* e = r.Find("error"); e && !e->is_null()) {
    if (!e->is_object()) return base::Fail(base::TypeError(*e, "error", "object"));
    std::string msg;
    if (auto s = readString(base::ObjectReader(*e), "message", msg); !s) return base::Fail(s.error());
    if (!msg.empty()) return base::Fail(std::string(kFailedPrefix) + msg);
  }
  const Json* choices = r.Find("choices");
  if (!choices || choices->is_null()) return std::nullopt;
  if (!choices->is_array()) return base::Fail(base::TypeError(*choices, "choices", "array"));
  if (choices->empty() || (*choices)[0].is_null()) return std::nullopt;
  const Json& first = (*choices)[0];
  if (!first.is_object()) return base::Fail(base::TypeError(first, "choices", "object"));
  const Json* delta = base::ObjectReader(first).Find("delta");
  if (!delta || delta->is_null()) return std::nullopt;
  if (!delta->is_object()) return base::Fail(base::TypeError(*delta, "delta", "object"));

  base::ObjectReader dr(*delta);
  agentkit::ModelMessage m;
  m.role = agentkit::kRoleAssistant;
  if (auto s = readString(dr, "content", m.content); !s) return base::Fail(s.error());
  if (auto s = readString(dr, "reasoning_content", m.reasoning_content); !s) return base::Fail(s.error());
  if (const Json* list = dr.Find("tool_calls"); list && !list->is_null()) {
    if (!list->is_array()) return base::Fail(base::TypeError(*list, "tool_calls", "array"));
    int pos = 0;
    for (const auto& e : *list) {
      agentkit::ToolCall t;
      if (!e.is_null()) {
        if (!e.is_object()) return base::Fail(base::TypeError(e, "tool_calls", "object"));
        base::ObjectReader cr(e);
        std::optional<int> index;
        if (auto s = cr.Get("index", index); !s) return base::Fail(s.error());
        // A call without an index takes its place in the list: two such entries get 0 and 1. A
        // null entry also uses up a place.
        t.index = index ? *index : pos;
        if (auto s = readString(cr, "id", t.id); !s) return base::Fail(s.error());
        if (auto s = readString(cr, "type", t.type); !s) return base::Fail(s.error());
        if (const Json* f = cr.Find("function"); f && !f->is_null()) {
          if (!f->is_object()) return base::Fail(base::TypeError(*f, "function", "object"));
          base::ObjectReader fr(*f);
          if (auto s = readString(fr, "name", t.function.name); !s) return base::Fail(s.error());
          if (auto s = readString(fr, "arguments", t.function.arguments); !s) return base::Fail(s.error());
        }
      } else {
        t.index = pos;
      }
      if (t.type.empty()) t.type = "function";
      m.tool_calls.push_back(std::move(t));
      ++pos;
    }
  }
  // An event that only names the role, as in {"delta":{"role":"assistant"}}, ends here and sends
  // no empty chunk. Content of blanks alone is not empty and is passed on.
  if (m.content.empty() && m.reasoning_content.empty() && m.tool_calls.empty()) return std::nullopt;
  return std::optional<agentkit::ModelMessage>(std::move(m));
}

}  // namespace

base::Result<StreamReader> remote::Stream(const base::Context& ctx, const std::vector<ModelMessage>& messages,
                                          const CallOptions& opts) {
  auto r = post(ctx, messages, opts, true);
  if (!r) return base::Fail(r.error());
  const net::ResponseHead& head = r->body->Head();
  if (head.status < 300) {
    auto [reader, writer] = agentkit::MessagePipe(agentkit::kStreamCapacity);
    auto reply = std::make_shared<Reply>(std::move(*r));
    // A writer waiting for the network learns of a closed reader through the request's context.
    base::Context request = reply->request;
    writer.OnReaderClosed([request] { request.Cancel(); });
    // The thread can outlive both this call and the remote object, so it shares ownership of the
    // reply and holds its own copies of the key and the limit instead of using this.
    std::thread([reply, w = std::move(writer), key = apiKey_, idle = idle_]() mutable {
      auto err = writeChunks(*reply->body, w, idle);
      // The connection is released before the reader hears of the end. The error, if there is one,
      // has to be queued before Close ends the stream.
      reply->Close();
      if (err && !w.ReaderClosed()) w.SendError(fail(key, *err));
      w.Close();
    }).detach();
    return std::move(reader);
  }
  // Copied now because head refers into the reply's body, which is closed before these are used.
  int code = head.status;
  std::string statusLine = head.StatusLine();
  auto body = net::ReadAll(*r->body, kMaxReplyBody);
  r->Close();
  if (!body) return base::Fail(fail(apiKey_, bodyBroken(body.error())));
  auto m = completionMessage(*body, code, statusLine);
  // A body that reads as a proper completion does not undo the error status; the status is
  // reported then.
  if (m) return base::Fail(redact(statusFailure(code, statusLine)));
  return base::Fail(redact(m.error()));
}

}  // namespace model

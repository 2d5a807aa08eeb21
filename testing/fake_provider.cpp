/*
 * Answers HTTP requests with replies that a test has prepared, and keeps a record of each request.
 * For every request serve() picks, under the lock, a custom handler, else the next queued reply,
 * else the path's default, and sends it after unlocking. A simple reply goes out as one body;
 * others are written part by part by a chunked provider, which also notices a client that leaves
 * and wakes WaitClientGone(). The static functions build such replies and the JSON or event text
 * to put into them.
 */
#include "testing/fake_provider.h"

#include <thread>

#include "base/json.h"

namespace testing_support {
namespace {

// The step of all waits here. Waits round up to it: a gap of 12 ms takes three steps, 15 ms.
constexpr auto kPoll = std::chrono::milliseconds(5);

}  // namespace

FakeReply FakeReply::JSON(std::string body, int status) {
  FakeReply r;
  r.status = status;
  r.parts.push_back(std::move(body));
  return r;
}

FakeReply FakeReply::Error(int status, const std::string& message) {
  FakeReply r;
  r.status = status;
  if (message.empty()) {
    r.contentType = "text/plain";
    r.parts.push_back("upstream trouble");
  } else {
    base::Json j = {{"error", {{"message", message}}}};
    r.parts.push_back(base::MarshalUTF8(j));
  }
  return r;
}

FakeReply FakeReply::SSE(std::vector<std::string> events, std::chrono::milliseconds gap) {
  FakeReply r;
  r.contentType = "text/event-stream";
  r.parts = std::move(events);
  r.gap = gap;
  // Set even for a gap of zero, so that the events are written one by one and not joined into one
  // body.
  r.chunked = true;
  return r;
}

FakeReply FakeReply::Stall(std::string contentType) {
  FakeReply r;
  r.contentType = std::move(contentType);
  r.chunked = true;
  // With no parts the write loop has nothing to do, and the provider goes straight to holding the
  // connection.
  r.holdOpen = true;
  return r;
}

FakeReply FakeReply::Trickle(const std::string& body, std::chrono::milliseconds gap, std::string contentType) {
  FakeReply r;
  r.contentType = std::move(contentType);
  // Splits by byte, not by character, so a multi-byte UTF-8 character is spread over several
  // parts.
  for (char c : body) r.parts.emplace_back(1, c);
  r.gap = gap;
  r.chunked = true;
  return r;
}

std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(name);  // the map compares names without regard to case
  return it == headers.end() ? std::string() : it->second;
}

FakeProvider::FakeProvider() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path;
    // Scripts are keyed without the base path: "/v1/chat/completions" is looked up as
    // "/chat/completions".
    if (path.rfind("/v1", 0) == 0) path = path.substr(3);
    serve(path, req, res);
  };
  auto& http = server_.Http();
  http.Get(".*", handler);
  http.Post(".*", handler);
  http.Put(".*", handler);
  http.Patch(".*", handler);
  http.Delete(".*", handler);
  server_.Start();
}

// Stopped here because the mutex, the maps and the record are declared after server_ and so are
// destroyed before it, while handlers use them.
FakeProvider::~FakeProvider() { server_.Stop(); }

std::string FakeProvider::BaseURL() const { return server_.URL() + "/v1"; }

void FakeProvider::Push(const std::string& path, FakeReply r) {
  std::lock_guard lk(mu_);
  // Queues are kept by path alone, so any method on that path takes the next reply.
  queued_[path].push_back(std::move(r));
}

void FakeProvider::SetDefault(const std::string& path, FakeReply r) {
  std::lock_guard lk(mu_);
  defaults_[path] = std::move(r);
}

void FakeProvider::Route(const std::string& method, const std::string& path,
                         std::function<void(const httplib::Request&, httplib::Response&)> handler) {
  std::lock_guard lk(mu_);
  // The key has the form "GET /models". A matching route comes before queued replies and leaves
  // them unused in their queue.
  routes_[method + " " + path] = std::move(handler);
}

std::vector<RecordedRequest> FakeProvider::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t FakeProvider::Count(const std::string& path) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& r : requests_)
    if (r.path == path) ++n;
  return n;
}

bool FakeProvider::WaitClientGone(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // gone_ counts from construction and is not reset, so this returns true at once if a client had
  // already left earlier.
  return cv_.wait_for(lk, limit, [&] { return gone_ > 0; });
}

int FakeProvider::ClientsGone() const {
  std::lock_guard lk(mu_);
  return gone_;
}

// Called by the provider when a client leaves during a reply, not when the server stops. Takes the
// lock itself, so it must be called without it.
void FakeProvider::gone() {
  {
    std::lock_guard lk(mu_);
    ++gone_;
  }
  cv_.notify_all();
}

void FakeProvider::record(const std::string& path, const httplib::Request& req) {
  std::lock_guard lk(mu_);
  requests_.push_back(RecordedRequest{req.method, path, req.body, req.headers, req.params});
}

void FakeProvider::serve(const std::string& path, const httplib::Request& req, httplib::Response& res) {
  // Recorded before a reply is chosen, so requests that end in 404 or are served by a route are
  // counted too.
  record(path, req);
  std::function<void(const httplib::Request&, httplib::Response&)> custom;
  std::optional<FakeReply> reply;
  {
    // Held only while choosing: a custom handler may itself call Push() or Requests(), which take
    // the same mutex, and a slow reply must not block other requests.
    std::lock_guard lk(mu_);
    if (auto it = routes_.find(req.method + " " + path); it != routes_.end()) {
      custom = it->second;
    } else if (auto q = queued_.find(path); q != queued_.end() && !q->second.empty()) {
      // A queued reply is moved out and used once; a default is copied below, so it can serve
      // again.
      reply = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto d = defaults_.find(path); d != defaults_.end()) {
      reply = d->second;
    }
  }
  if (custom) {
    custom(req, res);
    return;
  }
  if (!reply) {
    res.status = 404;
    res.set_content(R"({"error":{"message":"no script for this path"}})", "application/json");
    return;
  }
  // Waits in short steps so that a stopping server is not held up by a long delay.
  for (auto waited = std::chrono::milliseconds(0); waited < reply->delayHeaders && !server_.Stopping(); waited += kPoll)
    std::this_thread::sleep_for(kPoll);

  res.status = reply->status;
  // One body is sent only when nothing asks for timing or an unfinished end; a gap alone is enough
  // to make the reply chunked.
  if (!reply->chunked && !reply->holdOpen && !reply->cut && reply->gap.count() == 0) {
    std::string body;
    for (const auto& p : reply->parts) body += p;
    res.set_content(body, reply->contentType.c_str());
    return;
  }
  // The provider runs after serve() has returned, so the script is shared with the lambda instead
  // of living on this stack.
  auto script = std::make_shared<FakeReply>(std::move(*reply));
  res.set_chunked_content_provider(script->contentType, [this, script](size_t, httplib::DataSink& sink) {
    // Sleeps in small steps so a client that leaves, or a server that stops, is noticed early.
    auto pause = [&](std::chrono::milliseconds d) {
      for (auto waited = std::chrono::milliseconds(0); waited < d; waited += kPoll) {
        // A stopping server ends the reply without counting the client as gone.
        if (server_.Stopping()) return false;
        if (!sink.is_writable()) {
          gone();
          return false;
        }
        std::this_thread::sleep_for(kPoll);
      }
      return true;
    };
    for (size_t i = 0; i < script->parts.size(); ++i) {
      // No pause before the first part, so three parts have two gaps.
      if (i > 0 && !pause(script->gap)) return false;
      const auto& p = script->parts[i];
      // A failed write means that the client has left, the same as a sink that is no longer
      // writable.
      if (!sink.write(p.data(), p.size())) {
        gone();
        return false;
      }
    }
    // A provider that cannot finish: no last chunk, the connection just ends.
    if (script->cut) return false;
    // Reached only when cut is not set, so cut wins if both are. The loop ends when the client
    // leaves, which is counted, or when the server stops, which is not.
    if (script->holdOpen) {
      while (!server_.Stopping()) {
        if (!sink.is_writable()) {
          gone();
          return false;
        }
        std::this_thread::sleep_for(kPoll);
      }
      return false;
    }
    // Sends the closing chunk; without it the client would see an unfinished body.
    sink.done();
    return true;
  });
}

std::string FakeProvider::Data(const std::string& json) { return "data: " + json + "\n\n"; }

std::string FakeProvider::Delta(const std::string& content, const std::string& reasoning) {
  base::Json delta = base::Json::object();
  // Empty texts are left out instead of sent as "", so two empty arguments give an empty delta
  // object.
  if (!content.empty()) delta["content"] = content;
  if (!reasoning.empty()) delta["reasoning_content"] = reasoning;
  base::Json j = {{"choices", base::Json::array({{{"index", 0}, {"delta", delta}}})}};
  return Data(base::MarshalUTF8(j));
}

std::string FakeProvider::ToolCall(const std::string& name, const std::string& args, const std::string& id) {
  // The arguments travel as a string that holds JSON text, not as a nested object, and the whole
  // call comes in one event.
  base::Json call = {{"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}};
  base::Json j = {{"choices", base::Json::array({{{"index", 0}, {"delta", {{"tool_calls", base::Json::array({call})}}}}})}};
  return Data(base::MarshalUTF8(j));
}

std::string FakeProvider::Completion(const std::string& content, const std::string& reasoning) {
  base::Json msg = {{"role", "assistant"}, {"content", content}};
  // The content is present even when empty; only the reasoning is left out.
  if (!reasoning.empty()) msg["reasoning_content"] = reasoning;
  base::Json j = {{"choices", base::Json::array({{{"index", 0}, {"message", msg}}})}};
  return base::MarshalUTF8(j);
}

}  // namespace testing_support

#pragma once
// A fake OpenAI-compatible model provider on 127.0.0.1: it records every request and answers from
// scripts queued per path. A script is plain JSON, server-sent events, an error status, or a body
// sent in pieces with pauses between them (which covers a reply that trickles, and one that goes
// silent and holds the connection until the client leaves). Further endpoints (images, videos,
// model lists) are scripted the same way under their own paths, or served by Route().
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/local_server.h"

namespace testing_support {

struct FakeReply {
  int status = 200;
  std::string contentType = "application/json";
  std::vector<std::string> parts;    // the body, written in this order
  std::chrono::milliseconds gap{0};  // pause before every part but the first
  bool chunked = false;              // send with chunked transfer coding (else one body)
  bool holdOpen = false;             // after the last part, stay silent until the client leaves
  bool cut = false;                  // after the last part, drop the connection mid-body
  std::chrono::milliseconds delayHeaders{0};  // wait before sending anything

  static FakeReply JSON(std::string body, int status = 200);
  // An error status with a body in the providers' form {"error":{"message":...}}; an empty
  // message sends a body that is not JSON.
  static FakeReply Error(int status, const std::string& message);
  // "text/event-stream" with the given events as the body, streamed one part per event.
  static FakeReply SSE(std::vector<std::string> events, std::chrono::milliseconds gap = {});
  // Headers, then nothing: the connection stays open until the client leaves.
  static FakeReply Stall(std::string contentType = "text/event-stream");
  // The body one byte at a time, gap between bytes.
  static FakeReply Trickle(const std::string& body, std::chrono::milliseconds gap,
                           std::string contentType = "text/event-stream");
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  httplib::Params params;  // the query's parameters, decoded
  std::string Header(const std::string& name) const;
};

class FakeProvider {
 public:
  FakeProvider();
  ~FakeProvider();

  // The provider's base URL: "http://127.0.0.1:<port>/v1".
  std::string BaseURL() const;
  std::string Origin() const { return server_.URL(); }

  // Queues a reply for a path under the base ("/chat/completions"); queued replies are used in
  // order, then the path's default (404 when none).
  void Push(const std::string& path, FakeReply r);
  void PushChat(FakeReply r) { Push("/chat/completions", std::move(r)); }
  void SetDefault(const std::string& path, FakeReply r);
  // Serves a path under the base with a handler of its own (requests are still recorded).
  void Route(const std::string& method, const std::string& path,
             std::function<void(const httplib::Request&, httplib::Response&)> handler);

  std::vector<RecordedRequest> Requests() const;
  size_t Count(const std::string& path) const;
  // Waits until a reply that was still being sent saw its client go away; true when it did.
  bool WaitClientGone(std::chrono::milliseconds limit);
  int ClientsGone() const;

  // One chat-stream event: "data: " + json + "\n\n".
  static std::string Data(const std::string& json);
  // A streamed delta chunk with content and reasoning.
  static std::string Delta(const std::string& content, const std::string& reasoning = "");
  // A streamed delta chunk calling one tool with its arguments (JSON text).
  static std::string ToolCall(const std::string& name, const std::string& args, const std::string& id = "call_1");
  // A plain completion with one choice.
  static std::string Completion(const std::string& content, const std::string& reasoning = "");

 private:
  void serve(const std::string& path, const httplib::Request& req, httplib::Response& res);
  void record(const std::string& path, const httplib::Request& req);
  void gone();

  LocalServer server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<FakeReply>> queued_;
  std::map<std::string, FakeReply> defaults_;
  std::map<std::string, std::function<void(const httplib::Request&, httplib::Response&)>> routes_;
  std::vector<RecordedRequest> requests_;
  int gone_ = 0;
};

}  // namespace testing_support

#pragma once
// The chat side of the model clients: where chat requests go (Endpoint), the remote client of an
// OpenAI-compatible provider, the key-less preview model, and the chat-completions wire format.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agentkit/chat_backend.h"
#include "agentkit/message.h"
#include "base/context.h"
#include "base/json.h"
#include "net/http.h"

namespace model {

using agentkit::CallOptions;
using agentkit::ChatBackend;
using agentkit::ModelMessage;
using agentkit::StreamReader;

// Time limits of chat requests. Tests shorten them; a client reads them when it is made.
inline net::Duration replyHeaderTimeout = std::chrono::seconds(240);  // request written → headers
inline net::Duration replyIdleTimeout = std::chrono::seconds(180);    // longest wait for a body byte

// The public API base of the "deepseek" provider, used by the catalog when that provider has no
// base URL of its own.
inline constexpr const char* defaultBaseURL = "https://api.deepseek.com/v1";

// A non-streamed reply, and an error reply, are read up to this size.
inline constexpr size_t kMaxReplyBody = 1u << 20;

struct Endpoint {
  std::string BaseURL;
  std::string APIKey;
  std::string Root;  // the data folder, carried for the caller

  bool Live() const;
  // The chat model of one model id: the remote client when a key is set, else the preview model.
  // Never fails; a keyed endpoint without a base URL gives a client whose calls fail with
  // "模型请求失败：没有接口地址。" (a key is never sent to an address the user did not give).
  std::shared_ptr<ChatBackend> Model(const base::Context& ctx, const std::string& modelID) const;
};

// The HTTP client of chat requests with the limits of its calls (connect and TLS 15 s each,
// keep-alive 30 s, replyHeaderTimeout for the headers, no overall limit). Image and video
// clients use the same.
struct ChatClient {
  std::shared_ptr<net::Client> http;
  net::Limits limits;
};
ChatClient newChatClient();

// The request body of a chat-completions call, as compact JSON.
std::string chatRequestBody(const std::string& modelID, const std::vector<ModelMessage>& messages,
                            const CallOptions& opts, bool stream);
// The wire form of the messages (what "messages" holds).
base::Json wire(const std::vector<ModelMessage>& messages);
// A reply body as one assistant message, or the failure its status and body give.
base::Result<ModelMessage> completionMessage(std::string_view body, int code, std::string_view statusText);

// The preview model's reply to a conversation.
std::string previewReply(const std::vector<ModelMessage>& messages);

class remote final : public ChatBackend {
 public:
  remote(std::string baseURL, std::string apiKey, std::string modelID);

  base::Result<ModelMessage> Generate(const base::Context& ctx, const std::vector<ModelMessage>& messages,
                                      const CallOptions& opts) override;
  base::Result<StreamReader> Stream(const base::Context& ctx, const std::vector<ModelMessage>& messages,
                                    const CallOptions& opts) override;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& modelID() const { return modelID_; }

  // A sent request: its reply stream and the cancel of the request's own context. Closing the
  // body cancels the request.
  struct Reply {
    std::unique_ptr<net::Stream> body;
    base::Context request;
    void Close();
  };
  base::Result<Reply> post(const base::Context& ctx, const std::vector<ModelMessage>& messages,
                           const CallOptions& opts, bool stream) const;
  base::Error redact(const base::Error& e) const;

 private:
  std::string baseURL_;
  std::string apiKey_;
  std::string modelID_;
  ChatClient http_;
  net::Duration idle_;
};

class preview final : public ChatBackend {
 public:
  base::Result<ModelMessage> Generate(const base::Context& ctx, const std::vector<ModelMessage>& messages,
                                      const CallOptions& opts) override;
  base::Result<StreamReader> Stream(const base::Context& ctx, const std::vector<ModelMessage>& messages,
                                    const CallOptions& opts) override;
};

}  // namespace model

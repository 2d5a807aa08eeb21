#pragma once
// Classified model failures, the removal of keys and other sensitive text from error texts, and
// the failure log line.
//
// A Failure travels as a base::Error of kind ErrorKind::Failure whose code packs the failure kind
// and the HTTP status (kind * 1000 + status); FailureOf reads it back. Redaction keeps both.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace model {

enum class FailureKind : int {
  Other = 0,       // carries only its message
  Connection = 1,  // the connection broke or the body ended early
  Timeout = 2,     // a time-out, or a reply that stopped arriving
  Status = 3,      // the provider answered with an HTTP status of 300 or more
};

struct Failure {
  FailureKind Kind = FailureKind::Other;
  int Status = 0;  // the HTTP status for FailureKind::Status, else 0
  std::string message;

  const std::string& Error() const { return message; }
  base::Error Err() const;
};

base::Error MakeFailure(FailureKind kind, int status, std::string message);
std::optional<Failure> FailureOf(const base::Error& e);

// The text of a reply that stopped arriving (the stall watchdog fired).
inline constexpr const char* kStalledText = "模型有一段时间没有继续输出。";
inline constexpr const char* kHeaderTimeoutText = "模型请求失败：等待回复开始超时。";
inline constexpr const char* kConnectTimeoutText = "模型请求失败：连接超时。";
inline constexpr const char* kNoBaseURLText = "模型请求失败：没有接口地址。";
inline constexpr const char* kNoReplyText = "模型没有给出回复。";
inline constexpr const char* kFailedPrefix = "模型请求失败：";
// What the user reads for replies that cannot be read: an event or body that is not the JSON of a
// reply, a line over the reader's limit, a body that is neither events nor JSON, one that ended
// before it was complete, and one that was empty.
inline constexpr const char* kBadReplyText = "模型请求失败：回复里有一段读不懂的内容。";
inline constexpr const char* kLongLineText = "模型请求失败：回复里有一段超过 1 MiB，读不下。";
inline constexpr const char* kCutReplyText = "模型请求失败：回复还没传完，连接就断了。";
inline constexpr const char* kEmptyReplyText = "模型请求失败：回复是空的。";
// "模型请求失败：回复的格式认不出来（<content type>）。"
std::string unknownFormText(std::string_view contentType);
// A transport error while a reply body was being read: the connection broke mid-reply, whatever
// curl called it.
base::Error bodyBroken(const base::Error& e);
inline constexpr const char* kKeyMark = "［密钥］";

// A failure for an HTTP status: "模型请求失败：" and the text, or the status's standard reason
// phrase when the text is blank.
base::Error statusFailure(int code, std::string_view text);
// Time-outs of the HTTP client as the user reads them; other errors unchanged.
base::Error describeTimeout(const base::Error& e);
// Transport errors as failures; cancellations, expired deadlines and other errors unchanged.
base::Error classifyTransport(const base::Error& e);

// Worth trying again (on another model): connection failures, time-outs, 429 and 5xx.
bool Retryable(const base::Error& e);
// The model refused tools: status 404 whose text holds "support tool use" in any case.
bool UnsupportedTools(const base::Error& e);

// Every occurrence of key in the text becomes "［密钥］" (kind and status kept); unchanged when the
// key is empty or absent.
base::Error redactKey(std::string_view key, const base::Error& e);
// Always a new error with the key replaced; a failure's class is not kept (model listing).
base::Error redactSecret(const base::Error& e, std::string_view key);
// The error with its text scrubbed (scrubLog), kind and status kept.
base::Error scrubErr(const base::Error& e);
// Classifies a transport error and removes the key from it.
base::Error fail(std::string_view key, const base::Error& e);

// Data URLs, bearer tokens, prefixed API keys and web addresses replaced by marks.
std::string scrubLog(std::string_view text);
// Only bearer tokens and prefixed API keys replaced, as scrubLog does (texts shown to the user,
// where addresses and data are the point).
std::string scrubSecrets(std::string_view text);

// One scrubbed log line "模型出错（what，which）：text" (or without which); nothing for
// cancellations and expired deadlines.
void LogFailure(std::string_view what, std::string_view which, const base::Error& e);
inline void LogFailure(std::string_view what, std::string_view which, const std::optional<base::Error>& e) {
  if (e) LogFailure(what, which, *e);
}

}  // namespace model

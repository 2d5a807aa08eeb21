#include "model/log.h"

#include <re2/re2.h>

#include "base/log.h"
#include "base/utf8.h"
#include "net/http.h"

namespace model {
namespace {

constexpr int kPack = 1000;

struct Scrubbers {
  // White space here is exactly space, tab, line feed, form feed and carriage return.
  RE2 data{R"(data:[A-Za-z0-9.+\-]+/[A-Za-z0-9.+\-]+;base64,[A-Za-z0-9+/=]+)"};
  RE2 bearer{R"((?i)\bbearer[ \t\n\f\r]+[^ \t\n\f\r]+)"};
  // Secret, restricted and publishable keys as providers issue them ("sk-…", "sk-proj-…",
  // "sk-ant-…", "rk-…", "pk-…").
  RE2 key{R"(\b(?:sk|rk|pk)-[A-Za-z0-9_\-]{4,}\b)"};
  RE2 url{R"(https?://[^ \t\n\f\r]+)"};
};

const Scrubbers& scrubbers() {
  static const Scrubbers* s = new Scrubbers();
  return *s;
}

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  std::string out;
  size_t from = 0;
  for (size_t at; (at = s.find(what, from)) != std::string::npos; from = at + what.size()) {
    out.append(s, from, at - from);
    out.append(with);
  }
  if (from == 0) return;
  out.append(s, from, std::string::npos);
  s = std::move(out);
}

bool isEnded(const base::Error& e) { return e.kind == base::ErrorKind::Canceled || e.kind == base::ErrorKind::Deadline; }

}  // namespace

base::Error Failure::Err() const { return MakeFailure(Kind, Status, message); }

base::Error MakeFailure(FailureKind kind, int status, std::string message) {
  if (status < 0 || status >= kPack) status = 0;
  return base::Error(std::move(message), base::ErrorKind::Failure, static_cast<int>(kind) * kPack + status);
}

std::optional<Failure> FailureOf(const base::Error& e) {
  if (e.kind != base::ErrorKind::Failure) return std::nullopt;
  int k = e.code / kPack;
  if (k < 0 || k > 3) return std::nullopt;
  return Failure{static_cast<FailureKind>(k), e.code % kPack, e.message};
}

base::Error statusFailure(int code, std::string_view text) {
  std::string t(base::utf8::TrimSpace(text));
  if (t.empty()) t = net::StatusText(code);
  return MakeFailure(FailureKind::Status, code, std::string(kFailedPrefix) + t);
}

base::Error describeTimeout(const base::Error& e) {
  net::Fault f = net::FaultOf(e);
  const std::string& t = e.message;
  if (f == net::Fault::HeaderTimeout || t.find("awaiting response headers") != std::string::npos)
    return base::Error(kHeaderTimeoutText);
  if (f == net::Fault::ConnectTimeout || f == net::Fault::TLSTimeout ||
      t.find("TLS handshake timeout") != std::string::npos || t.find("i/o timeout") != std::string::npos)
    return base::Error(kConnectTimeoutText);
  if (f == net::Fault::Stalled || t.find("while reading body") != std::string::npos) return base::Error(kStalledText);
  return e;
}

std::string unknownFormText(std::string_view contentType) {
  std::string t(base::utf8::TrimSpace(contentType));
  if (t.empty()) return "模型请求失败：回复的格式认不出来。";
  return "模型请求失败：回复的格式认不出来（" + t + "）。";
}

base::Error bodyBroken(const base::Error& e) {
  if (net::FaultOf(e) != net::Fault::Connect) return e;
  base::Error out = e;
  out.code = static_cast<int>(net::Fault::Truncated);
  return out;
}

base::Error classifyTransport(const base::Error& e) {
  if (isEnded(e) || e.kind == base::ErrorKind::Failure) return e;
  net::Fault f = net::FaultOf(e);
  if (f == net::Fault::None) return e;  // not a transport error
  if (base::Error d = describeTimeout(e); d.message != e.message) return MakeFailure(FailureKind::Timeout, 0, d.message);
  // The transport's own words (curl's, in English) are kept only as the cause in brackets.
  std::string cause(base::utf8::TrimSpace(e.message));
  switch (f) {
    case net::Fault::Connect:
      return MakeFailure(FailureKind::Connection, 0,
                         cause.empty() ? "模型请求失败：连不上模型服务。" : "模型请求失败：连不上模型服务（" + cause + "）。");
    case net::Fault::Truncated:
      return MakeFailure(FailureKind::Connection, 0, kCutReplyText);
    default: {  // a request that could not be made
      if (cause.rfind(kFailedPrefix, 0) == 0) return e;  // worded already
      base::Error out = e;
      out.message = cause.empty() ? "模型请求失败：接口地址用不了。" : "模型请求失败：接口地址用不了（" + cause + "）。";
      return out;
    }
  }
}

bool Retryable(const base::Error& e) {
  auto f = FailureOf(e);
  if (!f) return false;
  switch (f->Kind) {
    case FailureKind::Connection:
    case FailureKind::Timeout: return true;
    case FailureKind::Status: return f->Status == 429 || f->Status >= 500;
    default: return false;
  }
}

bool UnsupportedTools(const base::Error& e) {
  auto f = FailureOf(e);
  return f && f->Kind == FailureKind::Status && f->Status == 404 &&
         base::utf8::ToLower(f->message).find("support tool use") != std::string::npos;
}

base::Error redactKey(std::string_view key, const base::Error& e) {
  if (key.empty() || e.message.find(key) == std::string::npos) return e;
  base::Error out = e;
  replaceAll(out.message, key, kKeyMark);
  return out;
}

base::Error redactSecret(const base::Error& e, std::string_view key) {
  if (key.empty()) return e;
  std::string text = e.message;
  replaceAll(text, key, kKeyMark);
  // A cancellation stays one, so callers still recognise it.
  base::ErrorKind kind = isEnded(e) ? e.kind : base::ErrorKind::Other;
  return base::Error(std::move(text), kind);
}

base::Error scrubErr(const base::Error& e) {
  std::string s = scrubLog(e.message);
  if (s == e.message) return e;
  base::Error out = e;
  out.message = std::move(s);
  return out;
}

base::Error fail(std::string_view key, const base::Error& e) { return redactKey(key, classifyTransport(e)); }

std::string scrubLog(std::string_view text) {
  const auto& s = scrubbers();
  std::string out(text);
  RE2::GlobalReplace(&out, s.data, "［数据］");
  RE2::GlobalReplace(&out, s.bearer, "Bearer ［密钥］");
  RE2::GlobalReplace(&out, s.key, "［密钥］");
  RE2::GlobalReplace(&out, s.url, "［地址］");
  return out;
}

std::string scrubSecrets(std::string_view text) {
  const auto& s = scrubbers();
  std::string out(text);
  RE2::GlobalReplace(&out, s.bearer, "Bearer ［密钥］");
  RE2::GlobalReplace(&out, s.key, "［密钥］");
  return out;
}

void LogFailure(std::string_view what, std::string_view which, const base::Error& e) {
  if (isEnded(e)) return;
  std::string text = scrubLog(base::utf8::TrimSpace(e.message));
  if (text.empty() || text.find(base::kCanceledText) != std::string::npos ||
      text.find(base::kDeadlineText) != std::string::npos || text.find("这一轮已经取消") != std::string::npos)
    return;
  std::string w(base::utf8::TrimSpace(what));
  if (w.empty()) w = "模型";
  std::string_view m = base::utf8::TrimSpace(which);
  std::string line = "模型出错（" + w;
  if (!m.empty()) {
    line += "，";
    line += m;
  }
  line += "）：";
  line += text;
  base::Log(line);
}

}  // namespace model

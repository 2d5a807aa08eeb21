#include "model/log.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"
#include "testing/support.h"
#include "net/http.h"

namespace model {
namespace {

using testing_support::LogCapture;

// Captures log lines for the duration of a test.
base::Error netError(net::Fault f, std::string text) {
  return base::Error(std::move(text), base::ErrorKind::Io, static_cast<int>(f));
}

TEST(Failures, StatusFailures) {
  struct Case {
    int code;
    std::string text;
    std::string want;
    bool retryable;
    bool unsupportedTools;
  } cases[] = {
      {503, "", "模型请求失败：Service Unavailable", true, false},
      {503, "  ", "模型请求失败：Service Unavailable", true, false},
      {500, "boom", "模型请求失败：boom", true, false},
      {429, "slow down", "模型请求失败：slow down", true, false},
      {401, "bad key", "模型请求失败：bad key", false, false},
      {404, "This model does not Support Tool Use.", "模型请求失败：This model does not Support Tool Use.", false, true},
      {400, "does not support tool use", "模型请求失败：does not support tool use", false, false},
      {404, "no such model", "模型请求失败：no such model", false, false},
      {302, "", "模型请求失败：Found", false, false},
  };
  for (const auto& c : cases) {
    base::Error e = statusFailure(c.code, c.text);
    auto f = FailureOf(e);
    ASSERT_TRUE(f) << c.code;
    EXPECT_EQ(f->Kind, FailureKind::Status);
    EXPECT_EQ(f->Status, c.code);
    EXPECT_EQ(e.message, c.want);
    EXPECT_EQ(Retryable(e), c.retryable) << c.code << " " << c.text;
    EXPECT_EQ(UnsupportedTools(e), c.unsupportedTools) << c.code << " " << c.text;
  }
}

TEST(Failures, TransportClassification) {
  struct Case {
    const char* name;
    base::Error in;
    std::optional<FailureKind> kind;  // nullopt: passed through unchanged
    std::string text;
    bool retryable;
  } cases[] = {
      {"refused", netError(net::Fault::Connect, "Failed to connect to 127.0.0.1 port 9"), FailureKind::Connection,
       "模型请求失败：连不上模型服务（Failed to connect to 127.0.0.1 port 9）。", true},
      {"cut short", netError(net::Fault::Truncated, "transfer closed"), FailureKind::Connection,
       "模型请求失败：回复还没传完，连接就断了。", true},
      {"connect time-out", netError(net::Fault::ConnectTimeout, net::kConnectTimeoutText), FailureKind::Timeout,
       "模型请求失败：连接超时。", true},
      {"handshake time-out", netError(net::Fault::TLSTimeout, net::kTLSTimeoutText), FailureKind::Timeout,
       "模型请求失败：连接超时。", true},
      {"headers late", netError(net::Fault::HeaderTimeout, net::kHeaderTimeoutText), FailureKind::Timeout,
       "模型请求失败：等待回复开始超时。", true},
      {"stalled", netError(net::Fault::Stalled, net::kStalledText), FailureKind::Timeout, "模型有一段时间没有继续输出。",
       true},
      {"cancelled", base::Error(base::kCanceledText, base::ErrorKind::Canceled), std::nullopt, base::kCanceledText, false},
      {"deadline", base::Error(base::kDeadlineText, base::ErrorKind::Deadline), std::nullopt, base::kDeadlineText, false},
      {"bad request", netError(net::Fault::Invalid, "invalid URL"), std::nullopt, "模型请求失败：接口地址用不了（invalid URL）。",
       false},
      {"plain", base::Error("json: bad"), std::nullopt, "json: bad", false},
  };
  for (const auto& c : cases) {
    base::Error out = classifyTransport(c.in);
    EXPECT_EQ(out.message, c.text) << c.name;
    EXPECT_EQ(Retryable(out), c.retryable) << c.name;
    auto f = FailureOf(out);
    if (c.kind) {
      ASSERT_TRUE(f) << c.name;
      EXPECT_EQ(f->Kind, *c.kind) << c.name;
      EXPECT_EQ(f->Status, 0);
    } else {
      EXPECT_FALSE(f) << c.name;
      EXPECT_EQ(out.kind, c.in.kind) << c.name;
    }
  }
  EXPECT_FALSE(Retryable(MakeFailure(FailureKind::Other, 0, kNoBaseURLText)));
}

TEST(Failures, Redaction) {
  base::Error st = statusFailure(401, "key sk-live-123456 refused, sk-live-123456");
  base::Error r = redactKey("sk-live-123456", st);
  EXPECT_EQ(r.message, "模型请求失败：key ［密钥］ refused, ［密钥］");
  ASSERT_TRUE(FailureOf(r));
  EXPECT_EQ(FailureOf(r)->Status, 401);
  EXPECT_EQ(redactKey("", st).message, st.message);
  EXPECT_EQ(redactKey("absent", st).code, st.code);

  base::Error s = redactSecret(st, "not-there");
  EXPECT_EQ(s.message, st.message);
  EXPECT_FALSE(FailureOf(s));  // always a new plain error

  base::Error scrubbed = scrubErr(MakeFailure(FailureKind::Other, 0, "see https://x.test/job/1"));
  EXPECT_EQ(scrubbed.message, "see ［地址］");
  EXPECT_TRUE(FailureOf(scrubbed));
}

TEST(Failures, ScrubbedLogLine) {
  LogCapture cap;
  std::string text =
      "  upstream said: data:image/png;base64,iVBORw0KGgo+/= was refused; Authorization: BEARER abc.def-123 "
      "key sk-proj-Ab_9-xyz and sk-abc stay, see https://api.example.test/v1/chat?x=1\"，再试  ";
  LogFailure("换模型", " 备用模型 ", base::Error(text));
  LogFailure("", "", statusFailure(503, ""));
  LogFailure("这一轮", "m", base::Error(base::kCanceledText, base::ErrorKind::Canceled));
  LogFailure("这一轮", "m", base::Error(base::kDeadlineText, base::ErrorKind::Deadline));
  LogFailure("这一轮", "m", base::Error("模型请求失败：这一轮已经取消。"));
  LogFailure("这一轮", "m", base::Error("   "));
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "模型出错（换模型，备用模型）：upstream said: ［数据］ was refused; Authorization: Bearer ［密钥］ "
            "key ［密钥］ and sk-abc stay, see ［地址］");
  EXPECT_EQ(lines[1], "模型出错（模型）：模型请求失败：Service Unavailable");
}

}  // namespace
}  // namespace model

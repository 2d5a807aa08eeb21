/*
 * Runs the chat clients against a scripted provider: a test queues replies, makes a client through
 * Endpoint::Model, then checks the returned message, the drained chunks or the error, and often
 * the requests the provider recorded. Replies are consumed in the order they were pushed, so the
 * order of calls in a test has to match its pushes. Timeouts are globals that a client reads when
 * it is made, so a test shortens them before binding. Wire conversion, reply parsing and the
 * preview text are also checked directly, without a provider.
 */
#include "model/model.h"

#include <gtest/gtest.h>

#include <thread>

#include "model/log.h"
#include "model/stream.h"
#include "testing/fake_provider.h"
#include "testing/support.h"

namespace model {
namespace {

using namespace std::chrono_literals;
using agentkit::ContentPart;
using agentkit::ImagePart;
using agentkit::ToolCall;
using testing_support::FakeProvider;
using testing_support::FakeReply;

constexpr const char* kKey = "sk-test-0123456789";

// Shortened limits for one test, restored afterwards.
class Limits {
 public:
  // Saves the current globals before overwriting them. An instance has to exist before the client
  // is made, because a client made earlier keeps its old limits. Instances can nest: destruction
  // runs in reverse order, so the inner one puts back the outer one's values first.
  Limits(net::Duration header, net::Duration idle) : header_(replyHeaderTimeout), idle_(replyIdleTimeout) {
    replyHeaderTimeout = header;
    replyIdleTimeout = idle;
  }
  ~Limits() {
    replyHeaderTimeout = header_;
    replyIdleTimeout = idle_;
  }

 private:
  net::Duration header_, idle_;
};

// The blanks around the key are deliberate input. The provider later echoes the bare key in an
// error, and that text can be masked only if the client trimmed the key it holds.
std::shared_ptr<ChatBackend> bind(const FakeProvider& fake, const std::string& modelID = "m-1") {
  return Endpoint{fake.BaseURL(), std::string("  ") + kKey + " ", ""}.Model(base::Context::Background(), modelID);
}

struct Drained {
  std::vector<ModelMessage> chunks;
  std::optional<base::Error> err;
};

// Recv has three outcomes: an error, an empty optional at the normal end, or a chunk. Chunks
// received before an error are kept, so a test can check both what arrived and how the stream
// failed.
Drained drain(StreamReader& r) {
  Drained d;
  for (;;) {
    auto c = r.Recv();
    if (!c) {
      d.err = c.error();
      break;
    }
    if (!*c) break;
    d.chunks.push_back(std::move(**c));
  }
  return d;
}

// One message for each awkward shape: text beside parts, a picture without text, pictures lacking
// both data and address, an empty assistant turn, a tool call without a type, and a tool result
// with broken text. The expected wire form is the chat_request.json fixture, so a change here,
// even of order, needs the same change there.
std::vector<ModelMessage> conversation() {
  ModelMessage user = agentkit::UserMessage("看看这张图");
  user.user_input_parts = {ContentPart{.type = "text", .text = "ignored"},
                           ContentPart{.type = "image_url", .image = ImagePart{.base64_data = "iVBORw0KGgo="}},
                           ContentPart{.type = "image_url", .image = ImagePart{}}};
  ModelMessage onlyPicture{.role = "user"};
  onlyPicture.user_input_parts = {
      ContentPart{.type = "image_url", .image = ImagePart{.url = "https://img.test/a.jpg", .mime_type = "image/jpeg"}}};
  ModelMessage noAddress = agentkit::UserMessage("no address");
  noAddress.user_input_parts = {ContentPart{.type = "image_url", .image = ImagePart{.mime_type = "image/png"}}};
  ModelMessage asks = agentkit::AssistantMessage(
      "", {ToolCall{.index = 3, .id = "c1", .type = "", .function = {"read_file", R"({"path":"a.txt"})"}}});
  asks.reasoning_content = "never sent";
  // Neither byte run is valid UTF-8: 0xff can never occur in it, and ed a0 80 would encode the
  // surrogate U+D800. The request must still come out as valid JSON text.
  ModelMessage toolResult = agentkit::ToolMessage(std::string("bad \xff bytes \xed\xa0\x80 end"), "c1", "read_file");
  toolResult.user_input_parts = {ContentPart{.type = "image_url", .image = ImagePart{.base64_data = "AAAA"}}};
  return {agentkit::SystemMessage("你是助手 <b>&"),
          user,
          onlyPicture,
          noAddress,
          ModelMessage{.role = "assistant"},  // empty: left out
          asks,
          toolResult,
          agentkit::ToolMessage("", "c2", "")};
}

// Covers a complete tool, one with neither description nor schema, and one without a name. The
// fixture also fixes how these are written.
CallOptions tools() {
  CallOptions o;
  o.tools = {agentkit::ToolInfo{"read_file", "读取文件", base::Json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})")},
             agentkit::ToolInfo{"now", "", nullptr}, agentkit::ToolInfo{"", "nameless", nullptr}};
  return o;
}

TEST(Remote, RequestBodyAndHeaders) {
  FakeProvider fake;
  fake.PushChat(FakeReply::JSON(FakeProvider::Completion("好")));
  fake.PushChat(FakeReply::JSON(FakeProvider::Completion("好")));
  // The extra slashes must be stripped before the route is appended, otherwise the recorded path
  // would not be exactly /chat/completions.
  auto m = Endpoint{fake.BaseURL() + "///", kKey, ""}.Model(base::Context::Background(), "m-1");
  auto r = m->Generate(base::Context::Background(), conversation(), tools());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->content, "好");

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/chat/completions");
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // This compares bytes, not parsed JSON, so key order, spacing and escaping are all part of the
  // check.
  EXPECT_EQ(reqs[0].body, testing_support::ReadFile(testing_support::Fixture("model/chat_request.json")));

  // A streamed request adds only "stream"; the options' model id wins when set; no tools key
  // without tools.
  CallOptions named;
  named.model = "other";
  std::string body = chatRequestBody("m-1", {agentkit::UserMessage("hi")}, named, true);
  EXPECT_EQ(body, R"({"model":"other","messages":[{"role":"user","content":"hi"}],"stream":true})");
}

// Each row gives a status and body, then either the expected message or the error text. Blank
// content is replaced by the reasoning, which is then cleared, but in the row with tool calls the
// reasoning stays where it is. In that row the nameless third call is dropped, and the second,
// which has no id, becomes "call-2" from its position counted from one.
TEST(Remote, CompletionReplies) {
  struct Case {
    const char* name;
    int code;
    std::string body;
    std::string content, reasoning;
    std::vector<std::string> callIDs;
    std::string err;
  } cases[] = {
      {"reasoning stands in for blank content", 200,
       R"({"choices":[{"message":{"content":"  ","reasoning_content":"想好了"}}]})", "想好了", "", {}, ""},
      {"both kept", 200, R"({"choices":[{"message":{"content":"答","reasoning_content":"想"}}]})", "答", "想", {}, ""},
      {"tool ids", 200,
       R"({"choices":[{"message":{"content":"","reasoning_content":"r","tool_calls":[)"
       R"({"id":"a","function":{"name":"x","arguments":"{}"}},{"function":{"name":"y","arguments":"{}"}},)"
       R"({"id":"z","function":{"name":"","arguments":"{}"}}]}}]})",
       "", "r", {"a", "call-2"}, ""},
      {"status with message", 500, R"({"error":{"message":"overloaded"}})", "", "", {}, "模型请求失败：overloaded"},
      {"status without JSON", 404, "<html>nope</html>", "", "", {}, "模型请求失败：404 Not Found"},
      {"no choices", 200, R"({"error":{"message":"odd"}})", "", "", {}, kNoReplyText},
      {"empty choices", 200, R"({"choices":[]})", "", "", {}, kNoReplyText},
  };
  for (const auto& c : cases) {
    // The status text matters just for the 404 row, whose body holds no JSON message. The 500 row
    // passes "x" and still expects "overloaded", which shows that a message in the body wins over
    // the status text.
    auto m = completionMessage(c.body, c.code, c.code == 404 ? "404 Not Found" : "x");
    if (!c.err.empty()) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().message, c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << m.error().message;
    EXPECT_EQ(m->role, "assistant");
    EXPECT_EQ(m->content, c.content) << c.name;
    EXPECT_EQ(m->reasoning_content, c.reasoning) << c.name;
    std::vector<std::string> ids;
    for (const auto& t : m->tool_calls) {
      ids.push_back(t.id);
      EXPECT_EQ(t.type, "function");
      EXPECT_FALSE(t.index);
    }
    EXPECT_EQ(ids, c.callIDs) << c.name;
  }
  // An unparsable body with status 200 is an error that carries no Failure record, so callers must
  // test FailureOf before reading a kind or status from it.
  auto bad = completionMessage("not json", 200, "200 OK");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(FailureOf(bad.error()));
}

TEST(Remote, StreamOfServerSentEvents) {
  FakeProvider fake;
  std::string toolDelta =
      R"({"choices":[{"delta":{"tool_calls":[{"id":"c1","function":{"name":"read_file","arguments":""}},)"
      R"({"index":5,"type":"custom","function":{"name":"now"}}]}}]})";
  // Mixes what an event stream may contain: a comment, event/id/retry fields, "data:" without a
  // space, and an empty delta. None of these adds a chunk of its own, so three remain: reasoning,
  // text and tool calls. Everything after [DONE] is ignored, even text that would not parse.
  fake.PushChat(FakeReply::SSE({": keep-alive\n\n", "event: delta\nid: 1\nretry: 10\n" + FakeProvider::Delta("", "想"),
                                "data:" + std::string(R"({"choices":[{"delta":{"content":""}}]})") + "\n\n",
                                FakeProvider::Delta("你好"), FakeProvider::Data(toolDelta),
                                "data: [DONE]\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n\n{{garbage"}));
  auto r = bind(fake)->Stream(base::Context::Background(), {agentkit::UserMessage("hi")}, {});
  ASSERT_TRUE(r) << r.error().message;
  auto d = drain(*r);
  ASSERT_FALSE(d.err) << d.err->message;
  ASSERT_EQ(d.chunks.size(), 3u);
  EXPECT_EQ(d.chunks[0].reasoning_content, "想");
  EXPECT_EQ(d.chunks[0].content, "");
  EXPECT_EQ(d.chunks[1].content, "你好");
  ASSERT_EQ(d.chunks[2].tool_calls.size(), 2u);
  // A call without an index takes its position in the delta, here 0, and a missing type becomes
  // "function". Values the provider does send, 5 and "custom", are kept.
  EXPECT_EQ(d.chunks[2].tool_calls[0].index, 0);
  EXPECT_EQ(d.chunks[2].tool_calls[0].type, "function");
  EXPECT_EQ(d.chunks[2].tool_calls[1].index, 5);
  EXPECT_EQ(d.chunks[2].tool_calls[1].type, "custom");
  EXPECT_NE(fake.Requests()[0].body.find(R"("stream":true)"), std::string::npos);
}

TEST(Remote, StreamForms) {
  FakeProvider fake;
  // A provider that ignores the stream flag answers with one JSON completion.
  fake.PushChat(FakeReply::JSON("\n\r\n  " + FakeProvider::Completion("整段", "想")));
  // Labelled JSON but written as events.
  fake.PushChat(FakeReply::JSON(FakeProvider::Delta("事件")));
  // An error event after a chunk.
  fake.PushChat(FakeReply::SSE({FakeProvider::Delta("半"), FakeProvider::Data(R"({"error":{"message":"quota"}})")}));
  // A body that ends without [DONE], and one that is empty.
  fake.PushChat(FakeReply::SSE({FakeProvider::Delta("a"), FakeProvider::Delta("b")}));
  fake.PushChat(FakeReply::JSON(""));
  auto m = bind(fake);
  // Each call consumes the next queued reply. If Stream itself fails, that is recorded and an
  // empty result returned, so the code after it never dereferences an error.
  auto run = [&] {
    auto r = m->Stream(base::Context::Background(), {agentkit::UserMessage("hi")}, {});
    EXPECT_TRUE(r);
    return r ? drain(*r) : Drained{};
  };
  // The leading line breaks and blanks must be skipped before the body can be recognised as one
  // JSON object. The whole completion then arrives as a single chunk.
  auto plain = run();
  ASSERT_FALSE(plain.err);
  ASSERT_EQ(plain.chunks.size(), 1u);
  EXPECT_EQ(plain.chunks[0].content, "整段");
  EXPECT_EQ(plain.chunks[0].reasoning_content, "想");

  // The content type says JSON but the body holds events, so the form of the body has to decide
  // how it is read.
  auto sse = run();
  ASSERT_EQ(sse.chunks.size(), 1u);
  EXPECT_EQ(sse.chunks[0].content, "事件");

  auto failed = run();
  ASSERT_EQ(failed.chunks.size(), 1u);
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->message, "模型请求失败：quota");
  // An error sent inside a stream that has begun is not retryable, unlike the 429 status tested
  // below.
  EXPECT_FALSE(Retryable(*failed.err));

  auto open = run();
  EXPECT_FALSE(open.err);
  EXPECT_EQ(open.chunks.size(), 2u);

  // Stream succeeds because the headers arrived; the empty body shows up as a Connection failure
  // on the first Recv. Ending without [DONE] is thus accepted after chunks, but not when nothing
  // came at all.
  auto empty = run();
  ASSERT_TRUE(empty.err);
  EXPECT_EQ(FailureOf(*empty.err)->Kind, FailureKind::Connection);
}

// Three replies serve three calls through one client. 429 and 503 must be retryable, an echoed key
// must be masked in the message, and a 503 without a message falls back to its status line.
TEST(Remote, StatusFailuresAndKeys) {
  FakeProvider fake;
  fake.PushChat(FakeReply::Error(429, "rate limited"));
  fake.PushChat(FakeReply::Error(401, std::string("bad key ") + kKey));
  fake.PushChat(FakeReply::Error(503, ""));
  auto m = bind(fake);
  auto r = m->Stream(base::Context::Background(), {agentkit::UserMessage("hi")}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Retryable(r.error()));
  EXPECT_EQ(r.error().message, "模型请求失败：rate limited");

  auto g = m->Generate(base::Context::Background(), {agentkit::UserMessage("hi")}, {});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, "模型请求失败：bad key ［密钥］");
  EXPECT_EQ(FailureOf(g.error())->Status, 401);

  auto s = m->Stream(base::Context::Background(), {agentkit::UserMessage("hi")}, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "模型请求失败：503 Service Unavailable");
  EXPECT_TRUE(Retryable(s.error()));

  // A keyed endpoint without a base URL never sends the key anywhere.
  auto nowhere = Endpoint{"  ", kKey, ""}.Model(base::Context::Background(), "m");
  auto n = nowhere->Generate(base::Context::Background(), {agentkit::UserMessage("hi")}, {});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, kNoBaseURLText);
  // Still three: the call without a base URL failed before anything was sent.
  EXPECT_EQ(fake.Requests().size(), 3u);
}

TEST(Remote, StallWatchdog) {
  // The five-second header limit leaves room for the first two replies, so they exercise the
  // one-second idle limit alone.
  Limits lim(5s, 1s);
  FakeProvider fake;
  // One byte every half second never trips a one-second stall limit.
  FakeReply slow = FakeReply::Trickle(": \n", 500ms);
  slow.parts.push_back(FakeProvider::Delta("慢") + "data: [DONE]\n\n");
  fake.PushChat(slow);
  // A reply that goes silent after its first chunk.
  FakeReply silent = FakeReply::SSE({FakeProvider::Delta("先")});
  // Without this the connection would close after the chunk, which counts as a normal end instead
  // of a stall.
  silent.holdOpen = true;
  fake.PushChat(silent);
  // Headers that never come.
  FakeReply late = FakeReply::SSE({FakeProvider::Delta("迟")});
  late.delayHeaders = 3s;
  fake.PushChat(late);

  auto m = bind(fake);
  auto r = m->Stream(base::Context::Background(), {agentkit::UserMessage("hi")}, {});
  ASSERT_TRUE(r);
  // The trickled bytes form an event-stream comment and give no chunk, so the idle limit must
  // restart on received bytes, not on parsed events.
  auto d = drain(*r);
  EXPECT_FALSE(d.err) << d.err->message;
  ASSERT_EQ(d.chunks.size(), 1u);
  EXPECT_EQ(d.chunks[0].content, "慢");

  r = m->Stream(base::Context::Background(), {agentkit::UserMessage("hi")}, {});
  ASSERT_TRUE(r);
  d = drain(*r);
  ASSERT_EQ(d.chunks.size(), 1u);
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err->message, "模型有一段时间没有继续输出。");
  EXPECT_EQ(FailureOf(*d.err)->Kind, FailureKind::Timeout);

  // A new client is needed below, since m still has the five-second limit and would accept headers
  // that come after three seconds. With 300 ms the wait fails inside Stream, before there is a
  // reader.
  Limits headers(300ms, 1s);
  auto h = bind(fake)->Stream(base::Context::Background(), {agentkit::UserMessage("hi")}, {});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "模型请求失败：等待回复开始超时。");
  EXPECT_TRUE(Retryable(h.error()));
}

TEST(Remote, ClosingTheReaderOrCancellingEndsTheRequest) {
  FakeProvider fake;
  FakeReply held = FakeReply::SSE({FakeProvider::Delta("一")});
  held.holdOpen = true;
  fake.PushChat(held);
  fake.PushChat(held);
  auto m = bind(fake);
  auto r = m->Stream(base::Context::Background(), {agentkit::UserMessage("hi")}, {});
  ASSERT_TRUE(r);
  // Receiving a chunk first proves the reply is under way. As the provider holds it open, a
  // disconnect can then come only from the client's side.
  auto first = r->Recv();
  ASSERT_TRUE(first && *first);
  r->Close();
  EXPECT_TRUE(fake.WaitClientGone(1s));

  auto ctx = base::Context::Background().WithCancel();
  r = m->Stream(ctx, {agentkit::UserMessage("hi")}, {});
  ASSERT_TRUE(r);
  first = r->Recv();
  ASSERT_TRUE(first && *first);
  // Cancelling the caller's context must end a stream that is already open. The next Recv reports
  // Canceled, which is not retryable, so a caller's stop is not mistaken for a lost connection.
  ctx.Cancel();
  auto next = r->Recv();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, base::ErrorKind::Canceled);
  EXPECT_FALSE(Retryable(next.error()));
}

TEST(Preview, AnswersWithoutAKey) {
  // A key of nothing but blanks counts as no key, so the preview model is chosen although a base
  // URL is set.
  auto m = Endpoint{"https://example.test/v1", " \t", ""}.Model(base::Context::Background(), "m");
  auto r = m->Generate(base::Context::Background(),
                       {agentkit::UserMessage("早"), agentkit::AssistantMessage("嗯"), agentkit::UserMessage("你好")}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->role, "assistant");
  EXPECT_EQ(r->content, "收到。「你好」我先按这个往下看。");
  EXPECT_TRUE(r->tool_calls.empty());

  std::string thirty = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  // The quote is cut after 24 characters and an ellipsis added. The count is in characters, not
  // bytes: these 24 take 72 bytes in UTF-8.
  EXPECT_EQ(previewReply({agentkit::UserMessage(thirty)}),
            "收到。「一二三四五六七八九十一二三四五六七八九十一二三四…」我先按这个往下看。");
  EXPECT_EQ(previewReply({agentkit::SystemMessage("x")}), "收到。「」我先按这个往下看。");

  auto s = m->Stream(base::Context::Background(), {agentkit::UserMessage("你好")}, {});
  ASSERT_TRUE(s);
  auto d = drain(*s);
  ASSERT_EQ(d.chunks.size(), 1u);
  EXPECT_EQ(d.chunks[0].content, "收到。「你好」我先按这个往下看。");
  // Live looks at the trimmed key and not at the base URL, so "k" without an address is live
  // although its calls would fail.
  EXPECT_FALSE((Endpoint{"", " ", ""}.Live()));
  EXPECT_TRUE((Endpoint{"", "k", ""}.Live()));
}

}  // namespace
}  // namespace model

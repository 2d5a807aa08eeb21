/*
 * Checks the joining of chunks, the JSON round trip and the pipe's ordering and closing rules. The
 * message tests work on plain values. Two pipe tests run the writer on its own thread with a small
 * capacity, so that sends can block, and the others stay on one thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "agentkit/chat_backend.h"
#include "agentkit/message.h"

namespace agentkit {
namespace {

// Builds one tool-call fragment. An empty id marks a continuation, which also gets an empty type;
// the type is worked out before id is moved from.
ToolCall Delta(std::optional<int> index, std::string id, std::string name, std::string args) {
  std::string type = id.empty() ? "" : "function";
  return ToolCall{.index = index, .id = std::move(id), .type = std::move(type), .function = {std::move(name), std::move(args)}};
}

// Three fragments of index 0, {"pa then th": then "a"}, join into {"path":"a"}. The last chunk has
// no role, which must not count as a mismatch.
TEST(ConcatMessages, GroupsToolCallsByIndexAndJoinsArguments) {
  std::vector<ModelMessage> chunks = {
      {.role = kRoleAssistant, .reasoning_content = "想", .tool_calls = {Delta(0, "c1", "read_file", "{\"pa")}},
      {.role = kRoleAssistant, .content = "好", .tool_calls = {Delta(0, "", "", "th\":")}},
      {.role = "", .content = "的", .reasoning_content = "想", .tool_calls = {Delta(0, "", "", "\"a\"}")}},
  };
  auto m = ConcatMessages(chunks);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->role, kRoleAssistant);
  EXPECT_EQ(m->content, "好的");
  EXPECT_EQ(m->reasoning_content, "想想");
  ASSERT_EQ(m->tool_calls.size(), 1u);
  EXPECT_EQ(m->tool_calls[0].id, "c1");
  EXPECT_EQ(m->tool_calls[0].function.name, "read_file");
  EXPECT_EQ(m->tool_calls[0].function.arguments, "{\"path\":\"a\"}");
}

// The second chunk lists index 1 before index 0, so matching by position in the chunk would give
// {] and [}.
TEST(ConcatMessages, SeparateIndexesStaySeparateAndRolesMustAgree) {
  std::vector<ModelMessage> chunks = {
      {.role = kRoleAssistant, .tool_calls = {Delta(0, "a", "x", "{"), Delta(1, "b", "y", "[")}},
      {.tool_calls = {Delta(1, "", "", "]"), Delta(0, "", "", "}")}},
  };
  auto m = ConcatMessages(chunks);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->tool_calls.size(), 2u);
  EXPECT_EQ(m->tool_calls[0].function.arguments, "{}");
  EXPECT_EQ(m->tool_calls[1].function.arguments, "[]");

  EXPECT_FALSE(ConcatMessages({UserMessage("a"), AssistantMessage("b")}));
  EXPECT_FALSE(ConcatMessages({}));
}

// The decoded message starts from defaults, so a field dropped in either direction shows up in the
// comparison; that is why the fields of m are filled in.
TEST(MessageJSON, EveryFieldRoundTrips) {
  ModelMessage m{.role = kRoleUser,
                 .content = "看图\n\"引号\"",
                 .reasoning_content = "r",
                 .tool_calls = {ToolCall{.index = 3, .id = "i", .type = "function", .function = {"f", "{\"a\":1}"}}},
                 .tool_call_id = "tc",
                 .tool_name = "tn",
                 .user_input_parts = {ContentPart{.type = kPartText, .text = "t"},
                                      ContentPart{.type = kPartImageURL,
                                                  .image = ImagePart{.url = "", .base64_data = "AAA=", .mime_type = "image/jpeg"}}},
                 .output_parts = {ContentPart{.type = kPartImageURL, .image = ImagePart{.url = "https://x/y.png"}}}};
  auto text = base::MarshalUTF8(MessageToJSON(m));
  ModelMessage back;
  ASSERT_TRUE(base::DecodeText(text, back));
  EXPECT_EQ(back, m);
}

// Five chunks and an error are six items for two places, so the writer can finish only as the
// reader makes room.
TEST(MessagePipe, DeliversInOrderThenErrorThenEnd) {
  auto [r, w] = MessagePipe(2);
  std::thread t([w = std::move(w)]() mutable {
    for (int i = 0; i < 5; i++) w.Send(AssistantMessage(std::to_string(i)));
    w.SendError(base::Error("坏了"));
    w.Close();
  });
  std::string got;
  for (;;) {
    auto x = r.Recv();
    if (!x) {
      EXPECT_EQ(x.error().message, "坏了");
      break;
    }
    ASSERT_TRUE(*x);
    got += (*x)->content;
  }
  EXPECT_EQ(got, "01234");
  auto end = r.Recv();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  t.join();
}

// The one received chunk and the one that fits in the queue make at most two sends succeed, within
// the bound of 3. The flag last is read only after join, so it needs no atomic.
TEST(MessagePipe, ClosingTheReaderStopsABlockedWriter) {
  auto [r, w] = MessagePipe(1);
  std::atomic<int> sent{0};
  bool last = true;
  std::thread t([&, w = std::move(w)]() mutable {
    while (w.Send(AssistantMessage("x"))) sent++;
    last = false;
  });
  auto first = r.Recv();
  ASSERT_TRUE(first && *first);
  r.Close();
  t.join();
  EXPECT_FALSE(last);
  EXPECT_LE(sent.load(), 3);
}

TEST(MessagePipe, ReaderCloseHookWakesTheWriterOnce) {
  auto [r, w] = MessagePipe();
  int calls = 0;
  w.OnReaderClosed([&] { ++calls; });
  r.Close();
  // The first close used up the hook, so this one must not run it again.
  r.Close();
  EXPECT_EQ(calls, 1);
  w.OnReaderClosed([&] { ++calls; });  // already closed: runs at once
  EXPECT_EQ(calls, 2);
}

TEST(MessagePipe, ReadAllJoinsAFinishedStream) {
  auto r = StreamReader::Of({AssistantMessage("你"), AssistantMessage("好")});
  auto m = ReadAll(r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->content, "你好");
  // The chunk before the error is not returned: ReadAll gives the error alone.
  auto bad = StreamReader::Of({AssistantMessage("你")}, base::Error("断了"));
  auto e = ReadAll(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "断了");
}

}  // namespace
}  // namespace agentkit

#include "net/sse.h"

#include <gtest/gtest.h>

#include <random>

namespace net {
namespace {

std::vector<SSEEvent> parse(SSEParser::Mode mode, std::string_view text, std::vector<size_t> cuts = {},
                            base::Status* status = nullptr, size_t maxLine = kMaxSSELine) {
  SSEParser p(mode, maxLine);
  std::vector<SSEEvent> out;
  auto emit = [&](SSEEvent&& e) {
    bool more = e.data != "[DONE]";
    out.push_back(std::move(e));
    return more;
  };
  size_t at = 0;
  base::Status st = base::Ok();
  cuts.push_back(text.size());
  for (size_t cut : cuts) {
    if (!st) break;
    st = p.Feed(text.substr(at, cut - at), emit);
    at = cut;
  }
  if (st) st = p.Finish(emit);
  if (status) *status = st;
  return out;
}

std::vector<std::string> datas(const std::vector<SSEEvent>& evs) {
  std::vector<std::string> d;
  for (const auto& e : evs) d.push_back(e.data);
  return d;
}

TEST(SSEParser, DataLinesEachLineIsOneEvent) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"plain", "data: {\"a\":1}\n\ndata: {\"b\":2}\n\n", {"{\"a\":1}", "{\"b\":2}"}},
      {"no space after colon", "data:{\"a\":1}\n", {"{\"a\":1}"}},
      {"lines never joined", "data: one\ndata: two\n\n", {"one", "two"}},
      {"comments and fields ignored", ": ping\nevent: delta\nid: 7\nretry: 100\ndata: x\n\n", {"x"}},
      {"carriage returns", "data: x\r\n\r\ndata: y\r\n", {"x", "y"}},
      {"blank payload skipped", "data:   \n\ndata: z\n", {"z"}},
      {"surrounding white space", "   data:  w  \t\n", {"w"}},
      {"last line without line feed", "data: tail", {"tail"}},
      {"stops at DONE", "data: a\n\ndata: [DONE]\n\ndata: after\ngarbage{{{\n", {"a", "[DONE]"}},
      {"other lines", "hello\nDATA: no\ndata: yes\n", {"yes"}},
  };
  for (const auto& c : cases) EXPECT_EQ(datas(parse(SSEParser::Mode::DataLines, c.text)), c.want) << c.name;
}

TEST(SSEParser, DataLinesCarryTheEventName) {
  auto evs = parse(SSEParser::Mode::DataLines, "event: endpoint\ndata: /messages?s=1\n\ndata: next\n");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].type, "endpoint");
  EXPECT_EQ(evs[1].type, "");
}

TEST(SSEParser, StandardEvents) {
  std::string text =
      ": hello\n"
      "event: endpoint\n"
      "data: /messages?session=abc\n"
      "\n"
      "id: 42\n"
      "data: {\"jsonrpc\":\n"
      "data:  \"2.0\"}\n"
      "\n"
      "event: lonely\n"
      "\n"
      "data\n"
      "\n"
      "data: unfinished\n";
  auto evs = parse(SSEParser::Mode::Events, text);
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].type, "endpoint");
  EXPECT_EQ(evs[0].data, "/messages?session=abc");
  EXPECT_EQ(evs[1].type, "message");
  EXPECT_EQ(evs[1].id, "42");
  EXPECT_EQ(evs[1].data, "{\"jsonrpc\":\n \"2.0\"}");
  EXPECT_EQ(evs[2].data, "");  // a data field with no value still makes an event
  EXPECT_EQ(evs[2].id, "42");  // the last id stays
}

// "retry" sets the stream's reconnection time: digits only, the last valid one wins, and it is a
// setting of the stream rather than of an event (a retry-only block dispatches nothing).
TEST(SSEParser, RetrySetsTheReconnectionTime) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"none", "id: 1\ndata: x\n\n", std::nullopt},
      {"alone before the close", "id: 1\nretry: 500\ndata:\n\n", 500},
      {"no space", "retry:250\n\n", 250},
      {"last valid wins", "retry: 100\n\nretry: 200\nretry: x1\nretry: -5\nretry: 1.5\nretry:\n\n", 200},
      {"zero", "retry: 0\n", 0},
      {"not digits", "retry: soon\n", std::nullopt},
      {"huge stays huge", "retry: 99999999999999999999999\n", INT64_MAX},
  };
  for (const auto& c : cases) {
    SSEParser p(SSEParser::Mode::Events);
    int events = 0;
    auto emit = [&](SSEEvent&&) {
      ++events;
      return true;
    };
    ASSERT_TRUE(p.Feed(c.text, emit));
    ASSERT_TRUE(p.Finish(emit));
    EXPECT_EQ(p.Retry(), c.want) << c.name;
  }
  SSEParser p(SSEParser::Mode::Events);
  int events = 0;
  auto emit = [&](SSEEvent&&) { return ++events, true; };
  ASSERT_TRUE(p.Feed("ret", emit));
  ASSERT_TRUE(p.Feed("ry: 7", emit));
  ASSERT_TRUE(p.Feed("50\n\n", emit));
  EXPECT_EQ(p.Retry(), 750);
  EXPECT_EQ(events, 0);
}

TEST(SSEParser, ChunkingDoesNotMatter) {
  std::string text = ": c\r\nevent: e\ndata: {\"x\":\"\xe4\xbd\xa0\xe5\xa5\xbd\"}\r\n\r\nid: 1\ndata: two\ndata: three\n\n";
  for (auto mode : {SSEParser::Mode::DataLines, SSEParser::Mode::Events}) {
    auto whole = parse(mode, text);
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
      std::vector<size_t> cuts;
      for (size_t i = 1; i < text.size(); ++i)
        if (rng() % 4 == 0) cuts.push_back(i);
      auto parts = parse(mode, text, cuts);
      ASSERT_EQ(parts.size(), whole.size());
      for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(parts[i].data, whole[i].data);
        EXPECT_EQ(parts[i].type, whole[i].type);
        EXPECT_EQ(parts[i].id, whole[i].id);
      }
    }
  }
}

TEST(SSEParser, OverlongLineEndsTheReading) {
  std::string text = "data: ok\n" + std::string("data: ") + std::string(100, 'y') + "\ndata: never\n";
  base::Status st;
  auto evs = parse(SSEParser::Mode::DataLines, text, {}, &st, 64);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kSSELineTooLong);
  EXPECT_EQ(datas(evs), std::vector<std::string>{"ok"});
  evs = parse(SSEParser::Mode::DataLines, text, {20, 40, 60}, &st, 64);
  ASSERT_FALSE(st);
  EXPECT_EQ(datas(evs), std::vector<std::string>{"ok"});
}

TEST(SSEParser, Sniffing) {
  EXPECT_EQ(SniffEventStream("Text/Event-Stream; charset=utf-8", "{"), true);
  EXPECT_EQ(SniffEventStream("", "\n\r\t {\"choices\":[]}"), false);
  EXPECT_EQ(SniffEventStream("application/json", "data: {}"), true);
  EXPECT_EQ(SniffEventStream("application/json", " \n"), std::nullopt);
}

}  // namespace
}  // namespace net

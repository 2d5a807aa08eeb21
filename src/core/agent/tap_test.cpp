/*
 * Runs streamTap over a scripted model and checks both what it forwards and what it reports.
 * Recorder writes the three kinds of callback into one list of tagged strings, so their relative
 * order can be compared directly. The chunk and call helpers build the scripted messages.
 */
#include "agent/tap.h"

#include <gtest/gtest.h>

#include <mutex>

namespace agent {
namespace {

using agentkit::ModelMessage;
using agentkit::ToolCall;

// One script serves both paths: Generate joins the chunks into a single message, and Stream plays
// them one by one, then ends with err if it is set.
class Scripted final : public agentkit::ChatBackend {
 public:
  std::vector<ModelMessage> chunks;
  std::optional<base::Error> err;
  base::Result<ModelMessage> Generate(const base::Context&, const std::vector<ModelMessage>&,
                                      const agentkit::CallOptions&) override {
    return agentkit::ConcatMessages(chunks);
  }
  base::Result<agentkit::StreamReader> Stream(const base::Context&, const std::vector<ModelMessage>&,
                                              const agentkit::CallOptions&) override {
    return agentkit::StreamReader::Of(chunks, err);
  }
};

ModelMessage chunk(std::string text, std::string reasoning = "", std::vector<ToolCall> calls = {}) {
  ModelMessage m{.role = "assistant", .content = std::move(text)};
  m.reasoning_content = std::move(reasoning);
  m.tool_calls = std::move(calls);
  return m;
}

// An empty index makes the tap fall back to the call's position in its message.
ToolCall call(std::optional<int> index, std::string name, std::string args) {
  return ToolCall{.index = index, .id = "", .type = "function", .function = {std::move(name), std::move(args)}};
}

// The callbacks capture this, so a Recorder must outlive the forwarding tasks. The mutex is needed
// because a stream's callbacks run on the tap's own thread.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  std::shared_ptr<streamTap> tap(std::shared_ptr<agentkit::ChatBackend> inner) {
    return std::make_shared<streamTap>(
        std::move(inner), [this](const std::string& t) { add("text:" + t); },
        [this](const std::string& k, const std::string& n) { add("phase:" + k + ":" + n); },
        [this](const std::string& r) { add("reasoning:" + r); });
  }
};

TEST(StreamTap, CallbackSequenceOfAStream) {
  auto inner = std::make_shared<Scripted>();
  // Index 2 is named twice but announced once. The calls without an index take keys 0 and 1; in
  // the next chunk key 0 is already known and the blank name is skipped, so neither reports. The
  // empty message and the tool message pass through silently.
  inner->chunks = {
      chunk("", "想"),
      chunk("", "再想"),
      chunk("你"),
      chunk("好"),
      chunk("", "", {call(2, " read_file ", "")}),
      chunk("", "", {call(2, "read_file", "{\"path\":")}),  // same call, later fragment
      chunk("", "", {call(std::nullopt, "a", ""), call(std::nullopt, "b", "")}),
      chunk("", "", {call(std::nullopt, "a", "{}"), call(std::nullopt, "  ", "{}")}),
      chunk("", "后"),
      ModelMessage{},
      ModelMessage{.role = "tool", .content = "ignored"},
  };
  inner->err = base::Error("断了");
  Recorder rec;
  auto r = rec.tap(inner)->Stream(base::Context::Background(), {}, {});
  ASSERT_TRUE(r);
  std::vector<ModelMessage> got;
  std::optional<base::Error> err;
  // A failed result carries the stream's error, and an empty value marks a normal end; this script
  // must finish with the error.
  for (;;) {
    auto c = r->Recv();
    if (!c) {
      err = c.error();
      break;
    }
    if (!*c) break;
    got.push_back(**c);
  }
  EXPECT_EQ(got, inner->chunks);  // passed through unchanged, the empty one too
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "断了");
  // The first entry is the reset at the start of the call. The last reasoning, "后", extends the
  // earlier text but brings no thinking phase, since a reply has already begun.
  std::vector<std::string> want = {
      "reasoning:",         "reasoning:想",   "phase:thinking:", "reasoning:想再想", "phase:thinking:",
      "phase:text:",        "text:你",        "phase:text:",     "text:你好",        "phase:tool:read_file",
      "phase:tool:a",       "phase:tool:b",   "reasoning:想再想后",
  };
  // Reading the list without the lock works because the tap sends the error after its last
  // observe, so no event can still arrive.
  EXPECT_EQ(rec.events, want);
}

TEST(StreamTap, GenerateObservesTheWholeReply) {
  auto inner = std::make_shared<Scripted>();
  inner->chunks = {chunk("", "只想")};
  Recorder rec;
  auto r = rec.tap(inner)->Generate(base::Context::Background(), {}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reasoning_content, "只想");
  // The whole message is observed at once, giving one reasoning report. It has neither text nor
  // tool calls, so the thinking phase follows.
  EXPECT_EQ(rec.events, (std::vector<std::string>{"reasoning:", "reasoning:只想", "phase:thinking:"}));
}

TEST(StreamTap, VisibleReplyAndSavedThought) {
  // In the first case blank text gives way to the reasoning, which is then visible and so not
  // saved as a thought. The tool call in the fourth case keeps the reasoning out of the visible
  // text, so it is saved instead. An empty role is read as the assistant's.
  struct Case {
    ModelMessage m;
    std::string visible, thought;
  } cases[] = {
      {chunk("  ", " 想好了 "), "想好了", ""},
      {chunk(" 答 ", " 想 "), " 答 ", "想"},
      {chunk("答", "答"), "答", ""},
      {chunk("", "想", {call(0, "t", "{}")}), "", "想"},
      {ModelMessage{.role = "tool", .content = "x"}, "", ""},
      {ModelMessage{.role = "user", .content = "x"}, "", ""},
      {ModelMessage{.role = "", .content = "x"}, "x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visibleReply(&c.m), c.visible) << c.m.content;
    EXPECT_EQ(savedThought(&c.m), c.thought) << c.m.content;
  }
  // Both readers accept a null message and return an empty string.
  EXPECT_EQ(visibleReply(nullptr), "");
  EXPECT_EQ(savedThought(nullptr), "");
}

}  // namespace
}  // namespace agent

// The turn engine's rules that need no running turn: mentions, the minute clock, notices, media
// notes and the matching of tool records to reply lines.
#include "workbench/turn.h"

#include <gtest/gtest.h>

#include "workbench/app.h"

namespace workbench {
namespace {

// Feeds fixed inputs to the turn helpers and compares exact results, with no App, task or file
// involved. Mention parts are flattened by render into a string, members as <id> and plain text as
// [text], so one comparison checks both the cuts and their order. The other tests build times and
// records by hand, so the minute, media and tool matching rules can be followed from the numbers.
std::string render(const std::vector<contentPart>& parts) {
  std::string out;
  for (const auto& p : parts) out += p.Member ? "<" + p.Member->ID + ">" : "[" + p.Text + "]";
  return out;
}

TEST(Mentions, SplitTable) {
  // Al is a prefix of Alice, which shows that the longer name must be tried first. The human and
  // the nameless bot are there to prove that neither becomes a mention.
  member al{"bot-al", "Al", "", "bot"}, alice{"bot-alice", "Alice", "", "bot"}, you{"you", "你", "", "human"},
      nameless{"bot-x", "", "", "bot"}, han{"bot-han", "小明", "", "bot"};
  std::vector<const member*> all{&al, &alice, &you, &nameless, &han};
  struct row {
    const char* text;
    const char* want;
  } rows[] = {
      {"@Alice hi", "<bot-alice>[ hi]"},
      {"@Alfred", "<bot-al>[fred]"},
      {"a@b", "[a][@][b]"},
      {"@小明，@Al@Alice", "<bot-han>[，]<bot-al><bot-alice>"},
      {"@你 好", "[@][你 好]"},
      {"", "[]"},
      {"@", "[@]"},
      {"no mention", "[no mention]"},
  };
  for (const auto& r : rows) EXPECT_EQ(render(splitMentions(r.text, all)), r.want) << r.text;
  // Without a bot in the list the text stays in one piece and is not even cut at "@", unlike "a@b"
  // above.
  EXPECT_EQ(render(splitMentions("@Al hi", {&you})), "[@Al hi]");
  // Alice is mentioned twice but listed once, at her first place.
  EXPECT_EQ(mentionedIDs("@Alice @Al @Alice hi", all), (std::vector<std::string>{"bot-alice", "bot-al"}));
}

TEST(TurnRules, MinuteClockNoticesAndPauseIDs) {
  auto at = [](int h, int m, int s, int ns = 0) {
    base::Time t;
    // Dividing and multiplying by 86400 cuts the time to midnight, 1,749,945,600, so the hours and
    // minutes below are real clock positions.
    t.sec = 1'750'000'000 / 86400 * 86400 + h * 3600 + m * 60 + s;
    t.nsec = ns;
    return t;
  };
  struct row {
    base::Time in, want;
  } rows[] = {
      {at(10, 15, 42), at(10, 16, 0)},
      {at(10, 16, 0), at(10, 17, 0)},
      {at(10, 16, 0, 1), at(10, 17, 0)},
      {at(23, 59, 59, 999'999'999), at(24, 0, 0)},
  };
  // A time exactly on the minute still moves a full minute on, and one nanosecond past it gives
  // the same result. The last row crosses into the next day.
  for (const auto& r : rows) EXPECT_EQ(NextTaskWake(r.in), r.want);
  base::Time before;
  before.sec = -61;  // before the epoch the minute still rounds down
  // Rounding down takes -61 to -120, and the added minute gives -60; cutting towards zero would
  // give 0.
  EXPECT_EQ(NextTaskWake(before).sec, -60);

  EXPECT_EQ(turnNotice("context canceled"), "这一轮已经取消。");
  // The cancelled wording is found behind a prefix too, while an unknown error in the same form
  // passes through unchanged.
  EXPECT_EQ(turnNotice("模型请求失败：context deadline exceeded"), "这一轮已经取消。");
  EXPECT_EQ(turnNotice("agent: exceeds max iterations"), agent::kOutOfCallsText);
  EXPECT_EQ(turnNotice("模型请求失败：坏了"), "模型请求失败：坏了");
  EXPECT_EQ(answeredModel(" A ", " "), "A");
  EXPECT_EQ(answeredModel("A", " C "), "C");
  // A blank prefix becomes "task", others are trimmed, and the number is the time in nanoseconds.
  EXPECT_EQ(newPauseID("  ", base::Time::FromUnixNanos(42)), "task-42");
  EXPECT_EQ(newPauseID(" chat ", base::Time::FromUnixNanos(7)), "chat-7");
}

TEST(RequestLines, MediaNotes) {
  // The three names collapse to one: the second matches after trimming and the empty one is
  // dropped. The text's trailing newlines shrink to a single one before the note.
  EXPECT_EQ(withGeneratedMediaNote("画好了\n\n", {"gen-1.png", " gen-1.png", ""}, {}, {}),
            "画好了\n（这轮画出的图片是 gen-1.png，没有把图片字节放进这条消息。）");
  EXPECT_EQ(withGeneratedMediaNote("", {}, {"vid-1.mp4", "vid-2.mp4"}, {}),
            "（这轮生成的视频是 vid-1.mp4、vid-2.mp4，没有把视频字节放进这条消息。）");
  std::vector<toolStep> steps{{"generate_image", "{}", "已用图像模型 X 画好 gen-1.png", ""},
                              {"generate_image", "{}", "别的结果", ""},
                              {"generate_video", "{}", "视频模型 V 做好了", ""},
                              {"search", "{}", "产物 a.md", ""}};
  // Of the four steps only the first is repeated, the image result that mentions the line's
  // picture.
  EXPECT_EQ(withGeneratedMediaNote("好", {"gen-1.png"}, {}, steps),
            "好\n（这轮画出的图片是 gen-1.png，没有把图片字节放进这条消息。）\n已用图像模型 X 画好 gen-1.png");
  // Without pictures on the line, the image tool's results are not repeated.
  EXPECT_EQ(withGeneratedMediaNote("好", {}, {}, steps), "好");
  EXPECT_EQ(withVideoMention("", {"vid-1.mp4"}), "（附有视频 vid-1.mp4。）");
  EXPECT_EQ(withVideoMention("看", {}), "看");
  // The extension is matched without regard to case, and a name without one counts as PNG.
  EXPECT_EQ(imageMIME("a.JPG"), "image/jpeg");
  EXPECT_EQ(imageMIME("gen-1.webp"), "image/webp");
  EXPECT_EQ(imageMIME("noext"), "image/png");
}

TEST(RequestLines, StepsForMessage) {
  // Times are whole seconds from a fixed base, so the lines lie at 10, 20 and 30 and the records
  // between them.
  auto t = [](int s) { return base::Time::FromUnixNanos(int64_t(1'750'000'000 + s) * 1'000'000'000); };
  std::vector<message> lines(3);
  lines[0].ID = 1, lines[0].At = t(10), lines[0].AuthorID = "you";
  lines[1].ID = 2, lines[1].At = t(20), lines[1].AuthorID = "bot-a";
  lines[2].ID = 3, lines[2].At = t(30), lines[2].AuthorID = "bot-a";
  std::vector<store::ToolLog> logs{
      {t(5), "c1", "early", "", "", "", 0},   // before the previous line
      {t(15), "c1", "old", "", "r", "", 0},   // unlined, between lines 1 and 2
      {t(15), "c2", "other", "", "", "", 0},  // another chat
      {t(16), "c1", "  ", "", "", "", 0},     // no name
      {t(25), "c1", "linked", "", "", "", 3},
  };
  auto names = [](const std::vector<toolStep>& s) {
    std::vector<std::string> out;
    for (const auto& x : s) out.push_back(x.Name);
    return out;
  };
  EXPECT_EQ(names(stepsForMessage(lines, 2, "c1", logs)), std::vector<std::string>{"old"});
  // Here a record carries id 3 itself, so it is matched by id.
  EXPECT_EQ(names(stepsForMessage(lines, 3, "c1", logs)), std::vector<std::string>{"linked"});
  // An id that is not among the lines gives an empty list.
  EXPECT_TRUE(stepsForMessage(lines, 9, "c1", logs).empty());
}

}  // namespace
}  // namespace workbench

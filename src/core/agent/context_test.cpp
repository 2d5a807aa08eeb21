/*
 * Pins down how a conversation is measured, checked, cut and folded before it goes to a model.
 * Token estimates come first, since the later checks of budgets and summaries are worked out from
 * them. Lines then pass through validateHistory, history and fitHistory, where an over-long
 * earlier line is clipped and older lines become one summary; NaiveFit is a slow, plain statement
 * of the fitting rules that random histories are compared with. The last tests drive turnGuard
 * over an AgentState that is changed in place from call to call, so the order of the calls matters
 * there.
 */
#include "agent/context.h"

#include <gtest/gtest.h>

#include <random>

#include "base/utf8.h"
#include "browser/snapshot.h"

namespace agent {
namespace {

using agentkit::ModelMessage;

// Counts copies, not bytes: a three-byte character repeated 7000 times gives 21000 bytes, which is
// how the byte limits below are reached with few characters.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

Line L(std::string role, std::string text, std::vector<Image> images = {}) { return Line{std::move(role), std::move(text), std::move(images)}; }

// ASCII bytes are charged four to a token, rounded up, and each other character or invalid byte
// one token. So "abcde" is 2, and "a你" is 1 + 1 = 2.
TEST(Estimate, Table) {
  struct Case {
    std::string text;
    int want;
  } cases[] = {{"", 0}, {"abc", 1}, {"abcd", 1}, {"abcde", 2}, {"你好", 2}, {"a你", 2}, {"\xff\xfe", 2}, {"a\n", 1}};
  for (const auto& c : cases) EXPECT_EQ(estimateTokens(c.text), c.want) << c.text;
  // Three pictures are listed but the sum has room for two at 1600 tokens each. The first one has
  // no data.
  EXPECT_EQ(estimateLines({L("user", "abcd", {{}, {"", "x"}}), L("assistant", "你", {{"", "x"}})}), 1 + 3200 + 1);
  ModelMessage m = agentkit::UserMessage("abcde");
  m.user_input_parts = pictureParts({{"", "x"}});
  EXPECT_EQ(estimateSchema({m, agentkit::AssistantMessage("")}), 2 + 1600);
}

// An error is compared by its text and success is the empty string, so one table of expectations
// covers both. The limits are in bytes: 20000 passes and 20001 fails, for the instructions and for
// the last message alike.
TEST(Validate, ChecksInOrder) {
  auto req = [](std::vector<Line> lines, std::string instr = "") {
    Request r;
    r.Messages = std::move(lines);
    r.Instructions = std::move(instr);
    return r;
  };
  auto err = [](const Request& r) {
    auto s = validateHistory(r);
    return s ? std::string() : s.error().message;
  };
  EXPECT_EQ(err(req({})), kNothingToSendText);
  EXPECT_EQ(err(req({L("user", "hi")}, std::string(20000, 'x'))), "");
  EXPECT_EQ(err(req({L("user", "hi")}, std::string(20001, 'x'))), kInstructionsTooLongText);
  // The history has to end with the user's line; an answer in last place leaves nothing to send,
  // even though a question stands before it.
  EXPECT_EQ(err(req({L("user", "hi"), L("assistant", "yo")})), kNothingToSendText);
  // White space and a picture without data count as nothing. With picture data, as in the next
  // case, an empty text is enough.
  EXPECT_EQ(err(req({L("user", " \n", {{"", ""}})})), kNothingToSendText);
  EXPECT_EQ(err(req({L("user", "", {{"", "png"}})})), "");
  // 6667 characters of three bytes are 20001 bytes, so the cut to 20000 leaves a broken last
  // character. It is still accepted, which shows that the length check counts bytes and does not
  // demand valid UTF-8 here.
  EXPECT_EQ(err(req({L("user", Repeat("字", 6667).substr(0, 20000))})), "");
  EXPECT_EQ(err(req({L("user", std::string(20001, 'x'))})), kMessageTooLongText);
  EXPECT_EQ(err(req({L("system", "x"), L("user", "hi")})), kUnsendableText);
  // An earlier line over the limit is cut when sent, so it no longer stops the turn; a foreign
  // role still does, wherever it stands.
  EXPECT_EQ(err(req({L("assistant", std::string(20001, 'x')), L("user", "hi")})), "");
  EXPECT_EQ(err(req({L("user", std::string(50000, 'x')), L("assistant", "ok"), L("user", "hi")})), "");
  EXPECT_EQ(err(req({L("assistant", std::string(20001, 'x')), L("tool", "x"), L("user", "hi")})), kUnsendableText);
}

// Covers what a line turns into: pictures become base64 parts, a missing type becomes image/png
// and a picture without data disappears. An assistant line cannot carry parts, so its picture is
// replaced by the text kImageNote.
TEST(History, MessagesFromLines) {
  Request r;
  r.Messages = {L("user", "看图", {{"", "\x01\x02\x03\x04"}, {"image/jpeg", "ab"}, {"", ""}}), L("assistant", " "),
                L("assistant", "", {{"", "x"}}), L("user", "", {{"", "x"}})};
  auto h = history(0, r);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 3u);  // the blank assistant line is left out
  const auto& first = (*h)[0];
  EXPECT_EQ(first.content, "看图");
  ASSERT_EQ(first.user_input_parts.size(), 2u);
  // The four bytes 01 02 03 04 need padding in base64, since four is not a multiple of three;
  // hence the two "=" at the end.
  EXPECT_EQ(first.user_input_parts[0].image->base64_data, "AQIDBA==");
  EXPECT_EQ(first.user_input_parts[0].image->mime_type, "image/png");
  EXPECT_EQ(first.user_input_parts[1].image->base64_data, "YWI=");
  EXPECT_EQ(first.user_input_parts[1].image->mime_type, "image/jpeg");
  EXPECT_EQ((*h)[1].role, "assistant");
  EXPECT_EQ((*h)[1].content, kImageNote);
  EXPECT_TRUE((*h)[1].user_input_parts.empty());
  // The user's picture-only line keeps an empty text, unlike the assistant's, because the picture
  // itself is sent.
  EXPECT_EQ((*h)[2].content, "");
  EXPECT_EQ((*h)[2].user_input_parts.size(), 1u);
}

// A long earlier line (a bot's long code listing) is sent cut to the byte limit on a character
// boundary, ending with the clip mark; what the caller holds stays whole.
TEST(History, EarlierLongLinesAreSentCut) {
  const size_t room = kMaxTextBytes - kClippedTail.size();  // bytes of text before the mark
  // The mark takes 27 of the 20000 bytes. The expected prefixes below are worked out from 19973,
  // so a new mark or limit means new numbers in the table; this assertion stops the test first.
  ASSERT_EQ(room, 19973u);
  struct Case {
    std::string name;
    std::string text;
    // For three-byte characters, 6657 × 3 = 19971 fits in 19973 and one more would make 19974.
    // With one byte in front the total is 19972, and 4993 four-byte characters also make 19972.
    std::string sentPrefix;  // empty: sent unchanged
  } cases[] = {
      {"at the limit", std::string(20000, 'x'), ""},
      {"one byte over", std::string(20001, 'x'), std::string(19973, 'x')},
      {"three-byte characters", Repeat("字", 7000), Repeat("字", 6657)},
      {"shifted by one byte", "a" + Repeat("字", 7000), "a" + Repeat("字", 6657)},
      {"four-byte characters", Repeat("😀", 6000), Repeat("😀", 4993)},
      {"limit inside a character", std::string(19972, 'x') + Repeat("字", 100), std::string(19972, 'x')},
      {"invalid bytes count one each", std::string(20001, '\xff'), std::string(19973, '\xff')},
  };
  for (const auto& c : cases) {
    // Both roles are run because the text is cut alike for them while the picture is not treated
    // alike: a user line keeps it as a part, an assistant line has none.
    for (std::string role : {"assistant", "user"}) {
      Request r;
      r.Messages = {L(role, c.text, {{"", "png"}}), L("user", "hi")};
      auto h = history(0, r);
      ASSERT_TRUE(h) << c.name << ": " << h.error().message;
      ASSERT_EQ(h->size(), 2u) << c.name;
      const std::string& sent = (*h)[0].content;
      if (c.sentPrefix.empty()) {
        EXPECT_EQ(sent, c.text) << c.name;
      } else {
        EXPECT_EQ(sent, c.sentPrefix + std::string(kClippedTail)) << c.name << " " << role;
        EXPECT_LE(sent.size(), kMaxTextBytes) << c.name;
        // Cutting must not break a character, so valid input has to give valid output. Input that
        // was already invalid is exempt.
        EXPECT_TRUE(!base::utf8::Valid(c.text) || base::utf8::Valid(sent)) << c.name;
      }
      // A user line keeps its picture beside the cut text.
      EXPECT_EQ((*h)[0].user_input_parts.size(), role == "user" ? 1u : 0u) << c.name;
      EXPECT_EQ((*h)[1].content, "hi");
      // history takes the request without changing it; only clipEarlierLines, called on a copy
      // below, alters the lines it is given.
      EXPECT_EQ(r.Messages[0].Content, c.text) << c.name;
      // Cut in place by a run that owns its lines, the same lines are sent.
      Request owned = r;
      clipEarlierLines(owned.Messages);
      EXPECT_EQ(owned.Messages[0].Content, sent) << c.name;
      // Sending lines that were already cut must change nothing more. This holds because the mark
      // is counted within the limit, so a cut line is no longer over it.
      auto again = history(0, owned);
      ASSERT_TRUE(again) << c.name;
      EXPECT_EQ((*again)[0].content, sent) << c.name;
    }
  }
  // The last line is never cut: over the limit it is still refused.
  Request last;
  last.Messages = {L("assistant", "ok"), L("user", std::string(20001, 'x'))};
  clipEarlierLines(last.Messages);
  EXPECT_EQ(last.Messages[1].Content.size(), 20001u);
  auto h = history(0, last);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, kMessageTooLongText);
}

// Fitting counts the cut text, not the stored one: a cut listing that fits is kept as it is
// sent, and only the lines before it are folded into the summary.
TEST(History, FittingCountsTheCutText) {
  // 19973 ASCII bytes make 4994 tokens, rounded up, and the nine characters of the mark add 9,
  // which gives 5003.
  const std::string cut = std::string(19973, 'x') + std::string(kClippedTail);
  ASSERT_EQ(estimateTokens(cut), 5003);
  {
    // Budget 8000: the cut line (5003) and the question fit whole; the stored 100000 bytes
    // (25000) would not.
    Request r;
    r.ContextTokens = 10000;
    r.Messages = {L("assistant", std::string(100000, 'x')), L("user", "hi")};
    auto h = history(0, r);
    ASSERT_TRUE(h) << h.error().message;
    ASSERT_EQ(h->size(), 2u);
    EXPECT_EQ((*h)[0].content, cut);
    EXPECT_EQ((*h)[1].content, "hi");
  }
  {
    // Budget 8000, reserve 2000: all three lines (1000 + 5003 + 1) do not fit, the cut line and
    // the question do, with a summary of the first line.
    Request r;
    r.ContextTokens = 10000;
    r.Messages = {L("user", std::string(4000, 'y')), L("assistant", std::string(100000, 'x')), L("user", "hi")};
    // With the reserve the three lines need 2000 + 6004 = 8004, just 4 over the budget. Without
    // the first line it is 7004, which leaves 996 for the summary.
    auto h = history(2000, r);
    ASSERT_TRUE(h) << h.error().message;
    ASSERT_EQ(h->size(), 3u);
    EXPECT_EQ((*h)[0].content.rfind(std::string(kSummaryHead) + "1 条", 0), 0u) << (*h)[0].content;
    EXPECT_EQ((*h)[1].content, cut);
    EXPECT_LE(2000 + estimateSchema(*h), 8000);
  }
}

// The plain cases of fitting: an unknown window (0) keeps the last 80 lines without a summary, a
// known one allows 80 percent of its tokens, and a history that fits comes back whole.
TEST(Fit, PartExamples) {
  std::vector<Line> hundred;
  for (int i = 0; i < 100; i++) hundred.push_back(L(i % 2 ? "assistant" : "user", "行" + std::to_string(i)));
  auto unknown = fitHistory(hundred, 0, 0);
  ASSERT_EQ(unknown.size(), 80u);
  EXPECT_EQ(unknown.front().Content, "行20");

  // 9000 tokens in a 10000 window (budget 8000): only the last line.
  std::vector<Line> big = {L("user", "早"), L("assistant", "好"), L("user", Repeat("字", 9000))};
  // The last line is returned although its 9000 tokens exceed the budget of 8000, since the
  // question itself cannot be dropped or summarised.
  auto only = fitHistory(big, 10000, 0);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].Content, big.back().Content);

  EXPECT_EQ(fitHistory(hundred, 1000000, 100).size(), 100u);  // all fit
}

// firstKeepable gives a lower bound on where fitting starts to keep whole lines. It may be too
// early, which only costs work, but never too late, as a line that fitting would keep would then
// be passed over.
TEST(Fit, TheFirstKeepableLineIsNeverLaterThanOneFittingKeeps) {
  std::vector<Line> lines;
  for (int i = 0; i < 100; i++) lines.push_back(L(i % 2 ? "assistant" : "user", Repeat("字", 300) + std::to_string(i)));
  // Each line costs 301 tokens: 300 characters plus one token for its one or two digits. All 100
  // lines cost 30100.
  auto exact = [&](size_t i) { return int64_t(estimateLines({lines[i]})); };
  struct Case {
    int window;
    size_t want;
  };
  // An unknown window gives 100 − 80 = 20, a huge one keeps everything from 0, and one too small
  // for a single line still gives the last index, 99.
  for (const Case c : {Case{0, 20}, Case{1000000, 0}, Case{100, 99}}) {
    EXPECT_EQ(firstKeepable(lines.size(), c.window, exact), c.want) << c.window;
  }
  EXPECT_EQ(firstKeepable(0, 4000, exact), 0u);
  // Whatever fitting keeps whole lies at or after the first keepable line, with estimates exact or
  // lower.
  for (int window : {2000, 4000, 20000}) {
    const auto fitted = fitHistory(lines, window, 0);
    // The summary takes one place in the result but is not a kept line, so it is taken off the
    // count. The test lines begin with another character, so the head cannot be mistaken for one
    // of them.
    const size_t keptWhole = fitted.size() - (fitted.front().Content.rfind(std::string(kSummaryHead), 0) == 0 ? 1 : 0);
    const size_t firstKept = lines.size() - keptWhole;
    EXPECT_LE(firstKeepable(lines.size(), window, exact), firstKept) << window;
    EXPECT_LE(firstKeepable(lines.size(), window, [&](size_t i) { return exact(i) / 2; }), firstKept) << window;
    // The largest budget here is 16000, below the 30100 tokens of all lines, so some must be
    // passed over. This is asked of exact estimates only: halved ones add up to 15000.
    EXPECT_GT(firstKeepable(lines.size(), window, exact), 0u) << window;
  }
}

// Each line costs 101 tokens and 1600 − 300 = 1300 are left. Twelve lines take 1212 and a
// thirteenth would make 1313, so at most twelve stay whole beside the summary.
TEST(Fit, OlderLinesFoldIntoASummary) {
  std::vector<Line> lines;
  for (int i = 0; i < 30; i++) lines.push_back(L(i % 2 ? "assistant" : "user", Repeat("字", 100) + std::to_string(i)));
  lines[1].Images = {{"", ""}};
  auto out = fitHistory(lines, 2000, 300);  // budget 1600, reserve 300
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0].Role, "user");
  EXPECT_EQ(out[0].Content.rfind(std::string(kSummaryHead), 0), 0u) << out[0].Content;
  EXPECT_LE(estimateLines(out) + 300, 1600);
  EXPECT_EQ(out.back().Content, lines.back().Content);
  // The summarised lines are exactly the dropped ones.
  size_t dropped = lines.size() - (out.size() - 1);
  EXPECT_NE(out[0].Content.find("共 " + std::to_string(dropped) + " 条"), std::string::npos);
  EXPECT_NE(out[0].Content.find(kImageNote), std::string::npos);
}

// The list puts each line on one row: a newline becomes a space, a picture is noted and a line
// with nothing in it is marked as empty.
TEST(Summary, ShortPartialAndImages) {
  std::vector<Line> lines = {L("user", "a\nb"), L("assistant", "", {{"", ""}}), L("user", "")};
  EXPECT_EQ(summarizeLines(lines, 1000).Content, "更早的对话已压缩，共 3 条：\n- 用户：a b\n- 助手：（附有图片）\n- 用户：（空）");
  // With too little room the list is left out and only the count and picture note remain. That
  // text is about 19 tokens, more than the 10 allowed, so callers must measure the summary again.
  EXPECT_EQ(summarizeLines(lines, 10).Content, "更早的对话已压缩，共 3 条。（附有图片）");
  EXPECT_EQ(summarizeLines({L("user", "x")}, 30).Content, "更早的对话已压缩，共 1 条：\n- 用户：x");
  auto partial = summarizeLines({L("user", "一"), L("user", Repeat("长", 200))}, 30).Content;
  EXPECT_EQ(partial, "更早的对话已压缩，共 2 条：\n- 用户：一\n（只列了其中一部分）");
  EXPECT_EQ(oneLine(L("user", Repeat("y", 130))), Repeat("y", 120));
  // The note is not added a second time when the text already ends with it.
  EXPECT_EQ(oneLine(L("user", "  有图（附有图片）", {{"", ""}})), "有图（附有图片）");
}

// The fitting as the rules state it, one summary per line position.
std::vector<Line> NaiveFit(const std::vector<Line>& lines, int window, int reserve) {
  if (lines.empty()) return {};
  // Without a known window there is no budget to measure against, so the number of lines is the
  // only limit and nothing is summarised.
  if (window <= 0) return lines.size() > 80 ? std::vector<Line>(lines.end() - 80, lines.end()) : lines;
  int budget = window * 80 / 100;
  reserve = std::max(reserve, 0);
  if (estimateLines(lines) + reserve <= budget) return lines;
  int last = estimateLines({lines.back()});
  if (reserve + last < budget) {
    // i is the number of lines folded. Counting up from 1 means that the first split that fits
    // keeps the most lines whole.
    for (size_t i = 1; i < lines.size(); i++) {
      std::vector<Line> kept(lines.begin() + i, lines.end());
      int room = budget - reserve - estimateLines(kept);
      // Less than 20 tokens is not worth a summary; room grows as i rises, so the search goes on
      // rather than ending here.
      if (room < 20) continue;
      Line s = summarizeLines(std::vector<Line>(lines.begin(), lines.begin() + i), room);
      // Checked after the fact because summarizeLines may return more than the room it was given.
      if (reserve + estimateLines(kept) + estimateTokens(s.Content) <= budget) {
        kept.insert(kept.begin(), s);
        return kept;
      }
    }
  }
  // Reached when the last line leaves no space for a summary, or when no split fits. The line is
  // returned even if it is over the budget.
  return {lines.back()};
}

TEST(Fit, AgreesWithTheRulesOnRandomHistories) {
  // The fixed seed gives the same histories on every run, so the round number in a failure is
  // enough to find the case again. An added or removed draw changes all later rounds.
  std::mt19937 rng(7);
  // The pieces mix the cases that the estimate and summary treat differently: ASCII, wide
  // characters, white space, an invalid byte and the picture note as typed text.
  const char* pieces[] = {"a", "bc", "字", " ", "\n", "（附有图片）", "\xff", "hello world ", "长长长长"};
  int long_summaries = 0;
  for (int round = 0; round < 100; round++) {
    std::vector<Line> lines;
    int n = 1 + rng() % 40;
    for (int i = 0; i < n; i++) {
      Line l;
      l.Role = rng() % 2 ? "user" : "assistant";
      int len = rng() % 4 == 0 ? rng() % 400 : rng() % 20;
      for (int k = 0; k < len; k++) l.Content += pieces[rng() % std::size(pieces)];
      if (rng() % 6 == 0) l.Images.push_back({"", rng() % 2 ? "x" : ""});
      lines.push_back(std::move(l));
    }
    int window = 50 + rng() % 3000;
    if (round % 10 == 0) {  // long histories whose summaries reach the character limit
      for (int i = 0; i < 100; i++) {
        Line l;
        l.Role = rng() % 2 ? "user" : "assistant";
        for (int k = 0; k < 40 + static_cast<int>(rng() % 60); k++) l.Content += pieces[rng() % std::size(pieces)];
        if (rng() % 3 == 0) l.Images.push_back({"", "x"});
        lines.push_back(std::move(l));
      }
      // A huge line late in the history leaves a large room once it is dropped.
      lines.insert(lines.end() - 20, L("assistant", Repeat("巨", 3000 + rng() % 8000)));
      window = 8000 + rng() % 30000;
    }
    // Runs from −20 to 179, so the rule that a negative reserve counts as 0 is tried too. The cast
    // comes before the subtraction, which would otherwise wrap around in unsigned arithmetic.
    int reserve = static_cast<int>(rng() % 200) - 20;
    auto want = NaiveFit(lines, window, reserve);
    auto got = fitHistory(lines, window, reserve);
    if (got.size() > 1 && base::utf8::Count(got[0].Content) > 3900) long_summaries++;
    ASSERT_EQ(got.size(), want.size()) << "round " << round;
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i].Content, want[i].Content) << "round " << round << " line " << i;
  }
  // Guards the test itself: if the generator changed so that no summary grew past 3900 characters,
  // the agreement above would no longer cover that limit.
  EXPECT_GT(long_summaries, 0);  // the character limit was reached
}

// ---- Turn guard --------------------------------------------------------------------------------------

ModelMessage Tool(std::string name, std::string text) { return agentkit::ToolMessage(std::move(text), "c", std::move(name)); }

// The guard rewrites the messages in place. Only the newest browser_read result keeps its page
// text, older ones shrink to title and address, and other long results are cut to 6000 characters
// plus the mark.
TEST(Guard, FoldsOlderSnapshotsAndClipsResultsOnce) {
  std::string page1 = browser::formatSnap("旧页", "https://a", "正文一", {{1, "按钮", "好"}});
  std::string page2 = browser::formatSnap("新页", "https://b", "正文二", {});
  std::string long_text = Repeat("文", 7000);
  agentkit::AgentState st;
  st.messages = {agentkit::SystemMessage("sys"), agentkit::UserMessage("q"), Tool("browser_read", page1),
                 Tool("read_file", long_text), Tool("browser_read", page2), Tool("shell", Repeat("x", 10))};
  st.tools = {{"t", "", base::Json()}};
  turnGuard g(0);
  ASSERT_TRUE(g.BeforeModelRewriteState(base::Context::Background(), st, {1}));
  EXPECT_EQ(st.messages[2].content, "旧页\nhttps://a\n（更早的页面正文已收起）");
  EXPECT_EQ(st.messages[3].content, Repeat("文", 6000) + "……（后面已截断）");
  EXPECT_EQ(st.messages[4].content, page2);
  EXPECT_EQ(st.messages[5].content, Repeat("x", 10));
  // The cut text is 6009 characters with its mark, still over 6000, so the guard has to recognise
  // it; otherwise each call would trim it again.
  auto clipped = st.messages[3].content;
  ASSERT_TRUE(g.BeforeModelRewriteState(base::Context::Background(), st, {2}));
  EXPECT_EQ(st.messages[3].content, clipped);  // not cut again
  EXPECT_EQ(stubPage("  \nu\nrest"), "（无标题）\nu\n（更早的页面正文已收起）");
  EXPECT_EQ(stubPage("t"), "t\n（更早的页面正文已收起）");
}

// One guard goes through calls 1 to 20 in order. The warning is written once at 17, calls 18 and
// 19 add nothing, and at 20 the tools are removed and a last note is added below the warning.
TEST(Guard, WarnsAtCall17AndTakesToolsAt20) {
  agentkit::AgentState st;
  st.messages = {agentkit::SystemMessage("sys\n\n"), agentkit::UserMessage("q")};
  st.tools = {{"t", "", base::Json()}};
  turnGuard g(0);
  for (int i = 1; i <= 16; i++) ASSERT_TRUE(g.BeforeModelRewriteState(base::Context::Background(), st, {i}));
  EXPECT_EQ(st.messages[0].content, "sys\n\n");
  ASSERT_TRUE(g.BeforeModelRewriteState(base::Context::Background(), st, {17}));
  // The line breaks at the end of the system text are trimmed before the note is joined on, so
  // exactly one stands between them.
  EXPECT_EQ(st.messages[0].content, std::string("sys\n") + std::string(kWarnNote));
  for (int i = 18; i <= 19; i++) ASSERT_TRUE(g.BeforeModelRewriteState(base::Context::Background(), st, {i}));
  EXPECT_EQ(st.tools.size(), 1u);
  ASSERT_TRUE(g.BeforeModelRewriteState(base::Context::Background(), st, {20}));
  EXPECT_TRUE(st.tools.empty());
  EXPECT_EQ(st.messages[0].content, std::string("sys\n") + std::string(kWarnNote) + "\n" + std::string(kLastNote));

  // No tools at call 17: no warning, ever; a run without a system message gets one.
  agentkit::AgentState bare;
  bare.messages = {agentkit::UserMessage("q")};
  turnGuard g2(0);
  for (int i = 1; i <= 17; i++) ASSERT_TRUE(g2.BeforeModelRewriteState(base::Context::Background(), bare, {i}));
  // Tools that turn up after call 17 do not bring the warning back; it belongs to that call alone.
  bare.tools = {{"t", "", base::Json()}};
  for (int i = 18; i <= 19; i++) ASSERT_TRUE(g2.BeforeModelRewriteState(base::Context::Background(), bare, {i}));
  EXPECT_EQ(bare.messages.size(), 1u);
  ASSERT_TRUE(g2.BeforeModelRewriteState(base::Context::Background(), bare, {20}));
  ASSERT_EQ(bare.messages.size(), 2u);
  EXPECT_EQ(bare.messages[0].role, "system");
  EXPECT_EQ(bare.messages[0].content, kLastNote);
}

// The budget is 400 and the two tool results alone cost 600, so summarising the older talk is not
// enough. The older result is then replaced by a short text but keeps its message, so the tool
// call still has its answers.
TEST(Guard, FitStateSummarisesBeforeTheLastUserMessageAndShrinksTools) {
  std::vector<ModelMessage> msgs = {agentkit::SystemMessage("sys"), agentkit::UserMessage(Repeat("旧", 300)),
                                    agentkit::AssistantMessage(Repeat("答", 300)), agentkit::UserMessage("新问题"),
                                    agentkit::AssistantMessage("", {agentkit::ToolCall{.index = std::nullopt, .id = "c", .type = "function", .function = {"read_file", "{}"}}}),
                                    Tool("read_file", Repeat("读", 300)), Tool("read_file", Repeat("再", 300))};
  auto out = fitState(msgs, 500);  // budget 400
  // Seven messages become six: the two before the last question fold into one summary, and the
  // system message stays in front of it.
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0].content, "sys");
  EXPECT_EQ(out[1].role, "user");
  EXPECT_EQ(out[1].content.rfind(std::string(kSummaryHead) + "2 条", 0), 0u) << out[1].content;
  EXPECT_EQ(out[2].content, "新问题");
  EXPECT_EQ(out[4].content, kFoldedResult);     // older result replaced
  EXPECT_EQ(out[5].content, Repeat("再", 300));  // the last one stays
  EXPECT_EQ(fitState(msgs, 0).size(), msgs.size());
  EXPECT_EQ(fitState(msgs, 100000).size(), msgs.size());
}

}  // namespace
}  // namespace agent

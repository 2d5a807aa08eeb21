// The question card: building it from the model's input, and the draft turning into the answer.
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "testing/workbench_harness.h"
#include "workbench/app.h"
#include "workbench/ask.h"

namespace workbench {
namespace {

pauses::Card card(const askInput& in) {
  auto built = buildAskCard(in);
  EXPECT_TRUE(std::holds_alternative<pauses::Card>(built));
  return std::holds_alternative<pauses::Card>(built) ? std::get<pauses::Card>(built) : pauses::Card{};
}

TEST(AskCard, Building) {
  // A question of only blanks is refused.
  auto refused = buildAskCard({.question = " \t\u3000 "});
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused), kAskEmptyText);

  // Input card with the default placeholder; a long question is cut to 500 code points.
  std::string longQ;
  for (int i = 0; i < 600; ++i) longQ += "问";
  auto in = card({.question = "  " + longQ + "  ", .multiple = true, .allowText = true});
  EXPECT_EQ(in.Kind, "input");
  EXPECT_EQ(base::utf8::Count(in.Title), 500u);
  EXPECT_EQ(in.Skip, in.Title);
  EXPECT_EQ(in.Placeholder, "写下你的回答");
  EXPECT_FALSE(in.Multiple);
  EXPECT_FALSE(in.AllowText);

  // Options: trimmed, blanks and repeats dropped (case counts), at most eight.
  auto c = card({.question = "  选哪个 ", .options = {"A", "  A  ", "a", "", "  "}});
  EXPECT_EQ(c.Kind, "choice");
  EXPECT_EQ(c.Skip, "选哪个");  // notifications and the skip note name the question
  EXPECT_EQ(c.Options, (std::vector<std::string>{"A", "a"}));
  EXPECT_EQ(c.Placeholder, "");
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("选项" + std::to_string(i));
  auto many = card({.question = "选", .options = ten, .allowText = true, .placeholder = "  "});
  EXPECT_EQ(many.Options.size(), 8u);
  EXPECT_EQ(many.Options.back(), "选项7");
  EXPECT_EQ(many.Placeholder, "也可以写一句");
  EXPECT_TRUE(many.AllowText);

  auto parsed = parseAskInput(R"({"question":"去哪","options":["东","西"],"multiple":true,"allow_text":true,"placeholder":"别处"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->options.size(), 2u);
  EXPECT_TRUE(parsed->multiple);
  EXPECT_TRUE(parsed->allowText);
  EXPECT_EQ(parsed->placeholder, "别处");
}

// The draft of a waiting card becomes its answer; the app is idle without a conversation to
// resume in, so answering leaves the hold skipped and tells why.
class AskDraft : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::MakeStandardFolder(h.root());
    ASSERT_TRUE(h.Open());
  }
  const userHold& Hold(pauses::Card c) {
    userHold hold;
    hold.ID = "chat-1";
    hold.BotID = "bot-alpha";
    hold.Status = "waiting";
    hold.Card = std::move(c);
    // A conversation that no longer exists: the answer is taken, then the resume finds nothing.
    hold.ConvID = "dm-gone";
    hold.Address = "a";
    testing_support::SetHolds(h.app(), {hold});
    return h->holds[0];
  }
  // The answer a submit stored, seen through the failed resume's effect.
  bool Answered() { return h->holds.empty() && h->notice == "这次提问已经失效。"; }
  testing_support::WorkbenchHarness h;
};

TEST_F(AskDraft, SubmitRules) {
  pauses::Card choice{.Kind = "choice", .Title = "选", .Options = {"甲", "乙", "丙"}};

  // Single choice without free text: one click answers.
  Hold(choice);
  h->chooseAskOption("chat-1", 1);
  EXPECT_TRUE(Answered());

  // With free text: a click only marks; submit sends option and text.
  pauses::Card withText = choice;
  withText.AllowText = true;
  Hold(withText);
  h->chooseAskOption("chat-1", 2);
  h->chooseAskOption("chat-1", 0);
  EXPECT_EQ(h->askDrafts["chat-1"].picked, (std::vector<int>{0}));
  EXPECT_FALSE(Answered());
  h->askDrafts["chat-1"].text = "  补充  ";
  // Answer captured before the resume runs: keep the app busy so the hold stays.
  h->replyWait = true;
  h->submitAsk("chat-1");
  ASSERT_EQ(h->holds.size(), 1u);
  EXPECT_TRUE(h->holds[0].Ready);
  EXPECT_TRUE(h->holds[0].Answer.Picked);
  EXPECT_EQ(h->holds[0].Answer.Choice, 0);
  EXPECT_EQ(h->holds[0].Answer.Text, "补充");
  EXPECT_FALSE(h->holds[0].Answer.Message);
  EXPECT_FALSE(h->askDrafts.count("chat-1"));

  // Nothing chosen and no text: nothing happens.
  Hold(withText);
  h->askDrafts["chat-1"] = {};
  h->submitAsk("chat-1");
  EXPECT_FALSE(h->holds[0].Ready);

  // Multiple choice: the chosen positions in ascending order; a second click unmarks.
  pauses::Card multi = choice;
  multi.Multiple = true;
  Hold(multi);
  for (int i : {2, 0, 1, 1}) h->chooseAskOption("chat-1", i);
  h->submitAsk("chat-1");
  EXPECT_EQ(h->holds[0].Answer.Choices, (std::vector<int>{0, 2}));
  EXPECT_FALSE(h->holds[0].Answer.Picked);

  // Input card: an empty text does nothing, a text answers.
  Hold(pauses::Card{.Kind = "input", .Title = "名字？"});
  h->askDrafts["chat-1"].text = "   ";
  h->submitAsk("chat-1");
  EXPECT_FALSE(h->holds[0].Ready);
  h->askDrafts["chat-1"].text = "小明";
  h->submitAsk("chat-1");
  EXPECT_TRUE(h->holds[0].Ready);
  EXPECT_EQ(h->holds[0].Answer.Text, "小明");
}

}  // namespace
}  // namespace workbench

/*
 * Builds small App values by hand and checks which persons come out and when a direct room's face
 * speaks or is live. The first test changes one App step by step, so each check depends on the
 * fields set or cleared before it.
 */
#include "people/people.h"

#include <gtest/gtest.h>

namespace people {
namespace {

using workbench::App;
using workbench::conversation;

void AddBot(App& app, const std::string& id, const std::string& color = "blue") {
  app.members[id] = workbench::member{id, "Bot " + id, color, "bot"};
}

// The reference is to the newest entry of app.conversations. The tests ignore it and look rooms up
// by id after all have been added.
conversation& Room(App& app, const std::string& id, std::string_view kind, std::vector<std::string> members,
                   std::string bot = "") {
  conversation& c = app.conversations.emplace_back();
  c.ID = id;
  c.Kind = std::string(kind);
  c.MemberIDs = std::move(members);
  c.BotID = std::move(bot);
  return c;
}

TEST(People, DirectFacesSpeakWhereverTheirBotSpeaks) {
  App app;
  app.members["you"] = workbench::member{"you", "你", "", "human"};
  AddBot(app, "b1");
  AddBot(app, "b2");
  Room(app, "dm-b1", workbench::kKindDirect, {"you", "b1"}, "b1");
  // No member "gone" exists, as when a bot was removed but its room stayed.
  Room(app, "dm-gone", workbench::kKindDirect, {"you", "gone"}, "gone");
  Room(app, "group-x", workbench::kKindGroup, {"you", "b1", "b2"});
  auto face = [&](const std::string& id, bool busy = false) { return directFace(app, *app.conversationByID(id), busy); };

  EXPECT_EQ(face("dm-gone").bot, nullptr);  // the grey robot head
  EXPECT_EQ(person(nullptr).ID, "");
  DirectFace d = face("dm-b1");
  ASSERT_NE(d.bot, nullptr);
  EXPECT_FALSE(d.speaking);
  EXPECT_FALSE(d.live);
  EXPECT_TRUE(face("dm-b1", true).speaking);

  app.activeID = "dm-b1";
  EXPECT_TRUE(face("dm-b1").live);
  // Being the active room makes the face live but does not make it speak.
  EXPECT_FALSE(face("dm-b1").speaking);
  app.activeID.clear();

  // Replying in the group makes its direct face speak and move.
  app.activeID = "group-x";
  app.shownSpeaker = "b1";
  d = face("dm-b1");
  EXPECT_TRUE(d.speaking);
  EXPECT_TRUE(d.live);
  app.shownSpeaker.clear();
  app.speakerID = "b1";
  EXPECT_TRUE(face("dm-b1").speaking);
  app.speakerID = "b2";
  app.shownSpeaker = "b2";
  EXPECT_FALSE(face("dm-b1").speaking);  // the shown speaker wins
  // With both speakers cleared, speaking can come from botRunning alone in the checks below.
  app.speakerID.clear();
  app.shownSpeaker.clear();

  // A scheduled task of the bot being started while a reply is awaited.
  app.taskLive = workbench::liveTask{"b1", "t1", "", std::nullopt};
  // A live task is not enough by itself; a reply must be awaited or running.
  EXPECT_FALSE(botRunning(app, "b1"));
  app.replyWait = true;
  EXPECT_TRUE(botRunning(app, "b1"));
  EXPECT_TRUE(face("dm-b1").speaking);
  EXPECT_FALSE(botRunning(app, "b2"));
  app.replyWait = false;
  // The other half of the condition: a reply already running, with nothing awaited any more.
  app.replyingID = "dm-b1";
  EXPECT_TRUE(botRunning(app, "b1"));
}

TEST(People, GroupsShowTheUserAndTheFirstFiveBots) {
  App app;
  app.members["you"] = workbench::member{"you", "你", "", "human"};
  std::vector<std::string> ids{"you"};
  // Seven bots are two more than fit, so the result must stop at b5: the user and five bots make
  // 6.
  for (int i = 1; i <= 7; ++i) {
    AddBot(app, "b" + std::to_string(i));
    ids.push_back("b" + std::to_string(i));
  }
  Room(app, "group-big", workbench::kKindGroup, ids);
  Room(app, "group-none", workbench::kKindGroup, {"you"});
  const conversation& big = *app.conversationByID("group-big");
  const conversation& empty = *app.conversationByID("group-none");
  const auto people = groupPeople(app, big);
  ASSERT_EQ(people.size(), 6u);
  EXPECT_EQ(people[0].ID, "you");
  EXPECT_EQ(people[0].Kind, "human");
  EXPECT_EQ(people[0].Color, "");
  for (size_t i = 1; i < 6; ++i) EXPECT_EQ(people[i].ID, "b" + std::to_string(i));
  const auto alone = groupPeople(app, empty);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].ID, "you");

  App bare;  // no member "you": the user is still "you"
  EXPECT_EQ(accountPerson(bare).ID, "you");
}

}  // namespace
}  // namespace people

/*
 * Runs the sample seeding against real files in a temporary source tree and reads the result back
 * with Load. The fixture moves the process into a subfolder of that tree, because EnsureSample
 * works out the development folder from the working directory. One test checks the seeded records
 * and a second start; the other checks the cases where nothing may be written.
 */
#include "store/seed.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "store/dir.h"
#include "store/load.h"
#include "testing/support.h"

namespace store {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

std::string errorOf(const base::Status& s) { return s ? "" : s.error().message; }

// A source tree (marked by its root file) whose subfolder is the working directory for the test.
class SampleFolder : public ::testing::Test {
 protected:
  // Members initialize in declaration order: tree, dev and home build on tmp, and saved records
  // the working directory before SetUp changes it.
  TempDir tmp;
  fs::path tree = tmp / "src";
  fs::path dev = tree / ".kolvane";
  ScopedEnv home{"HOME", (tmp / "home").c_str()};
  fs::path saved = fs::current_path();

  void SetUp() override {
    WriteFile(tree / std::string(kProjectFile), "");
    fs::create_directories(tree / "cmd" / "app");
    // Two levels below the marker file, so finding the tree means climbing to a parent folder.
    fs::current_path(tree / "cmd" / "app");
  }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time tmp goes away.
  void TearDown() override { fs::current_path(saved); }

  // The data folder the resolver picks for a binary built in the tree.
  fs::path resolved() {
    // getenv gives null for an unset variable, which is passed on as an empty string.
    const char* env = std::getenv("KOLVANE_HOME");
    return Dir(fs::current_path(), tree / "build" / "dev" / "kolvane", tmp / "home", env ? env : "");
  }
};

TEST_F(SampleFolder, DevelopmentFolderIsSeeded) {
  EXPECT_EQ(DevPath(fs::current_path()), dev);
  // The temporary folder is the parent of the tree, so the marker below it does not count.
  EXPECT_EQ(DevPath(tmp.path()), fs::path());
  ScopedEnv env{"KOLVANE_HOME", nullptr};
  ASSERT_EQ(resolved(), dev);
  // Taken before seeding, so the sample's own "now" is not earlier; the age check on the threads
  // relies on that.
  base::Time before = base::Time::Now();
  // The call after << is evaluated only when the assertion fails, so a passing run seeds once.
  ASSERT_TRUE(EnsureSample(resolved())) << errorOf(EnsureSample(resolved()));

  auto st = Load(dev);
  ASSERT_TRUE(st) << st.error().message;
  // Lines hold ids 1 to 5 and the note holds 6, the highest.
  EXPECT_EQ(st->LastID, 6);
  EXPECT_EQ(st->Settings.ActiveThread, "产品讨论");

  auto bots = sampleBots();
  ASSERT_EQ(st->Bots.size(), 3u);
  const char* colors[] = {"emerald", "indigo", "rose"};
  const char* models[] = {"deepseek-flash", "deepseek-reasoner", "deepseek-flash"};
  for (size_t i = 0; i < 3; ++i) {
    // Looks bots up by id, so the order in which Load returns them does not matter.
    auto it = std::find_if(st->Bots.begin(), st->Bots.end(), [&](const Bot& b) { return b.ID == bots[i].ID; });
    ASSERT_NE(it, st->Bots.end()) << bots[i].ID;
    EXPECT_EQ(it->Name, it->ID);
    EXPECT_EQ(it->Color, colors[i]);
    EXPECT_EQ(it->Provider, "deepseek");
    EXPECT_EQ(it->Model, models[i]);
    EXPECT_EQ(it->Allowed, (std::vector<std::string>{"deepseek-flash", "deepseek-reasoner"}));
    EXPECT_EQ(it->Permissions, DefaultPermissions());
    EXPECT_FALSE(it->Description.empty());
    EXPECT_FALSE(it->Instructions.empty());
    EXPECT_EQ(it->Memories.size(), i == 0 ? 1u : 0u);
    if (i == 0) EXPECT_EQ(it->Memories[0].ID, 6);
  }

  ASSERT_EQ(st->Threads.size(), 4u);
  auto thread = [&](const std::string& id) -> const Thread& {
    for (const auto& t : st->Threads)
      if (t.ID == id) return t;
    // An ASSERT cannot be used in a lambda that returns a value, so the miss is recorded and the
    // first thread returned; the size check above guarantees there is one.
    ADD_FAILURE() << id;
    return st->Threads[0];
  };
  struct Want {
    std::string id, kind;
    size_t members, lines;
    int64_t minutes;
  } wants[] = {
      {"dm-" + bots[0].ID, "direct", 2, 2, 180},
      {"dm-" + bots[1].ID, "direct", 2, 0, 120},
      {"dm-" + bots[2].ID, "direct", 2, 0, 90},
      {"产品讨论", "group", 4, 3, 20},
  };
  for (const auto& w : wants) {
    const Thread& t = thread(w.id);
    EXPECT_EQ(t.Kind, w.kind) << w.id;
    EXPECT_EQ(t.Members.size(), w.members) << w.id;
    EXPECT_EQ(t.Members[0], "you");
    EXPECT_EQ(t.ActiveChat, "chat-1") << w.id;
    ASSERT_EQ(t.Chats.size(), 1u) << w.id;
    EXPECT_EQ(ActiveChatLines(t).size(), w.lines) << w.id;
    // Whole minutes, rounded down. With seeding one second after before, a thread opened 180
    // minutes back is 179 minutes 59 seconds older than before, giving 179; hence the range from
    // minutes - 1 to minutes.
    int64_t opened = (before.UnixNanos() - t.OpenedAt.UnixNanos()) / 60'000'000'000;
    EXPECT_GE(opened, w.minutes - 1) << w.id;
    EXPECT_LE(opened, w.minutes) << w.id;
  }
  const auto& group = ActiveChatLines(thread("产品讨论"));
  ASSERT_EQ(group.size(), 3u);
  EXPECT_EQ(group[0].ID, 3);
  EXPECT_EQ(group[0].Author, "you");
  EXPECT_NE(group[0].Content.find("@" + bots[0].ID), std::string::npos);
  EXPECT_NE(group[0].Content.find("@" + bots[2].ID), std::string::npos);
  EXPECT_EQ(group[1].Author, bots[0].ID);
  EXPECT_EQ(group[2].Author, bots[2].ID);
  EXPECT_EQ(ActiveChatLines(thread("dm-" + bots[0].ID))[1].Author, bots[0].ID);

  // A second start-up finds the folder in use and leaves it alone.
  ASSERT_TRUE(EnsureSample(dev));
  EXPECT_EQ(errorOf(Seed(dev)), "配置目录里已经有 Bot 或聊天，没有写入样例。");
  // The highest id is unchanged, so the refused calls added no record with a newer one.
  EXPECT_EQ(Load(dev)->LastID, 6);
}

TEST_F(SampleFolder, OtherFoldersGetNoSample) {
  {
    // The working directory is still inside the tree, so only the differing root keeps the sample
    // out.
    ScopedEnv env{"KOLVANE_HOME", (tmp / "elsewhere").c_str()};
    ASSERT_EQ(resolved(), tmp / "elsewhere");
    ASSERT_TRUE(EnsureSample(resolved()));
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
    EXPECT_FALSE(fs::exists(dev));
  }
  // A development folder holding one bot folder is not empty.
  fs::create_directories(dev / "bots" / "mine");
  // The trailing "." goes away in the path comparison, so this call gets as far as the emptiness
  // check and stops there.
  ASSERT_TRUE(EnsureSample(dev / "."));
  EXPECT_FALSE(fs::exists(dev / "threads"));
  EXPECT_FALSE(fs::exists(dev / "settings.json"));

  // An empty root is an error from both entry points, not a folder to skip.
  EXPECT_EQ(errorOf(EnsureSample("")), "还没有配置目录。");
  EXPECT_EQ(errorOf(Seed("")), "还没有配置目录。");
}

}  // namespace
}  // namespace store

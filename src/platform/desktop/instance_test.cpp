/*
 * Plays first and later starts against each other, mostly within one process: flock ties the lock
 * to each opening of the file, so two Claim calls compete here as two processes would. The crash
 * needs a real process that ends, so that test forks. Received gathers what the listener's thread
 * delivers, and because the acknowledgement follows the handler, a test may look at it as soon as
 * a later Claim reports handedOver.
 */
#include "desktop/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "desktop/paths.h"
#include "testing/support.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

// mu guards got. Got returns a copy, so the caller can look through it while the listener adds
// more.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<HandOver> got;
  void Add(const HandOver& h) {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(h);
    cv.notify_all();
  }
  // What arrived so far (the listener's thread writes it).
  std::vector<HandOver> Got() {
    std::lock_guard<std::mutex> lock(mu);
    return got;
  }
};

TEST(Instance, SecondStartHandsOverItsArgumentsAndTheFirstKeepsRunning) {
  TempDir tmp;
  const auto dir = tmp / "kolvane";
  auto first = Instance::Claim(dir, {{"first"}, "/"});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->primary);
  EXPECT_FALSE(first->handedOver);
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Received rec;
  first->primary->Listen([&](const HandOver& h) { rec.Add(h); });
  // An empty argument, a newline and non-ASCII text must all arrive unchanged.
  const HandOver mine{{"kolvane://x?y=1", "", "带 空格\n的参数"}, "/tmp/某处"};
  auto second = Instance::Claim(dir, mine);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(second->handedOver);
  EXPECT_FALSE(second->primary);
  ASSERT_EQ(rec.Got().size(), 1u);
  EXPECT_EQ(rec.Got()[0].args, mine.args);
  EXPECT_EQ(rec.Got()[0].workingDir, mine.workingDir);

  // A third start too; the first still holds the place.
  ASSERT_TRUE(Instance::Claim(dir, {{}, "/"}).value().handedOver);
  EXPECT_EQ(rec.Got().size(), 2u);
}

TEST(Instance, AStartDuringTheFirstsStartUpWaitsUntilItListens) {
  TempDir tmp;
  auto first = Instance::Claim(tmp / "k", {{}, "/"});
  ASSERT_TRUE(first && first->primary);
  Received rec;
  // The first start has bound its socket but does not answer yet, so the second one's connection
  // waits in the queue. The 300 ms are well within the five seconds Claim waits by default.
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    first->primary->Listen([&](const HandOver& h) { rec.Add(h); });
  });
  auto second = Instance::Claim(tmp / "k", {{"a"}, "/"});
  // Joined before any assertion, as a failed ASSERT would leave the test with a running
  // std::thread, and destroying that ends the whole program.
  later.join();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(second->handedOver);
  EXPECT_EQ(rec.Got().size(), 1u);
}

TEST(Instance, AnUnansweredStartGivesUpWithAnError) {
  TempDir tmp;
  auto first = Instance::Claim(tmp / "k", {{}, "/"});
  ASSERT_TRUE(first && first->primary);  // never listens
  // The connection itself succeeds through the socket's queue; what is missing is the
  // acknowledgement, and waiting for it uses up the 300 ms.
  auto second = Instance::Claim(tmp / "k", {{}, "/"}, 300ms);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(base::ErrorKind::Deadline));
}

TEST(Instance, TheSocketOfACrashedProgramIsTakenOver) {
  TempDir tmp;
  const auto dir = tmp / "k";
  const pid_t child = fork();
  if (child == 0) {
    auto c = Instance::Claim(dir, {{}, "/"});
    // Ends without any clean-up, as a crash would: the socket file stays behind.
    _exit(c && c->primary ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The child's exit code says whether it really became the running program; otherwise the rest
  // would prove nothing.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(std::filesystem::exists(dir / "instance.sock"));

  // The lock went with the child, so it is free at the first try; just the leftover socket has to
  // be replaced.
  auto next = Instance::Claim(dir, {{}, "/"}, 1s);
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_TRUE(next->primary);
  Received rec;
  next->primary->Listen([&](const HandOver& h) { rec.Add(h); });
  EXPECT_TRUE(Instance::Claim(dir, {{"again"}, "/"}).value().handedOver);
  ASSERT_EQ(rec.Got().size(), 1u);
  EXPECT_EQ(rec.Got()[0].args, std::vector<std::string>{"again"});
}

TEST(Instance, RefusesAFolderItDoesNotOwnOrALink) {
  TempDir tmp;
  const auto other = tmp / "other";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  // Giving a folder to another user takes root, so this part is skipped for ordinary users.
  if (getuid() == 0) {
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(Instance::Claim(other, {{}, "/"}));
  }
  const auto real = tmp / "real";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  std::filesystem::create_directory_symlink(real, tmp / "link");
  // Refused although the link's target is a private folder of ours.
  EXPECT_FALSE(Instance::Claim(tmp / "link", {{}, "/"}));
  // A folder of ours that others could enter is closed first.
  const auto open = tmp / "open";
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  // The umask can take bits away from mkdir's mode; chmod sets 0755 exactly, so there is something
  // to close.
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  ASSERT_TRUE(Instance::Claim(open, {{}, "/"}));
  struct stat st;
  ASSERT_EQ(stat(open.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Instance, HandOverMessagesRoundTripAndJunkIsRefused) {
  // The lone byte \xe4 is not valid UTF-8; it has to pass through as it is, since arguments are
  // bytes and not text.
  const HandOver h{{"a", "", "c\xe4"}, "/w"};
  auto back = DecodeHandOver(EncodeHandOver(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, h.args);
  EXPECT_EQ(back->workingDir, "/w");
  EXPECT_FALSE(DecodeHandOver(""));
  // The length is given because the literal contains NULs. The framing is right and there are two
  // fields, so the wrong first word alone causes the refusal.
  EXPECT_FALSE(DecodeHandOver(std::string("other\0/\0", 8)));
  const std::string whole = EncodeHandOver(h);
  // Just the final NUL is missing, the smallest cut there can be.
  EXPECT_FALSE(DecodeHandOver(whole.substr(0, whole.size() - 1)));  // cut short
}

}  // namespace
}  // namespace desktop

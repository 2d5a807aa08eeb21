// Attaching picture files that are still being written: taken as they are when read, never cut
// at the size they had when measured.
#include "workbench/attach.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "store/images.h"
#include "testing/support.h"
#include "testing/workbench_harness.h"

namespace workbench {
namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;

const std::string kPNG("\x89PNG\r\n\x1a\n", 8);

// Holds a write lease on the file: whoever opens it waits until `grow` has appended to it, so the
// file grows exactly between its measuring and its reading.
class GrowsWhenOpened {
 public:
  GrowsWhenOpened(const fs::path& file, std::string more) {
    signal(SIGIO, SIG_IGN);  // the lease break is noticed by polling, not by the signal
    fd_ = open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd_ < 0 || fcntl(fd_, F_SETLEASE, F_WRLCK) != 0) return;
    leased_ = true;
    thread_ = std::thread([this, more = std::move(more)] {
      while (fcntl(fd_, F_GETLEASE) == F_WRLCK) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (size_t at = 0; at < more.size();) {
        ssize_t n = write(fd_, more.data() + at, more.size() - at);
        if (n <= 0) break;
        at += size_t(n);
      }
      fcntl(fd_, F_SETLEASE, F_UNLCK);
    });
  }
  ~GrowsWhenOpened() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool leased() const { return leased_; }

 private:
  int fd_ = -1;
  bool leased_ = false;
  std::thread thread_;
};

TEST(Attach, AFileThatGrowsWhileItIsReadIsTakenWholeOrNotAtAll) {
  ts::WorkbenchHarness h;
  auto folder = ts::MakeStandardFolder(h.root());
  ASSERT_TRUE(h.Open());
  h->switchTo("dm-bot-alpha");
  conversation* conv = h->active();
  ASSERT_NE(conv, nullptr);

  const fs::path file = h.root() / "drops" / "growing.png";
  ts::WriteFile(file, kPNG + "first half;");
  {
    GrowsWhenOpened grows(file, "second half.");
    if (!grows.leased()) GTEST_SKIP() << "file leases are not available here";
    attachPaths(h.app(), conv, {file.string()});
  }
  ASSERT_EQ(conv->Pending.size(), 1u);
  auto stored = store::ChatImagePath(h.root(), "dm-bot-alpha", folder.alphaChat, conv->Pending[0].Name);
  ASSERT_TRUE(stored);
  EXPECT_EQ(ts::ReadFile(*stored), kPNG + "first half;second half.");

  // Grown past the limit while it was read: not attached, rather than cut.
  const fs::path big = h.root() / "drops" / "big.png";
  ts::WriteFile(big, kPNG + std::string(kMaxAttachBytes - kPNG.size() - 10, 'x'));
  {
    GrowsWhenOpened grows(big, std::string(100, 'y'));
    ASSERT_TRUE(grows.leased());
    attachPaths(h.app(), conv, {big.string()});
  }
  EXPECT_EQ(conv->Pending.size(), 1u);
}

}  // namespace
}  // namespace workbench

// Revealing a file: the fake file manager on a private session bus, else a recording xdg-open
// first on PATH.
#include "desktop/reveal.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "desktop/uri.h"
#include "testing/dbus_session.h"
#include "testing/support.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using testing_support::DbusSession;
using testing_support::FakeDesktop;
using testing_support::FakeDesktopOptions;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;
namespace fs = std::filesystem;

using Shown = sdbus::Struct<std::vector<std::string>, std::string>;

class RevealFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.ok()) << session_.error();
    fs::create_directories(dir_ / "bin");
    // Writes one argument per line and appends, so a second start would show up as extra lines. It
    // needs only shell built-ins, because PATH holds nothing but this folder.
    WriteFile(dir_ / "bin/xdg-open",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + (dir_ / "opened").string() + "'\n");
    fs::permissions(dir_ / "bin/xdg-open", fs::perms::owner_all);
    path_ = std::make_unique<ScopedEnv>("PATH", (dir_ / "bin").c_str());
    // A file that would run if it were opened rather than shown.
    fs::create_directories(dir_ / "docs 1");
    // The space and the # have to be escaped in a URI, so this name also exercises FileUri.
    file_ = dir_ / "docs 1/run #1.sh";
    WriteFile(file_, "#!/bin/sh\ntouch '" + (dir_ / "ran").string() + "'\n");
    fs::permissions(file_, fs::perms::owner_all);
  }
  void StartDesktop(bool fileManager) {
    FakeDesktopOptions o;
    o.fileManager = fileManager;
    fakes_ = std::make_unique<FakeDesktop>(o);
    ASSERT_TRUE(fakes_->ok()) << fakes_->error();
    // A connection of the test's own, opened with the explicit address, so it does not depend on
    // the environment variable that a test may change later.
    probe_ = sdbus::createSessionBusConnectionWithAddress(session_.address());
    fakesProxy_ = sdbus::createProxy(*probe_, "org.kolvane.Fakes", "/org/kolvane/Fakes");
  }
  std::vector<Shown> ShownItems() {
    std::vector<Shown> out;
    fakesProxy_->callMethod("ShownItems").onInterface("org.kolvane.Fakes").storeResultsTo(out);
    return out;
  }
  // Reveals and waits for the outcome.
  base::Status RevealAndWait(const fs::path& p) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Status> got;
    auto st = Reveal(p, [&](base::Status s) {
      std::lock_guard<std::mutex> lock(mu);
      got = std::move(s);
      // Notifying under the lock keeps cv alive: the waiter cannot return and destroy it until the
      // lock is released.
      cv.notify_all();
    });
    // An error returned at once means that no thread was started and the callback will not run, so
    // waiting would only time out.
    if (!st) return st;
    std::unique_lock<std::mutex> lock(mu);
    // The predicate also covers an outcome that arrived before the wait began.
    if (!cv.wait_for(lock, 10s, [&] { return got.has_value(); })) return base::Fail("no outcome");
    return *got;
  }
  std::string Opened() const { return fs::exists(dir_ / "opened") ? ReadFile(dir_ / "opened") : ""; }

  // Members are destroyed in reverse order: the proxy before its connection, the fakes before the
  // bus they use, and the folder last.
  TempDir dir_;
  DbusSession session_;
  std::unique_ptr<ScopedEnv> path_;
  fs::path file_;
  std::unique_ptr<FakeDesktop> fakes_;
  std::unique_ptr<sdbus::IConnection> probe_;
  std::unique_ptr<sdbus::IProxy> fakesProxy_;
};

TEST_F(RevealFile, FileManagerShowsTheFileSelected) {
  StartDesktop(true);
  ASSERT_TRUE(RevealAndWait(file_));
  const auto shown = ShownItems();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].get<0>(), std::vector<std::string>{FileUri(file_)});
  EXPECT_NE(FileUri(file_).find("docs%201/run%20%231.sh"), std::string::npos);
  EXPECT_EQ(Opened(), "");
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

TEST_F(RevealFile, WithoutAFileManagerTheFolderOpensNeverTheFile) {
  StartDesktop(false);
  ASSERT_TRUE(RevealAndWait(file_));
  // The outcome tells that xdg-open was started, not that it has written yet, so the test polls
  // for up to 200 · 10 ms = 2 s.
  for (int i = 0; i < 200 && Opened().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Opened(), (dir_ / "docs 1").string() + "\n");
  // Without any session bus, the same.
  fs::remove(dir_ / "opened");
  {
    // No socket exists at this address, so connecting fails inside ShowItems and leads to the same
    // fallback. Reveal opens a new connection for each call, which is why the change takes effect.
    ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "nobus").string()).c_str());
    ASSERT_TRUE(RevealAndWait(file_));
  }
  for (int i = 0; i < 200 && Opened().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Opened(), (dir_ / "docs 1").string() + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

TEST_F(RevealFile, FailuresAreReported) {
  StartDesktop(false);
  // A missing file fails at once and starts nothing.
  auto st = Reveal(dir_ / "docs 1/gone.txt");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::NotFound)) << st.error().message;
  EXPECT_FALSE(Reveal(""));
  // Neither a file manager nor xdg-open: the outcome says so.
  ScopedEnv empty("PATH", (dir_ / "nothing").c_str());
  // With PATH pointing at a folder that does not exist, the fallback finds no program and its
  // NotFound error becomes the outcome.
  st = RevealAndWait(file_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::NotFound));
  // Leaves a process started by mistake some time to write its record before the check that there
  // is none.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Opened(), "");
  EXPECT_TRUE(ShownItems().empty());
}

}  // namespace
}  // namespace desktop

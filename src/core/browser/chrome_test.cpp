#include "browser/chrome.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "browser/error.h"
#include "browser/procwatch_test.h"
#include "testing/helpers.h"
#include "testing/support.h"

namespace browser {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

std::string chromeWrapper() { return testing_support::ChromiumWrapper(); }

std::string message(const base::Error& e) {
  auto [text, ok] = Text(e);
  return ok ? text : "(not a message) " + e.message;
}

void writeScript(const fs::path& p, const std::string& body) {
  WriteFile(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
}

// A loopback server that plays a browser's /json/version.
class FakeVersion {
 public:
  explicit FakeVersion(int status, std::string path = "/devtools/browser/aaa") {
    srv_.Get("/json/version", [this, status, path](const httplib::Request&, httplib::Response& r) {
      r.status = status;
      r.set_content(R"({"webSocketDebuggerUrl":"ws://127.0.0.1:)" + std::to_string(port_) + path + "\"}", "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakeVersion() {
    srv_.stop();
    th_.join();
  }
  std::string port() const { return std::to_string(port_); }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
};

class Shortened : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = timings(); }
  void TearDown() override { timings() = saved_; }
  Timings saved_;
};

TEST(FindChrome, EnvironmentDecidesAlone) {
  TempDir dir;
  {
    ScopedEnv env("KOLVANE_CHROME", dir.path().c_str());
    auto r = FindChrome();
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()), kNoChrome);
  }
  {
    ScopedEnv env("KOLVANE_CHROME", (dir / "missing").c_str());
    ASSERT_FALSE(FindChrome());
  }
  {
    writeScript(dir / "my chrome", "exit 0");
    ScopedEnv env("KOLVANE_CHROME", ("  " + (dir / "my chrome").string() + "\n").c_str());
    auto r = FindChrome();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (dir / "my chrome").string());
  }
}

TEST(FindChrome, CandidatesThenPath) {
  TempDir dir;
  writeScript(dir / "chromium-browser", "exit 0");
  ScopedEnv env("KOLVANE_CHROME", "   ");
  ScopedEnv path("PATH", ("relative:" + dir.path().string() + ":/nonexistent").c_str());
  auto c = chromeCandidates();
  ASSERT_GE(c.size(), 5u);
  EXPECT_EQ(c[0], "/usr/bin/google-chrome-stable");
  EXPECT_EQ(c[4], "/usr/bin/chromium-browser");
  EXPECT_EQ(c[5], (dir / "google-chrome-stable").string());  // the relative PATH entry is skipped
  std::string expect;
  for (const auto& p : c)
    if (fileExists(p) && access(p.c_str(), X_OK) == 0) {
      expect = p;
      break;
    }
  auto r = FindChrome();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, expect);  // /usr/bin/chromium on a machine with Debian's, else the PATH entry
  EXPECT_FALSE(fileExists(""));
  EXPECT_FALSE(fileExists(dir.path().string()));
}

TEST(Addresses, CheckURL) {
  for (const char* ok : {"https://example.com", "HTTPS://Example.com/a?b#c", " http://127.0.0.1:8080/ ", "http://[::1]/", "http://user@host/"}) {
    EXPECT_TRUE(CheckURL(ok)) << ok;
  }
  for (const char* bad : {"example.com", "file:///etc/passwd", "javascript:alert(1)", "http:///path", "http://", "ftp://example.com/",
                          "", "http://exa mple.com/", "http://host:port/", "://x"}) {
    auto s = CheckURL(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(message(s.error()), kOnlyWeb);
  }
  EXPECT_EQ(portOf("ws://127.0.0.1:9222/devtools/browser/x"), "9222");
  EXPECT_EQ(portOf("ws://127.0.0.1/devtools"), "");
  EXPECT_EQ(portOf("ws://127.0.0.1:123456/"), "");
  EXPECT_EQ(portOf("not a url at all:"), "");
}

TEST(ProfileFolder, ReadActivePort) {
  TempDir dir;
  auto read = [&](const std::string& text) {
    WriteFile(dir / "DevToolsActivePort", text);
    return readActivePort(dir.path().string());
  };
  EXPECT_EQ(readActivePort(dir.path().string()), std::nullopt);
  EXPECT_EQ(read("9222\n/devtools/browser/abc-123\n"), "ws://127.0.0.1:9222/devtools/browser/abc-123");
  EXPECT_EQ(read(" 9222 \r\n\n devtools/browser/x \n"), "ws://127.0.0.1:9222/devtools/browser/x");
  EXPECT_EQ(read("92a2\n/devtools/browser/x\n"), std::nullopt);
  EXPECT_EQ(read("922222\n/devtools/browser/x\n"), std::nullopt);
  EXPECT_EQ(read("9222\n"), std::nullopt);
  EXPECT_EQ(read("9222\n/devtools/browser/a b\n"), std::nullopt);
  EXPECT_EQ(read("9222\n/devtools\\browser\n"), std::nullopt);
}

TEST(ProfileFolder, ProbesCompareTheSocketPath) {
  FakeVersion ok(200, "/devtools/browser/aaa");
  FakeVersion notFound(404);
  EXPECT_TRUE(portUp(ok.port()));
  EXPECT_FALSE(portUp(notFound.port()));
  EXPECT_FALSE(portUp("abc"));
  EXPECT_TRUE(answers("ws://127.0.0.1:" + ok.port() + "/devtools/browser/aaa"));
  // A stale file whose port now belongs to another browser.
  EXPECT_FALSE(answers("ws://127.0.0.1:" + ok.port() + "/devtools/browser/bbb"));

  TempDir dir;
  WriteFile(dir / "DevToolsActivePort", ok.port() + "\n/devtools/browser/bbb\n");
  EXPECT_EQ(discover(dir.path().string()).kind, Discovery::Free);
  WriteFile(dir / "DevToolsActivePort", ok.port() + "\n/devtools/browser/aaa\n");
  auto d = discover(dir.path().string());
  EXPECT_EQ(d.kind, Discovery::Attach);
  EXPECT_EQ(d.url, "ws://127.0.0.1:" + ok.port() + "/devtools/browser/aaa");
}

TEST(ProfileFolder, SingletonLock) {
  EXPECT_EQ(pidFromLock("vm-12389"), 12389);
  EXPECT_EQ(pidFromLock("/x/y/host-name-42"), 42);
  EXPECT_EQ(pidFromLock("host"), 0);
  EXPECT_EQ(pidFromLock("host-"), 0);
  EXPECT_EQ(pidFromLock("host-12x"), 0);
  EXPECT_EQ(pidFromLock("host-0"), 0);

  TempDir dir;
  std::string p = dir.path().string();
  fs::path lock = dir / "SingletonLock";
  EXPECT_FALSE(lockHeld(p));
  EXPECT_EQ(discover(p).kind, Discovery::Free);
  // A process id that no longer lives: a child that has been reaped.
  auto child = testing_support::Helper::Fork([] {});
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t gone = child.pid();
  ASSERT_TRUE(child.Wait(std::chrono::seconds(10)));
  fs::create_symlink("host-" + std::to_string(gone), lock);
  EXPECT_FALSE(lockHeld(p));
  fs::remove(lock);
  fs::create_symlink("host-" + std::to_string(getpid()), lock);
  EXPECT_TRUE(lockHeld(p));
  EXPECT_EQ(discover(p).kind, Discovery::Busy);
  fs::remove(lock);
  fs::create_symlink("nodash", lock);
  EXPECT_TRUE(lockHeld(p));
  fs::remove(lock);
  WriteFile(lock, "");
  EXPECT_TRUE(lockHeld(p));
  EXPECT_FALSE(pidAlive(0));
  EXPECT_FALSE(pidAlive(gone));
  EXPECT_TRUE(pidAlive(getpid()));
}

TEST(Process, LimitedSink) {
  limited sink(10);
  EXPECT_EQ(sink.Write("abcdef"), 6u);
  EXPECT_EQ(sink.Write("ghijklmn"), 8u);
  EXPECT_EQ(sink.Bytes(), "abcdefghij");
  limited fallback(0);
  EXPECT_EQ(fallback.Write(std::string(5000, 'x')), 5000u);
  EXPECT_EQ(fallback.Bytes().size(), 4096u);
}

TEST_F(Shortened, LaunchArgumentsAndEarlyExit) {
  TempDir dir;
  fs::path args = dir / "args";
  writeScript(dir / "fake", "for a in \"$@\"; do echo \"$a\"; done > '" + args.string() + "'\nexit 0");
  std::string profile = (dir / "p" / "chrome-profile").string();
  std::shared_ptr<Process> started;
  auto r = launchChrome((dir / "fake").string(), profile, [&](std::shared_ptr<Process> p) { started = p; });
  ASSERT_FALSE(r);
  // The ended browser is noticed at once, not after the launch limit.
  EXPECT_EQ(message(r.error()), kEndedEarly);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->ended.Done());
  EXPECT_EQ(testing_support::Mode(profile), 0700u);
  EXPECT_EQ(testing_support::ReadFile(args),
            "--user-data-dir=" + profile +
                "\n--remote-debugging-port=0\n--remote-debugging-address=127.0.0.1\n--no-first-run\n--no-default-browser-check\n"
                "--disable-session-crashed-bubble\n--hide-crash-restore-bubble\nabout:blank\n");

  auto missing = launchChrome((dir / "nothing").string(), profile);
  ASSERT_FALSE(missing);
  EXPECT_EQ(message(missing.error()), kNotStarted);

  WriteFile(dir / "file", "");
  auto badDir = launchChrome((dir / "fake").string(), (dir / "file" / "sub").string());
  ASSERT_FALSE(badDir);
  EXPECT_EQ(message(badDir.error()), kNoProfileDir);
}

TEST_F(Shortened, NoisyBrowserThatNeverAnswers) {
  timings().launchWait = std::chrono::milliseconds(600);
  TempDir dir;
  // Writes far more than the cap to standard error, then keeps running in the background.
  writeScript(dir / "noisy", "head -c 200000 /dev/zero >&2\nsleep 30 &\nwait");
  std::shared_ptr<Process> started;
  auto r = launchChrome((dir / "noisy").string(), (dir / "p").string(), [&](std::shared_ptr<Process> p) { started = p; });
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), kNotStarted);  // still running at the deadline
  ASSERT_TRUE(started);
  EXPECT_EQ(started->errors->Bytes().size(), 4096u);
  // The failed launch killed the whole group, the background child included.
  EXPECT_TRUE(started->ended.WaitFor(std::chrono::seconds(2)));
  EXPECT_TRUE(groupGone(started->pid));
}

TEST(Chrome, LaunchAttachAndClose) {
  TempDir dir;
  std::string profile = (dir / "bots" / "b1" / "chrome-profile").string();
  std::shared_ptr<Process> started;
  auto url = launchChrome(chromeWrapper(), profile, [&](std::shared_ptr<Process> p) { started = p; });
  ASSERT_TRUE(url) << url.error().message;
  ASSERT_TRUE(started);
  EXPECT_EQ(url->rfind("ws://127.0.0.1:", 0), 0u);
  EXPECT_NE(url->find("/devtools/browser/"), std::string::npos);
  EXPECT_TRUE(answers(*url));
  auto d = discover(profile);
  EXPECT_EQ(d.kind, Discovery::Attach);
  EXPECT_EQ(d.url, *url);
  EXPECT_TRUE(lockHeld(profile));

  ASSERT_TRUE(closeOverCDP(*url));
  EXPECT_TRUE(started->ended.WaitFor(std::chrono::seconds(10)));
  waitPortDown(*url, std::chrono::seconds(2));
  EXPECT_FALSE(portUp(portOf(*url)));
  EXPECT_TRUE(groupGone(started->pid)) << "a process of the browser's group survived";
  EXPECT_EQ(discover(profile).kind, Discovery::Free);

  auto noURL = closeOverCDP("");
  ASSERT_FALSE(noURL);
  EXPECT_EQ(message(noURL.error()), kNoResponse);
}

}  // namespace
}  // namespace browser

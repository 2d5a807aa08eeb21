// The open-file dialog against the fake portal on a private session bus, and against a recording
// zenity first on PATH where no portal takes the request.
#include "desktop/file_chooser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "base/process.h"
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

using Options = std::map<std::string, sdbus::Variant>;
using ChooserCall = sdbus::Struct<std::string, std::string, Options>;
using Pattern = sdbus::Struct<uint32_t, std::string>;
using Filter = sdbus::Struct<std::string, std::vector<Pattern>>;

// Polls up to 500 times with 10 ms between tries, about five seconds plus the time pred itself
// takes, and then looks one last time. It serves for states that announce nothing to the test,
// such as the number of calls the fake portal has seen; answers are waited for with Await instead.
template <class F>
bool Eventually(F pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A NUL ends an item rather than separating two, so "a\0\0b\0" gives "a", "" and "b" with no empty
// item at the end. A last piece without its NUL is kept too: substr clamps the huge count that
// npos yields.
std::vector<std::string> Split0(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    const size_t end = s.find('\0', start);
    out.push_back(s.substr(start, end - start));
    start = end == std::string::npos ? s.size() : end + 1;
  }
  return out;
}

class Chooser : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zenity stand-in that records its arguments and its id, prints what the test put in
    // zenity.out and exits with zenity.code; with zenity.wait present it stays until killed.
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    const std::string d = dir_.path().string();
    // PATH will hold nothing but this folder, so the script names cat and sleep by full path and
    // otherwise uses shell built-ins. The arguments are recorded with a NUL after each because one
    // of them contains a newline. exec lets sleep keep the shell's process id, so the id in
    // zenity.pid is that of the process that has to be killed.
    WriteFile(bin / "zenity", "#!/bin/sh\n"
                              "echo $$ > '" + d + "/zenity.pid'\n"
                              "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + d + "/zenity.args'\n"
                              "[ -e '" + d + "/zenity.wait' ] && exec /bin/sleep 60\n"
                              "[ -e '" + d + "/zenity.out' ] && /bin/cat '" + d + "/zenity.out'\n"
                              "exit $(/bin/cat '" + d + "/zenity.code')\n");
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    WriteFile(dir_ / "zenity.code", "0");
    // The whole PATH is replaced, not extended, so a zenity installed on the machine cannot be
    // started by mistake.
    path_ = std::make_unique<ScopedEnv>("PATH", bin.c_str());
  }

  // A test that needs a second desktop resets fakes_ before calling this again. make_unique builds
  // the new object before the assignment destroys the old one, so without the reset both would be
  // on the same bus for a moment.
  void StartDesktop(const FakeDesktopOptions& o) {
    ASSERT_TRUE(session_.ok()) << session_.error();
    fakes_ = std::make_unique<FakeDesktop>(o);
    ASSERT_TRUE(fakes_->ok()) << fakes_->error();
    probe_ = sdbus::createSessionBusConnectionWithAddress(session_.address());
    fakesProxy_ = sdbus::createProxy(*probe_, "org.kolvane.Fakes", "/org/kolvane/Fakes");
  }
  std::vector<ChooserCall> Calls() {
    std::vector<ChooserCall> out;
    fakesProxy_->callMethod("ChooserCalls").onInterface("org.kolvane.Fakes").storeResultsTo(out);
    return out;
  }
  // The codes are those of the portal's Response signal: 0 for a choice, 1 for a cancel, 2 for a
  // dialog that ended in some other way. The result is false when the fake has no open request
  // left to answer.
  bool Answer(uint32_t code, const std::vector<std::string>& uris) {
    bool ok = false;
    fakesProxy_->callMethod("AnswerChooser").onInterface("org.kolvane.Fakes").withArguments(code, uris).storeResultsTo(ok);
    return ok;
  }
  int Withdrawn() {
    int32_t n = 0;
    fakesProxy_->callMethod("ClosedRequests").onInterface("org.kolvane.Fakes").storeResultsTo(n);
    return n;
  }
  // The argument file stands for "zenity was started", so a test that runs several cases has to
  // remove it between them.
  bool ZenityRan() const { return fs::exists(dir_ / "zenity.args"); }
  std::vector<std::string> ZenityArgs() const { return Split0(ReadFile(dir_ / "zenity.args")); }

  // The answer of a dialog, waiting for the wake-up that announces it.
  std::optional<ChosenFiles> Await(FileChooser& c) {
    std::unique_lock<std::mutex> lock(mu_);
    // The count is tested, not just the notification, so a wake-up that came before this call is
    // not lost. After ten seconds without one the wait ends anyway, Take then normally gives
    // nullopt and the test's own assertion reports it.
    cv_.wait_for(lock, 10s, [&] { return wakes_ > 0; });
    // Without this, a second Await in the same test would return at once on the strength of the
    // first wake-up.
    wakes_ = 0;
    return c.Take();
  }
  // The callback runs on the dialog's thread and keeps a pointer to the fixture. The choosers are
  // locals of the test bodies, so they are gone before the fixture is.
  std::function<void()> Wake() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu_);
      ++wakes_;
      cv_.notify_all();
    };
  }

  TempDir dir_;
  std::unique_ptr<ScopedEnv> path_;
  DbusSession session_;
  std::unique_ptr<FakeDesktop> fakes_;
  std::unique_ptr<sdbus::IConnection> probe_;
  std::unique_ptr<sdbus::IProxy> fakesProxy_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_, as the dialog's thread counts up while the test's thread reads and resets.
  int wakes_ = 0;
};

TEST_F(Chooser, PortalDialogAnswersInALaterFrame) {
  FakeDesktopOptions o;
  o.fileChooser = true;
  StartDesktop(o);
  FileChooser chooser(Wake());
  ASSERT_TRUE(chooser.Open(ImageFileOptions()));
  // Open returns before the request has reached the portal, so the call has to be polled for.
  ASSERT_TRUE(Eventually([&] { return Calls().size() == 1; }));
  // The dialog is up and nobody has chosen yet: nothing to take, and no second dialog.
  EXPECT_TRUE(chooser.Busy());
  EXPECT_FALSE(chooser.Take().has_value());
  EXPECT_FALSE(chooser.Open(ImageFileOptions()));

  const auto call = Calls()[0];
  EXPECT_EQ(call.get<1>(), "添加图片");
  const Options& opts = call.get<2>();
  EXPECT_TRUE(opts.at("multiple").get<bool>());
  EXPECT_FALSE(opts.at("directory").get<bool>());
  // The portal builds the path of the Request object from this token, which lets the caller listen
  // for the Response before the call returns. Its value is free, so the test asks just that there
  // is one.
  EXPECT_FALSE(opts.at("handle_token").get<std::string>().empty());
  const auto filters = opts.at("filters").get<std::vector<Filter>>();
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].get<0>(), "图片");
  std::vector<std::string> globs;
  for (const auto& p : filters[0].get<1>()) {
    EXPECT_EQ(p.get<0>(), 0u);  // glob patterns
    globs.push_back(p.get<1>());
  }
  // The portal's globs distinguish upper and lower case, so each of the five extensions appears in
  // both forms, ten patterns in all.
  EXPECT_EQ(globs, (std::vector<std::string>{"*.png", "*.PNG", "*.jpg", "*.JPG", "*.jpeg", "*.JPEG", "*.webp", "*.WEBP",
                                             "*.gif", "*.GIF"}));
  EXPECT_EQ(opts.at("current_filter").get<Filter>().get<0>(), "图片");

  // The first two turn into paths: %20 is a space and %E5%9B%BE are the three UTF-8 bytes of 图.
  // The third is not a file URI and is left out without failing the whole answer, so three URIs
  // give two paths.
  ASSERT_TRUE(Answer(0, {"file:///tmp/a%20b.png", "file:///home/u/%E5%9B%BE.jpg", "https://example.com/x.png"}));
  auto got = Await(chooser);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(*got) << got->error().message;
  EXPECT_EQ(**got, (std::vector<fs::path>{"/tmp/a b.png", "/home/u/图.jpg"}));
  EXPECT_FALSE(chooser.Take().has_value());  // taken once
  EXPECT_FALSE(chooser.Busy());
  EXPECT_FALSE(ZenityRan());

  // The next dialog can open once the answer was taken.
  ASSERT_TRUE(chooser.Open(ImageFileOptions()));
  ASSERT_TRUE(Eventually([&] { return Calls().size() == 2; }));
  // A cancel is an answer like any other: it comes as a success with an empty list, and it must
  // not bring up zenity as a second dialog.
  ASSERT_TRUE(Answer(1, {}));
  got = Await(chooser);
  // The optional says whether an answer has come, the result inside it whether a dialog could be
  // shown.
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->empty());  // cancelled
  EXPECT_FALSE(ZenityRan());
}

// However the portal drops out, the caller sees the same thing: the files zenity printed, obtained
// with the same command line.
TEST_F(Chooser, ZenityTakesOverWhereNoPortalAnswers) {
  // The newline separates the files, so a space or a bar within a name does no harm. The last
  // entry is not an absolute path and is dropped, which leaves two of the three.
  WriteFile(dir_ / "zenity.out", "/tmp/one.png\n/tmp/with space|bar.jpg\nrelative.png\n");
  struct Case {
    const char* name;
    bool portal, chooser;
    std::optional<uint32_t> answer;  // the portal's answer, when it shows a dialog
    bool noBus = false;
  };
  const Case cases[] = {
      {"no portal on the bus", false, false, std::nullopt},
      {"portal without a file chooser", true, false, std::nullopt},
      {"portal dialog failed", true, true, 2u},
      {"no session bus", false, false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file left by the previous case would make ZenityRan true even if zenity had not been
    // started in this one.
    fs::remove(dir_ / "zenity.args");
    fakes_.reset();
    FakeDesktopOptions o;
    o.portal = c.portal;
    o.fileChooser = c.chooser;
    StartDesktop(o);
    std::optional<ScopedEnv> bogus;
    // Set after StartDesktop, so the fixture's own connections stand and just the chooser's
    // attempt fails, at a socket path where nothing exists. The variable is restored when the
    // optional dies at the end of the round, after the chooser declared below it.
    if (c.noBus) bogus.emplace("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "nobus").string()).c_str());
    FileChooser chooser(Wake());
    ASSERT_TRUE(chooser.Open(ImageFileOptions()));
    if (c.answer) {
      ASSERT_TRUE(Eventually([&] { return !Calls().empty(); }));
      // The path sent along with code 2 must not reach the caller; the list expected below holds
      // zenity's files alone.
      ASSERT_TRUE(Answer(*c.answer, {"file:///tmp/never.png"}));
    }
    auto got = Await(chooser);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(*got) << got->error().message;
    EXPECT_EQ(**got, (std::vector<fs::path>{"/tmp/one.png", "/tmp/with space|bar.jpg"}));
    ASSERT_TRUE(ZenityRan());
    EXPECT_EQ(ZenityArgs(),
              (std::vector<std::string>{"--file-selection", "--title=添加图片", "--separator=\n", "--multiple",
                                        "--file-filter=图片 | *.png *.PNG *.jpg *.JPG *.jpeg *.JPEG *.webp *.WEBP *.gif *.GIF"}));
  }
}

TEST_F(Chooser, ZenityEndingsAndNoDialogAtAll) {
  FakeDesktopOptions o;
  o.portal = false;
  StartDesktop(o);
  // With no filters and multiple left false, neither --file-filter nor --multiple may appear in
  // the arguments checked below.
  OpenFileOptions one;
  one.title = "选一个";
  // Hexadecimal 2a00005 is 42 * 1048576 + 5 = 44040197, the number expected after --attach.
  one.parentWindow = "x11:2a00005";
  WriteFile(dir_ / "zenity.out", "/tmp/x.png\n");
  struct Case {
    const char* code;
    bool ok;
    size_t files;
  };
  for (const Case& c : {Case{"0", true, 1}, Case{"1", true, 0}, Case{"5", false, 0}}) {
    SCOPED_TRACE(c.code);
    WriteFile(dir_ / "zenity.code", c.code);
    FileChooser chooser(Wake());
    ASSERT_TRUE(chooser.Open(one));
    auto got = Await(chooser);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(bool(*got), c.ok);
    if (*got) {
      EXPECT_EQ((*got)->size(), c.files);
    }
  }
  // One file, attached to the window given (zenity takes its id in decimal).
  EXPECT_EQ(ZenityArgs(), (std::vector<std::string>{"--file-selection", "--title=选一个", "--separator=\n", "--modal",
                                                     "--attach=44040197"}));

  // Neither a portal nor zenity: an error says so.
  ScopedEnv empty("PATH", (dir_ / "empty").c_str());
  // The fake desktop still has no portal and PATH names a folder nobody created, so both ways to a
  // dialog are closed. Open succeeds all the same, as the failure is found later on the dialog's
  // thread and arrives through Take.
  FileChooser chooser(Wake());
  ASSERT_TRUE(chooser.Open(ImageFileOptions()));
  auto got = Await(chooser);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(base::ErrorKind::NotFound));
}

TEST_F(Chooser, ClosingTheChooserTakesItsDialogDown) {
  {
    FakeDesktopOptions o;
    o.fileChooser = true;
    StartDesktop(o);
    auto chooser = std::make_unique<FileChooser>(Wake());
    ASSERT_TRUE(chooser->Open(ImageFileOptions()));
    ASSERT_TRUE(Eventually([&] { return Calls().size() == 1; }));
    chooser.reset();
    // The withdrawal is counted in the fake, on the far side of the bus, so it is polled for.
    EXPECT_TRUE(Eventually([&] { return Withdrawn() == 1; }));
    EXPECT_FALSE(Answer(0, {"file:///tmp/late.png"}));  // nothing left to answer
  }
  // The first desktop has a portal with a file chooser; it must be gone, or the second half would
  // not reach zenity.
  fakes_.reset();
  FakeDesktopOptions o;
  o.portal = false;
  StartDesktop(o);
  WriteFile(dir_ / "zenity.wait", "");
  auto chooser = std::make_unique<FileChooser>(Wake());
  ASSERT_TRUE(chooser->Open(ImageFileOptions()));
  // The shell creates the file before echo writes to it, so it can exist and still be empty for a
  // moment. Reading it then would make stoi throw.
  ASSERT_TRUE(Eventually([&] { return fs::exists(dir_ / "zenity.pid") && !ReadFile(dir_ / "zenity.pid").empty(); }));
  const pid_t pid = std::stoi(ReadFile(dir_ / "zenity.pid"));
  ASSERT_TRUE(base::ProcessAlive(pid));
  chooser.reset();  // returns once the dialog is gone and reaped
  // Checked at once, without Eventually: the process must already be gone when the destructor
  // returns.
  EXPECT_FALSE(base::ProcessAlive(pid));
  std::lock_guard<std::mutex> lock(mu_);
  // Await is not used in this test, so nothing has reset the count, and zero covers both halves: a
  // dropped dialog wakes nobody.
  EXPECT_EQ(wakes_, 0);
}

TEST(FileUris, BothWays) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  // The scheme is matched in either case, and the host may be empty or localhost. Escapes are
  // decoded once, so %25 becomes a plain percent sign. Broken escapes, a NUL, a query, another
  // host and a relative path refuse the URI as a whole instead of giving a guessed path.
  const Case cases[] = {
      {"file:///tmp/a%20b.png", "/tmp/a b.png"},
      {"FILE://localhost/tmp/x", "/tmp/x"},
      {"file:///%E5%9B%BE/%25.png", "/图/%.png"},
      {"file:///tmp/raw 图.png", "/tmp/raw 图.png"},  // some portals leave bytes unescaped
      {"file://host/tmp/x", std::nullopt},
      {"file:relative", std::nullopt},
      {"https://example.com/x.png", std::nullopt},
      {"file:///tmp/x%2", std::nullopt},
      {"file:///tmp/x%zz", std::nullopt},
      {"file:///tmp/a%00b", std::nullopt},
      {"file:///tmp/x.png?y=1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto got = PathFromFileUri(c.uri);
    ASSERT_EQ(got.has_value(), c.path.has_value());
    if (got) {
      EXPECT_EQ(got->string(), *c.path);
    }
  }
  // A raw # or ? would start a fragment or a query and cut the path short, so FileUri has to
  // escape them, and the way back must restore the same bytes.
  for (const std::string p : {"/tmp/a b#?%.png", "/图/x", "/tmp/\n~._-"}) {
    const std::string uri = FileUri(p);
    EXPECT_EQ(uri.find_first_of(" #?\n"), std::string::npos) << uri;
    EXPECT_EQ(PathFromFileUri(uri), fs::path(p));
  }
  // Slashes stay as they are; other bytes are escaped one by one in upper-case hex, three escapes
  // for the one character 图.
  EXPECT_EQ(FileUri("/a b/图"), "file:///a%20b/%E5%9B%BE");
}

}  // namespace
}  // namespace desktop

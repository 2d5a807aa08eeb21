/*
 * Checks the workspace functions against real folders, files and processes in a temporary
 * directory. Most tests build a Fixture, whose helpers turn each result into one string, so a
 * single comparison covers both the outcome and its exact wording. The path tests go from
 * accepting roots, through confinement and links, to listing, reading and writing. The command
 * tests start real shells, and two of them follow the process group until it is empty. Two
 * switches are shared by the whole process, the openat2 fallback and commandTimes, so the tests
 * that change them restore them before checking results.
 */
#include "store/workspace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/beneath.h"
#include "testing/processes.h"
#include "testing/support.h"

namespace store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// A data folder with one bot's workspace and a shared folder beside it.
struct Fixture {
  // Must stay the first member: data and shared are built from it, and members are initialized in
  // order of declaration.
  TempDir d;
  fs::path data = d / "data";
  fs::path ws;
  fs::path shared = d / "shared";
  Fixture() {
    WriteFile(data / "settings.json", "{}\n");
    ws = *EnsureBotWorkspace(data, "bot-a");
    fs::create_directories(shared);
  }
  // The bot's workspace comes first, so relative paths and commands start there; the shared folder
  // is reached by absolute path.
  std::vector<std::string> roots() const { return {ws.string(), shared.string()}; }
  std::string read(std::string_view path, int first = 0, int count = 0) const {
    auto r = ReadWorkspace(data, roots(), path, first, count);
    return r ? *r : "ERR " + r.error().message;
  }
  std::string write(std::string_view path, std::string_view content) const {
    auto r = WriteWorkspace(data, roots(), path, content);
    return r ? "OK" : r.error().message;
  }
};

std::string errOf(const base::Status& s) { return s ? "" : s.error().message; }

TEST(Workspace, EnsureBotWorkspace) {
  TempDir d;
  auto p = EnsureBotWorkspace(d / "data", "bot-x");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, d / "data" / "bots" / "bot-x" / "workspace");
  EXPECT_EQ(Mode(*p), 0700u);
  EXPECT_EQ(EnsureBotWorkspace("", "bot-x").error().message, "还没有配置目录。");
  // The ID becomes one folder name under bots/, so one holding ".." is refused instead of being
  // cleaned.
  EXPECT_EQ(EnsureBotWorkspace(d.path(), "../x").error().message, "这个标识不能当作文件夹名称。");
}

TEST(Workspace, OpenRoots) {
  Fixture f;
  fs::create_symlink(f.ws, f.d / "ws-link");
  fs::create_directories(f.data / "bots" / "bot-b" / "workspace" / "sub");
  WriteFile(f.d / "file", "x");
  auto data = f.data.string();

  // The second entry is the same folder under another spelling: trimmed, without its trailing
  // slash and with the link resolved, it equals the first and is dropped as a duplicate. The blank
  // entry is skipped.
  auto same = OpenRoots(f.data, {f.ws.string(), " " + (f.d / "ws-link").string() + "/ ", "  "});
  ASSERT_TRUE(same);
  EXPECT_THAT(*same, ::testing::ElementsAre(f.ws.string()));

  // A missing root is passed over while another one is usable; the first case of the table below
  // shows it is an error when nothing else remains.
  auto withMissing = OpenRoots(f.data, {(f.d / "nope").string(), f.shared.string()});
  ASSERT_TRUE(withMissing);
  EXPECT_THAT(*withMissing, ::testing::ElementsAre(f.shared.string()));

  auto sub = OpenRoots(f.data, {(f.data / "bots" / "bot-b" / "workspace" / "sub").string()});
  ASSERT_TRUE(sub) << sub.error().message;

  struct Case {
    std::vector<std::string> roots;
    std::string want;
  };
  // One rule per row. The temporary folder is refused because it holds the data folder. The row
  // with "..." passes through something shaped like bots/<id>/workspace, but its two ".." steps
  // cancel "workspace" and "...", leaving bots/bot-a, so the exception for workspaces must be
  // judged on the cleaned path.
  for (const auto& c : std::vector<Case>{
           {{(f.d / "nope").string()}, "工作区不存在。"},
           {{"relative/path"}, "工作区要写绝对路径。"},
           {{(f.d / "file").string()}, "工作区要是一个目录。"},
           {{data}, "工作区不能放在配置目录里。"},
           {{f.d.path().string()}, "工作区不能放在配置目录里。"},
           {{(f.data / "bots" / "bot-a").string()}, "工作区不能放在配置目录里。"},
           {{(f.data / "bots" / "..." / "workspace").string() + "/../../bot-a"}, "工作区不能放在配置目录里。"},
           {{" ", ""}, "还没有工作区。"},
           {{}, "还没有工作区。"},
       }) {
    auto r = OpenRoots(f.data, c.roots);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message, c.want);
  }
  // Without a data folder its rules are skipped.
  EXPECT_TRUE(OpenRoots("", {data}));
}

TEST(Workspace, Confinement) {
  Fixture f;
  fs::create_symlink(f.data / "settings.json", f.ws / "settings-link");
  fs::create_symlink(f.d.path(), f.ws / "up");
  WriteFile(f.shared / "Chrome-Profile" / "x", "cookie");
  WriteFile(f.ws / "ok.txt", "fine\n");
  // With the shared folder first, ".." leads to the temporary folder, which is outside the roots
  // but not in the data folder, so the refusal has a different text from the one for the bot's
  // workspace.
  std::vector<std::string> sharedFirst{f.shared.string(), f.ws.string()};

  // The link itself lies in the workspace; what counts is the file it leads to.
  EXPECT_EQ(f.read("settings-link"), "ERR 不能碰配置目录。");
  EXPECT_EQ(f.write("settings-link", "{\"x\":1}"), "不能碰配置目录。");
  EXPECT_EQ(ReadFile(f.data / "settings.json"), "{}\n");
  EXPECT_EQ(*ReadWorkspace(f.data, sharedFirst, "..", 0, 0).or_else([](auto e) {
    return base::Result<std::string>(e.message);
  }), "这个路径不在工作区里。");
  EXPECT_EQ(f.read(".."), "ERR 不能碰配置目录。");  // from the bot's workspace, one level up is the data folder
  EXPECT_EQ(f.read((f.data / "settings.json").string()), "ERR 不能碰配置目录。");
  // "up" leads to the temporary folder, so this ends at the data folder although the path starts
  // inside the workspace.
  EXPECT_EQ(f.read("up/shared/../data"), "ERR 不能碰配置目录。");
  EXPECT_EQ(f.read("/etc/passwd"), "ERR 这个路径不在工作区里。");
  EXPECT_EQ(f.read((f.shared / "Chrome-Profile" / "x").string()), "ERR 不能读取浏览器配置。");
  // The spelling differs in case from the folder made above, and the refusal holds for a new file
  // too.
  EXPECT_EQ(f.write((f.shared / "chrome-profile" / "new").string(), "x"), "不能读取浏览器配置。");
  EXPECT_EQ(f.read("  "), "ERR 要写路径。");
  EXPECT_EQ(f.read("missing.txt"), "ERR 没有这个路径。");
  EXPECT_EQ(f.read("ok.txt/x"), "ERR 没有这个路径。");
  EXPECT_EQ(f.read(" ok.txt "), "1|fine");
  // The explicit length keeps the bytes after the NUL. Cut at the NUL, the path would name ok.txt
  // and return its text.
  EXPECT_EQ(f.read(std::string("ok.txt\0/../../x", 15)), "ERR 没有这个路径。");
  // Leaving a root by ".." is no error in itself: the path ends in the bot's workspace, so it is
  // read.
  EXPECT_EQ(f.read((f.shared.string() + "/../data/bots/bot-a/workspace/ok.txt")), "1|fine");

  auto listing = f.read(".");
  // A link leading into the data folder is left out of the listing, while "up", which leads above
  // it, is shown.
  EXPECT_THAT(listing, ::testing::Not(::testing::HasSubstr("settings-link")));
  EXPECT_EQ(listing, "目录 .\nok.txt\nup");  // a link to a folder gets no "/"
}

// A link that points out of the workspace through a name the check saw as missing: the open must
// not follow it, whichever way files are opened.
TEST(Workspace, DanglingLinkIsNotFollowed) {
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "without openat2" : "openat2");
    Fixture f;
    fs::create_symlink(f.d / "outside" / "new.txt", f.ws / "evil");
    // The target's folder exists, so an open that followed the link could really create new.txt;
    // otherwise the check that it is absent would prove little.
    fs::create_directories(f.d / "outside");
    fs::create_symlink(f.d / "outside" / "gone", f.ws / "evil-dir");
    base::DisableOpenat2ForTest(fallback);
    std::string wrote = f.write("evil", "pwned");
    std::string wroteBelow = f.write("evil-dir/new.txt", "pwned");
    std::string read = f.read("evil");
    // Reset before the checks, since the switch would otherwise stay on for later tests in the
    // process.
    base::DisableOpenat2ForTest(false);
    EXPECT_EQ(wrote, "这个路径不在工作区里。");
    EXPECT_EQ(wroteBelow, "没有这个路径。");  // a dangling link on the way cannot be resolved
    EXPECT_EQ(read, "ERR 这个路径不在工作区里。");
    EXPECT_FALSE(fs::exists(f.d / "outside" / "new.txt"));
    EXPECT_FALSE(fs::exists(f.d / "outside" / "gone"));
  }
}

TEST(Workspace, Listing) {
  Fixture f;
  fs::create_directories(f.ws / "notes");
  EXPECT_EQ(f.read("notes"), "目录 notes\n（空的）");

  fs::create_directories(f.ws / "many" / "a-dir");
  // With a-dir this makes 201 entries, one above kWorkspaceListLimit. Starting at 1000 gives the
  // names equal length, so they sort by number and f1199 is the one left out.
  for (int i = 0; i < 200; ++i) WriteFile(f.ws / "many" / ("f" + std::to_string(1000 + i)), "");
  std::string list = f.read("many");
  EXPECT_THAT(list, ::testing::StartsWith("目录 many\na-dir/\nf1000\n"));
  EXPECT_THAT(list, ::testing::EndsWith("\nf1198\n还有更多，没有列完。"));
  // The heading, 200 entries and the closing note are 202 lines, hence 201 line breaks.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 201);
}

TEST(Workspace, ReadingLines) {
  Fixture f;
  std::string thousand;
  for (int i = 1; i <= 1000; ++i) thousand += "line " + std::to_string(i) + "\n";
  WriteFile(f.ws / "1000.txt", thousand);

  std::string dflt = f.read("1000.txt");
  EXPECT_THAT(dflt, ::testing::StartsWith("1|line 1\n2|line 2\n"));
  EXPECT_THAT(dflt, ::testing::EndsWith("\n400|line 400\n只显示了第 1–400 行，共 1000 行。"));
  EXPECT_EQ(f.read("1000.txt", 1001), "没有更多内容。");
  // The 5000 lines asked for are cut to 800, so the last one is 101 + 800 - 1 = 900.
  std::string many = f.read("1000.txt", 101, 5000);
  EXPECT_THAT(many, ::testing::StartsWith("101|line 101\n"));
  EXPECT_THAT(many, ::testing::EndsWith("\n900|line 900\n只显示了第 101–900 行，共 1000 行。"));
  // The count of 0 means 400, but only two lines remain. As the end is reached, no note about the
  // shown range follows.
  EXPECT_EQ(f.read("1000.txt", 999, 0), "999|line 999\n1000|line 1000");

  WriteFile(f.ws / "crlf.txt", "a\r\nb\r\n\n");
  // Lines are split at "\n" alone, so "\r" stays in the text. The empty third line gets a number,
  // but the final line break opens no fourth.
  EXPECT_EQ(f.read("crlf.txt"), "1|a\r\n2|b\r\n3|");
  WriteFile(f.ws / "empty.txt", "");
  EXPECT_EQ(f.read("empty.txt"), "这份文件是空的。");
  WriteFile(f.ws / "zero.bin", std::string("ab\0c", 4));
  EXPECT_EQ(f.read("zero.bin"), "ERR 这是二进制文件，不能按文本打开。");
}

TEST(Workspace, ReadingLargeAndNonUTF8Files) {
  Fixture f;
  // Two long lines; the 200,000-byte cut falls inside the second, and both lines are shown.
  WriteFile(f.ws / "big.txt", std::string(150000, 'a') + "\n" + std::string(149999, 'b') + "\n");
  // The first line and its break take 150,001 bytes, leaving 49,999 for the second. The note gives
  // no total, because the rest was not read.
  std::string big = f.read("big.txt");
  EXPECT_THAT(big, ::testing::EndsWith(std::string(49999, 'b') + "\n只显示了第 1–2 行，文件太大，只读了开头。"));

  // The cut splits a three-byte character: only that character is dropped.
  std::string han = std::string(199999, 'x') + "字" + "more";
  WriteFile(f.ws / "han.txt", han);
  EXPECT_EQ(f.read("han.txt"), "1|" + std::string(199999, 'x') + "\n只显示了第 1–1 行，文件太大，只读了开头。");

  WriteFile(f.ws / "latin1.txt", "caf\xe9\nok\n");
  EXPECT_EQ(f.read("latin1.txt"), "ERR 这份文件不是 UTF-8 文本，不能按文本打开。");
  WriteFile(f.ws / "start.txt", "\xff\xfeh\0i");
  EXPECT_EQ(f.read("start.txt"), "ERR 这份文件不是 UTF-8 文本，不能按文本打开。");
  WriteFile(f.ws / "tail.txt", "ok\xe5\xad");  // incomplete, but the file was read whole
  EXPECT_EQ(f.read("tail.txt"), "ERR 这份文件不是 UTF-8 文本，不能按文本打开。");
}

TEST(Workspace, Writing) {
  Fixture f;
  EXPECT_EQ(f.write("new/deeper/file.txt", "hello"), "OK");
  EXPECT_EQ(ReadFile(f.ws / "new" / "deeper" / "file.txt"), "hello");
  EXPECT_EQ(Mode(f.ws / "new"), 0755u);
  EXPECT_EQ(Mode(f.ws / "new" / "deeper"), 0755u);
  EXPECT_EQ(Mode(f.ws / "new" / "deeper" / "file.txt"), 0644u);

  EXPECT_EQ(f.write("new/deeper/file.txt", "hi"), "OK");  // truncated and rewritten
  EXPECT_EQ(ReadFile(f.ws / "new" / "deeper" / "file.txt"), "hi");
  // The limit is inclusive: 200,000 bytes pass and one more is refused.
  EXPECT_EQ(f.write("full.txt", std::string(200000, 'x')), "OK");
  EXPECT_EQ(f.write("over.txt", std::string(200001, 'x')), "这份文件太长。");
  EXPECT_EQ(f.write("new", "x"), "这是目录，不能当作文件写入。");
  EXPECT_EQ(f.write(".", "x"), "这是目录，不能当作文件写入。");
  // Needs full.txt from the write above: a file in the place of a folder counts as a missing path.
  EXPECT_EQ(f.write("full.txt/inside.txt", "x"), "没有这个路径。");
  EXPECT_EQ(f.write((f.shared / "s.md").string(), "shared"), "OK");
  EXPECT_EQ(ReadFile(f.shared / "s.md"), "shared");
  EXPECT_EQ(errOf(WriteWorkspace(f.data, {}, "x", "y")), "还没有工作区。");
}

TEST(Workspace, Commands) {
  Fixture f;
  auto run = [&](std::string_view cmd, std::chrono::milliseconds limit = 0ms) {
    auto r = RunWorkspace(base::Context::Background(), f.data, f.roots(), cmd, limit);
    return r ? *r : "ERR " + r.error().message;
  };
  // The first line break is echo's own; the second sets the exit code apart from the output.
  EXPECT_EQ(run("echo hi"), "hi\n\n退出码 0");
  EXPECT_EQ(run("exit 3"), "退出码 3");
  EXPECT_EQ(run("true"), "\n退出码 0");
  EXPECT_EQ(run("echo oops >&2; exit 2"), "oops\n\n退出码 2");
  // The shell kills itself, so it has no exit code of its own and -1 stands in.
  EXPECT_EQ(run("kill -9 $$"), "退出码 -1");
  EXPECT_EQ(run("pwd"), f.ws.string() + "\n\n退出码 0");
  EXPECT_EQ(run("  "), "ERR 要写命令。");
  EXPECT_EQ(*RunWorkspace(base::Context::Background(), f.data, {" "}, "true", 0ms).or_else([](auto e) {
    return base::Result<std::string>(e.message);
  }), "还没有工作区。");

  // A C string ends at its first NUL, so the shell would get only "echo a". The failure comes back
  // as ordinary text, without "ERR ".
  EXPECT_EQ(run(std::string("echo a\0b", 9)), "命令没有跑起来。");

  // The exit code 0 matters too: tr can write all 40,000 bytes although only 30,000 are kept.
  std::string cut = run("head -c 40000 /dev/zero | tr '\\0' a");
  EXPECT_EQ(cut, std::string(30000, 'a') + "\n输出太长，后面省略了。\n退出码 0");
}

TEST(Workspace, CommandTimeLimit) {
  Fixture f;
  auto start = std::chrono::steady_clock::now();
  auto r = RunWorkspace(base::Context::Background(), f.data, f.roots(), "echo $$; sleep 200", 2s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, ::testing::EndsWith("\n命令超时。"));
  EXPECT_LT(took, 3s);
  // The first output line is the shell's process ID, which is also the ID of its group.
  pid_t pgid = static_cast<pid_t>(std::stol(r->substr(0, r->find('\n'))));
  // Killed processes may take a moment to disappear, so this polls for up to 2 seconds.
  for (int i = 0; i < 200 && !testing_support::LiveProcessesInGroup(pgid).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(testing_support::LiveProcessesInGroup(pgid).empty());

  // A limit above the most allowed is cut down to it.
  CommandTimes saved = commandTimes;
  commandTimes.maxLimit = 300ms;
  auto capped = RunWorkspace(base::Context::Background(), f.data, f.roots(), "sleep 200", 500s);
  // Restored before the assertion, which would leave the test early on failure and keep the short
  // limit for later tests.
  commandTimes = saved;
  ASSERT_TRUE(capped);
  EXPECT_EQ(*capped, "命令超时。");
}

TEST(Workspace, CommandEndsWithItsContext) {
  Fixture f;
  auto ctx = base::Context::Background().WithCancel();
  auto pidFile = f.ws / "pid";
  std::thread stopper([&] {
    // Gives up after about 30 seconds and cancels anyway, so the join below cannot wait forever.
    for (int i = 0; i < 3000 && !std::filesystem::exists(pidFile); ++i) std::this_thread::sleep_for(10ms);
    // The shell creates the file before echo fills it; the pause lets the ID be written before the
    // kill.
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  // The shell forks sleep: only the group's end stops both.
  auto r = RunWorkspace(ctx, f.data, f.roots(), "echo $$ > pid; sleep 200; touch done", 120s);
  // Joined before any assertion can return, because destroying a thread that is still joinable
  // ends the whole program.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::Canceled)) << r.error().message;
  EXPECT_FALSE(std::filesystem::exists(f.ws / "done"));
  pid_t pgid = static_cast<pid_t>(std::stol(ReadFile(pidFile)));
  for (int i = 0; i < 200 && !testing_support::LiveProcessesInGroup(pgid).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(testing_support::LiveProcessesInGroup(pgid).empty());

  // A context that already ended runs nothing.
  auto r2 = RunWorkspace(ctx, f.data, f.roots(), "touch done", 0ms);
  ASSERT_FALSE(r2);
  EXPECT_FALSE(std::filesystem::exists(f.ws / "done"));
}

TEST(Workspace, CapBuffer) {
  capBuffer b(5);
  EXPECT_EQ(b.Write("abc"), 3u);
  EXPECT_FALSE(b.Cut());
  // Only "de" still fits in the 5 bytes, yet all 4 are reported as written. The later "h" finds
  // the buffer full and is counted the same way.
  EXPECT_EQ(b.Write("defg"), 4u);
  EXPECT_TRUE(b.Cut());
  EXPECT_EQ(b.Write("h"), 1u);
  EXPECT_EQ(b.String(), "abcde");
}

}  // namespace
}  // namespace store

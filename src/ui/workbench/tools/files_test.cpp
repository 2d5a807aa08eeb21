// artifacts and the workspace tools; run_command behind the person's consent and without the
// program's secret settings.
#include <cstdlib>

#include "agentkit/tool.h"
#include "store/workspace.h"
#include "testing/processes.h"
#include "workbench/tools/tools_testing.h"

namespace workbench::tools {
namespace {

using namespace testing;

// The tests reach the tools in two ways: directly, through applyArtifact and runCommand with a
// folder given by hand, or through Open() and builtinTools, which also proves that a conversation
// leads to the right folder.
class FileTools : public ToolsFixture {};

TEST_F(FileTools, ArtifactsWriteListReadAndRefusals) {
  auto dir = h.root() / "threads" / "group-team" / "artifacts";
  EXPECT_EQ(applyArtifact(dir, "list", "", ""), "还没有产物。");
  EXPECT_EQ(applyArtifact(dir, "write", "notes.md", "# 笔记"), "已写入 notes.md。");
  // The second ending is there for the list below, where notes.md reads 文档 and raw.bin reads 文件.
  EXPECT_EQ(applyArtifact(dir, "write", "raw.bin", "x"), "已写入 raw.bin。");
  EXPECT_EQ(applyArtifact(dir, "list", "", ""), "notes.md · 文档\nraw.bin · 文件");
  EXPECT_EQ(applyArtifact(dir, "read", "notes.md", ""), "# 笔记");
  struct row {
    const char* action;
    const char* name;
    const char* content;
    const char* want;
  };
  // Each row is a refusal: a slash in the name, content of spaces alone, a missing artifact, an
  // unknown action. An empty action gets the same text as an unknown one.
  for (const row& r : {row{"write", "sub/x.md", "x", "这个产物名称不能使用。"}, row{"write", "a.md", "  ", "没有可写入的内容。"},
                       row{"read", "none.md", "", "没有这份产物。"}, row{"delete", "a.md", "", "要说明要做的事。"},
                       row{"", "", "", "要说明要做的事。"}})
    EXPECT_EQ(applyArtifact(dir, r.action, r.name, r.content), r.want) << r.action << " " << r.name;
  EXPECT_FALSE(std::filesystem::exists(dir / "sub"));
  // An empty path means there is no folder to use, and gets another text than the folder without
  // artifacts at the top of this test.
  EXPECT_EQ(applyArtifact("", "list", "", ""), "还没有产物目录。");
  EXPECT_EQ(applyArtifact(dir, "write", "big.md", std::string(20001, 'x')), "这份产物太长。");
}

TEST_F(FileTools, ArtifactsThroughTheListGoToTheRoomsFolder) {
  Open();
  auto list = builtinTools(app(), "bot-alpha", app().conversationByID("group-team"), nullptr);
  ASSERT_TRUE(list);
  auto art = Find(*list, "artifacts");
  EXPECT_EQ(*Call(art, {{"action", "write"}, {"name", "plan.md"}, {"content", "计划"}}), "已写入 plan.md。");
  EXPECT_EQ(*Call(art, {{"action", "list"}}), "plan.md · 文档");
  EXPECT_TRUE(std::filesystem::exists(h.root() / "threads" / "group-team" / "artifacts" / "plan.md"));
  // bot-alpha has just written plan.md in the group, yet its direct chat lists nothing: the two
  // conversations keep separate folders.
  auto direct = builtinTools(app(), "bot-alpha", app().conversationByID("dm-bot-alpha"), nullptr);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*Call(Find(*direct, "artifacts"), {{"action", "list"}}), "还没有产物。");
  // Without a conversation the folder is the bot's own. An empty root gives an empty path, not a
  // relative one, and applyArtifact refuses an empty path.
  auto dir = turnArtifactDir(h.root(), "bot-alpha", nullptr);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, h.root() / "bots" / "bot-alpha" / "artifacts");
  EXPECT_EQ(*turnArtifactDir("", "bot-alpha", nullptr), std::filesystem::path());
}

TEST_F(FileTools, ReadAndWriteTheWorkspace) {
  Open();
  auto list = builtinTools(app(), "bot-alpha", app().conversationByID("dm-bot-alpha"), nullptr);
  ASSERT_TRUE(list);
  // The spaces round the path are dropped, so the answer names docs/a.txt and the read below finds
  // it there.
  EXPECT_EQ(*Call(Find(*list, "write_file"), {{"path", "  docs/a.txt "}, {"content", "一\n二\n"}}), "已写入 docs/a.txt。");
  // Lines count from 1: offset 2 skips 一 and starts at 二.
  auto second = Call(Find(*list, "read_file"), {{"path", "docs/a.txt"}, {"offset", 2}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->find("一"), std::string::npos) << *second;
  EXPECT_NE(second->find("二"), std::string::npos) << *second;
  EXPECT_EQ(*Call(Find(*list, "read_file"), {{"path", "/etc/passwd"}}), std::string(store::kOutsideText));
  // The workspace is bots/bot-alpha/workspace under the root, so three steps up end at the root
  // and the path names its settings.json. That gets a text of its own, unlike /etc/passwd above.
  EXPECT_EQ(*Call(Find(*list, "read_file"), {{"path", "../../../settings.json"}}), std::string(store::kConfigPathText));
  EXPECT_EQ(*Call(Find(*list, "write_file"), {{"path", "docs"}, {"content", "x"}}), std::string(store::kIsFolderText));
}

// ---- run_command ---------------------------------------------------------------------------------

TEST_F(FileTools, CommandAllowedThroughTheCardAndRefused) {
  FakeProvider fake;
  Keyed(fake);
  // One turn takes two replies: the first makes the bot call the tool, the second ends the turn
  // once the tool's result is in. Both are queued before Send.
  fake.PushChat(toolCallReply("run_command", {{"command", "echo hi"}}));
  fake.PushChat(textReply("好了"));
  Open();
  std::vector<std::string> asked;
  Send("dm-bot-alpha", "跑一下");
  // The question must be answered from inside the wait, since the turn cannot become idle while
  // the command is held for consent.
  ASSERT_TRUE(RunUntilIdle([&] {
    if (auto a = app().browserAskAction()) {
      asked.push_back(a->Detail);
      app().answerBrowser(true);
    }
  }));
  EXPECT_EQ(asked, (std::vector<std::string>{"命令：echo hi"}));
  auto logs = Logs("dm-bot-alpha", "bot-alpha");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Result, "hi\n\n退出码 0");

  // Refused: the gate's refusal is the answer and nothing runs.
  auto marker = h.root() / "bots" / "bot-alpha" / "workspace" / "marker";
  // The command would leave a file in the workspace, so the missing marker proves that it did not
  // run.
  fake.PushChat(toolCallReply("run_command", {{"command", "touch marker"}}));
  fake.PushChat(textReply("不跑了"));
  Send("dm-bot-alpha", "再跑");
  ASSERT_TRUE(RunUntilIdle([&] {
    if (app().hasBrowserAsk()) app().answerBrowser(false);
  }));
  logs = Logs("dm-bot-alpha", "bot-alpha");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].Result, std::string(kGateDeniedText));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A stopped turn and a quit end the command's whole group (the shell and the sleep it forked) at
// once; the command never gets to its end. Quitting while it runs must return: the test's own
// time limit is the guard.
TEST_F(FileTools, StoppedTurnAndQuitEndTheCommand) {
  const auto ws = h.root() / "bots" / "bot-alpha" / "workspace";
  FakeProvider fake;
  Keyed(fake);
  for (const char* how : {"stop", "quit"}) {
    SCOPED_TRACE(how);
    // The shell writes its own pid, which the test uses as the id of the command's process group.
    // The sleep keeps the group alive, and done would show that the command reached its end. The
    // limit of 120 s outlasts the sleep, so a timeout cannot be what ends it.
    fake.PushChat(toolCallReply("run_command", {{"command", "echo $$ > pid; sleep 60; touch done"}, {"timeout", 120}}));
    Open();
    // The pid file of the stop pass would otherwise make the quit pass believe at once that its
    // command is running.
    std::filesystem::remove(ws / "pid");
    Send("dm-bot-alpha", "跑一下");
    bool running = false;
    for (int i = 0; i < 6000 && !running; ++i) {
      app().tick();
      if (app().hasBrowserAsk()) app().answerBrowser(true);
      // The shell creates the file before echo fills it, so existence alone is not enough:
      // std::stol throws on an empty text.
      running = std::filesystem::exists(ws / "pid") && std::filesystem::file_size(ws / "pid") > 0;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(running);
    pid_t pgid = static_cast<pid_t>(std::stol(ts::ReadFile(ws / "pid")));
    if (std::string(how) == "stop") {
      app().clearTurn();
      // clearTurn may return before the processes are gone, so this waits up to 500 × 10 ms, 5 s,
      // far less than the sleep. Close gets no such wait: the group must be gone when it returns.
      for (int i = 0; i < 500 && !ts::LiveProcessesInGroup(pgid).empty(); ++i) std::this_thread::sleep_for(10ms);
    } else {
      app().Close();
    }
    EXPECT_TRUE(ts::LiveProcessesInGroup(pgid).empty());
    EXPECT_FALSE(std::filesystem::exists(ws / "done"));
    // In the quit pass this is the second Close, so closing twice has to work.
    app().Close();
  }
}

TEST_F(FileTools, ConsentCoversTheSameCommandForTheRound) {
  auto ws = h.root() / "bots" / "bot-alpha" / "workspace";
  std::filesystem::create_directories(ws);
  int asks = 0;
  auto gate = newSensitiveGate(false, [&](const base::Context&, const browser::Action& a) -> base::Result<bool> {
    ++asks;
    EXPECT_EQ(a.Kind, kKindCommand);
    return true;
  });
  agentkit::ToolContext tc(base::Context::Background());
  // Three runs, two questions: the second "echo a" is covered by the first answer, while "echo b"
  // is another command and is asked about anew.
  for (const char* cmd : {"echo a", "echo a", "echo b"})
    ASSERT_TRUE(runCommand(tc, h.root(), {ws.string()}, cmd, 0, false, gate));
  EXPECT_EQ(asks, 2);
  // Unattended, the run pauses for the answer: the interrupt is the tool's error.
  auto unattended = newSensitiveGate(true, nullptr);
  auto r = runCommand(tc, h.root(), {ws.string()}, "touch marker", 0, false, unattended);
  ASSERT_FALSE(r);
  EXPECT_TRUE(agentkit::IsInterruptSignal(r.error()));
  EXPECT_FALSE(std::filesystem::exists(ws / "marker"));
  // Without a gate nothing runs.
  EXPECT_EQ(*runCommand(tc, h.root(), {ws.string()}, "touch marker", 0, false, nullptr), std::string(kGateUnattendedText));
  EXPECT_FALSE(std::filesystem::exists(ws / "marker"));
  // A blank command is refused before anyone is asked.
  EXPECT_EQ(*runCommand(tc, h.root(), {ws.string()}, "  ", 0, false, nullptr), "要写命令。");
}

TEST_F(FileTools, StoredPermissionRunsUnaskedWithoutTheProgramsSecrets) {
  struct row {
    const char* permission;
    bool unasked;
  };
  for (const row& r : {row{"", false}, row{"off", false}, row{" off ", false}, row{"on", true}, row{"workspace", true}})
    EXPECT_EQ(commandsUnasked(r.permission), r.unasked) << r.permission;

  ::setenv("KOLVANE_GOOGLE_CLIENT_SECRET", "s3cret-value", 1);
  ::setenv("KOLVANE_GOOGLE_CLIENT_SECRET_FILE", "/tmp/secret-file", 1);
  ::setenv("KOLVANE_TEST_PLAIN", "plain-value", 1);
  // The variables are set before the app opens, so they are in the process's environment both at
  // start and when the command runs.
  Open();
  app().configs["bot-alpha"].Permissions.Commands = "on";
  auto list = builtinTools(app(), "bot-alpha", app().conversationByID("dm-bot-alpha"), nullptr);
  ASSERT_TRUE(list);
  // Not even the shell's own environment block holds them.
  auto out = Call(Find(*list, "run_command"), {{"command", "env; tr '\\0' '\\n' < /proc/$$/environ"}});
  ::unsetenv("KOLVANE_GOOGLE_CLIENT_SECRET");
  ::unsetenv("KOLVANE_GOOGLE_CLIENT_SECRET_FILE");
  ::unsetenv("KOLVANE_TEST_PLAIN");
  // Checked only after the variables are unset, so a failure here does not leave them to later
  // tests.
  ASSERT_TRUE(out);
  EXPECT_EQ(out->find("s3cret-value"), std::string::npos);
  EXPECT_EQ(out->find("/tmp/secret-file"), std::string::npos);
  // A variable with the same prefix and PATH must still arrive, which shows that the secrets are
  // picked out rather than the whole environment dropped.
  EXPECT_NE(out->find("KOLVANE_TEST_PLAIN=plain-value"), std::string::npos);
  EXPECT_NE(out->find("PATH="), std::string::npos);
  // The shell's exit code is that of its last command, tr, so 0 also shows that the environment
  // block could be read.
  const std::string end = "\n退出码 0";
  EXPECT_EQ(out->substr(out->size() - end.size()), end);
}

TEST_F(FileTools, CommandTimeLimitsPassThrough) {
  auto ws = h.root() / "bots" / "bot-alpha" / "workspace";
  std::filesystem::create_directories(ws);
  auto saved = store::commandTimes;
  store::commandTimes.defaultLimit = 300ms;
  store::commandTimes.maxLimit = 600ms;
  agentkit::ToolContext tc(base::Context::Background());
  // 0 takes the default, 500 s the ceiling: both stop the sleeper.
  for (int64_t t : {int64_t(0), int64_t(500), int64_t(-4)}) {
    // With true for unasked the command runs although the gate is null; with false a null gate
    // refuses it, as the consent test shows.
    auto r = runCommand(tc, h.root(), {ws.string()}, "sleep 5", t, true, nullptr);
    // A timeout is an ordinary result whose text says so, not an error.
    ASSERT_TRUE(r);
    EXPECT_NE(r->find("命令超时。"), std::string::npos) << t;
  }
  // The limits are shared by the whole process, so later tests would inherit the short ones.
  store::commandTimes = saved;
}

}  // namespace
}  // namespace workbench::tools

// The browser tools on headless Debian Chromium and a local page: open, read, click, type,
// screenshot, the masking of typed secrets in the records, and the browsers' end.
#include <dirent.h>

#include <cstdlib>
#include <fstream>

#include "base/files.h"
#include "browser/session.h"
#include "testing/helpers.h"
#include "testing/local_server.h"
#include "workbench/tools/tools_testing.h"

namespace workbench::tools {
namespace {

using namespace testing;

// Whether a live process runs with this profile folder on its command line.
bool browserRunning(const std::string& profile) {
  // Each numeric folder under /proc is a process. When /proc can't be opened the answer is false,
  // the same as for no browser.
  DIR* d = opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    // Drops entries such as "self" and "meminfo", whose names don't start with a digit.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/") + e->d_name;
    std::ifstream cmd(dir + "/cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(cmd)), {});
    // The arguments in cmdline are separated by NUL bytes, hence the binary read and the substring
    // search over the whole buffer. A process that ended since readdir gives an empty string and
    // is passed over here.
    if (line.find("--user-data-dir=" + profile) == std::string::npos) continue;
    std::ifstream st(dir + "/stat");
    std::string stat((std::istreambuf_iterator<char>(st)), {});
    // The command name stands in parentheses in stat and may itself hold spaces or a ')', so the
    // search runs from the end. In "812 (chrome) S 1" the last ')' is at 11 and the state letter
    // at 13, hence the +2.
    size_t close = stat.rfind(')');
    // Z is a zombie its parent has not reaped yet and X a dead process. Neither counts as running,
    // so waitGone doesn't depend on how soon the parent reaps.
    if (close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X'))
      continue;
    found = true;
    break;
  }
  closedir(d);
  return found;
}

// Polls because a browser's processes end some time after the call that closes them. A zero or
// negative limit returns false without a look at /proc.
bool waitGone(const std::string& profile, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!browserRunning(profile)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The number of the first item of the snapshot's list whose line holds text.
int numberOf(const std::string& snap, std::string_view text) {
  // The search starts at the list's heading, so the same words in the page text above it can't be
  // taken for an item. 0 means not found, which is why callers assert a number above 0.
  size_t list = snap.find("可操作：");
  if (list == std::string::npos) return 0;
  size_t at = snap.find(text, list);
  if (at == std::string::npos) return 0;
  // Walks back from the match to the nearest '[' and lets atoi stop at the ']'. For the line "[2]
  // 输入框" and the text "] 输入框\n", the match starts at the ']' and the result is 2.
  size_t open = snap.rfind('[', at);
  return open == std::string::npos ? 0 : std::atoi(snap.c_str() + open + 1);
}

// Gives each test a local page and the Chromium wrapper named in the environment. Tests call Open
// themselves, after SetUp has set the variable.
class BrowserTools : public ToolsFixture {
 protected:
  void SetUp() override {
    ToolsFixture::SetUp();
    ::setenv("KOLVANE_CHROME", ts::ChromiumWrapper().c_str(), 1);
    // The page makes each action visible as text: the button rewrites #out and typing in the
    // nickname field is copied into #echo, so a later browser_read can prove that the page's own
    // handlers ran.
    site.Http().Get("/form", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(
          "<!doctype html><html><head><meta charset=\"utf-8\"><title>小站</title></head><body>"
          "<p id=\"out\">还没点</p>"
          "<button onclick=\"document.getElementById('out').textContent='点过了'\">换个说法</button>"
          "<label>昵称 <input id=\"nick\" type=\"text\" oninput=\"document.getElementById('echo').textContent=this.value\"></label>"
          "<p id=\"echo\"></p>"
          "<form><label>密码 <input id=\"pw\" type=\"password\" name=\"password\"></label></form>"
          "</body></html>",
          "text/html; charset=utf-8");
    });
    site.Start();
  }
  void TearDown() override {
    // The pool may be null, so it is checked before the close. Closing here keeps a test that
    // stopped at a failed ASSERT from leaving its browser behind.
    if (h.app().browsers) h.app().browsers->Close();
    ::unsetenv("KOLVANE_CHROME");
  }
  // This must be the very path the program passes as --user-data-dir, since browserRunning
  // searches for it. The bot's name in it is what tells two bots' browsers apart.
  std::string Profile(const std::string& bot) { return (h.root() / "bots" / bot / "chrome-profile").string(); }
  ts::LocalServer site;
};

TEST_F(BrowserTools, OpenReadClickTypeScreenshotThenCloseBrowsers) {
  Open();
  app().configs["bot-alpha"].Permissions.Browser = true;
  auto list = builtinTools(app(), "bot-alpha", app().conversationByID("dm-bot-alpha"), nullptr);
  ASSERT_TRUE(list);

  // Refused addresses start no browser.
  for (const char* url : {"file:///etc/passwd", "chrome://settings", "  "})
    EXPECT_EQ(*Call(Find(*list, "browser_open"), {{"url", url}}), "只能打开 http 或 https 网页。") << url;
  // Has to come before the first accepted address, which does start a browser under this profile.
  EXPECT_FALSE(browserRunning(Profile("bot-alpha")));

  auto page = Call(Find(*list, "browser_open"), {{"url", site.URL() + "/form"}});
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("小站"), std::string::npos) << *page;
  EXPECT_TRUE(browserRunning(Profile("bot-alpha")));
  // The click uses the number from the snapshot browser_open returned. The field's number is then
  // taken from the snapshot read after the click, not from this older one.
  int button = numberOf(*page, "换个说法");
  ASSERT_GT(button, 0) << *page;
  auto clicked = Call(Find(*list, "browser_click"), {{"ref", button}});
  ASSERT_TRUE(clicked);
  auto read = Call(Find(*list, "browser_read"), base::Json::object());
  ASSERT_TRUE(read);
  // "点过了" exists at first only inside the onclick attribute, so finding it in the page text shows
  // that the click reached the script.
  EXPECT_NE(read->find("点过了"), std::string::npos) << *read;
  // The leading ']' and the closing newline pin the match to an item line with nothing after the
  // kind, which the password field's line, found by its 「password」 in the other test, is not.
  int nick = numberOf(*read, "] 输入框\n");
  ASSERT_GT(nick, 0) << *read;
  ASSERT_TRUE(Call(Find(*list, "browser_type"), {{"ref", nick}, {"text", "小蓝"}}));
  EXPECT_NE(Call(Find(*list, "browser_read"), base::Json::object())->find("小蓝"), std::string::npos);

  auto shot = Call(Find(*list, "browser_screenshot"), base::Json::object());
  ASSERT_TRUE(shot);
  // The answer is the bare file name, looked up in the bot's artifacts folder below.
  EXPECT_EQ(shot->rfind("browser-", 0), 0u) << *shot;
  auto bytes = base::ReadFile(h.root() / "bots" / "bot-alpha" / "artifacts" / *shot);
  ASSERT_TRUE(bytes);
  // These eight bytes are the PNG signature.
  EXPECT_EQ(bytes->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // A second shot must get a name of its own, or it would overwrite the first.
  auto again = Call(Find(*list, "browser_screenshot"), base::Json::object());
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *shot);

  // A second bot gets a browser of its own; dropping the first leaves the second running.
  app().configs["bot-beta"].Permissions.Browser = true;
  auto beta = builtinTools(app(), "bot-beta", app().conversationByID("dm-bot-beta"), nullptr);
  ASSERT_TRUE(beta);
  ASSERT_TRUE(Call(Find(*beta, "browser_open"), {{"url", site.URL() + "/form"}}));
  ASSERT_TRUE(browserRunning(Profile("bot-beta")));
  app().dropBotBrowser("bot-alpha");
  // The second bot is checked only after the first one's browser is gone, so a drop that took both
  // down would show.
  EXPECT_TRUE(waitGone(Profile("bot-alpha"), 6s));
  EXPECT_TRUE(browserRunning(Profile("bot-beta")));

  // Quitting: every browser is gone within the pool's limit, and the tools say so afterwards.
  CloseBrowsers(app());
  EXPECT_TRUE(waitGone(Profile("bot-beta"), 6s));
  // The tool list was built before the close and is still callable. A call through it must answer
  // with this sentence and not start a new browser.
  EXPECT_EQ(*Call(Find(*beta, "browser_read"), base::Json::object()), "程序正在退出。");
}

// The page is opened by a direct call, outside a turn, so the log holds just the one entry of the
// scripted browser_type call.
TEST_F(BrowserTools, TypedPasswordIsMaskedInEveryRecord) {
  FakeProvider fake;
  Keyed(fake);
  Open();
  app().configs["bot-alpha"].Permissions.Browser = true;
  // The page is opened first so the password field's number is known.
  auto list = builtinTools(app(), "bot-alpha", app().conversationByID("dm-bot-alpha"), nullptr);
  ASSERT_TRUE(list);
  auto page = Call(Find(*list, "browser_open"), {{"url", site.URL() + "/form"}});
  ASSERT_TRUE(page);
  int pw = numberOf(*page, "「password」");
  ASSERT_GT(pw, 0) << *page;

  // Mixes ASCII and Chinese, so the masking is tried on multi-byte text too.
  const std::string secret = "hunter2-秘密";
  // The first scripted reply makes the model call the tool; the second ends the turn once the tool
  // has answered.
  fake.PushChat(toolCallReply("browser_type", {{"ref", pw}, {"text", secret}}));
  fake.PushChat(textReply("填好了"));
  Send("dm-bot-alpha", "登录一下");
  int asked = 0;
  ASSERT_TRUE(RunUntilIdle([&] {
    // The turn waits for the person at this point, so the callback has to answer. It counts every
    // pass that finds an ask open; a total of 1 also shows that an answered ask does not turn up
    // again.
    if (app().hasBrowserAsk()) {
      ++asked;
      app().answerBrowser(true);
    }
  }));
  EXPECT_EQ(asked, 1);
  auto logs = Logs("dm-bot-alpha", "bot-alpha");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Name, "browser_type");
  EXPECT_EQ(logs[0].Arguments.find(secret), std::string::npos);
  // The mask must be present as well, so a record that merely lost its arguments does not pass.
  EXPECT_NE(logs[0].Arguments.find(std::string(kTypedMask)), std::string::npos);
  // The conversation's messages carry their own copy of the tool arguments, apart from the log.
  for (const auto& m : app().conversationByID("dm-bot-alpha")->Messages.all())
    for (const auto& t : m.Tools) EXPECT_EQ(t.Arguments.find(secret), std::string::npos);
  // The tool log file itself never holds it.
  auto raw = base::ReadFile(h.root() / "threads" / "dm-bot-alpha" / "private" / "bot-alpha.jsonl");
  // Without this check a missing file could not be told from one that leaves the secret out.
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find(secret), std::string::npos);
}

}  // namespace
}  // namespace workbench::tools

namespace workbench::tools {
namespace {

using namespace testing;

// A routed group turn masks typed secrets in its records as a direct turn does. The page is a
// stand-in: a browser_type whose field counts as a password one.
TEST_F(ToolsFixture, RoutedGroupTurnMasksTypedSecrets) {
  FakeProvider fake;
  Keyed(fake);
  const std::string secret = "pin-4321-口令";
  // The replies are queued in the order the group turn uses them: the routing answer that picks
  // Alpha, the tool call, then the closing text.
  fake.PushChat(FakeReply::JSON(FakeProvider::Completion("Alpha")));
  fake.PushChat(toolCallReply("browser_type", {{"ref", 3}, {"text", secret}}));
  fake.PushChat(textReply("填好了"));
  Open();
  App* a = &app();
  // Replaces the tool factory on the opened app. The round's gate is read when the list is built
  // and captured by the handler, so the handler adds to the masks of that same round.
  app().builtinTools = [a](std::string_view, const conversation*, std::shared_ptr<mentionBox>) -> base::Result<toolList> {
    auto gate = a->roundGate;
    return toolList{makeTool("browser_type", "测试", agentkit::ObjectSchema({}),
                             [gate](agentkit::ToolContext&, const base::Json& j) -> base::Result<std::string> {
                               // The stub reports the typed text itself, in place of a real
                               // password field. The checks below then show that the records of a
                               // routed turn apply these masks.
                               if (gate) gate->masks->add(argText(j, "text"));
                               return std::string("已写入");
                             })};
  };
  Send("group-team", "谁来填一下");
  ASSERT_TRUE(RunUntilIdle());
  auto logs = Logs("group-team", "bot-alpha");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Arguments.find(secret), std::string::npos);
  EXPECT_NE(logs[0].Arguments.find(std::string(kTypedMask)), std::string::npos);
}

}  // namespace
}  // namespace workbench::tools

/*
 * Drives a session with a real browser against pages served from this process, and checks the
 * snapshot text, the inspected targets and the messages of refused or failed steps. The tests
 * share one browser through S(), which is created on first use and closed by CloseShared after the
 * last test. Each test opens its own page before anything else, so none depends on the page
 * another left behind. Element numbers are either looked up in the snapshot with numberOf or
 * follow from the order of the elements in the served page.
 */
#include "browser/session.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "browser/error.h"
#include "browser/guard.h"
#include "browser/proc_unix.h"
#include "testing/helpers.h"
#include "testing/support.h"

namespace browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

std::string chromeWrapper() { return testing_support::ChromiumWrapper(); }
// The session calls this at each launch, not when the pool is made.
Locator wrapperLocator() {
  return [] { return base::Result<std::string>(chromeWrapper()); };
}

// The prefix makes an error that is not a message differ from every expected sentence, so the
// comparison fails and shows the raw text.
std::string message(const base::Error& e) {
  auto [text, ok] = Text(e);
  return ok ? text : "(not a message) " + e.message;
}

// Never cancelled, so only the session's own limits can end an operation that uses it.
base::Context bg() { return base::Context::Background(); }

std::string page(std::string_view title, std::string_view body) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + std::string(title) + "</title></head><body>" +
         std::string(body) + "</body></html>";
}

// The pages the tests browse, served from 127.0.0.1.
class Site {
 public:
  // The routes are registered and the port bound before the server thread starts, and the
  // constructor returns only once the server runs, so url() can be used at once.
  Site() {
    html("/login", testing_support::ReadFile(testing_support::Fixture("browser/login.html")));
    html("/welcome", page("欢迎", "<p>已登录</p>"));
    html("/next", page("下一页", "<p>到了</p>"));
    // Three ways to leave or move within a page: a link to another document, a button that submits
    // a form, and a jump to a fragment.
    html("/nav", page("导航", R"HTML(<a href="/next">去下一页</a>
      <form action="/next"><input name="q" value="x"><button>搜索</button></form>
      <a href="#part">本页</a>)HTML"));
    std::string many;
    // A hundred visible buttons exceed the limit of 80, and after every tenth come three that must
    // not be numbered: not displayed, fully transparent, and without size.
    for (int i = 1; i <= 100; ++i) {
      many += "<button>b" + std::to_string(i) + "</button>";
      if (i % 10 == 0)
        many += "<button style=\"display:none\">h1</button><button style=\"opacity:0\">h2</button>"
                "<button style=\"width:0;height:0;padding:0;border:0\"></button>";
    }
    html("/many", page("很多按钮", many));
    // The handlers echo what arrived into the page text, where the snapshot shows it. The text
    // area is echoed percent-encoded so that line breaks and invisible characters can be compared;
    // the password field gives only its length.
    html("/type", page("输入", R"HTML(
      <textarea id="t" oninput="document.getElementById('out').textContent = '回显:' + encodeURIComponent(this.value)"></textarea>
      <input type="password" name="secret" oninput="document.getElementById('len').textContent = '长度:' + this.value.length">
      <div contenteditable="true" role="textbox" id="ed">旧的<b>内容</b></div>
      <input type="file" name="upload">
      <p id="out"></p><p id="len"></p>
      <script>document.getElementById('ed').addEventListener('input', e => document.getElementById('out').textContent = '编辑:' + e.target.textContent)</script>)HTML"));
    // Covers the ways a control finds its form and its label: by `for`, by a `form` attribute from
    // outside the form, and by a list of ids of which one does not exist.
    html("/forms", page("表单", R"HTML(
      <form id="f1">
        <label for="card">银行卡</label><input id="card" name="cardNo">
        <button id="plain">提交</button>
        <button type="button">检查</button>
        <input type="image" alt="提交图片" name="img" src="data:," style="width:20px;height:20px">
      </form>
      <input form="f1" type="submit" value="外部提交">
      <button>无表单</button>
      <span id="lab">联系</span><span id="lab2">电话</span><input aria-labelledby="lab lab2 nothing" name="x">)HTML"));
    // Slow enough for a caller to cancel while the navigation is still waiting.
    srv_.Get("/slow", [](const httplib::Request&, httplib::Response& r) {
      std::this_thread::sleep_for(1500ms);
      r.set_content(page("慢", "<p>终于</p>"), "text/html; charset=utf-8");
    });
    html("/hang", page("卡住", R"HTML(<button onclick="for (;;) {}">卡住</button>)HTML"));
    // Only the last field has the type password; the first three reveal what they hold by name or
    // label alone, and the city is the harmless counterpart.
    html("/secret", page("填写", R"HTML(
      <input name="cardNumber"><input name="user_pwd"><input aria-label="卡号" id="c2"><input name="city">
      <input type="password" name="pw">)HTML"));
    // The third control has a zero-width space inside its visible word, and none of them is in a
    // form, so a click can be judged only by its wording.
    html("/labels", page("标签", R"HTML(
      <button aria-label="下一步">立即支付</button>
      <input type="submit" aria-label="继续" value="Pay now">
      <a href="#" aria-label="帮助">删&#x200B;除</a>
      <button>下一步</button>)HTML"));
    // Each character is one UTF-16 unit but three bytes in UTF-8, so a cut counted in bytes would
    // fall elsewhere.
    std::string cjk;
    for (int i = 0; i < 7000; ++i) cjk += "字";
    html("/long", page("长", "<p>" + cjk + "</p>"));
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(5ms);
  }
  ~Site() {
    // Stopping makes the listening call return; without it the join would wait forever.
    srv_.stop();
    th_.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  void html(const std::string& path, std::string body) {
    // The body is captured by value because requests are answered after the constructor's locals
    // are gone.
    srv_.Get(path, [body](const httplib::Request&, httplib::Response& r) { r.set_content(body, "text/html; charset=utf-8"); });
  }
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
};

// One browser shared by the tests of this program that leave it running.
struct Shared {
  // Members are destroyed in reverse order, so the pool ends its browser before the site goes and
  // the profile folder is removed. The session comes last because it is made from the pool and the
  // folder.
  TempDir dir;
  Site site;
  std::shared_ptr<Pool> pool = NewPool(wrapperLocator());
  std::shared_ptr<Session> session = *pool->Session((dir / "chrome-profile").string());
};
// A pointer, so that the end of the browser is set by TearDown and not by the order in which
// statics are destroyed.
Shared* shared = nullptr;
Shared& S() {
  if (!shared) shared = new Shared();
  return *shared;
}
class CloseShared : public ::testing::Environment {
 public:
  void TearDown() override {
    // Stays null when no selected test called S(); then no browser was started.
    if (!shared) return;
    shared->pool->Close();
    delete shared;
    shared = nullptr;
  }
};
// The variable exists only to register the environment before main runs; GoogleTest takes
// ownership of the object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new CloseShared);

// Searching goes on behind the inserted text, so a replacement that contains `from` does not loop:
// "a" to "aa" turns "ab" into "aab". `from` must not be empty.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// The number of the snapshot line that holds text, or 0.
int numberOf(const std::string& snap, std::string_view text) {
  // Takes the first match, then goes back to the start of its line: in "\n[12] 按钮「登录」" the digits
  // begin two characters after the line break and stoi stops at the bracket, giving 12. Callers
  // include the 「」 marks so that the same word in the page text above the list does not match.
  size_t at = snap.find(text);
  if (at == std::string::npos) return 0;
  size_t open = snap.rfind("\n[", at);
  return std::stoi(snap.substr(open + 2));
}

TEST(Session, LoginPageAndInspection) {
  auto& s = *S().session;
  auto snap = s.Open(bg(), S().site.url("/login"));
  ASSERT_TRUE(snap) << snap.error().message;
  std::string golden = testing_support::ReadFile(testing_support::Fixture("browser/login.golden.txt"));
  // The port differs from run to run, so the golden file holds a placeholder for the address.
  replaceAll(golden, "{URL}", S().site.url("/login"));
  EXPECT_EQ(*snap, golden);

  auto read = s.Read(bg());
  ASSERT_TRUE(read);
  // The second snapshot clears the marks and numbers afresh, and must arrive at the same text.
  EXPECT_EQ(*read, *snap);

  // The password field: named by its name attribute, inspected by its label.
  auto pw = s.Inspect(bg(), numberOf(*snap, "「password」"));
  ASSERT_TRUE(pw) << pw.error().message;
  EXPECT_EQ(pw->Tag, "input");
  EXPECT_EQ(pw->Type, "password");
  EXPECT_EQ(pw->Text, "密码");
  EXPECT_EQ(pw->Label, "密码");
  EXPECT_EQ(pw->Autocomplete, "current-password");
  EXPECT_TRUE(pw->InForm);
  EXPECT_FALSE(pw->Submits);
  EXPECT_EQ(ClassifyType(*pw).first.Kind, "password");

  auto login = s.Inspect(bg(), numberOf(*snap, "「登录」"));
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->Submits);
  // Buttons are not among the fields, since the script collects only input, textarea and select.
  ASSERT_EQ(login->Fields.size(), 4u);
  EXPECT_EQ(login->Fields[0].Label, "邮箱");
  EXPECT_EQ(login->Fields[3].Label, "手机号码");
  auto [act, sensitive] = ClassifyClick(*login);
  EXPECT_TRUE(sensitive);
  EXPECT_EQ(act.Kind, "submit");
  EXPECT_EQ(act.Domain, "127.0.0.1");
  EXPECT_EQ(act.Detail, "按钮「登录」，表单里有密码、手机号");

  auto show = s.Inspect(bg(), numberOf(*snap, "「显示密码」"));
  ASSERT_TRUE(show);
  // A button that does not submit needs no confirmation, although its own name mentions the
  // password.
  EXPECT_FALSE(show->Submits);
  EXPECT_FALSE(ClassifyClick(*show).second);

  // A number that no element carries: only the address, and the click after it is refused.
  auto none = s.Inspect(bg(), 99);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->URL, S().site.url("/login"));
  EXPECT_EQ(none->Tag, "");
  EXPECT_FALSE(ClassifyClick(*none).second);
  auto click = s.Click(bg(), 99);
  ASSERT_FALSE(click);
  EXPECT_EQ(message(click.error()), kReadFirst);
  // Numbers below 1 are refused before the session is locked or the browser touched.
  for (int bad : {0, -1}) {
    EXPECT_EQ(message(s.Inspect(bg(), bad).error()), kReadFirst);
    EXPECT_EQ(message(s.Click(bg(), bad).error()), kReadFirst);
    EXPECT_EQ(message(s.Type(bg(), bad, "x").error()), kReadFirst);
  }
}

TEST(Session, FormsAndLabels) {
  auto& s = *S().session;
  auto snap = s.Open(bg(), S().site.url("/forms"));
  ASSERT_TRUE(snap) << snap.error().message;
  auto inspect = [&](std::string_view name) {
    auto t = s.Inspect(bg(), numberOf(*snap, name));
    EXPECT_TRUE(t) << name;
    return t ? *t : Target{};
  };
  Target plain = inspect("「提交」");
  EXPECT_TRUE(plain.Submits);
  EXPECT_EQ(plain.Fields.size(), 2u);  // the card input and the image input, not the buttons
  EXPECT_FALSE(inspect("「检查」").Submits);
  // The snapshot does not look at `alt` and falls back to the name attribute, while the
  // inspection's text does use it.
  Target image = inspect("「img」");
  EXPECT_TRUE(image.Submits);
  EXPECT_EQ(image.Text, "提交图片");
  Target outside = inspect("「外部提交」");
  EXPECT_TRUE(outside.InForm);
  EXPECT_TRUE(outside.Submits);
  EXPECT_EQ(outside.Text, "外部提交");
  EXPECT_EQ(ClassifyClick(outside).first.Kind, "submit");
  Target lone = inspect("「无表单」");
  EXPECT_FALSE(lone.InForm);
  EXPECT_FALSE(lone.Submits);
  Target card = inspect("「cardNo」");
  EXPECT_EQ(card.Label, "银行卡");
  EXPECT_EQ(ClassifyType(card).first.Detail, "字段「银行卡」");
  // The missing id is dropped and the other two texts are joined. The field's name says nothing,
  // so its kind can come only from this label.
  Target labelled = inspect("「x」");
  EXPECT_EQ(labelled.Label, "联系 电话");
  EXPECT_EQ(ClassifyType(labelled).first.Kind, "phone");
}

TEST(Session, NumberingAndLimits) {
  auto& s = *S().session;
  auto snap = s.Open(bg(), S().site.url("/many"));
  ASSERT_TRUE(snap) << snap.error().message;
  // Hidden buttons that were counted would shift the numbers: after b10 they would take 11 to 13,
  // and b11 would become 14.
  for (int i = 1; i <= 80; ++i)
    EXPECT_NE(snap->find("\n[" + std::to_string(i) + "] 按钮「b" + std::to_string(i) + "」"), std::string::npos) << i;
  EXPECT_EQ(snap->find("[81]"), std::string::npos);
  // Only the undisplayed button's text can be checked this way, as innerText still includes that
  // of a transparent one.
  EXPECT_EQ(snap->find("h1"), std::string::npos);

  auto long_ = s.Open(bg(), S().site.url("/long"));
  ASSERT_TRUE(long_);
  std::string cjk;
  for (int i = 0; i < 6000; ++i) cjk += "字";
  EXPECT_NE(long_->find("\n\n" + cjk + "…\n\n可操作："), std::string::npos);
  EXPECT_EQ(long_->find("字字…"), long_->rfind("字字…"));  // one cut mark only
}

TEST(Session, Typing) {
  auto& s = *S().session;
  auto snap = s.Open(bg(), S().site.url("/type"));
  ASSERT_TRUE(snap) << snap.error().message;
  int area = 1, secret = 2, editor = 3, upload = 4;
  // Guards the fixed numbers above, which follow the order of the controls in the page.
  ASSERT_NE(snap->find("[4] 输入框"), std::string::npos) << *snap;

  // Quotes, a backslash, a line break, a closing script tag and U+2028 arrive unchanged.
  std::string tricky = "a\"b\\c\n</script><b>&amp;\xE2\x80\xA8'd";
  auto typed = s.Type(bg(), area, tricky);
  ASSERT_TRUE(typed) << typed.error().message;
  EXPECT_NE(typed->find("回显:a%22b%5Cc%0A%3C%2Fscript%3E%3Cb%3E%26amp%3B%E2%80%A8'd"), std::string::npos) << *typed;

  const std::string password = "hunter2-秘密";
  auto pw = s.Type(bg(), secret, password);
  ASSERT_TRUE(pw);
  // Seven letters and digits, a hyphen and two Chinese characters make 10 UTF-16 units.
  EXPECT_NE(pw->find("长度:10"), std::string::npos);
  EXPECT_EQ(pw->find("hunter2"), std::string::npos);
  auto again = s.Read(bg());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->find("hunter2"), std::string::npos);
  EXPECT_NE(again->find("[2] 输入框「secret」"), std::string::npos);

  auto ed = s.Type(bg(), editor, "新的");
  ASSERT_TRUE(ed);
  EXPECT_NE(ed->find("编辑:新的"), std::string::npos);
  // Typing replaces the element's markup as well, so the bold part of the old content is gone.
  EXPECT_NE(ed->find("[3] 输入框「新的」"), std::string::npos);

  // The page refuses a value for a file input: the typing did not happen.
  auto file = s.Type(bg(), upload, "/etc/passwd");
  ASSERT_FALSE(file);
  EXPECT_EQ(message(file.error()), kTypeFailed);

  // The limit counts bytes and is inclusive: 20000 are typed, 20001 are refused before any script
  // runs.
  EXPECT_TRUE(s.Type(bg(), area, std::string(kMaxTypeBytes, 'x')));
  auto tooLong = s.Type(bg(), area, std::string(kMaxTypeBytes + 1, 'x'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(message(tooLong.error()), kTooLong);
}

TEST(Session, NavigationAndScreenshots) {
  auto& s = *S().session;
  auto snap = s.Open(bg(), S().site.url("/nav"));
  ASSERT_TRUE(snap) << snap.error().message;
  auto clicked = s.Click(bg(), numberOf(*snap, "「去下一页」"));
  ASSERT_TRUE(clicked) << clicked.error().message;
  // A match at position 0 means that the snapshot begins with this title, address and text, so the
  // click waited for the new page before reading it.
  EXPECT_EQ(clicked->rfind("下一页\n" + S().site.url("/next") + "\n\n到了", 0), 0u) << *clicked;

  snap = s.Open(bg(), S().site.url("/nav"));
  ASSERT_TRUE(snap);
  auto submitted = s.Click(bg(), numberOf(*snap, "「搜索」"));
  ASSERT_TRUE(submitted);
  EXPECT_EQ(submitted->rfind("下一页\n" + S().site.url("/next?q=x"), 0), 0u) << *submitted;

  snap = s.Open(bg(), S().site.url("/nav"));
  ASSERT_TRUE(snap);
  auto inPage = s.Click(bg(), numberOf(*snap, "「本页」"));
  ASSERT_TRUE(inPage);
  // A fragment jump loads no document, yet the address in the snapshot must follow it.
  EXPECT_EQ(inPage->rfind("导航\n" + S().site.url("/nav#part"), 0), 0u) << *inPage;

  auto png = s.Screenshot(bg());
  ASSERT_TRUE(png) << png.error().message;
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // Refused by the address check before a browser is needed; the last one lacks a scheme.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "example.com"}) {
    auto r = s.Open(bg(), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()), kOnlyWeb);
  }
  // A host that refuses: the navigation fails, the session stays usable.
  auto refused = s.Open(bg(), "http://127.0.0.1:1/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), kNotOpened);
  EXPECT_TRUE(s.Read(bg()));

  // A stopped caller ends the operation with the step's sentence, also while it waits on a page
  // that would load in the end.
  auto stopped = bg().WithCancel();
  stopped.Cancel();
  auto r = s.Open(stopped, S().site.url("/next"));
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), kNotOpened);
  auto stopping = bg().WithCancel();
  std::thread stopper([stopping] {
    std::this_thread::sleep_for(200ms);
    stopping.Cancel();
  });
  auto slow = s.Open(stopping, S().site.url("/slow"));
  // Joined before the assertion, because a failing ASSERT leaves the test and destroying a thread
  // still joinable would end the whole program.
  stopper.join();
  ASSERT_FALSE(slow);
  EXPECT_EQ(message(slow.error()), kNotOpened);
  EXPECT_TRUE(s.Read(bg()));
}

TEST(Session, ControlsLabelledOtherwiseThanTheyShow) {
  auto& s = *S().session;
  auto snap = s.Open(bg(), S().site.url("/labels"));
  ASSERT_TRUE(snap) << snap.error().message;
  struct Case {
    int n;
    std::string text, visible, kind;
  };
  // The kind follows what the control shows even when its label sounds harmless, and the
  // zero-width space must not hide the word. An empty kind stands for a click that is not
  // sensitive.
  for (const auto& c : std::vector<Case>{{1, "下一步", "立即支付", "pay"},
                                         {2, "继续", "Pay now", "pay"},
                                         {3, "帮助", "删\u200B除", "delete"},
                                         {4, "下一步", "下一步", ""}}) {
    SCOPED_TRACE(c.n);
    auto t = s.Inspect(bg(), c.n);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->Text, c.text);
    EXPECT_EQ(t->Visible, c.visible);
    auto [act, sensitive] = ClassifyClick(*t);
    EXPECT_EQ(sensitive, !c.kind.empty());
    EXPECT_EQ(act.Kind, c.kind);
  }
}

TEST(Session, TypedSecretsStayOutOfSnapshots) {
  auto& s = *S().session;
  auto snap = s.Open(bg(), S().site.url("/secret"));
  ASSERT_TRUE(snap) << snap.error().message;
  const std::string card = "4111111111111111", pwd = "hunter2", card2 = "6222020200112233";
  // Each typing takes a new snapshot, which renumbers the page; the numbers stay right because the
  // same fields remain visible in the same order.
  ASSERT_TRUE(s.Type(bg(), 1, card));
  ASSERT_TRUE(s.Type(bg(), 2, pwd));
  ASSERT_TRUE(s.Type(bg(), 3, card2));
  auto typed = s.Type(bg(), 4, "北京");
  ASSERT_TRUE(typed) << typed.error().message;
  auto read = s.Read(bg());
  ASSERT_TRUE(read);
  // Checks both ways a snapshot reaches the caller, after an action and by reading, once all the
  // values are in the page.
  for (const std::string* snapText : {&*typed, &*read}) {
    EXPECT_EQ(snapText->find(card), std::string::npos) << *snapText;
    EXPECT_EQ(snapText->find(pwd), std::string::npos) << *snapText;
    EXPECT_EQ(snapText->find(card2), std::string::npos) << *snapText;
    EXPECT_NE(snapText->find("\n[1] 输入框「cardNumber」"), std::string::npos) << *snapText;
    EXPECT_NE(snapText->find("\n[2] 输入框「user_pwd」"), std::string::npos);
    EXPECT_NE(snapText->find("\n[3] 输入框「卡号」"), std::string::npos);  // its accessible name
    EXPECT_NE(snapText->find("\n[4] 输入框「北京」"), std::string::npos);  // a harmless field shows its value
    EXPECT_NE(snapText->find("\n[5] 输入框「pw」"), std::string::npos);
  }
}

TEST(Session, APageThatHangsIsLeftForAFreshTab) {
  auto& s = *S().session;
  auto snap = s.Open(bg(), S().site.url("/hang"));
  ASSERT_TRUE(snap) << snap.error().message;
  // The click runs a script that never ends: the operation runs out its (here short) limit.
  Timings saved = timings();
  timings().operation = 3s;
  auto click = s.Click(bg(), numberOf(*snap, "「卡住」"));
  // Restored before the assertions, since a failing one leaves the test and the short limit would
  // apply to those that follow.
  timings() = saved;
  ASSERT_FALSE(click);
  // After the limit has run out, a trivial script gets no answer either, which sets this apart
  // from a page that is only slow.
  EXPECT_EQ(message(click.error()), kNoResponse);
  // The next operations work on a fresh tab instead of waiting on the stuck one again.
  auto read = s.Read(bg());
  ASSERT_TRUE(read) << read.error().message;
  // The stuck tab must be passed over on reconnecting, so nothing of its text may appear.
  EXPECT_EQ(read->find("卡住"), std::string::npos) << *read;
  auto next = s.Open(bg(), S().site.url("/next"));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->rfind("下一页\n", 0), 0u) << *next;
}

}  // namespace
}  // namespace browser

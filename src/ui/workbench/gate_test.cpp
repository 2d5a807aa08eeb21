// The consent gate: attended questions through the live turn, grants for the rest of a round,
// refusals, unattended pauses, masking of secret typing; and the real thing on headless Chromium.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "browser/error.h"
#include "browser/session.h"
#include "pause/pause.h"
#include "testing/helpers.h"
#include "testing/local_server.h"
#include "testing/workbench_harness.h"
#include "workbench/app.h"
#include "workbench/gate.h"

namespace workbench {
namespace {

using namespace std::chrono_literals;

// A page whose elements are given by number; records what was clicked and typed.
struct fakePage {
  std::map<int, browser::Target> targets;
  // Filled only when the gate lets an action through, so an empty list shows that the page was not
  // touched.
  std::vector<int> clicked;
  std::vector<std::string> typed;
  // The functions capture this page by pointer: it must outlive them and stay where it is.
  pageOps ops() {
    pageOps p;
    p.Inspect = [this](const base::Context&, int n) -> base::Result<browser::Target> {
      auto it = targets.find(n);
      // Built with browser::message, so the gate passes this sentence on as it stands; a plain
      // failure would be replaced by kBrowserSilentText.
      if (it == targets.end()) return base::Fail(browser::message("找不到这个编号。"));
      return it->second;
    };
    p.Click = [this](const base::Context&, int n) -> base::Result<std::string> {
      clicked.push_back(n);
      return std::string(browser::kClicked);
    };
    p.Type = [this](const base::Context&, int, std::string_view t) -> base::Result<std::string> {
      typed.emplace_back(t);
      return std::string(browser::kTyped);
    };
    return p;
  }
};

browser::Target button(std::string url, std::string text) {
  browser::Target t;
  t.URL = std::move(url);
  t.Tag = "button";
  t.Text = text;
  t.Visible = text;
  return t;
}

// The type "password" is what makes the field both sensitive and masked.
browser::Target password(std::string url) {
  browser::Target t;
  t.URL = std::move(url);
  t.Tag = "input";
  t.Type = "password";
  t.Name = "pw";
  return t;
}

// Targets 1 and 2 are pay buttons on one host, 3 is a password field there, 4 is harmless, and 5
// is a pay button on a page without a host.
TEST(Gate, AttendedAsksOnceForADomainAndKindPerRound) {
  fakePage page;
  page.targets[1] = button("https://shop.example/cart", "立即支付");
  page.targets[2] = button("https://shop.example/cart", "确认付款");
  page.targets[3] = password("https://shop.example/login");
  page.targets[4] = button("https://shop.example/cart", "加入收藏");
  page.targets[5] = button("about:blank", "立即支付");
  int asked = 0;
  std::vector<bool> answers;
  auto gate = newSensitiveGate(false, [&](const base::Context&, const browser::Action& a) -> base::Result<bool> {
    EXPECT_EQ(a.Domain == "shop.example" || a.Domain == "（未知网址）", true) << a.Domain;
    // at() throws when there are more questions than prepared answers, so an unexpected question
    // fails the test instead of passing unseen.
    bool yes = answers.at(asked++);
    return yes;
  });
  agentkit::ToolContext tc(base::Context::Background());
  auto ops = page.ops();

  // One answer per expected question: yes to button 1, no to the password, then yes twice for the
  // page without a host. Buttons 2 and 4 use none.
  answers = {true, false, true, true};
  EXPECT_EQ(*runBrowserClick(tc, gate, ops, 1), browser::kClicked);
  EXPECT_EQ(asked, 1);
  // Same domain, same kind: allowed without asking.
  EXPECT_EQ(*runBrowserClick(tc, gate, ops, 2), browser::kClicked);
  EXPECT_EQ(asked, 1);
  // A password on the same site is another kind: asked, refused, nothing typed.
  EXPECT_EQ(*runBrowserType(tc, gate, ops, 3, "hunter2"), kGateDeniedText);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(page.typed.empty());
  // Not sensitive: no question.
  EXPECT_EQ(*runBrowserClick(tc, gate, ops, 4), browser::kClicked);
  EXPECT_EQ(asked, 2);
  // A page without a known host is asked about every time, even after a consent.
  EXPECT_EQ(*runBrowserClick(tc, gate, ops, 5), browser::kClicked);
  EXPECT_EQ(*runBrowserClick(tc, gate, ops, 5), browser::kClicked);
  EXPECT_EQ(asked, 4);
  // Target 3 is missing because its typing was refused; 5 appears twice because each click had its
  // own consent.
  EXPECT_EQ(page.clicked, (std::vector<int>{1, 2, 4, 5, 5}));

  // A new round asks again.
  auto next = newSensitiveGate(false, gate->ask);
  // The new gate shares the old ask function, so the count goes on and this fifth answer is the
  // one it reads. Only the grants start afresh.
  answers.push_back(false);
  EXPECT_EQ(*runBrowserClick(tc, next, ops, 1), kGateDeniedText);
  EXPECT_EQ(asked, 5);
}

TEST(Gate, RefusalsAndFailuresAreResultTexts) {
  fakePage page;
  page.targets[1] = button("https://shop.example/", "立即支付");
  agentkit::ToolContext tc(base::Context::Background());
  auto ops = page.ops();
  // Without a gate, or with an attended gate that has no way to ask, a sensitive click is refused
  // as ordinary result text.
  EXPECT_EQ(*runBrowserClick(tc, nullptr, ops, 1), kGateUnattendedText);
  EXPECT_EQ(*runBrowserClick(tc, newSensitiveGate(false, nullptr), ops, 1), kGateUnattendedText);
  // The browser's own sentence, and a plain one for anything else.
  EXPECT_EQ(*runBrowserClick(tc, nullptr, ops, 9), "找不到这个编号。");
  // A plain error that carries no sentence of the browser's own, unlike the missing number 9
  // above.
  ops.Inspect = [](const base::Context&, int) -> base::Result<browser::Target> { return base::Fail("cdp: eof"); };
  EXPECT_EQ(*runBrowserClick(tc, nullptr, ops, 1), kBrowserSilentText);
  EXPECT_TRUE(page.clicked.empty());
  // An ended context is an error: the run stops.
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  agentkit::ToolContext done(ctx);
  // The context is checked before the page or the gate is looked at, so this comes back as an
  // error and not as the refusal a missing gate would give.
  EXPECT_FALSE(runBrowserClick(done, nullptr, page.ops(), 1));
}

TEST(Gate, UnattendedPausesWithAConfirmCard) {
  fakePage page;
  page.targets[1] = button("https://shop.example/", "立即支付");
  // No ask function is needed: an unattended gate goes through pauses::Await and does not call it.
  auto gate = newSensitiveGate(true, nullptr);
  agentkit::ToolContext tc(base::Context::Background(), "addr-1");
  auto r = runBrowserClick(tc, gate, page.ops(), 1);
  ASSERT_FALSE(r);  // the interrupt: the run pauses
  EXPECT_TRUE(page.clicked.empty());
}

TEST(Gate, SecretTypingIsMaskedInRecords) {
  fakePage page;
  page.targets[3] = password("https://shop.example/login");
  browser::Target city;
  // Same page as the password but an ordinary field, which shows that masking depends on the field
  // and not on the address.
  city.URL = "https://shop.example/login";
  city.Tag = "input";
  city.Name = "city";
  page.targets[4] = city;
  auto gate = newSensitiveGate(false, [](const base::Context&, const browser::Action&) -> base::Result<bool> {
    return true;
  });
  agentkit::ToolContext tc(base::Context::Background());
  auto ops = page.ops();
  ASSERT_TRUE(runBrowserType(tc, gate, ops, 3, "s3cret"));
  ASSERT_TRUE(runBrowserType(tc, gate, ops, 4, "北京"));
  // The page got the real text.
  EXPECT_EQ(page.typed, (std::vector<std::string>{"s3cret", "北京"}));
  // The record is masked by comparing its text with what runBrowserType noted a moment ago, so the
  // typing has to come first.
  std::string masked = gate->masks->redact("browser_type", R"({"ref":3,"text":"s3cret"})");
  EXPECT_EQ(masked.find("s3cret"), std::string::npos);
  EXPECT_NE(masked.find(kTypedMask), std::string::npos);
  // Text that was not noted comes back exactly as it went in, without being written out anew.
  EXPECT_EQ(gate->masks->redact("browser_type", R"({"ref":4,"text":"北京"})"), R"({"ref":4,"text":"北京"})");
  // Even a noted text is left alone in the arguments of another tool.
  EXPECT_EQ(gate->masks->redact("run_command", R"({"text":"s3cret"})"), R"({"text":"s3cret"})");
}

// The attended question through the App: the run's task waits on the one-slot channel.
TEST(Gate, AttendedQuestionWaitsForAnswerBrowserAndCancellation) {
  testing_support::WorkbenchHarness h;
  testing_support::MakeStandardFolder(h.root());
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  std::atomic<int> wakes{0};
  // Set before the round begins, because the gate's ask function takes a copy of the wake callback
  // when it is made.
  app.SetTaskWake([&] { ++wakes; });
  app.beginBrowserRound(false);
  auto gate = app.roundGate;
  fakePage page;
  page.targets[1] = button("https://shop.example/", "立即支付");
  auto ops = page.ops();

  // Written by the run's thread and read here only after join, so it needs no lock.
  std::optional<base::Result<std::string>> result;
  // The click blocks until the question is answered, so it needs a thread of its own while this
  // one plays the user.
  std::thread run([&] {
    agentkit::ToolContext tc(base::Context::Background());
    result = runBrowserClick(tc, gate, ops, 1);
  });
  // Polls for at most 400 × 5 ms, about two seconds, and goes on as soon as the question is
  // published.
  for (int i = 0; i < 400 && !app.hasBrowserAsk(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(app.hasBrowserAsk());
  EXPECT_GE(wakes.load(), 1);
  auto a = app.browserAskAction();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Domain, "shop.example");
  EXPECT_EQ(a->Kind, "pay");
  // This takes the question out of the live turn, so the next call finds none and does nothing.
  app.answerBrowser(false);
  app.answerBrowser(true);  // a late second click neither blocks nor changes the answer
  run.join();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, kGateDeniedText);
  EXPECT_FALSE(app.hasBrowserAsk());
  EXPECT_TRUE(page.clicked.empty());

  // Cancelling the run while the card waits ends it with the cancellation and removes the card.
  auto ctx = base::Context::Background().WithCancel();
  // The same gate is used again: the refusal above left no grant, so the click has to ask once
  // more.
  std::thread cancelled([&] {
    agentkit::ToolContext tc(ctx);
    result = runBrowserClick(tc, gate, ops, 1);
  });
  for (int i = 0; i < 400 && !app.hasBrowserAsk(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(app.hasBrowserAsk());
  // Nobody answers this time. The cancel callback wakes the waiting thread, and without that the
  // join would not return.
  ctx.Cancel();
  cancelled.join();
  ASSERT_TRUE(result);
  // An error and not the refusal text: a cancelled run must stop, while a refused one may go on.
  EXPECT_FALSE(*result);
  EXPECT_FALSE(app.hasBrowserAsk());
  EXPECT_TRUE(page.clicked.empty());
}

// ---- Headless Chromium ----------------------------------------------------------------------------

int numberOf(const std::string& snap, std::string_view text) {
  // Finds the label, goes back to the nearest '[' before it and reads the digits there: a line
  // such as "[3] 「立即支付」" gives 3. Zero means not found, which is why the caller expects more than
  // 0.
  size_t at = snap.find(text);
  if (at == std::string::npos) return 0;
  size_t open = snap.rfind('[', at);
  if (open == std::string::npos) return 0;
  return std::atoi(snap.c_str() + open + 1);
}

TEST(Gate, PayButtonOnARealPage) {
  testing_support::LocalServer site;
  // Each click raises a counter shown on the page, so 已支付1 and 已支付2 tell one click from two, and a
  // missing 已支付3 proves that a click was held back.
  site.Http().Get("/pay", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>收银台</title></head><body>"
        "<p id=\"out\">未支付</p>"
        "<button onclick=\"document.getElementById('out').textContent='已支付'+(++window.n)\">立即支付</button>"
        "<script>window.n=0</script></body></html>",
        "text/html; charset=utf-8");
  });
  site.Start();
  testing_support::TempDir dir;
  auto pool = browser::NewPool([] { return base::Result<std::string>(testing_support::ChromiumWrapper()); });
  auto session = pool->Session((dir.path() / "profile").string());
  ASSERT_TRUE(session);
  auto opened = (*session)->Open(base::Context::Background(), site.URL() + "/pay");
  ASSERT_TRUE(opened) << opened.error().message;
  int n = numberOf(*opened, "「立即支付」");
  ASSERT_GT(n, 0) << *opened;

  testing_support::WorkbenchHarness h;
  testing_support::MakeStandardFolder(h.root());
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  app.beginBrowserRound(false);
  auto gate = app.roundGate;
  auto ops = sessionOps(*session);

  // With no answer given, the click is expected to pass on an earlier grant; if it did ask, the
  // join would wait for an answer that nobody gives.
  auto clickAnswering = [&](std::optional<bool> answer) {
    std::optional<base::Result<std::string>> result;
    std::thread run([&] {
      agentkit::ToolContext tc(base::Context::Background());
      result = runBrowserClick(tc, gate, ops, n);
    });
    if (answer) {
      // Waits up to ten seconds (2000 × 5 ms), since the element is inspected in a real browser
      // before the question appears.
      for (int i = 0; i < 2000 && !app.hasBrowserAsk(); ++i) std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(app.hasBrowserAsk());
      app.answerBrowser(*answer);
    }
    run.join();
    EXPECT_FALSE(app.hasBrowserAsk());
    return result ? *result : base::Result<std::string>(base::Fail("no result"));
  };
  // Reads the live page again after each click; a failed read returns its message, so the text
  // checks below see that instead.
  auto shown = [&] {
    auto read = (*session)->Read(base::Context::Background());
    return read ? *read : read.error().message;
  };

  // Yes clicks; a second pay click in the same round goes through without a question.
  auto first = clickAnswering(true);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_NE(shown().find("已支付1"), std::string::npos);
  auto second = clickAnswering(std::nullopt);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(shown().find("已支付2"), std::string::npos);

  // A new round: no is the refusal, and the page is not clicked.
  app.beginBrowserRound(false);
  // clickAnswering holds this variable by reference, so it must be set again for later clicks to
  // use the new round's gate with its empty grants.
  gate = app.roundGate;
  auto refused = clickAnswering(false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, kGateDeniedText);
  EXPECT_NE(shown().find("已支付2"), std::string::npos);
  EXPECT_EQ(shown().find("已支付3"), std::string::npos);
  pool->Close();
}

}  // namespace
}  // namespace workbench

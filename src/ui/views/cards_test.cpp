// The confirm card of a browser action that a watched run waits on: it belongs to the conversation
// whose run asked, and its answer reaches that run.
#include <gtest/gtest.h>
#include <imgui.h>

#include <mutex>
#include <thread>

#include "agentkit/tool.h"
#include "base/json.h"
#include "browser/error.h"
#include "store/providers.h"
#include "testing/fake_provider.h"
#include "views/view_testing.h"
#include "workbench/gate.h"

namespace views {
namespace {

using testing_support::FakeProvider;
using testing_support::FakeReply;

// Beta's run stops at a pay button on a local shop and waits for consent. Only Beta's thread
// shows the card: another bot's chat and a group both bots are in show nothing to answer, and
// back in Beta's chat "允许" lets that run click.
TEST(BrowserConfirmCard, ShowsOnlyInTheConversationWhoseRunAsked) {
  FakeProvider fake;
  views::testing::MainWindow w;
  testing_support::MakeStandardFolder(w.wb.root());
  ASSERT_TRUE(store::InsertProvider(w.wb.root(), "pa", "供应商pa", fake.BaseURL(), "byok"));
  ASSERT_TRUE(store::SetProviderKey(w.wb.root(), "pa", "sk-pa"));
  ASSERT_TRUE(store::AddProviderModelWithWindow(w.wb.root(), "pa", "model-a", "model-a", {"chat"}, "128K", 0));
  fake.PushChat(FakeReply::SSE({FakeProvider::ToolCall("browser_click", R"({"index":1})"), "data: [DONE]\n\n"}));
  fake.PushChat(FakeReply::SSE({FakeProvider::Delta("已付款"), "data: [DONE]\n\n"}));
  w.Start();
  workbench::App& app = w.app();

  // The shop's page: element 1 is its pay button; clicks are recorded.
  auto clicked = std::make_shared<std::vector<int>>();
  auto clickMu = std::make_shared<std::mutex>();
  workbench::pageOps page;
  page.Inspect = [](const base::Context&, int) -> base::Result<browser::Target> {
    browser::Target t;
    t.URL = "http://127.0.0.1:8080/pay";
    t.Tag = "button";
    t.Text = t.Visible = "立即支付";
    return t;
  };
  page.Click = [clicked, clickMu](const base::Context&, int n) -> base::Result<std::string> {
    std::lock_guard lk(*clickMu);
    clicked->push_back(n);
    return std::string(browser::kClicked);
  };
  app.builtinTools = [&app, page](std::string_view, const workbench::conversation*,
                                  std::shared_ptr<workbench::mentionBox>)
      -> base::Result<std::vector<std::shared_ptr<agentkit::Tool>>> {
    std::shared_ptr<workbench::sensitiveGate> gate = app.roundGate;
    return std::vector<std::shared_ptr<agentkit::Tool>>{agentkit::NewTool(
        agentkit::ToolInfo{"browser_click", "点击页面元素", agentkit::ObjectSchema({})},
        [gate, page](agentkit::ToolContext& tc, const std::string&) {
          return workbench::runBrowserClick(tc, gate, page, 1);
        })};
  };

  app.switchTo("dm-bot-beta");
  w.Draw(2);
  w.Click("消息输入");
  w.Type("帮我付款");
  w.Press(ImGuiKey_Enter);
  ASSERT_TRUE(w.DrawUntil([&] { return app.hasBrowserAsk(); }));
  w.Draw(2);
  ASSERT_TRUE(w.Has("确认 确认这步操作"));
  EXPECT_TRUE(w.Shows("域名：127.0.0.1"));
  EXPECT_TRUE(w.Shows("操作：支付"));

  for (const std::string other : {"dm-bot-alpha", "group-team"}) {
    app.switchTo(other);
    w.Draw(2);
    ASSERT_EQ(app.activeID, other);
    EXPECT_TRUE(app.hasBrowserAsk()) << other;  // Beta's run still waits
    EXPECT_FALSE(w.Has("确认 确认这步操作")) << other;
    EXPECT_FALSE(w.Has("允许")) << other;
    EXPECT_FALSE(w.Has("拒绝")) << other;
    EXPECT_FALSE(w.Shows("域名：127.0.0.1")) << other;
  }

  app.switchTo("dm-bot-beta");
  w.Draw(2);
  ASSERT_TRUE(w.Has("确认 确认这步操作"));
  w.Click("允许");
  ASSERT_TRUE(w.DrawUntil([&] { return app.replyingID.empty() && !app.replyWait; }));
  {
    std::lock_guard lk(*clickMu);
    EXPECT_EQ(*clicked, std::vector<int>{1});
  }
  const workbench::conversation* beta = app.conversationByID("dm-bot-beta");
  ASSERT_NE(beta, nullptr);
  ASSERT_FALSE(beta->Messages.empty());
  EXPECT_EQ(beta->Messages.back().Content, "已付款");
  EXPECT_FALSE(w.Has("确认 确认这步操作"));
}

}  // namespace
}  // namespace views

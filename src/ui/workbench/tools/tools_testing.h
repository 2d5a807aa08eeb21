#pragma once
// What the tool tests share: the App on the standard fixture with the built-in tools installed,
// a keyed provider on the fake, a scripted tool call, and running a turn to its end.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "store/providers.h"
#include "store/toollog.h"
#include "testing/fake_provider.h"
#include "testing/workbench_harness.h"
#include "workbench/app.h"
#include "workbench/tools/tools.h"

namespace workbench::tools::testing {

namespace ts = testing_support;
using namespace std::chrono_literals;
using ts::FakeProvider;
using ts::FakeReply;

inline std::string doneEvent() { return "data: [DONE]\n\n"; }

inline FakeReply textReply(const std::string& text) {
  return FakeReply::SSE({FakeProvider::Delta(text), doneEvent()});
}

// One streamed call of a tool with its arguments.
inline FakeReply toolCallReply(const std::string& name, const base::Json& args, const std::string& id = "call_1") {
  base::Json call = {
      {"choices",
       base::Json::array({{{"index", 0},
                           {"delta",
                            {{"tool_calls", base::Json::array({{{"index", 0},
                                                                {"id", id},
                                                                {"type", "function"},
                                                                {"function",
                                                                 {{"name", name},
                                                                  {"arguments", base::MarshalUTF8(args)}}}}})}}}}})}};
  return FakeReply::SSE({FakeProvider::Data(base::MarshalUTF8(call)), doneEvent()});
}

class ToolsFixture : public ::testing::Test {
 protected:
  void SetUp() override { folder = ts::MakeStandardFolder(h.root()); }

  void Keyed(FakeProvider& fake, const std::string& id = "pa", const std::string& modelID = "model-a",
             std::vector<std::string> caps = {"chat"}) {
    ASSERT_TRUE(store::InsertProvider(h.root(), id, "供应商" + id, fake.BaseURL(), "byok"));
    ASSERT_TRUE(store::SetProviderKey(h.root(), id, "sk-" + id));
    ASSERT_TRUE(store::AddProviderModelWithWindow(h.root(), id, modelID, modelID, caps, "128K", 0));
  }
  void Open() {
    auto s = h.Open();
    ASSERT_TRUE(s) << s.error().message;
    install(h.app());
  }
  App& app() { return h.app(); }

  void Send(const std::string& conv, const std::string& text) {
    app().switchTo(conv);
    app().active()->Draft = text;
    app().enterSend = true;
    app().tick();
  }
  bool Busy() { return !app().replyingID.empty() || app().replyWait; }
  // Ticks until the turn is over; onTick runs every pass (answering a question, for instance).
  bool RunUntilIdle(const std::function<void()>& onTick = nullptr, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      app().tick();
      if (onTick) onTick();
      if (!Busy()) return true;
      std::this_thread::sleep_for(5ms);
      h.frame->Advance(5ms);
    }
    return false;
  }
  // The bot's tool records in a conversation.
  std::vector<store::ToolLog> Logs(const std::string& conv, const std::string& bot) {
    auto logs = store::ReadToolLogs(h.root(), conv, bot);
    EXPECT_TRUE(logs);
    return logs ? *logs : std::vector<store::ToolLog>{};
  }
  // The built list's tool of that name.
  std::shared_ptr<agentkit::Tool> Find(const toolList& list, std::string_view name) {
    for (const auto& t : list)
      if (t->Info().name == name) return t;
    return nullptr;
  }
  // Calls a tool outside a run.
  base::Result<std::string> Call(const std::shared_ptr<agentkit::Tool>& t, const base::Json& args,
                                 base::Context ctx = base::Context::Background()) {
    agentkit::ToolContext tc(ctx);
    return t->Invoke(tc, base::MarshalUTF8(args));
  }

  ts::WorkbenchHarness h;
  ts::StandardFolder folder;
};

}  // namespace workbench::tools::testing

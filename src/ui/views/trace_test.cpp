// The run trace headless over a fixture tool log: row titles, the cut of long texts, the model a
// media step used, scrubbed secrets, and a log that cannot be read.
#include <gtest/gtest.h>
#include <stb_image_write.h>

#include "base/utf8.h"
#include "store/images.h"
#include "store/toollog.h"
#include "testing/support.h"
#include "views/panels.h"
#include "views/view_testing.h"

namespace views {
namespace {

namespace fs = std::filesystem;
using testing::MainWindow;

std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// Checks both sides of the limit. The third text has a space before and a newline after its 4001
// characters; both are trimmed before counting, so exactly 4000 characters remain ahead of the
// note.
TEST(TracePieces, ClipAtFourThousandCharacters) {
  EXPECT_EQ(clipTrace("  "), "");
  EXPECT_EQ(clipTrace(repeat("字", 4000)), repeat("字", 4000));
  EXPECT_EQ(clipTrace(" " + repeat("字", 4001) + "\n"), repeat("字", 4000) + "\n……后面省略了。");
}

TEST(TracePieces, LabelsModelsAndPanelSize) {
  EXPECT_EQ("调用" + traceToolLabel("generate_image"), "调用生成图片");
  EXPECT_EQ("调用" + traceToolLabel("mcp__files__list"), "调用mcp__files__list");

  // The last two cases fall back to the turn's model: one prefix has only spaces behind it, the
  // other does not stand at the start of its line.
  struct Case {
    std::string result;
    std::string want;
  } cases[] = {
      {"已生成图片。\n 图像模型： 画师 v2 \n", "画师 v2"},
      {"视频模型：片场", "片场"},
      {"图像模型：   \n", "对话模型"},
      {"说明：图像模型：x", "对话模型"},
  };
  for (const Case& c : cases) {
    // The turn's model is passed with spaces around it, so the fallback cases also check that it
    // is trimmed.
    EXPECT_EQ(stepModelName(workbench::toolStep{"generate_image", "", c.result, ""}, " 对话模型 "), c.want) << c.result;
  }

  EXPECT_EQ(tracePanelSize({600, 400}).x, 520);
  EXPECT_EQ(tracePanelSize({600, 400}).y, 320);
  // 300 − 80 and 250 − 80 fall below the lower bounds, so both sides are raised to them.
  EXPECT_EQ(tracePanelSize({300, 250}).x, 280);
  EXPECT_EQ(tracePanelSize({300, 250}).y, 220);
  EXPECT_EQ(tracePanelSize({2000, 1500}).x, 640);
  EXPECT_EQ(tracePanelSize({0, 0}).y, 560);
}

// A window over the standard folder with three logged steps for the bot's reply: a picture with
// its own model line, a result one character too long, and a failed command with a token in its
// arguments.
class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = testing_support::MakeStandardFolder(w.wb.root());
    auto log = [&](std::string name, std::string args, std::string result, std::string error) {
      store::ToolLog l;
      l.Chat = folder.alphaChat;
      l.Name = std::move(name);
      l.Arguments = std::move(args);
      l.Result = std::move(result);
      l.Error = std::move(error);
      // Ties the step to message 2, the reply that open(2) traces.
      l.Line = 2;
      // A failed ASSERT leaves only this lambda; SetUp itself goes on.
      ASSERT_TRUE(store::AppendToolLog(w.wb.root(), "dm-bot-alpha", "bot-alpha", l));
    };
    // The order of these calls is the order of the rows: mcp_lookup becomes row 1, which the tests
    // look up in traceToolOpen.
    log("generate_image", R"({"prompt":"猫"})", "已生成 cat.png\n图像模型：画师 v2", "");
    log("mcp_lookup", "", repeat("长", 4001), "");
    log("run_command", "Authorization: Bearer tok-123456789", "部分输出", "命令失败");
    w.Start();
    // Index 1 is message 2. The model is set in memory after the start, and steps whose result
    // names no model show this one.
    w.app().conversationByID("dm-bot-alpha")->Messages.edit()[1].Model = "对话模型";
  }
  // Sets all the state a fresh opening needs. Clearing traceToolsReady matters most: without it a
  // second open in the same test would keep the earlier tool list instead of reading the log
  // again.
  void open(int64_t msg) {
    workbench::App& a = w.app();
    a.traceRoom = "dm-bot-alpha";
    a.traceChat = folder.alphaChat;
    a.traceMsg = msg;
    a.traceLive = false;
    a.traceThink = true;
    a.traceToolOpen.clear();
    a.traceToolNote.clear();
    a.traceToolList.clear();
    a.traceToolsReady = false;
    a.traceOpen = true;
    w.Draw(2);
  }
  testing_support::StandardFolder folder;
  MainWindow w;
};

TEST_F(Trace, StoredReplyRowsModelsAndCut) {
  open(2);
  ASSERT_TRUE(w.Has("运行过程面板"));
  EXPECT_TRUE(w.Shows("你好"));  // the prompt
  EXPECT_TRUE(w.Has("调用生成图片"));
  EXPECT_TRUE(w.Has("调用mcp_lookup"));
  EXPECT_TRUE(w.Has("调用执行命令"));
  EXPECT_TRUE(w.Shows("用了 画师 v2"));
  EXPECT_TRUE(w.Shows("用了 对话模型"));
  EXPECT_TRUE(w.Shows("你好！"));  // the reply

  w.Click("开关 调用mcp_lookup");
  // The click landed on the chevron, which has no handler; the flag of its row shows that the
  // header took it.
  ASSERT_TRUE(w.app().traceToolOpen[1] && *w.app().traceToolOpen[1]);
  EXPECT_TRUE(w.Shows(repeat("长", 4000) + "\n……后面省略了。"));
  EXPECT_TRUE(w.Shows("没有参数"));

  // A failed step shows its error, never its result, and no bearer token.
  w.Click("开关 调用mcp_lookup");
  w.Click("开关 调用执行命令");
  EXPECT_TRUE(w.Shows("失败"));
  EXPECT_TRUE(w.Shows("命令失败"));
  EXPECT_FALSE(w.Shows("部分输出"));
  // The arguments of a failed step are shown too, with the token replaced before drawing.
  EXPECT_TRUE(w.Shows("Authorization: Bearer ［密钥］"));
  EXPECT_FALSE(w.ShowsPart("tok-123456789"));

  w.Click("关闭运行过程");
  EXPECT_FALSE(w.app().traceOpen);
  EXPECT_FALSE(w.Has("运行过程面板"));
}

TEST_F(Trace, FirstMessageAndGoneMessage) {
  open(1);  // the user's own line is first: no prompt section and no tool log
  EXPECT_TRUE(w.Shows("这次没有调用工具。"));
  // No line has this id, so the trace shows its notice instead of an empty panel.
  open(99);
  EXPECT_TRUE(w.Shows("这条消息已经不在了。"));
}

TEST_F(Trace, UnreadableLogSaysSoWithoutBoundSteps) {
  const fs::path file = w.wb.root() / "threads/dm-bot-alpha/private/bot-alpha.jsonl";
  fs::remove(file);
  // A folder with something in it now stands where the log file was, so reading the log fails
  // rather than finding it empty.
  fs::create_directories(file / "x");
  open(2);
  EXPECT_TRUE(w.Shows("工具记录暂时读不出来。"));
  // The note does not replace the line about no tools; both are drawn.
  EXPECT_TRUE(w.Shows("这次没有调用工具。"));

  // Steps bound at delivery are shown instead of the note.
  auto& line = w.app().conversationByID("dm-bot-alpha")->Messages.edit()[1];
  // The log is still unreadable here, so the row below can only come from the message's own steps.
  line.toolsBound = true;
  line.Tools = {workbench::toolStep{"read_file", "a.txt", "内容", ""}};
  open(2);
  EXPECT_FALSE(w.Shows("工具记录暂时读不出来。"));
  EXPECT_TRUE(w.Has("调用读取文件"));
}

TEST_F(Trace, ReasoningEqualToTheReplyIsNotShownTwice) {
  auto& line = w.app().conversationByID("dm-bot-alpha")->Messages.edit()[1];
  // The spaces make the two texts differ byte for byte; they are equal only once trimmed.
  line.Reasoning = " 你好！ ";
  open(2);
  EXPECT_TRUE(w.Shows("这次没有单独的思考。"));
  w.Click("思考条目");
  EXPECT_FALSE(w.app().traceThink);
  EXPECT_FALSE(w.Shows("这次没有单独的思考。"));
}

TEST_F(Trace, LiveTraceFollowsTheStoredReplyAndADeletedLineClosesIt) {
  workbench::App& a = w.app();
  // No message has id 0. Drawing it still runs the load and leaves traceToolsReady true, which the
  // check after the reply relies on.
  open(0);
  a.traceLive = true;
  w.Draw();
  workbench::conversation* conv = a.conversationByID("dm-bot-alpha");
  // A plain line by the user does not move the trace; the reply does.
  int64_t id = 0;
  ASSERT_TRUE(a.appendNoted(conv, "you", "还在吗", "", "", "", {}, testing_support::FixtureTime(30), false, &id));
  EXPECT_TRUE(a.traceLive);
  ASSERT_TRUE(a.appendNoted(conv, "bot-alpha", "在的", "", "", "", {}, testing_support::FixtureTime(31), true, &id));
  EXPECT_FALSE(a.traceLive);
  EXPECT_EQ(a.traceMsg, id);
  // False again although the first opening had set it: moving from the live turn to the stored
  // reply asks for a fresh load, and the next draw does it.
  EXPECT_FALSE(a.traceToolsReady);
  w.Draw();
  EXPECT_TRUE(a.traceToolsReady);
  EXPECT_TRUE(w.Shows("在的"));

  // Deleting an image of it keeps the trace; deleting the line closes it.
  a.pendingMsgConv = "dm-bot-alpha";
  a.pendingMsgID = id;
  a.pendingMsgImage = "none.png";
  a.dialog = "delete-message";
  a.deletePendingMessage();
  EXPECT_TRUE(a.traceOpen);
  // The image name is not set this time, so the test counts on the first call having cleared it;
  // otherwise this would again delete a picture and not the line.
  a.pendingMsgConv = "dm-bot-alpha";
  a.pendingMsgID = id;
  a.dialog = "delete-message";
  a.deletePendingMessage();
  EXPECT_FALSE(a.traceOpen);
}

// A reply that shows pictures of its chat by name draws them in the trace as the thread does,
// fitted into 240 × 160, from the traced chat, also when another chat of the conversation has
// been opened since.
TEST(TraceImages, LocalImagesOfTheReplyAreDrawnFromTheTracedChat) {
  auto png = [](int w, int h) {
    std::string out;
    std::vector<uint8_t> px(size_t(w) * h * 4, 200);
    // Captures nothing, so it converts to the plain function pointer stb_image_write takes; the
    // string reaches it through ctx.
    auto append = [](void* ctx, void* data, int size) {
      static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size_t(size));
    };
    stbi_write_png_to_func(append, &out, w, h, 4, px.data(), w * 4);
    return out;
  };
  // Each round has its own window and folder, so the later chat of the second round cannot affect
  // the first.
  for (const bool laterChat : {false, true}) {
    SCOPED_TRACE(laterChat ? "a later chat is open" : "the traced chat is open");
    MainWindow w;
    const fs::path root = w.wb.root();
    const auto folder = testing_support::MakeStandardFolder(root);
    testing_support::AddLine(root, "dm-bot-alpha", folder.alphaChat, 7, "bot-alpha",
                             "画好了：\n\n![猫](gen-1.png)\n\n![图2](./images/image-2.png)\n\n还要别的吗？",
                             testing_support::FixtureTime(12));
    ASSERT_TRUE(store::SaveChatImage(root, "dm-bot-alpha", folder.alphaChat, "gen-1.png", png(480, 320)));
    ASSERT_TRUE(store::SaveChatImage(root, "dm-bot-alpha", folder.alphaChat, "image-2.png", png(100, 50)));
    if (laterChat) testing_support::AddChat(root, "dm-bot-alpha", testing_support::FixtureTime(13));
    // The dialog alone: the thread behind it would show the same pictures.
    w.draw = [&w](gui::Frame& f) {
      const theme::Palette p = theme::Apply(f, "light");
      gui::Element& row = f.Row().Grow();
      traceDialog(f, w.app(), p);
      f.Render(row);
    };
    w.Start();
    workbench::App& a = w.app();
    a.switchTo("dm-bot-alpha");
    // Makes sure of the premise: in the second round the open chat really is another one than the
    // traced chat.
    ASSERT_EQ(a.active()->ActiveChat != folder.alphaChat, laterChat);
    a.traceRoom = "dm-bot-alpha";
    a.traceChat = folder.alphaChat;
    a.traceMsg = 7;
    a.traceLive = false;
    a.traceToolsReady = false;
    a.traceOpen = true;
    w.Draw(3);
    ASSERT_TRUE(w.Has("运行过程面板"));
    EXPECT_TRUE(w.Shows("画好了："));
    EXPECT_TRUE(w.Shows("还要别的吗？"));
    // The sizes expected on screen: 480 × 320 is halved to 240 × 160, while 100 × 50 already fits
    // and is not enlarged.
    struct Want {
      std::string label, alt;
      float w, h;
    } wants[] = {{"图片 gen-1.png", "猫", 240, 160}, {"图片 image-2.png", "图2", 100, 50}};
    for (const Want& want : wants) {
      // The alt text would show if the picture had been left as text.
      EXPECT_FALSE(w.ShowsPart(want.alt)) << want.alt;
      const gui::A11yEntry* img = w.Find(want.label);
      EXPECT_NE(img, nullptr) << want.label;
      // Goes on to the next picture instead of ending the test, and keeps the box from being read
      // through a null pointer.
      if (img == nullptr) continue;
      EXPECT_NEAR(img->box.w, want.w, 0.5) << want.label;
      EXPECT_NEAR(img->box.h, want.h, 0.5) << want.label;
    }
  }
}

}  // namespace
}  // namespace views

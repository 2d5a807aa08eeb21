// The thread column headless over fixture folders: message rows, the live row, the composer with
// its mention popover and attachments, the message menu, and the question and confirm cards.
#include <gtest/gtest.h>
#include <imgui.h>
#include <stb_image_write.h>
#include <sys/stat.h>
#include <webp/encode.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "agentkit/tool.h"
#include "base/json.h"
#include "connect/extensions.h"
#include "face/face.h"
#include "gui/clipboard.h"
#include "gui/host.h"
#include "store/providers.h"
#include "testing/fake_provider.h"
#include "workbench/ask.h"
#include "store/chat.h"
#include "store/images.h"
#include "testing/workbench_harness.h"
#include "gui/images.h"
#include "views/png16_testing.h"
#include "views/thread_parts.h"
#include "views/view_testing.h"
#include "workbench/attach.h"
#include "workbench/store_jobs.h"
#include "workbench/tools/tools.h"

namespace views {
namespace {

namespace fs = std::filesystem;
using testing_support::FixtureTime;

void appendTo(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); }

std::vector<uint8_t> pixels(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 37);
  return px;
}
std::string pngBytes(int w, int h) {
  std::string out;
  auto px = pixels(w, h);
  stbi_write_png_to_func(appendTo, &out, w, h, 4, px.data(), w * 4);
  return out;
}
std::string jpegBytes(int w, int h) {
  std::string out;
  auto px = pixels(w, h);
  stbi_write_jpg_to_func(appendTo, &out, w, h, 4, px.data(), 80);
  return out;
}
std::string bmpBytes(int w, int h) {
  std::string out;
  auto px = pixels(w, h);
  stbi_write_bmp_to_func(appendTo, &out, w, h, 4, px.data());
  return out;
}
std::string webpBytes(int w, int h) {
  auto px = pixels(w, h);
  uint8_t* out = nullptr;
  const size_t n = WebPEncodeRGBA(px.data(), w, h, w * 4, 80, &out);
  std::string s(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return s;
}
// A 1 × 1 GIF89a.
const char kGifBytes[] =
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02"
    "D\x01\x00;";
const std::string kGif(kGifBytes, sizeof kGifBytes - 1);

std::string ts_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

std::vector<store::Line> readLines(const fs::path& root, const std::string& thread, const std::string& chat) {
  std::vector<store::Line> out;
  std::ifstream in(root / "threads" / thread / "chats" / chat / "transcript.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    store::Line l;
    if (store::FromJSON(base::Json::parse(line), l)) out.push_back(l);
  }
  return out;
}

// The main window headless: the root view, or only the thread column when a test needs this
// frame's elements (the bubble map and the fills drawn).
// The main window, or with columnOnly the thread column alone (with its menu and image preview),
// noting where each message bubble was drawn and with what fill.
class ThreadView : public ::testing::Test, public views::testing::MainWindow {
 protected:
  ThreadView() {
    draw = [this](gui::Frame& f) {
      if (!columnOnly) {
        views::view(f, app());
        return;
      }
      if (beforeFrame) beforeFrame();
      const theme::Palette p = theme::Apply(f, "light");
      palette = p;
      FrameMaps maps;
      gui::Element& row = f.Row().Grow();
      row.Add(thread(f, app(), true, p, maps));
      drawMessageMenu(f, app(), p, maps);
      imagePreview(f, app(), p);
      f.Render(row);
      bubbles.clear();
      fills.clear();
      mentions.clear();
      for (auto& [k, e] : maps.bubbles) {
        bubbles[k] = e->Box();
        fills[k] = e->DrawnFill();
        noteMentions(*e, mentions[k]);
      }
      markdownParses = f.State().Get<markdown::Cache>("markdown:cache").parses();
      labelFills.clear();
      noteFills(row);
    };
  }
  void noteFills(const gui::Element& e) {
    if (!e.label().empty()) labelFills[e.label()] = e.DrawnFill();
    for (const gui::Element* c : e.Children()) noteFills(*c);
  }
  // The mentions drawn in a bubble: "@name" and the colour it is drawn in ("-" for none).
  static void noteMentions(const gui::Element& e, std::vector<std::string>& out) {
    if (const gui::RichContent* rc = e.rich()) {
      for (const gui::Span& s : rc->spans) {
        if (s.weight >= 600 && s.text.rfind("@", 0) == 0) {
          out.push_back(s.text + " " + (s.hasColor ? std::to_string(s.color.Packed()) : "-"));
        }
      }
    }
    for (const gui::Element* c : e.Children()) noteMentions(*c, out);
  }
  // What a paste gives now, drawing until the clipboard answered.
  gui::ClipboardContent Pasted() {
    std::optional<gui::ClipboardContent> got;
    host->Clip().Paste([&](gui::ClipboardContent c) { got = std::move(c); });
    for (int i = 0; i < 10 && !got; ++i) Draw();
    return got.value_or(gui::ClipboardContent{});
  }
  // Waits up to 30 s for the app's tasks to end.
  bool TasksEnded() {
    for (int i = 0; i < 3000 && app().tasks.Running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return app().tasks.Running() == 0;
  }
  workbench::conversation& Conv() { return *app().active(); }
  // Forty short lines in Alpha's chat, the user's and Alpha's by turns: more than the list shows.
  void addAlphaLines(const testing_support::StandardFolder& f) {
    for (int i = 0; i < 40; ++i) {
      testing_support::AddLine(wb.root(), "dm-bot-alpha", f.alphaChat, 100 + i, i % 2 ? "bot-alpha" : "you",
                               "第 " + std::to_string(i) + " 行", FixtureTime(30 + i));
    }
  }

  bool columnOnly = false;
  std::function<void()> beforeFrame;
  theme::Palette palette;
  std::map<std::string, gui::Rect> bubbles;
  std::map<std::string, gui::Color> fills;
  std::map<std::string, gui::Color> labelFills;  // by accessibility label
  std::map<std::string, std::vector<std::string>> mentions;  // by bubble, see noteMentions
  uint64_t markdownParses = 0;  // texts the bubbles' Markdown cache parsed so far
};

workbench::userHold waitingHold(const std::string& id, const std::string& conv, workbench::App& app) {
  workbench::userHold h;
  h.ID = id;
  h.ConvID = conv;
  h.Status = "waiting";
  h.Since = app.now();
  return h;
}

TEST_F(ThreadView, RowsShareFacesNamesAndTimeLabelsAndPlaceAuthorlessLinesOnTheRight) {
  auto f = testing_support::MakeStandardFolder(wb.root());
  // Beta speaks twice in minute 21; a line of a bot that no longer exists follows in minute 22.
  testing_support::AddLine(wb.root(), "group-team", f.teamChat, 7, "bot-beta", "**再补一句**", FixtureTime(21));
  testing_support::AddLine(wb.root(), "group-team", f.teamChat, 8, "bot-gone", "我已经被删了", FixtureTime(22));
  Start();
  app().switchTo("group-team");
  columnOnly = true;
  Draw(3);
  EXPECT_EQ(Count("头像 Beta"), 1);
  EXPECT_EQ(Count("作者 Beta"), 1);
  EXPECT_EQ(CountRole("time"), 3);  // minutes 20, 21 (twice) and 22
  ASSERT_TRUE(bubbles.count("group-team/8") && bubbles.count("group-team/4") && bubbles.count("group-team/3"));
  const gui::Rect gone = bubbles["group-team/8"], bot = bubbles["group-team/4"], you = bubbles["group-team/3"];
  EXPECT_GT(gone.x, 600);
  EXPECT_LT(bot.x, 100);
  EXPECT_NEAR(gone.x + gone.w, you.x + you.w, 0.5);  // the same right inset as the user's own lines
  EXPECT_EQ(fills["group-team/8"], palette.Theme.accent);
  EXPECT_EQ(fills["group-team/3"], palette.Theme.accent);
  EXPECT_EQ(fills["group-team/4"], palette.Muted);
}

// The user's lines are kept as spans between frames: a line whose text changes shows its new text.
TEST_F(ThreadView, KeptUserLinesShowTheirNewText) {
  auto f = testing_support::MakeStandardFolder(wb.root());
  testing_support::AddLine(wb.root(), "group-team", f.teamChat, 7, "you", "请 @Beta 看一下", FixtureTime(21));
  Start();
  app().switchTo("group-team");
  columnOnly = true;
  Draw(3);
  EXPECT_TRUE(ShowsPart("@Beta 看一下"));
  workbench::message& mine = Conv().Messages.edit().back();
  ASSERT_EQ(mine.Content, "请 @Beta 看一下");
  mine.Content = "请 @Beta 再看一下";
  Draw(2);
  EXPECT_TRUE(ShowsPart("@Beta 再看一下"));
  EXPECT_FALSE(ShowsPart("@Beta 看一下"));
}

// A bot's reply is kept parsed between frames, but its mentions are cut against the members of
// the conversation as they are now, like the user's lines: a member who joins is highlighted in
// old replies too, one who leaves, is renamed or gets another colour no longer shows as before.
TEST_F(ThreadView, MentionsInKeptRepliesFollowTheConversationsMembers) {
  testing_support::MakeStandardFolder(wb.root());
  testing_support::AddBot(wb.root(), "bot-xm", "小明", "rose");
  testing_support::AddBot(wb.root(), "bot-al", "Al", "emerald");
  testing_support::AddBot(wb.root(), "bot-alice", "Alice", "amber");
  const std::string chat = testing_support::AddThread(wb.root(), "group-crew", "group", "小组",
                                                      {"you", "bot-beta", "bot-al", "bot-alice"}, FixtureTime(3));
  testing_support::AddLine(wb.root(), "group-crew", chat, 1, "bot-beta", "请 @小明 接着说。", FixtureTime(20));
  testing_support::AddLine(wb.root(), "group-crew", chat, 2, "bot-beta", "问 @Alice 吧", FixtureTime(21));
  testing_support::AddLine(wb.root(), "group-crew", chat, 3, "you", "问 @Alice 吧", FixtureTime(22));
  Start();
  app().switchTo("group-crew");
  columnOnly = true;
  Draw(3);

  auto rename = [this](const std::string& id, const std::string& name, const std::string& color) {
    workbench::member& m = app().members.at(id);
    m.Name = name;
    m.Color = color;
    ASSERT_TRUE(app().syncBotName(m));
  };
  // The mention of a member as drawn (light theme): its current name and colour, the swatch's
  // shade in a reply and its light colour on the user's accent bubble.
  auto mention = [this](const std::string& id, bool reply) {
    const workbench::member& m = app().members.at(id);
    const auto c = reply ? std::optional<gui::Color>(face::SwatchOf(m.Color).Shade) : mentionColor(m, false);
    return "@" + m.Name + " " + (c ? std::to_string(c->Packed()) : "-");
  };
  auto at = [&](const std::string& id) { return mention(id, true); };
  auto mine = [&](const std::string& id) { return mention(id, false); };
  using Want = std::vector<std::string>;
  struct Step {
    std::string what;
    std::function<void()> act;
    std::function<std::map<std::string, Want>()> want;  // by bubble
  } steps[] = {
      {"as loaded", [] {}, [&] {
         return std::map<std::string, Want>{{"1", {}}, {"2", {at("bot-alice")}}, {"3", {mine("bot-alice")}}};
       }},
      {"小明 joins", [this] { app().addMember("bot-xm"); }, [&] {
         return std::map<std::string, Want>{
             {"1", {at("bot-xm")}}, {"2", {at("bot-alice")}}, {"3", {mine("bot-alice")}}};
       }},
      {"Alice leaves", [this] { app().removeMember("bot-alice"); }, [&] {
         return std::map<std::string, Want>{{"1", {at("bot-xm")}}, {"2", {at("bot-al")}}, {"3", {mine("bot-al")}}};
       }},
      {"Al gets another colour", [&] { rename("bot-al", "Al", "violet"); }, [&] {
         return std::map<std::string, Want>{{"1", {at("bot-xm")}}, {"2", {at("bot-al")}}, {"3", {mine("bot-al")}}};
       }},
      {"小明 is renamed", [&] { rename("bot-xm", "小红", "rose"); }, [&] {
         return std::map<std::string, Want>{{"1", {}}, {"2", {at("bot-al")}}, {"3", {mine("bot-al")}}};
       }},
  };
  for (const Step& s : steps) {
    s.act();
    Draw(2);
    for (const auto& [id, want] : s.want()) EXPECT_EQ(mentions["group-crew/" + id], want) << s.what << ": line " << id;
  }
  EXPECT_EQ(at("bot-al"), "@Al " + std::to_string(face::SwatchOf("violet").Shade.Packed()));
  EXPECT_EQ(mine("bot-al"), "@Al " + std::to_string(face::SwatchOf("violet").Light.Packed()));

  // Frames that change nothing parse nothing again.
  const uint64_t parsed = markdownParses;
  EXPECT_GT(parsed, 0u);
  Draw(5);
  EXPECT_EQ(markdownParses, parsed);
}

TEST_F(ThreadView, StreamingReplyGrowsAndStaysPinnedToTheEnd) {
  auto f = testing_support::MakeStandardFolder(wb.root());
  addAlphaLines(f);
  Start();
  app().switchTo("dm-bot-alpha");
  Draw(3);
  auto& a = app();
  a.replyingID = "dm-bot-alpha";
  a.replyChat = Conv().ActiveChat;
  a.speakerID = "bot-alpha";
  a.replyWait = true;  // a run is under way: the pump only pulls its live text
  float lastHeight = 0;
  std::string text;
  for (int i = 0; i < 6; ++i) {
    text += "这是流式回复的第 " + std::to_string(i) + " 段，内容越来越长。\n\n";
    {
      std::lock_guard lk(a.live->replyMu);
      a.live->replyPartial = text;
      a.live->replySpeaker = "bot-alpha";
    }
    Draw(2);
    const gui::A11yEntry* live = Find("回复中");
    const gui::A11yEntry* list = Find("消息列表");
    ASSERT_NE(live, nullptr) << "frame " << i;
    ASSERT_NE(list, nullptr);
    EXPECT_GT(live->box.h, lastHeight) << "frame " << i;
    lastHeight = live->box.h;
    // Pinned: the live bubble ends at the list's end (its padding and the row's below it).
    EXPECT_NEAR(live->box.y + live->box.h, list->box.y + list->box.h - 8 - 2, 3) << "frame " << i;
  }
  a.replyWait = false;
  a.replyingID.clear();
}

TEST_F(ThreadView, MentionPopoverListsBotsWrapsAndInsertsTheName) {
  testing_support::MakeStandardFolder(wb.root());
  Start();
  app().switchTo("group-team");
  Draw(2);
  Click("消息输入");
  Type("请 @");
  ASSERT_NE(Find("提及列表"), nullptr);
  const gui::A11yEntry* alpha = Find("提及 Alpha");
  const gui::A11yEntry* beta = Find("提及 Beta");
  ASSERT_TRUE(alpha && beta);
  EXPECT_LT(alpha->box.y, beta->box.y);  // member order
  EXPECT_EQ(app().mention.index, 0);
  Press(ImGuiKey_UpArrow);
  EXPECT_EQ(app().mention.index, 1);  // from the first to the last
  Press(ImGuiKey_Enter);
  Draw(2);
  EXPECT_EQ(Conv().Draft, "请 @Beta ");
  const gui::EditorInfo* none = nullptr;
  (void)none;
  EXPECT_EQ(Find("提及列表"), nullptr);
  // The caret sits after the blank: what is typed next follows it.
  Type("你好");
  EXPECT_EQ(Conv().Draft, "请 @Beta 你好");

  // Filtering, a second "@" in the word, and Escape that keeps the draft.
  Type(" @Al");
  EXPECT_NE(Find("提及 Alpha"), nullptr);
  EXPECT_EQ(Find("提及 Beta"), nullptr);
  Press(ImGuiKey_Escape);
  EXPECT_EQ(Find("提及列表"), nullptr);
  EXPECT_EQ(Conv().Draft, "请 @Beta 你好 @Al");
  Type("p");
  EXPECT_EQ(Find("提及列表"), nullptr);  // stays dismissed within the word
  Type(" @B@");
  EXPECT_EQ(Find("提及列表"), nullptr);
}

TEST_F(ThreadView, MentionKeysWithAModifierKeepTheirOrdinaryEffect) {
  testing_support::MakeStandardFolder(wb.root());
  Start();
  app().switchTo("group-team");
  Draw(2);
  Click("消息输入");
  Type("@");
  ASSERT_NE(Find("提及列表"), nullptr);
  // Shift+Up selects instead of moving the highlight.
  Press(ImGuiKey_UpArrow, true);
  EXPECT_EQ(app().mention.index, 0);
  Press(ImGuiKey_End);
  ASSERT_NE(Find("提及列表"), nullptr);
  // Shift+Enter is a line break, not a choice.
  Press(ImGuiKey_Enter, true);
  EXPECT_EQ(Conv().Draft, "@\n");
  // The keypad's Enter chooses like Enter.
  Type("@B");
  ASSERT_NE(Find("提及 Beta"), nullptr);
  Press(ImGuiKey_KeypadEnter);
  Draw(2);
  EXPECT_EQ(Conv().Draft, "@\n@Beta ");
}

TEST_F(ThreadView, AConversationKeepsItsScrollPlaceHoweverLongItIsAway) {
  auto f = testing_support::MakeStandardFolder(wb.root());
  addAlphaLines(f);
  Start();
  app().switchTo("dm-bot-alpha");
  Draw(3);
  // The rows in the message list (the sidebar shows the last one as a preview too).
  auto shownRows = [&] {
    std::vector<std::string> rows;
    const gui::A11yEntry* list = Find("消息列表");
    for (const gui::A11yEntry& e : host->Texts()) {
      if (list != nullptr && list->box.Contains(e.box.Center()) && e.label.rfind("第 ", 0) == 0) rows.push_back(e.label);
    }
    return rows;
  };
  const gui::A11yEntry* list = Find("消息列表");
  ASSERT_NE(list, nullptr);
  MoveTo(list->box.Center());
  host->Wheel(20);
  Draw(3);
  const std::vector<std::string> place = shownRows();
  ASSERT_FALSE(place.empty());
  ASSERT_EQ(std::count(place.begin(), place.end(), "第 39 行"), 0);  // scrolled away from the end

  // Elsewhere for longer than the toolkit keeps unused state.
  app().switchTo("dm-bot-beta");
  Draw(2);
  auto blank = [](gui::Frame& fr) { fr.Render(fr.Column()); };
  for (uint64_t i = 0; i < gui::kStateLifetimeFrames + 1200; ++i) host->DrawFrame(blank);
  app().switchTo("dm-bot-alpha");
  Draw(3);
  EXPECT_EQ(shownRows(), place);
}

TEST_F(ThreadView, GroupNameRenamesInPlaceAndHistoryListsChatsNewestFirst) {
  auto f = testing_support::MakeStandardFolder(wb.root());
  const std::string second = testing_support::AddChat(wb.root(), "group-team", FixtureTime(90));
  (void)second;
  Start();
  app().switchTo("group-team");
  Draw(2);
  auto doubleClick = [&](const std::string& label) {
    const gui::A11yEntry* e = Find(label);
    ASSERT_NE(e, nullptr) << label;
    // Apart from the clicks before, so that only these two make the double click.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    MoveTo(e->box.Center());
    for (int i = 0; i < 2; ++i) {
      host->MouseButton(true);
      Draw();
      host->MouseButton(false);
      Draw();
    }
    Draw(2);
  };
  const fs::path threadFile = wb.root() / "threads" / "group-team" / "thread.json";
  const auto before = fs::last_write_time(threadFile);
  // Escape leaves the name as it was; Enter on the same name writes nothing.
  doubleClick("群名");
  ASSERT_TRUE(app().nameEdit.has_value());
  Type("改掉");
  Press(ImGuiKey_Escape);
  EXPECT_FALSE(app().nameEdit.has_value());
  EXPECT_EQ(Conv().Name, "团队");
  doubleClick("群名");
  Press(ImGuiKey_Enter);
  EXPECT_EQ(Conv().Name, "团队");
  EXPECT_EQ(fs::last_write_time(threadFile), before);
  // The whole name is selected when editing starts: typing replaces it, Enter commits.
  doubleClick("群名");
  Type("产品组");
  Press(ImGuiKey_Enter);
  EXPECT_EQ(Conv().Name, "产品组");
  EXPECT_NE(ts_read(threadFile).find("产品组"), std::string::npos);
  // Clicking elsewhere commits too.
  doubleClick("群名");
  Type("夜班");
  Click("消息输入");
  EXPECT_FALSE(app().nameEdit.has_value());
  EXPECT_EQ(Conv().Name, "夜班");

  // "新对话" is disabled in the empty new chat; the history lists both chats, the active one first.
  EXPECT_FALSE(Find("新对话")->enabled);
  Click("历史");
  ASSERT_TRUE(app().historyOpen);
  const gui::A11yEntry* pop = Find("历史对话");
  ASSERT_NE(pop, nullptr);
  const std::vector<std::string> rows = LabelsIn(pop->box);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "新对话");
  EXPECT_EQ(rows[1], "大家好");
  Click("大家好");
  EXPECT_FALSE(app().historyOpen);
  EXPECT_EQ(Conv().ActiveChat, f.teamChat);
  EXPECT_TRUE(Find("新对话")->enabled);
}

TEST_F(ThreadView, SendGateAndTheComposerWhileATurnRuns) {
  testing_support::MakeStandardFolder(wb.root());
  Start();
  auto field = [&] { return Find("消息输入"); };
  auto sendOn = [&] {
    const gui::A11yEntry* b = Find("发送");
    return b != nullptr && b->enabled;
  };
  app().switchTo("group-team");
  Draw(2);
  // Blank drafts cannot be sent by the button; text can, unless a turn runs.
  Conv().Draft = "   ";
  Draw(2);
  EXPECT_FALSE(sendOn());
  Conv().Draft = "好";
  Draw(2);
  EXPECT_TRUE(sendOn());
  EXPECT_TRUE(field()->enabled);
  Click("消息输入");
  app().replyingID = "dm-bot-alpha";
  app().replyWait = true;
  Draw(2);
  EXPECT_FALSE(sendOn());
  EXPECT_FALSE(field()->enabled);
  Type("@");
  EXPECT_EQ(Find("提及列表"), nullptr);
  EXPECT_EQ(Conv().Draft, "好");
  app().replyWait = false;
  app().replyingID.clear();
  // The composer had the keys when the turn began: it has them again when the turn ends.
  Draw(2);
  Type("的");
  EXPECT_EQ(Conv().Draft, "好的");
}

TEST_F(ThreadView, MentionWordsAndChoices) {
  struct Case {
    std::string text;
    int caret;
    bool found;
    int at;
    std::string query;
  } cases[] = {
      {"@", 1, true, 0, ""},
      {"你好 @Al", 6, true, 3, "Al"},
      {"a@b", 3, false, -1, ""},
      {"@A@B", 4, false, -1, ""},
      {"x　@A", 4, false, -1, ""},  // a full-width space does not end a word
      {"@Al x", 5, false, -1, ""},
      {"@Al", 9, false, -1, ""},
      {"line\n@", 6, true, 5, ""},
  };
  for (const Case& c : cases) {
    const mentionWord w = mentionAt(c.text, c.caret);
    EXPECT_EQ(w.found, c.found) << c.text;
    if (c.found) {
      EXPECT_EQ(w.at, c.at) << c.text;
      EXPECT_EQ(w.query, c.query) << c.text;
    }
  }
}

TEST_F(ThreadView, EnterSendsOnTheNextFrameAndShiftEnterBreaksTheLine) {
  auto f = testing_support::MakeStandardFolder(wb.root());
  Start();
  app().switchTo("dm-bot-beta");
  Draw(2);
  Click("消息输入");
  Type("第一行");
  Press(ImGuiKey_Enter, true);
  Type("第二行");
  EXPECT_EQ(Conv().Draft, "第一行\n第二行");
  Press(ImGuiKey_Enter);
  Draw(2);
  const auto lines = readLines(wb.root(), "dm-bot-beta", f.betaChat);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().Author, "you");
  EXPECT_EQ(lines.back().Content, "第一行\n第二行");
  EXPECT_EQ(Conv().Draft, "");
  app().cancelTurn();
}

TEST_F(ThreadView, DroppedFilesAttachByFormatUpToFour) {
  auto f = testing_support::MakeStandardFolder(wb.root());
  Start();
  app().switchTo("dm-bot-alpha");
  Draw(2);
  const fs::path src = wb.root() / "drops";
  fs::create_directories(src);
  struct Case {
    std::string file, bytes;
    std::string want;  // the stored name's extension, or "" when skipped
  } cases[] = {
      {"a.jpg", jpegBytes(8, 6), ".jpg"},
      {"b.webp", webpBytes(8, 6), ".webp"},
      {"c.gif", kGif, ".png"},
      {"d.bmp", bmpBytes(8, 6), ""},
      {"e.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(9 << 20, 'x'), ""},  // 9 MB
      {"f.png", pngBytes(8, 6), ".png"},
      {"g.png", pngBytes(4, 4), ""},  // a fifth image: four are pending already
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    writeFile(src / c.file, c.bytes);
    paths.push_back((src / c.file).string());
  }
  const gui::A11yEntry* box = Find("消息输入");
  ASSERT_NE(box, nullptr);
  MoveTo(box->box.Center());
  host->DropFiles(paths);
  Draw(3);
  const auto& pending = Conv().Pending;
  ASSERT_EQ(pending.size(), 4u);
  const std::vector<std::string> want{"image-1.jpg", "image-2.webp", "image-3.png", "image-4.png"};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(pending[i].Name, want[i]);
    auto p = store::ChatImagePath(wb.root(), "dm-bot-alpha", f.alphaChat, want[i]);
    ASSERT_TRUE(p);
    struct stat st {};
    ASSERT_EQ(stat(p->c_str(), &st), 0) << want[i];
    EXPECT_EQ(st.st_mode & 0777, 0600u) << want[i];
  }
  // JPEG keeps its bytes; the GIF became a PNG.
  std::ifstream jpg(*store::ChatImagePath(wb.root(), "dm-bot-alpha", f.alphaChat, "image-1.jpg"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(jpg), {}), cases[0].bytes);
  std::ifstream gif(*store::ChatImagePath(wb.root(), "dm-bot-alpha", f.alphaChat, "image-3.png"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(gif), {}).substr(0, 4), "\x89PNG");
  EXPECT_EQ(Find("输入消息，或直接发送"), nullptr);  // the label names the field, not the hint
  // The thumbnails, and removing one deletes its file.
  EXPECT_NE(Find("图片 image-2.webp"), nullptr);
  const gui::A11yEntry* thumb = Find("图片 image-2.webp");
  MoveTo(thumb->box.Center());
  Draw();
  Click("移除 image-2.webp");
  EXPECT_EQ(Conv().Pending.size(), 3u);
  EXPECT_FALSE(fs::exists(*store::ChatImagePath(wb.root(), "dm-bot-alpha", f.alphaChat, "image-2.webp")));
  EXPECT_EQ(Find("图片 image-2.webp"), nullptr);
}

TEST_F(ThreadView, PastingFilesOrAPictureAttachesThemAndInsertsNoText) {
  auto f = testing_support::MakeStandardFolder(wb.root());
  Start();
  app().switchTo("dm-bot-alpha");
  Draw(2);
  Click("消息输入");
  Type("看看");
  const fs::path file = wb.root() / "copied.png";
  writeFile(file, pngBytes(5, 5));
  ASSERT_TRUE(host->Clip().CopyFiles({file.string()}));
  Press(ImGuiKey_V, false, true);
  Draw(2);
  ASSERT_EQ(Conv().Pending.size(), 1u);
  EXPECT_EQ(Conv().Pending[0].Name, "image-1.png");
  gui::Image img;
  img.width = img.height = 2;
  img.rgba.assign(16, 200);
  ASSERT_TRUE(host->Clip().CopyImage(img));
  Press(ImGuiKey_V, false, true);
  Draw(2);
  ASSERT_EQ(Conv().Pending.size(), 2u);
  EXPECT_EQ(Conv().Pending[1].Name, "image-2.png");
  EXPECT_EQ(Conv().Draft, "看看");
  EXPECT_TRUE(fs::exists(*store::ChatImagePath(wb.root(), "dm-bot-alpha", f.alphaChat, "image-2.png")));
  // PNG data is stored as it came: a 16-bit picture is not made into an 8-bit one.
  const std::string deep = testing::png16Bytes(400, 300);
  ASSERT_TRUE(host->Clip().CopyPng(deep));
  Press(ImGuiKey_V, false, true);
  Draw(2);
  ASSERT_EQ(Conv().Pending.size(), 3u);
  EXPECT_EQ(Conv().Pending[2].Name, "image-3.png");
  EXPECT_TRUE(ts_read(*store::ChatImagePath(wb.root(), "dm-bot-alpha", f.alphaChat, "image-3.png")) == deep);
  EXPECT_EQ(Conv().Draft, "看看");
}

// Text pasted into the composer is an edit of the field like any other: Ctrl+Z takes it back,
// and what was typed before it stays undoable.
TEST_F(ThreadView, CtrlZTakesBackTextPastedIntoTheComposer) {
  testing_support::MakeStandardFolder(wb.root());
  Start();
  app().switchTo("dm-bot-alpha");
  Draw(2);
  Click("消息输入");
  Type("看看");
  Press(ImGuiKey_A, false, true);
  Press(ImGuiKey_C, false, true);
  Press(ImGuiKey_End);
  Press(ImGuiKey_V, false, true);
  Draw(2);
  ASSERT_EQ(Conv().Draft, "看看看看");
  Press(ImGuiKey_Z, false, true);
  EXPECT_EQ(Conv().Draft, "看看");
  Press(ImGuiKey_Z, false, true);
  EXPECT_EQ(Conv().Draft, "");
  Press(ImGuiKey_Y, false, true);
  Press(ImGuiKey_Y, false, true);
  EXPECT_EQ(Conv().Draft, "看看看看");
}

TEST_F(ThreadView, NormalizeKeepsOrConvertsByTheFirstBytes) {
  struct Case {
    std::string bytes;
    bool ok;
    std::string ext;
    bool same;
  } cases[] = {
      {pngBytes(3, 3), true, ".png", true},     {jpegBytes(3, 3), true, ".jpg", true},
      {webpBytes(3, 3), true, ".webp", true},   {kGif, true, ".png", false},
      {bmpBytes(3, 3), false, "", false},       {"GIF89a", false, "", false},  // a header without a picture
      {std::string("\xFF\xD8", 2), false, "", false},
  };
  for (const Case& c : cases) {
    const workbench::normalizedImage n = workbench::normalizeImage(c.bytes);
    EXPECT_EQ(n.ok, c.ok) << c.ext;
    if (!c.ok) continue;
    EXPECT_EQ(n.extension, c.ext);
    EXPECT_EQ(n.bytes == c.bytes, c.same) << c.ext;
  }
}

// A fixture with a group and a direct chat, each with a bot reply carrying a picture, a user line
// and a bot line.
struct MenuFolder {
  std::string teamChat, alphaChat;
};
MenuFolder makeMenuFolder(const fs::path& root) {
  auto f = testing_support::MakeStandardFolder(root);
  for (auto [thread, chat, id0] : {std::tuple{"group-team", f.teamChat, 40}, {"dm-bot-alpha", f.alphaChat, 50}}) {
    auto s = store::SaveChatImage(root, thread, chat, "gen-1.png", pngBytes(48, 32));
    EXPECT_TRUE(s);
    store::Line l;
    l.ID = id0;
    l.Author = std::string(thread) == "group-team" ? "bot-beta" : "bot-alpha";
    l.Content = "看图：\n\n![图](gen-1.png)";
    l.At = FixtureTime(60);
    EXPECT_TRUE(store::AppendChatLine(root, thread, chat, l));
  }
  return MenuFolder{f.teamChat, f.alphaChat};
}

TEST_F(ThreadView, MessageMenuEntriesByKindOfElementAndRoom) {
  makeMenuFolder(wb.root());
  Start();
  columnOnly = true;
  struct Case {
    std::string room;
    std::string target;  // accessibility label of what is right-clicked
    std::vector<std::string> want;
  } cases[] = {
      {"group-team", "消息 4", {"复制消息", "运行过程", "记到这间群", "删除消息"}},
      {"group-team", "消息 3", {"复制消息", "记到这间群", "删除消息"}},
      {"group-team", "图片 gen-1.png", {"复制图片", "运行过程", "记到这间群", "删除图片"}},
      {"dm-bot-alpha", "消息 2", {"复制消息", "运行过程", "删除消息"}},
      {"dm-bot-alpha", "消息 1", {"复制消息", "删除消息"}},
      {"dm-bot-alpha", "图片 gen-1.png", {"复制图片", "运行过程", "删除图片"}},
      {"dm-bot-alpha", "回复中", {"复制消息", "运行过程"}},
  };
  for (const Case& c : cases) {
    app().switchTo(c.room);
    const bool live = c.target == "回复中";
    if (live) {
      app().replyingID = c.room;
      app().replyChat = Conv().ActiveChat;
      app().shownText = "正在写";
      app().shownSpeaker = "bot-alpha";
    }
    Draw(3);
    Click(c.target, 1);
    const gui::A11yEntry* menu = Find("消息菜单");
    ASSERT_NE(menu, nullptr) << c.room << " " << c.target;
    EXPECT_EQ(LabelsIn(menu->box), c.want) << c.room << " " << c.target;
    Press(ImGuiKey_Escape);
    EXPECT_EQ(Find("消息菜单"), nullptr);
    if (live) {
      app().replyingID.clear();
      app().shownText.clear();
      Draw(2);
    }
  }
}

TEST_F(ThreadView, MenuCopiesRawMarkdownAndDeletesFromTheTranscript) {
  auto f = makeMenuFolder(wb.root());
  Start();
  app().switchTo("dm-bot-alpha");
  Draw(3);
  Click("消息 50", 1);
  Click("复制消息");
  // The copy is made in the frame after the click, where the rows are already built: the next
  // frame, which shows the hint, is wanted at once and not only when the hint is due to go.
  ASSERT_FALSE(app().copiedKey.empty());
  EXPECT_LE(host->NextFrameWanted(), gui::Clock::now());
  Draw();
  EXPECT_EQ(host->ClipboardText(), "看图：\n\n![图](gen-1.png)");
  EXPECT_NE(Find("已复制"), nullptr);
  wb.frame->Advance(std::chrono::milliseconds(1100));
  Draw(2);
  EXPECT_EQ(Find("已复制"), nullptr);  // gone after a second without further input

  // A press outside closes the menu; the next opens it again and deletes the line.
  Click("消息 2", 1);
  ASSERT_NE(Find("消息菜单"), nullptr);
  ClickAt(gui::Vec2{5, 400});
  EXPECT_EQ(Find("消息菜单"), nullptr);
  Click("消息 2", 1);
  Click("删除消息");
  EXPECT_EQ(app().dialog, "delete-message");
  EXPECT_EQ(app().pendingMsgID, 2);
  app().deletePendingMessage();
  const auto lines = readLines(wb.root(), "dm-bot-alpha", f.alphaChat);
  ASSERT_FALSE(lines.empty());
  for (const store::Line& l : lines) EXPECT_NE(l.ID, 2);
}

// Rows just beyond the list's edges are built too (overscan): a menu whose bubble went there is
// scrolled out of view and closes in that frame, while a bubble still partly in view keeps it.
TEST_F(ThreadView, MessageMenuClosesOnceItsBubbleIsScrolledOutOfTheList) {
  auto f = testing_support::MakeStandardFolder(wb.root());
  for (int i = 0; i < 30; ++i) {
    testing_support::AddLine(wb.root(), "group-team", f.teamChat, 100 + i, i % 2 ? "bot-beta" : "you",
                             "第 " + std::to_string(i) + " 行", FixtureTime(30 + i));
  }
  // Taller than one wheel notch, so that it is partly in view after the first one.
  testing_support::AddLine(wb.root(), "group-team", f.teamChat, 200, "bot-beta", "一\n\n二\n\n三\n\n四\n\n五",
                           FixtureTime(70));
  Start();
  app().switchTo("group-team");
  columnOnly = true;
  Draw(3);
  Click("消息 200", 1);
  ASSERT_NE(Find("消息菜单"), nullptr);
  const gui::A11yEntry* list = Find("消息列表");
  ASSERT_NE(list, nullptr);
  const gui::Rect view = list->box;
  MoveTo(gui::Vec2{view.x + 40, view.y + 40});  // over the thread, away from the menu
  ASSERT_NE(Find("消息菜单"), nullptr);

  int partlyInView = 0;  // frames with the bubble cut by the list's edge
  bool gone = false;
  for (int notch = 0; notch < 10 && !gone; ++notch) {
    host->Wheel(1);
    for (int frame = 0; frame < 2; ++frame) {
      Draw();
      auto it = bubbles.find("group-team/200");
      const bool built = it != bubbles.end();
      const float top = built ? std::max(it->second.y, view.y) : 0;
      const float bottom = built ? std::min(it->second.y + it->second.h, view.y + view.h) : 0;
      const bool inView = bottom > top;
      if (inView && bottom - top < it->second.h) ++partlyInView;
      EXPECT_EQ(Find("消息菜单") != nullptr, inView)
          << "notch " << notch + 1 << ", bubble " << (built ? "built" : "not built") << (inView ? " in view" : "");
      if (!inView) {
        gone = true;
        EXPECT_FALSE(app().msgMenu.open);
        // What the menu offered is not there to be clicked.
        EXPECT_EQ(Find("复制消息"), nullptr);
        EXPECT_EQ(Find("删除消息"), nullptr);
        break;
      }
    }
  }
  EXPECT_TRUE(gone);
  EXPECT_GT(partlyInView, 0);
}

// "复制图片" converts the picture on a task: frames go on while it runs, and a later frame puts
// the PNG on the clipboard and shows the hint. The conversion is held until the test lets it go,
// so the frames before that show the interface thread was not waiting for it.
TEST_F(ThreadView, CopyingAPictureConvertsItOffTheInterfaceThread) {
  auto f = makeMenuFolder(wb.root());
  auto saved = store::SaveChatImage(wb.root(), "dm-bot-alpha", f.alphaChat, "gen-2.jpg", jpegBytes(480, 320));
  ASSERT_TRUE(saved) << saved.error().message;
  testing_support::AddLine(wb.root(), "dm-bot-alpha", f.alphaChat, 60, "bot-alpha", "![照片](gen-2.jpg)", FixtureTime(70));

  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int started = 0;
    bool onInterfaceThread = false;
  };
  auto g = std::make_shared<gate>();
  const auto real = clipboardConverter;
  const std::thread::id interfaceThread = std::this_thread::get_id();
  clipboardConverter = [g, real, interfaceThread](std::string_view bytes) {
    std::unique_lock lk(g->mu);
    ++g->started;
    g->cv.notify_all();
    if (std::this_thread::get_id() == interfaceThread) {
      g->onInterfaceThread = true;  // waiting here would hang the test
    } else {
      g->cv.wait(lk, [&] { return g->open; });
    }
    lk.unlock();
    return real(bytes);
  };
  // Also lets a held conversion go when an assertion ends the test early, so the state can close.
  struct restore {
    std::function<std::string(std::string_view)> fn;
    std::shared_ptr<gate> g;
    ~restore() {
      clipboardConverter = fn;
      {
        std::lock_guard lk(g->mu);
        g->open = true;
      }
      g->cv.notify_all();
    }
  } restoreConverter{real, g};

  Start();
  app().switchTo("dm-bot-alpha");
  Draw(3);
  ASSERT_TRUE(host->Clip().CopyFiles({"/tmp/before.txt"}));
  Click("图片 gen-2.jpg", 1);
  Click("复制图片");
  {
    std::unique_lock lk(g->mu);
    ASSERT_TRUE(g->cv.wait_for(lk, std::chrono::seconds(30), [&] { return g->started > 0; }));
  }
  // The conversion has started and is held: the frames go on, nothing reached the clipboard yet.
  Draw(3);
  EXPECT_FALSE(g->onInterfaceThread);
  EXPECT_EQ(Find("已复制"), nullptr);
  gui::ClipboardContent before = Pasted();
  EXPECT_TRUE(before.png.empty());
  EXPECT_EQ(before.files, std::vector<std::string>{"/tmp/before.txt"});

  {
    std::lock_guard lk(g->mu);
    g->open = true;
  }
  g->cv.notify_all();
  for (int i = 0; i < 600 && Find("已复制") == nullptr; ++i) {
    Draw();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(Find("已复制"), nullptr);
  gui::ClipboardContent after = Pasted();
  ASSERT_FALSE(after.png.empty());
  auto back = gui::DecodeImage(after.png);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->width, 480);
  EXPECT_EQ(back->height, 320);
  EXPECT_EQ(g->started, 1);

  // A message deleted while its picture converts: nothing reaches the clipboard, no hint shows.
  // Then a copy whose window goes away before the conversion ends: the task finishes on its own.
  auto startHeldCopy = [&](const std::string& image, int nth) {
    {
      std::lock_guard lk(g->mu);
      g->open = false;
    }
    Click("图片 " + image, 1);
    Click("复制图片");
    std::unique_lock lk(g->mu);
    return g->cv.wait_for(lk, std::chrono::seconds(30), [&] { return g->started >= nth; });
  };
  auto release = [&] {
    {
      std::lock_guard lk(g->mu);
      g->open = true;
    }
    g->cv.notify_all();
  };
  wb.frame->Advance(std::chrono::milliseconds(1100));
  Draw(2);
  ASSERT_EQ(Find("已复制"), nullptr);
  ASSERT_TRUE(host->Clip().CopyFiles({"/tmp/before.txt"}));
  ASSERT_TRUE(startHeldCopy("gen-2.jpg", 2));
  app().pendingMsgConv = "dm-bot-alpha";
  app().pendingMsgID = 60;
  app().deletePendingMessage();
  ASSERT_FALSE(fs::exists(*store::ChatImagePath(wb.root(), "dm-bot-alpha", f.alphaChat, "gen-2.jpg")));
  release();
  ASSERT_TRUE(TasksEnded());
  Draw(3);
  EXPECT_EQ(Find("已复制"), nullptr);
  EXPECT_EQ(Pasted().files, std::vector<std::string>{"/tmp/before.txt"});

  ASSERT_TRUE(startHeldCopy("gen-1.png", 3));
  host.reset();
  release();
  EXPECT_TRUE(TasksEnded());
  EXPECT_EQ(g->started, 3);
}

// "复制图片" offers the picture and its file together: a PNG exactly as stored (a 16-bit picture
// stays 16-bit), another format converted; the file for programs that take files.
TEST_F(ThreadView, CopyingAPictureOffersItsPngAsStoredAndItsFile) {
  auto f = makeMenuFolder(wb.root());
  const std::string deep = testing::png16Bytes(64, 48);
  auto savedDeep = store::SaveChatImage(wb.root(), "dm-bot-alpha", f.alphaChat, "gen-3.png", deep);
  ASSERT_TRUE(savedDeep) << savedDeep.error().message;
  auto savedJpeg = store::SaveChatImage(wb.root(), "dm-bot-alpha", f.alphaChat, "gen-4.jpg", jpegBytes(40, 30));
  ASSERT_TRUE(savedJpeg) << savedJpeg.error().message;
  testing_support::AddLine(wb.root(), "dm-bot-alpha", f.alphaChat, 61, "bot-alpha", "![深](gen-3.png)\n\n![照片](gen-4.jpg)",
                           FixtureTime(70));
  Start();
  app().switchTo("dm-bot-alpha");
  Draw(3);
  auto copy = [&](const std::string& name) -> gui::ClipboardContent {
    EXPECT_TRUE(host->Clip().CopyFiles({"/tmp/before.txt"}));
    Click("图片 " + name, 1);
    Click("复制图片");
    EXPECT_TRUE(TasksEnded());
    Draw(3);
    gui::ClipboardContent got = Pasted();
    wb.frame->Advance(std::chrono::milliseconds(1100));
    Draw(2);
    return got;
  };
  const gui::ClipboardContent png = copy("gen-3.png");
  EXPECT_TRUE(png.png == deep) << "the PNG on the clipboard differs from the stored one";
  EXPECT_EQ(png.files,
            std::vector<std::string>{store::ChatImagePath(wb.root(), "dm-bot-alpha", f.alphaChat, "gen-3.png")->string()});
  const gui::ClipboardContent jpeg = copy("gen-4.jpg");
  ASSERT_TRUE(jpeg.image);
  EXPECT_EQ(jpeg.image->width, 40);
  EXPECT_EQ(jpeg.files,
            std::vector<std::string>{store::ChatImagePath(wb.root(), "dm-bot-alpha", f.alphaChat, "gen-4.jpg")->string()});
}

TEST_F(ThreadView, ImagesFitTheirBoxesAndOpenThePreview) {
  struct Case {
    int w, h;
    float fw, fh;
  } cases[] = {{4800, 3200, 240, 160}, {3200, 3200, 160, 160}, {100, 50, 100, 50}, {0, 5, 0, 0}};
  for (const Case& c : cases) {
    auto [w, h] = fitImage(c.w, c.h, 240, 160);
    EXPECT_FLOAT_EQ(w, c.fw);
    EXPECT_FLOAT_EQ(h, c.fh);
  }
  makeMenuFolder(wb.root());
  Start();
  app().switchTo("dm-bot-alpha");
  Draw(3);
  const gui::A11yEntry* img = Find("图片 gen-1.png");
  ASSERT_NE(img, nullptr);
  EXPECT_FLOAT_EQ(img->box.w, 48);
  EXPECT_FLOAT_EQ(img->box.h, 32);
  Click("图片 gen-1.png");
  ASSERT_TRUE(app().imageViewOpen);
  const gui::A11yEntry* preview = Find("图片预览");
  ASSERT_NE(preview, nullptr);
  // Enlarged to the window less 96 on the limiting side (1200 × 800: the height).
  EXPECT_NEAR(preview->box.h, 800 - 96, 1);
  EXPECT_NEAR(preview->box.w, (800 - 96) * 1.5, 1);
  app().switchTo("group-team");
  Draw(2);
  EXPECT_FALSE(app().imageViewOpen);
  EXPECT_EQ(Find("图片预览"), nullptr);
}

std::string sseDone() { return "data: [DONE]\n\n"; }
// A bot asking to install an MCP server at a remote address: the card in the thread names that
// address's host as the domain, not this computer; refused, nothing is installed.
TEST_F(ThreadView, InstallCardNamesTheRemoteHost) {
  using testing_support::FakeProvider;
  using testing_support::FakeReply;
  FakeProvider fake;
  testing_support::MakeStandardFolder(wb.root());
  ASSERT_TRUE(store::InsertProvider(wb.root(), "pa", "供应商pa", fake.BaseURL(), "byok"));
  ASSERT_TRUE(store::SetProviderKey(wb.root(), "pa", "sk-pa"));
  ASSERT_TRUE(store::AddProviderModelWithWindow(wb.root(), "pa", "model-a", "model-a", {"chat"}, "128K", 0));
  base::Json args = {{"name", "example notes"}, {"url", "https://mcp.example.invalid/mcp"}};
  fake.PushChat(FakeReply::SSE({testing_support::FakeProvider::ToolCall("install_mcp", base::MarshalUTF8(args)), sseDone()}));
  fake.PushChat(FakeReply::SSE({FakeProvider::Delta("没有安装"), sseDone()}));
  auto savedFetcher = workbench::catalogFetcher;
  workbench::catalogFetcher = [](const base::Context&) {  // the catalog has nothing of that name
    return base::Result<std::vector<connectors::CatalogPlugin>>(std::vector<connectors::CatalogPlugin>{});
  };
  struct restore {
    workbench::catalogFetcherFunc f;
    ~restore() { workbench::catalogFetcher = f; }
  } restoreFetcher{savedFetcher};
  Start();
  // The real install_mcp tool, alone.
  app().builtinTools = [this](std::string_view bot, const workbench::conversation* conv,
                              std::shared_ptr<workbench::mentionBox> box)
      -> base::Result<std::vector<std::shared_ptr<agentkit::Tool>>> {
    auto all = workbench::tools::builtinTools(app(), bot, conv, box);
    if (!all) return base::Fail(all.error());
    std::vector<std::shared_ptr<agentkit::Tool>> only;
    for (const auto& t : *all)
      if (t->Info().name == "install_mcp") only.push_back(t);
    return only;
  };
  app().switchTo("dm-bot-alpha");
  Draw(2);
  Click("消息输入");
  Type("装一个笔记 MCP");
  Press(ImGuiKey_Enter);
  ASSERT_TRUE(DrawUntil([&] { return app().hasBrowserAsk(); }));
  Draw(2);
  ASSERT_NE(Find("确认 确认这步操作"), nullptr);
  EXPECT_TRUE(Shows("域名：mcp.example.invalid"));
  EXPECT_FALSE(Shows("域名：本机"));
  EXPECT_TRUE(Shows("操作：安装 MCP"));
  EXPECT_TRUE(Shows("将启动或连接：https://mcp.example.invalid/mcp"));
  Click("拒绝");
  ASSERT_TRUE(DrawUntil([&] { return idle(); }));
  auto installed = connectors::ReadExtensions(wb.root());
  EXPECT_TRUE(!installed || installed->empty());
}

TEST_F(ThreadView, AskCardKeepsATypedAnswerAcrossChatsAndSubmittingResumesTheRun) {
  using testing_support::FakeProvider;
  using testing_support::FakeReply;
  FakeProvider fake;
  testing_support::MakeStandardFolder(wb.root());
  ASSERT_TRUE(store::InsertProvider(wb.root(), "pa", "供应商pa", fake.BaseURL(), "byok"));
  ASSERT_TRUE(store::SetProviderKey(wb.root(), "pa", "sk-pa"));
  ASSERT_TRUE(store::AddProviderModelWithWindow(wb.root(), "pa", "model-a", "model-a", {"chat"}, "128K", 0));
  base::Json args = {{"question", "午饭吃什么？"}, {"options", {"面", "饭"}}, {"allow_text", true}};
  fake.PushChat(FakeReply::SSE({FakeProvider::Delta("我问一下"), testing_support::FakeProvider::ToolCall("ask_user", base::MarshalUTF8(args)), sseDone()}));
  fake.PushChat(FakeReply::SSE({FakeProvider::Delta("好的，饭少放辣"), sseDone()}));
  Start();
  app().builtinTools = [](std::string_view, const workbench::conversation*, std::shared_ptr<workbench::mentionBox>)
      -> base::Result<std::vector<std::shared_ptr<agentkit::Tool>>> {
    return std::vector<std::shared_ptr<agentkit::Tool>>{agentkit::NewTool(
        agentkit::ToolInfo{"ask_user", "问用户", agentkit::ObjectSchema({})},
        [](agentkit::ToolContext& tc, const std::string& a) { return workbench::runAskUser(tc, a); })};
  };
  app().switchTo("dm-bot-alpha");
  Draw(2);
  Click("消息输入");
  Type("中午吃什么");
  Press(ImGuiKey_Enter);
  ASSERT_TRUE(DrawUntil([&] { return idle(); }));
  Draw(2);
  ASSERT_NE(Find("提问 午饭吃什么？"), nullptr);
  EXPECT_NE(Find("面"), nullptr);
  Click("饭");
  Click("回答输入");
  Type("少放辣");
  app().switchTo("dm-bot-beta");
  Draw(2);
  EXPECT_EQ(Find("提问 午饭吃什么？"), nullptr);
  app().switchTo("dm-bot-alpha");
  Draw(2);
  ASSERT_NE(Find("提问 午饭吃什么？"), nullptr);
  ASSERT_EQ(app().holds.size(), 1u);
  EXPECT_EQ(app().askDrafts[app().holds[0].ID].text, "少放辣");
  Click("提交回答");
  ASSERT_TRUE(DrawUntil([&] { return idle(); }));
  Draw(2);
  EXPECT_EQ(Find("提问 午饭吃什么？"), nullptr);
  const auto& lines = Conv().Messages;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().Content, "好的，饭少放辣");
  // The run was handed the choice and the text.
  ASSERT_GE(fake.Requests().size(), 2u);
  EXPECT_NE(fake.Requests().back().body.find("少放辣"), std::string::npos);
}

TEST_F(ThreadView, AChosenOptionIsFilledUntilAnotherIsChosen) {
  testing_support::MakeStandardFolder(wb.root());
  Start();
  app().switchTo("dm-bot-alpha");
  workbench::userHold h = waitingHold("hold-ask", "dm-bot-alpha", app());
  h.Card.Kind = pauses::kKindChoice;
  h.Card.Title = "午饭吃什么？";
  h.Card.Options = {"面", "饭"};
  h.Card.AllowText = true;
  testing_support::SetHolds(app(), {h});
  columnOnly = true;
  Draw(2);
  ASSERT_TRUE(Has("提问 午饭吃什么？"));
  const gui::Color card = palette.Theme.surface;
  EXPECT_EQ(labelFills["提问 午饭吃什么？"], card);
  Click("面");
  MoveTo({1, 1});  // away from the options: no hover fill
  EXPECT_TRUE(Find("面")->selected);
  EXPECT_NE(labelFills["面"], card);
  EXPECT_GT(labelFills["面"].a, 0);
  EXPECT_EQ(labelFills["饭"].a, 0);
  Click("饭");
  MoveTo({1, 1});
  EXPECT_EQ(labelFills["面"].a, 0);
  EXPECT_NE(labelFills["饭"], card);
  EXPECT_GT(labelFills["饭"].a, 0);
}

TEST(ThreadCards, CardsFitTheThreadColumnBesideTheDetailPanel) {
  for (float width : {1000.0f, 1300.0f}) {
    views::testing::MainWindow w(width, 800);
    testing_support::MakeStandardFolder(w.wb.root());
    w.Start();
    w.app().switchTo("dm-bot-alpha");
    ASSERT_TRUE(w.app().detailOpen);
    workbench::userHold ask = waitingHold("hold-ask", "dm-bot-alpha", w.app());
    ask.Card.Kind = pauses::kKindChoice;
    ask.Card.Title = "选一个";
    ask.Card.Options = {"甲", "乙"};
    ask.Card.AllowText = true;
    workbench::userHold confirm = waitingHold("hold-confirm", "dm-bot-alpha", w.app());
    confirm.Card.Kind = "confirm";
    confirm.Card.Lines = {"域名：shop.example", "操作：支付"};
    testing_support::SetHolds(w.app(), {ask, confirm});
    w.Draw(3);
    const float columnLeft = 300, columnRight = width - 280;  // sidebar and detail panel
    for (const std::string label : {"提问 选一个", "确认 确认这步操作"}) {
      const gui::A11yEntry* card = w.Find(label);
      ASSERT_NE(card, nullptr) << label;
      EXPECT_NEAR(card->box.x, columnLeft + 20, 0.5) << label;
      EXPECT_LE(card->box.w, 580.5f) << label;
      EXPECT_NEAR(card->box.x + card->box.w, std::min(columnRight - 20, columnLeft + 20 + 580), 0.5) << label;
    }
    const gui::A11yEntry* card = w.Find("提问 选一个");
    for (const std::string label : {"回答输入", "提交回答", "甲", "允许", "拒绝"}) {
      const gui::A11yEntry* e = w.Find(label);
      ASSERT_NE(e, nullptr) << label;
      EXPECT_LE(e->box.x + e->box.w, card->box.x + card->box.w + 0.5f) << label << " at " << width;
      EXPECT_LE(e->box.x + e->box.w, columnRight) << label << " at " << width;
    }
  }
}

TEST_F(ThreadView, ConfirmCardAnswersReachTheGate) {
  testing_support::MakeStandardFolder(wb.root());
  Start();
  app().switchTo("dm-bot-alpha");
  // The question belongs to a turn running in this conversation.
  app().replyingID = "dm-bot-alpha";
  app().replyWait = true;
  auto q = std::make_shared<workbench::browserQuestion>();
  q->action = browser::Action{"shop.example", "pay", "支付", "按钮「立即支付」"};
  {
    std::lock_guard lk(app().live->replyMu);
    app().live->browserAsk = q;
  }
  Draw(2);
  EXPECT_NE(Find("确认 确认这步操作"), nullptr);
  Click("允许");
  EXPECT_TRUE(q->answered);
  EXPECT_TRUE(q->allowed);
  EXPECT_EQ(Find("确认 确认这步操作"), nullptr);

  // A paused run's confirm card answers its hold.
  workbench::userHold h;
  h.ID = "hold-2";
  h.ConvID = "dm-bot-alpha";
  h.Status = "waiting";
  h.Since = app().now();
  h.Card.Kind = "confirm";
  h.Card.Lines = {"域名：shop.example", "操作：支付"};
  app().holds.put(h);
  Draw(2);
  ASSERT_NE(Find("确认 确认这步操作"), nullptr);
  Click("拒绝");
  const workbench::userHold* held = app().holdByID("hold-2");
  EXPECT_TRUE(held == nullptr || held->Ready || held->Status != "waiting");
  EXPECT_EQ(Find("确认 确认这步操作"), nullptr);
}

}  // namespace
}  // namespace views

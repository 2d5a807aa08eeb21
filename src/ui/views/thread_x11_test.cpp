// The thread view in a real window under a private X server: keys typed by xdotool reach the
// composer as they do headless, a copied message is read back by another X client (xclip), a
// picture that client offers is pasted into the composer as it came, and
// screenshots of a chat, the mention popover and the message menu are kept for people to look at
// (in "screenshots" in the build folder, or the folder KOLVANE_KEEP_SCREENSHOTS names).
// The composer takes the keyboard through its own focus request: pointer clicks sent through the
// X server do not reach the window's elements here, which want a window manager.
#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "gui/host.h"
#include "gui/png.h"
#include "store/chat.h"
#include "store/images.h"
#include "testing/helpers.h"
#include "testing/workbench_harness.h"
#include "testing/window.h"
#include "testing/xvfb.h"
#include "views/png16_testing.h"
#include "views/thread_parts.h"

namespace views {
namespace {

namespace fs = std::filesystem;
using testing_support::FixtureTime;

void appendTo(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); }

std::string pngBytes(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(60 + x * 150 / w);
      p[1] = uint8_t(120 + y * 100 / h);
      p[2] = 200;
      p[3] = 255;
    }
  }
  std::string out;
  stbi_write_png_to_func(appendTo, &out, w, h, 4, px.data(), w * 4);
  return out;
}

fs::path shotDir() {
  if (const char* keep = std::getenv("KOLVANE_KEEP_SCREENSHOTS")) return keep;
  if (const char* build = std::getenv("KOLVANE_BUILD_DIR")) return fs::path(build) / "screenshots";
  return fs::temp_directory_path() / "kolvane-screenshots";
}

class ThreadWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::HaveProgram("xdotool") || !testing_support::HaveProgram("xclip")) GTEST_SKIP() << "xdotool and xclip are needed (scripts/setup installs them)";
    display = std::make_unique<testing_support::VirtualDisplay>(1280, 900);
    ASSERT_TRUE(display->ok()) << display->error();
  }

  void Open() {
    auto st = wb.Open();
    ASSERT_TRUE(st) << st.error().message;
    host = testing_support::OpenTestWindow(1200, 780);
    ASSERT_TRUE(host);
    Pump(300);
    auto id = Run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Kolvane$"});
    ASSERT_FALSE(id.empty());
    window = id.substr(0, id.find('\n'));
    // No window manager runs: give the window the keyboard as one would.
    Run({"xdotool", "windowfocus", "--sync", window});
  }

  void Draw(gui::Frame& f) { views::view(f, wb.app()); }
  // Asks the composer for the keyboard and waits until it has it, with a frame or two more for
  // the window to start taking text.
  void FocusComposer() {
    wb.app().composerFocus = true;
    bool focused = false;
    for (int i = 0; i < 100 && !focused; ++i) {
      host->DrawFrame([&](gui::Frame& f) {
        Draw(f);
        focused = f.EditorStatus("composer").focused;
      });
      Pump(20);
    }
    ASSERT_TRUE(focused);
    Pump(100);
    Pump(100);
  }
  // A frame now (the state may have changed between frames), then the loop for a while.
  void Pump(int ms) {
    host->DrawFrame([this](gui::Frame& f) { Draw(f); });
    host->RunFor(std::chrono::milliseconds(ms), [this](gui::Frame& f) { Draw(f); });
  }

  // Runs a program to its end while the window keeps answering (xclip asks it for the clipboard);
  // its standard output.
  std::string Run(std::vector<std::string> argv) {
    std::string out = testing_support::OutputWhile(std::move(argv), [this] { Pump(30); });
    Pump(60);
    return out;
  }

  const gui::A11yEntry* Find(const std::string& label) { return host->FindLabel(label); }
  void Shot(const std::string& name) {
    auto img = host->Capture([this](gui::Frame& f) { Draw(f); });
    ASSERT_TRUE(img) << img.error().message;
    fs::create_directories(shotDir());
    const fs::path out = shotDir() / name;
    ASSERT_TRUE(gui::WritePng(out, *img));
    std::cout << "screenshot: " << out << "\n";
    // Not blank: a picture of the window has more than one colour.
    bool varied = false;
    for (size_t i = 4; i < img->rgba.size() && !varied; i += 4) varied = img->rgba[i] != img->rgba[0];
    EXPECT_TRUE(varied) << name;
  }

  std::unique_ptr<testing_support::VirtualDisplay> display;
  testing_support::WorkbenchHarness wb;
  std::unique_ptr<gui::Host> host;
  std::string window;
};

TEST_F(ThreadWindow, TypedKeysReachTheComposerAndScreenshotsAreKept) {
  auto f = testing_support::MakeStandardFolder(wb.root());
  ASSERT_TRUE(store::SaveChatImage(wb.root(), "dm-bot-alpha", f.alphaChat, "gen-1.png", pngBytes(360, 240)));
  store::Line l;
  l.ID = 30;
  l.Author = "bot-alpha";
  l.Content =
      "## 今天的安排\n\n- **上午**：整理资料\n- 下午：写 `README`\n\n| 项目 | 进度 |\n|---|---:|\n| 登录 | 80% |\n\n"
      "![示意图](gen-1.png)";
  l.At = FixtureTime(12);
  ASSERT_TRUE(store::AppendChatLine(wb.root(), "dm-bot-alpha", f.alphaChat, l));
  Open();
  wb.app().switchTo("dm-bot-alpha");
  Pump(300);
  ASSERT_NE(Find("图片 gen-1.png"), nullptr);
  Shot("thread-direct-chat.png");

  // A bot's question with one option chosen, and a confirmation, above the composer.
  workbench::userHold ask;
  ask.ID = "hold-ask";
  ask.ConvID = "dm-bot-alpha";
  ask.Status = "waiting";
  ask.Since = wb.app().now();
  ask.Card.Kind = pauses::kKindChoice;
  ask.Card.Title = "午饭吃什么？";
  ask.Card.Options = {"面", "饭"};
  ask.Card.AllowText = true;
  workbench::userHold confirm = ask;
  confirm.ID = "hold-confirm";
  confirm.Card = {};
  confirm.Card.Kind = "confirm";
  confirm.Card.Lines = {"域名：shop.example", "操作：支付"};
  testing_support::SetHolds(wb.app(), {ask, confirm});
  wb.app().askDrafts["hold-ask"].picked = {1};
  Pump(300);
  ASSERT_NE(Find("提问 午饭吃什么？"), nullptr);
  Shot("thread-cards.png");
  testing_support::SetHolds(wb.app(), {});
  wb.app().askDrafts.clear();
  Pump(100);

  // Typing and Shift+Return through the X server give the same draft as the headless test.
  FocusComposer();
  Run({"xdotool", "type", "--delay", "30", "hello"});
  Run({"xdotool", "key", "shift+Return"});
  Run({"xdotool", "type", "--delay", "30", "world"});
  Pump(200);
  EXPECT_EQ(wb.app().active()->Draft, "hello\nworld");

  // The message menu, opened as the context-menu gesture on the bubble opens it (pointer clicks
  // do not reach this window through the X server without a window manager), and the menu's copy
  // read back by another X client.
  const gui::A11yEntry* bubble = Find("消息 30");
  ASSERT_NE(bubble, nullptr);
  workbench::bubbleMenuState m;
  m.open = m.justOpened = true;
  m.x = bubble->box.x + 40;
  m.y = bubble->box.y + 30;
  m.key = "30";
  m.convID = "dm-bot-alpha";
  m.msgID = 30;
  wb.app().msgMenu = m;
  Pump(200);
  ASSERT_NE(Find("消息菜单"), nullptr);
  EXPECT_NE(Find("复制消息"), nullptr);
  Shot("thread-message-menu.png");
  host->DrawFrame([&](gui::Frame& f) {
    Draw(f);
    markCopied(f, wb.app(), "30", l.Content);
  });
  Pump(200);
  EXPECT_EQ(Run({"xclip", "-o", "-selection", "clipboard"}), l.Content);
  wb.app().msgMenu.open = false;

  // The mention popover of a group.
  wb.app().switchTo("group-team");
  Pump(300);
  FocusComposer();
  Run({"xdotool", "type", "--delay", "30", "@"});
  Pump(200);
  ASSERT_NE(Find("提及 Alpha"), nullptr);
  ASSERT_NE(Find("提及 Beta"), nullptr);
  Shot("thread-mention-popover.png");
}

// A picture another program put on the clipboard is stored as it came when pasted into the
// composer: a 16-bit PNG is not turned into an 8-bit copy on the way.
TEST_F(ThreadWindow, APastedPngIsStoredByteForByte) {
  auto f = testing_support::MakeStandardFolder(wb.root());
  Open();
  wb.app().switchTo("dm-bot-alpha");
  Pump(200);
  const std::string png = views::testing::png16Bytes(400, 300);
  const fs::path file = wb.root() / "a.png";
  {
    std::ofstream out(file, std::ios::binary);
    out << png;
  }
  // xclip owns the clipboard and answers from the foreground until it is stopped.
  testing_support::HelperOptions o;
  o.argv = {"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", file.string()};
  testing_support::Helper xclip(o);
  ASSERT_TRUE(xclip.ok()) << xclip.error();
  for (int i = 0; i < 100 && Run({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}).find("image/png") ==
                                 std::string::npos;
       ++i) {
    Pump(20);
  }
  FocusComposer();
  Run({"xdotool", "key", "ctrl+v"});
  for (int i = 0; i < 100 && wb.app().active()->Pending.empty(); ++i) Pump(50);
  ASSERT_EQ(wb.app().active()->Pending.size(), 1u);
  EXPECT_EQ(wb.app().active()->Pending[0].Name, "image-1.png");
  auto stored = store::ChatImagePath(wb.root(), "dm-bot-alpha", f.alphaChat, "image-1.png");
  ASSERT_TRUE(stored);
  std::ifstream in(*stored, std::ios::binary);
  const std::string got{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(got.size(), png.size());
  EXPECT_TRUE(got == png) << "the stored picture differs from the pasted bytes";
  EXPECT_TRUE(wb.app().active()->Draft.empty());
}

}  // namespace
}  // namespace views

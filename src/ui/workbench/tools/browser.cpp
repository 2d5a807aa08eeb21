// The five browser tools over the bot's own Chrome profile, and the pool's life in the workbench:
// made once on first use, one bot's browser dropped with the bot, all closed at quit.
#include "browser/chrome.h"
#include "browser/error.h"
#include "browser/session.h"
#include "store/artifacts.h"
#include "workbench/tools/tools.h"

namespace workbench::tools {

namespace {

using base::Json;

constexpr const char* kOpenDesc =
    "用这位 Bot 自己的浏览器打开一个 http 或 https 网页，并返回标题、网址、正文和可操作元素的编号。不能打开 file 或 "
    "chrome 地址。";
constexpr const char* kReadDesc = "读取这位 Bot 当前的网页。返回标题、网址、正文，以及带编号的可操作元素。";
// The model reads these texts. The promise of a confirmation is kept by the gate that the click
// and type tools hand on.
constexpr const char* kClickDesc =
    "点击编号对应的元素。编号来自最近一次打开或读取，不要自己编造选择器。敏感操作会先请用户确认，没有跳过的办法。";
constexpr const char* kTypeDesc = "把文字写入编号对应的输入框。编号来自最近一次打开或读取。敏感操作会先请用户确认，没有跳过的办法。";
constexpr const char* kShotDesc = "截取这位 Bot 当前的网页，保存为这一轮产物目录里的 PNG，只返回文件名。";

// The eight bytes a PNG file starts with; a screenshot is compared with them before it is saved.
constexpr std::string_view kPNGSignature("\x89PNG\r\n\x1a\n", 8);

// A browser failure as the model reads it.
std::string failureText(const base::Error& e) {
  // The flag tells whether the error has a text for the model; without one a general sentence is
  // used. The tools return the text as an ordinary answer, so the model can read it and go on.
  auto [text, ok] = browser::Text(e);
  return ok ? text : std::string(kBrowserSilentText);
}

// A number outside the range of int becomes -1 and is not cut down: 4294967297 would otherwise
// turn into 1 and could point at a different element.
int refOf(const Json& j) {
  int64_t v = argInt(j, "ref");
  return v > INT32_MAX || v < INT32_MIN ? -1 : static_cast<int>(v);
}

}  // namespace

// However many threads ask first, one pool is made. FindChrome is handed over as a function and
// not called here. The caller shares ownership, so the pool lives as long as any tool still holds
// it.
std::shared_ptr<browser::Pool> browserPool(App& app) {
  std::call_once(app.browserOnce, [&] { app.browsers = browser::NewPool(browser::FindChrome); });
  return app.browsers;
}

void dropBotBrowser(App& app, std::string_view botID) {
  // Looks at the field directly and not through browserPool, because dropping a browser is no
  // reason to make a pool.
  if (!app.browsers || app.root.empty()) return;
  auto profile = store::BotChromeProfile(app.root, botID);
  if (!profile) return;
  app.browsers->Drop(profile->string());
}

// The turn is cancelled before its browsers are closed. Going through browserPool makes a pool
// even if none was used; the once flag is then spent, so a later call gets this closed pool and
// not a new one.
void CloseBrowsers(App& app) {
  app.cancelTurn();
  browserPool(app)->Close();
}

std::string browserShotName(const std::filesystem::path& folder, base::Time t) {
  return artifactStampName(folder, "browser", ".png", t);
}

// Builds the list for one bot and one turn; without a profile or an artifact folder there is no
// list at all. The tools capture the pool, profile, gate and folder by value and never app or
// conv, so they can run on the turn's thread without touching the state.
base::Result<toolList> browserTools(App& app, std::string_view botID, const conversation* conv) {
  auto prof = store::BotChromeProfile(app.root, botID);
  if (!prof) return base::Fail(prof.error());
  auto dir = turnArtifactDir(app.root, botID, conv);
  if (!dir) return base::Fail(dir.error());
  auto pool = browserPool(app);
  // A scheduled task has already begun its round, with true, before the turn starts. Beginning
  // another here would replace that gate, so it is done only when there is none.
  if (!app.roundGate) app.beginBrowserRound(false);
  std::shared_ptr<sensitiveGate> gate = app.roundGate;
  std::string profile = prof->string();
  std::filesystem::path artifacts = *dir;

  // Asked for at each call, so putting the list together requests no session for a bot that never
  // browses.
  auto session = [pool, profile]() { return pool->Session(profile); };
  toolList out;
  out.push_back(makeTool("browser_open", kOpenDesc,
                         agentkit::ObjectSchema({{"url", "string", "要打开的 http 或 https 地址", true}}),
                         [session](agentkit::ToolContext& tc, const Json& j) -> base::Result<std::string> {
                           std::string url = argText(j, "url");
                           // The address is checked before a session is requested, so a refused
                           // one costs no browser.
                           if (auto s = browser::CheckURL(url); !s) return failureText(s.error());
                           auto sess = session();
                           if (!sess) return failureText(sess.error());
                           auto page = (*sess)->Open(tc.ctx(), url);
                           return page ? *page : failureText(page.error());
                         }));
  // Takes no address: it reads whatever page the bot's session is on, and gives the model fresh
  // numbers for the elements.
  out.push_back(makeTool("browser_read", kReadDesc, agentkit::ObjectSchema({}),
                         [session](agentkit::ToolContext& tc, const Json&) -> base::Result<std::string> {
                           auto sess = session();
                           if (!sess) return failureText(sess.error());
                           auto page = (*sess)->Read(tc.ctx());
                           return page ? *page : failureText(page.error());
                         }));
  out.push_back(makeTool("browser_click", kClickDesc,
                         agentkit::ObjectSchema({{"ref", "integer", "页面上的编号，来自最近一次打开或读取", true}}),
                         [session, gate](agentkit::ToolContext& tc, const Json& j) -> base::Result<std::string> {
                           auto sess = session();
                           if (!sess) return failureText(sess.error());
                           // The click is not made on the session directly: runBrowserClick gets
                           // the gate along with the session's operations, so the question to the
                           // user can come first.
                           return runBrowserClick(tc, gate, sessionOps(*sess), refOf(j));
                         }));
  out.push_back(makeTool("browser_type", kTypeDesc,
                         agentkit::ObjectSchema({
                             {"ref", "integer", "输入框的编号，来自最近一次打开或读取", true},
                             {"text", "string", "要写入的文字", true},
                         }),
                         [session, gate](agentkit::ToolContext& tc, const Json& j) -> base::Result<std::string> {
                           auto sess = session();
                           if (!sess) return failureText(sess.error());
                           // Same path as the click, with the text passed along, so typing goes
                           // through the same gate.
                           return runBrowserType(tc, gate, sessionOps(*sess), refOf(j), argText(j, "text"));
                         }));
  out.push_back(makeTool("browser_screenshot", kShotDesc, agentkit::ObjectSchema({}),
                         [session, artifacts](agentkit::ToolContext& tc, const Json&) -> base::Result<std::string> {
                           // Answered before a session is requested, since the picture would have
                           // nowhere to go.
                           if (artifacts.empty()) return std::string("还没有产物目录。");
                           auto sess = session();
                           if (!sess) return failureText(sess.error());
                           auto png = (*sess)->Screenshot(tc.ctx());
                           if (!png) return failureText(png.error());
                           // Anything too short or without the signature is not written, so no
                           // broken .png lands among the artifacts.
                           if (png->size() < 8 || std::string_view(*png).substr(0, 8) != kPNGSignature)
                             return std::string("没有截到页面。");
                           std::string name = browserShotName(artifacts, base::Time::Now());
                           if (auto s = store::WriteBinaryArtifact(artifacts, name, *png); !s) return s.error().message;
                           // Only the name goes back to the model, neither the picture's bytes nor
                           // the folder's path.
                           return name;
                         }));
  return out;
}

}  // namespace workbench::tools

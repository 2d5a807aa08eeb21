// The run trace: how one bot reply came about (the prompting message, the model and its failover
// note, the reasoning, every tool call with its arguments and result, the reply). A stored reply's
// tool steps are read from the bot's tool log once per opening; the running turn is read live.
#include <algorithm>

#include "base/utf8.h"
#include "icons/icons.h"
#include "markdown/markdown.h"
#include "model/log.h"
#include "store/toollog.h"
#include "views/panels.h"
#include "views/thread_parts.h"
#include "widget/islands.h"
#include "widget/widget.h"

namespace views {

namespace u8 = base::utf8;

using workbench::App;
using workbench::conversation;
using workbench::message;
using workbench::toolStep;

namespace {

constexpr std::string_view kGoneText = "这条消息已经不在了。";
constexpr std::string_view kLogUnreadableText = "工具记录暂时读不出来。";

// The traced message and the line before it, found again on each call. The pointers reach into the
// conversation's own message list, so use them before that list changes and do not keep them
// between frames. Once conv is set, lines is set too; traced stays null for a running turn and for
// a message that is gone, and prompt stays null when no line comes before.
struct traceEndsResult {
  conversation* conv = nullptr;
  const std::vector<message>* lines = nullptr;
  const message* traced = nullptr;
  const message* prompt = nullptr;
};

traceEndsResult traceEnds(App& app) {
  traceEndsResult r;
  r.conv = app.conversationByID(app.traceRoom);
  if (r.conv == nullptr) return r;
  // An empty list that outlives the call, so that lines can point at something when the chat is
  // not found; the search below then finds nothing and the trace reports the message as gone.
  static const std::vector<message> kNone;
  // The open chat's lines are read from the conversation itself, those of another chat from its
  // roomChat, so a trace keeps working after the user opens a different chat.
  if (r.conv->ActiveChat == app.traceChat) {
    r.lines = &r.conv->Messages.all();
  } else if (workbench::roomChat* c = r.conv->chat(app.traceChat)) {
    r.lines = &c->Messages.all();
  } else {
    r.lines = &kNone;
  }
  const auto& lines = *r.lines;
  // A running turn has no stored line yet, so the newest line of the chat stands as its prompt and
  // traced is left null.
  if (app.traceLive) {
    if (!lines.empty()) r.prompt = &lines.back();
    return r;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].ID == app.traceMsg) {
      r.traced = &lines[i];
      if (i > 0) r.prompt = &lines[i - 1];
      break;
    }
  }
  return r;
}

struct traceTextResult {
  std::string reasoning, reply, fallback, model;
};

traceTextResult traceText(const App& app, const message* traced) {
  traceTextResult r;
  // The live texts carry no failover note, so fallback stays empty here. For a stored trace
  // traceBody has already returned when traced is null, so this branch serves the running turn.
  if (app.traceLive || traced == nullptr) {
    r.reasoning = app.shownReasoning;
    r.reply = app.shownText;
    r.model = app.shownModel;
  } else {
    r.reasoning = traced->Reasoning;
    r.reply = traced->Content;
    r.fallback = traced->Fallback;
    r.model = traced->Model;
  }
  r.reasoning = std::string(u8::TrimSpace(r.reasoning));
  // Compared after trimming, so reasoning of " 你好！ " beside the reply "你好！" is dropped and the
  // same text is not shown twice. The reply itself keeps its outer spaces.
  if (r.reasoning == u8::TrimSpace(r.reply)) r.reasoning.clear();
  r.fallback = std::string(u8::TrimSpace(r.fallback));
  r.model = std::string(u8::TrimSpace(r.model));
  return r;
}

// A member's name wins, also for the user's own id; a blank name counts as missing. Ids that match
// neither case get a general word, so the caption is never empty through a missing member.
std::string traceAuthor(const App& app, const std::string& id) {
  auto it = app.members.find(id);
  if (it != app.members.end() && !u8::TrimSpace(it->second.Name).empty()) return it->second.Name;
  if (id == workbench::kYou) return std::string(workbench::kYouName);
  return "成员";
}

// One cache for the whole process, built at the first call. Entries outlast a frame, so texts are
// told apart by the keys traceBody builds.
markdown::Cache& traceMarkdown() {
  static markdown::Cache cache;
  return cache;
}

// The trace's Markdown shows the pictures a text names from the traced chat, as the thread does;
// every one of them, since the trace has no picture strip of its own.
gui::Element& markdownBlock(gui::Frame& ctx, App& app, const std::string& key, const std::string& text) {
  // Built once because it is the same for every trace; what differs, the room and the chat, goes
  // into the draw callback below.
  static const markdown::Context withImages = [] {
    markdown::Context mc;
    mc.localImage = chatImageTarget;
    return mc;
  }();
  // Copied into the callback by value, so a picture is still looked up in the chat this block was
  // built for if the app's trace fields change before the callback runs.
  const std::string room = app.traceRoom, chat = app.traceChat;
  const markdown::ImageFn draw = [&app, room, chat](gui::Frame& f, const std::string& name, float maxW,
                                                    float maxH) -> gui::Element* {
    return &drawChatImageOf(f, app, room, chat, name, maxW, maxH);
  };
  return markdown::markdownText(ctx, traceMarkdown(), key, text, withImages, {}, draw);
}

gui::Element& muted(gui::Frame& ctx, std::string text, float size = 13) {
  return ctx.Text(std::move(text)).FontSize(size).Foreground(ctx.theme().mutedText);
}

gui::Element& caption(gui::Frame& ctx, std::string text) { return muted(ctx, std::move(text), 12).Weight(500); }

// Returns null when both texts are empty, and callers pass that straight to Add. An error made
// only of spaces is such a case: clipTrace trims it to nothing, the placeholder is "", and only
// the failure heading is shown.
gui::Element* traceMono(gui::Frame& ctx, const std::string& text, const std::string& placeholder) {
  if (text.empty()) return placeholder.empty() ? nullptr : &muted(ctx, placeholder);
  gui::Span s;
  s.text = text;
  s.size = 12;
  s.mono = true;
  gui::Element& box = ctx.Column().Padding(8, 10).Radius(8).Fill(ctx.theme().surface);
  box.Add(ctx.Rich(std::vector<gui::Span>{s}));
  return &box;
}

gui::Element* traceUsedLine(gui::Frame& ctx, std::string_view model) {
  const std::string_view m = u8::TrimSpace(model);
  if (m.empty()) return nullptr;
  gui::Element& row = ctx.Row().Padding(0, 8, 2, 8);
  row.Add(muted(ctx, "用了 " + std::string(m), 12).SingleLine().MinWidth(0));
  return &row;
}

// Has a label of its own but no click handler: the header around it does the toggling, so a click
// on the chevron counts as one on the header.
gui::Element& traceChevron(gui::Frame& ctx, bool open, std::string label) {
  return ctx.Icon(open ? icons::ChevronDown : icons::ChevronRight, 14, 14)
      .Foreground(ctx.theme().mutedText)
      .NoShrink()
      .Label(std::move(label), "image");
}

gui::Element& sectionHeader(gui::Frame& ctx, const std::string& label, const theme::Palette& p) {
  gui::Element& h = ctx.Row().Height(32).Padding(0, 8).Radius(8).Gap(8).AlignItems(gui::Align::Center).Label(label);
  theme::FillHover(h, gui::kTransparent, p.Hover, p.Secondary);
  return h;
}

gui::Element& traceToolRow(gui::Frame& ctx, App& app, int index, const toolStep& step, const std::string& turnModel,
                           const theme::Palette& p) {
  const gui::Theme& t = ctx.theme();
  // Open state is kept by position in the list, not by step. The map has to be cleared when the
  // trace moves to another message, or an opened row 1 would leave row 1 of the next one open too.
  std::shared_ptr<bool>& flag = app.traceToolOpen[index];
  if (!flag) flag = std::make_shared<bool>(false);
  // Read once, so the chevron and the body agree within this frame. The click handler owns a share
  // of the flag, so it stays valid if the map is cleared before the click.
  const bool open = *flag;
  const std::string title = "调用" + traceToolLabel(step.Name);
  gui::Element& col = ctx.Column();
  gui::Element& header = sectionHeader(ctx, title, p).OnClick([flag] { *flag = !*flag; });
  header.Add(ctx.Icon(icons::Terminal, 14, 14).Foreground(t.mutedText).NoShrink());
  header.Add(ctx.Text(title).FontSize(13).SingleLine().Grow().MinWidth(0));
  // Error text alone decides failure. A failed step may also carry a Result, which is then left
  // out of the body.
  const bool failed = !step.Error.empty();
  header.Add(ctx.Icon(failed ? icons::Cross : icons::Check, 14, 14).Foreground(failed ? t.danger : t.success).NoShrink());
  header.Add(traceChevron(ctx, open, "开关 " + title));
  col.Add(header);
  col.Add(traceUsedLine(ctx, stepModelName(step, turnModel)));
  if (open) {
    gui::Element& body = ctx.Column().Padding(4, 8, 8, 8).Gap(6);
    body.Add(muted(ctx, "参数", 12));
    // Secrets are scrubbed before the cut, so the scrubber sees the whole text; a secret lying
    // across the cut could otherwise be left as a piece it no longer recognises. The same order
    // holds for the error and the result.
    body.Add(traceMono(ctx, clipTrace(model::scrubSecrets(step.Arguments)), "没有参数"));
    if (failed) {
      body.Add(ctx.Text("失败").FontSize(12).Foreground(t.danger));
      body.Add(traceMono(ctx, clipTrace(model::scrubSecrets(step.Error)), ""));
    } else {
      body.Add(muted(ctx, "结果", 12));
      body.Add(traceMono(ctx, clipTrace(model::scrubSecrets(step.Result)), "没有返回"));
    }
    col.Add(body);
  }
  return col;
}

void traceBody(gui::Frame& ctx, App& app, gui::Element& out, const theme::Palette& p) {
  const gui::Theme& t = ctx.theme();
  const traceEndsResult ends = traceEnds(app);
  // A running turn is let through without a traced message, but an unknown room ends both kinds of
  // trace here, before ends is used any further.
  if (ends.conv == nullptr || (!app.traceLive && ends.traced == nullptr)) {
    out.Add(muted(ctx, std::string(kGoneText)));
    return;
  }
  const traceTextResult text = traceText(app, ends.traced);
  // The start of the Markdown keys, for example "trace:dm-bot-alpha/2", to which each section adds
  // its own ending, so that reasoning and reply of one message do not share a cache entry.
  const std::string keyBase = "trace:" + app.traceRoom + "/" + (app.traceLive ? "live" : std::to_string(app.traceMsg));

  if (ends.prompt != nullptr && !u8::TrimSpace(ends.prompt->Content).empty()) {
    gui::Element& prompt = ctx.Column().Gap(6).Padding(0, 0, 8, 0);
    prompt.Add(caption(ctx, traceAuthor(app, ends.prompt->AuthorID)));
    // The user's own words are shown as typed; a line by anyone else is drawn as Markdown.
    if (ends.prompt->AuthorID == workbench::kYou) {
      prompt.Add(ctx.Text(ends.prompt->Content).FontSize(14));
    } else {
      // The prompt's id is part of the key because a live key base stays the same from turn to
      // turn while the newest line, and so the prompt, changes.
      prompt.Add(markdownBlock(ctx, app, keyBase + ":prompt:" + std::to_string(ends.prompt->ID), ends.prompt->Content));
    }
    out.Add(prompt);
    out.Add(ctx.Row().Height(1).Fill(p.Border));
  }

  if (!text.model.empty() || !text.fallback.empty()) {
    gui::Element& m = ctx.Column().Gap(4);
    m.Add(caption(ctx, "模型"));
    if (!text.model.empty()) m.Add(ctx.Text(text.model).FontSize(13));
    if (!text.fallback.empty()) m.Add(muted(ctx, text.fallback));
    out.Add(m);
  }

  gui::Element& thinking = ctx.Column();
  gui::Element& th = sectionHeader(ctx, "思考条目", p).OnClick([&app] { app.traceThink = !app.traceThink; });
  th.Add(ctx.Text("思考").FontSize(13).SingleLine().Grow().MinWidth(0));
  th.Add(traceChevron(ctx, app.traceThink, "思考开关"));
  thinking.Add(th);
  thinking.Add(traceUsedLine(ctx, text.model));
  if (app.traceThink) {
    gui::Element& panel = ctx.Column().Padding(4, 8, 8, 8).Gap(6).FontSize(13).Foreground(t.mutedText);
    if (text.reasoning.empty()) {
      panel.Add(muted(ctx, "这次没有单独的思考。"));
    } else {
      panel.Add(markdownBlock(ctx, app, keyBase + ":thinking", text.reasoning));
    }
    thinking.Add(panel);
  }
  out.Add(thinking);

  // Independent of the steps below: when the log cannot be read and no steps were bound, both this
  // note and the line saying that no tool was called appear.
  if (!app.traceToolNote.empty()) out.Add(ctx.Text(app.traceToolNote).FontSize(13).Foreground(t.danger));

  // The running turn is copied anew for each build, so new steps show up as they come; a stored
  // reply uses the list loadSavedTraceTools filled.
  const std::vector<toolStep> steps = app.traceLive ? app.snapshotTurnTools() : app.traceToolList;
  if (steps.empty()) out.Add(muted(ctx, "这次没有调用工具。"));
  for (size_t i = 0; i < steps.size(); ++i) out.Add(traceToolRow(ctx, app, int(i), steps[i], text.model, p));

  gui::Element& reply = ctx.Column().Gap(6);
  reply.Add(caption(ctx, "回复"));
  reply.Add(traceUsedLine(ctx, text.model));
  if (u8::TrimSpace(text.reply).empty()) {
    reply.Add(muted(ctx, "还没有写出回复。"));
  } else {
    reply.Add(markdownBlock(ctx, app, keyBase + ":reply", text.reply));
  }
  out.Add(reply);
}

}  // namespace

// The limit counts code points, not bytes, and spaces at either end are trimmed first and do not
// count. A text of exactly the limit comes back whole; one character more brings the cut and the
// closing note.
std::string clipTrace(std::string_view text) {
  const std::string_view s = u8::TrimSpace(text);
  if (u8::Count(s) <= kTraceClip) return std::string(s);
  // Cut after the 4000th code point.
  size_t i = 0, n = 0;
  while (i < s.size() && n < kTraceClip) {
    // Steps over the lead byte, then the inner loop over the continuation bytes (10xxxxxx), so the
    // cut never splits a character. For "字", three bytes long, i moves by 3 while n moves by 1;
    // 4001 of them are cut at byte 12000.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++n;
  }
  return std::string(s.substr(0, i)) + "\n……后面省略了。";
}

// Names outside the table come back unchanged, so a tool from an MCP server such as
// "mcp__files__list" still gets a readable title.
std::string traceToolLabel(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {"search_history", "查找聊天"},   {"update_config", "修改配置"},   {"install_mcp", "安装 MCP"},
      {"artifacts", "查看产物"},        {"read_file", "读取文件"},       {"write_file", "写入文件"},
      {"run_command", "执行命令"},      {"ask_user", "询问你"},          {"generate_image", "生成图片"},
      {"generate_video", "生成视频"},   {"browser_open", "打开网页"},    {"browser_read", "读取页面"},
      {"browser_click", "点击页面"},    {"browser_type", "输入文字"},    {"browser_screenshot", "截取页面"},
      {"mention_member", "点名成员"},   {"skill", "查看技能"},
  };
  for (const auto& [tool, label] : kLabels) {
    if (tool == name) return std::string(label);
  }
  return std::string(name);
}

// Looks through the step's result for a line that starts with one of the two model prefixes and
// falls back to the turn's model. The first line with a name wins: "已生成图片。\n 图像模型： 画师 v2 \n" gives
// "画师 v2".
std::string stepModelName(const toolStep& step, std::string_view turnModel) {
  std::string_view rest = step.Result;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = u8::TrimSpace(rest.substr(0, nl));
    // Without a further newline, rest becomes empty and the loop ends after this last line.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    for (std::string_view prefix : {std::string_view("图像模型："), std::string_view("视频模型：")}) {
      // The prefix has to open the trimmed line, so "说明：图像模型：x" does not match. On a line shorter
      // than the prefix substr gives what there is, and the comparison just fails.
      if (line.substr(0, prefix.size()) == prefix) {
        const std::string_view name = u8::TrimSpace(line.substr(prefix.size()));
        // A prefix with nothing behind it does not count; the scan goes on to the next line.
        if (!name.empty()) return std::string(name);
      }
    }
  }
  return std::string(u8::TrimSpace(turnModel));
}

// Leaves 80 of the window free on each axis, within fixed bounds: 600 × 400 gives 520 × 320, while
// 300 × 250 would give 220 × 170 and is raised to 280 × 220. A size of zero or less takes the
// upper bound.
gui::Vec2 tracePanelSize(gui::Vec2 window) {
  const float w = window.x > 0 ? std::clamp(window.x - 80, 280.0f, 640.0f) : 640.0f;
  const float h = window.y > 0 ? std::clamp(window.y - 80, 220.0f, 560.0f) : 560.0f;
  return gui::Vec2{w, h};
}

void loadSavedTraceTools(App& app) {
  app.traceToolNote.clear();
  app.traceToolList.clear();
  // Set before the early returns, so that a missing message or an unreadable log is not tried
  // again on each frame. To load again, a caller sets it back to false.
  app.traceToolsReady = true;
  const traceEndsResult ends = traceEnds(app);
  if (ends.conv == nullptr || ends.traced == nullptr) return;
  const message& msg = *ends.traced;
  if (msg.AuthorID.empty() || msg.AuthorID == workbench::kYou) return;
  // With no data folder there is no log to read, so the steps held by the message are all there
  // is.
  if (app.root.empty()) {
    app.traceToolList = msg.Tools;
    return;
  }
  auto logs = store::ReadToolLogs(app.root, ends.conv->ID, msg.AuthorID);
  if (!logs) {
    // Steps already bound to the message stand in for an unreadable log; the note appears only
    // when there are none to fall back on.
    if (!msg.toolsBound) {
      app.traceToolNote = std::string(kLogUnreadableText);
    } else {
      app.traceToolList = msg.Tools;
    }
    return;
  }
  std::vector<toolStep> steps = workbench::stepsForMessage(*ends.lines, msg.ID, app.traceChat, *logs);
  // Steps matched in the log come first. An empty match is taken as it is unless the message has
  // bound steps, which are then shown instead.
  app.traceToolList = (!steps.empty() || !msg.toolsBound) ? std::move(steps) : msg.Tools.all();
}

void traceDialog(gui::Frame& ctx, App& app, const theme::Palette& p) {
  if (!app.traceOpen) return;
  // The log is read here, on the first frame drawn after an opening, and later frames reuse the
  // list. Closing only clears traceOpen, so opening another message needs traceToolsReady false or
  // the old list would be drawn.
  if (!app.traceLive && !app.traceToolsReady) loadSavedTraceTools(app);
  const gui::Vec2 size = tracePanelSize(ctx.WindowSize());
  gui::Element& panel = ctx.Column()
                            .Size(size.x, size.y)
                            .Radius(14)
                            .Clip()
                            .Fill(widget::settingsPanelFill(ctx))
                            .Border(1, widget::settingsIslandBorder(ctx))
                            .Label("运行过程面板", "dialog")
                            .BlocksInput();
  gui::Element& header = ctx.Row().Height(52).Padding(0, 12, 0, 20).AlignItems(gui::Align::Center);
  header.Add(ctx.Text("运行过程").FontSize(16).Weight(600));
  header.Add(ctx.Spacer());
  header.Add(widget::IconButton(ctx, "关闭运行过程", icons::Cross, p).OnClick([&app] { app.traceOpen = false; }));
  panel.Add(header);
  // The body is the one row of a list, so that a reply of megabytes in it builds only what is
  // near the view (see markdown::Build), as it does in the chat.
  gui::ListSpec body;
  body.count = 1;
  body.followEnd = false;
  body.rowKey = [](size_t) { return std::string("body"); };
  // Holds references to the frame, the app and the palette, so it may only run while this frame is
  // being built.
  body.build = [&](size_t) -> gui::Element& {
    gui::Element& col = ctx.Column().Padding(4, 20, 20, 20).Gap(8);
    traceBody(ctx, app, col, p);
    return col;
  };
  panel.Add(ctx.List("trace-body", std::move(body)).Grow().MinHeight(0));
  gui::OverlaySpec spec;
  spec.key = "trace";
  spec.modal = true;
  spec.backdrop = gui::Color{0, 0, 0, 115};
  spec.onDismiss = [&app] { app.traceOpen = false; };
  ctx.Overlay(panel, std::move(spec));
}

}  // namespace views

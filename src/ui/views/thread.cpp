// The thread column: the header with the conversation's identity and chat controls, the list of
// message rows with the live row of a streaming reply, the empty states, the notice lines, the
// cards of paused runs and the composer.
#include <algorithm>

#include "base/utf8.h"
#include "gui/images.h"
#include "icons/icons.h"
#include "people/people.h"
#include "views/panels.h"
#include "views/thread_parts.h"
#include "widget/widget.h"

namespace views {
namespace {

using workbench::App;
using workbench::conversation;

// Serves both as the widest a name may be drawn and as the fixed width of its editor.
constexpr float kHeaderNameWidth = 220;

// The pointer leads into app.members and is null for an ID that isn't there, so callers have to
// allow for a member that is gone.
const workbench::member* memberOf(const App& app, const std::string& id) {
  auto it = app.members.find(id);
  return it == app.members.end() ? nullptr : &it->second;
}

// True while a reply runs in any conversation, not just the one shown; liveShown() is the narrower
// test.
bool turnRunning(const App& app) { return !app.replyingID.empty(); }

gui::Element& headerIcon(gui::Frame& ctx, const std::string& label, const gui::Svg& icon, bool active, bool disabled,
                         const theme::Palette& p) {
  gui::Element& b = ctx.Stack()
                        .Size(32, 32)
                        .NoShrink()
                        .Radius(8)
                        .AlignItems(gui::Align::Center)
                        .JustifyContent(gui::Justify::Center)
                        .Label(label)
                        .Disabled(disabled)
                        .Foreground(disabled ? p.Theme.mutedText : p.Theme.text);
  // An active button has a fixed fill in place of the hover fill, so it looks the same under the
  // pointer.
  if (active) {
    b.Fill(p.Secondary);
  } else {
    theme::FillHover(b, gui::kTransparent, p.Hover, p.Secondary);
  }
  b.Add(ctx.Icon(icon, 16, 16));
  return b;
}

gui::Element& historyRow(gui::Frame& ctx, App& app, const conversation& conv, const workbench::roomChat& chat,
                         const theme::Palette& p) {
  std::string title(base::utf8::TrimSpace(chat.Title));
  // A title of nothing but spaces counts as missing too, since it is trimmed before the test.
  if (title.empty()) title = "新对话";
  gui::Element& row = ctx.Row()
                          .Width(gui::Length::Share())
                          .MinHeight(52)
                          .Padding(8, 10)
                          .Radius(8)
                          .AlignItems(gui::Align::Center)
                          .Label(title);
  if (chat.ID == conv.ActiveChat) {
    row.Fill(p.Secondary);
  } else {
    theme::FillHover(row, gui::kTransparent, p.Hover, p.Secondary);
  }
  gui::Element& col = ctx.Column().Grow().MinWidth(0).Gap(2);
  gui::Element& first = ctx.Row().Gap(8).AlignItems(gui::Align::Center);
  first.Add(ctx.Text(title).FontSize(13).Weight(500).Grow().MinWidth(0).SingleLine());
  first.Add(ctx.Text(workbench::conversationWhen(chat.when(), app.now()))
                .FontSize(12)
                .Foreground(p.Theme.mutedText)
                .NoShrink());
  col.Add(first);
  col.Add(ctx.Text(app.chatPreview(conv, chat)).FontSize(12).Foreground(p.Theme.mutedText).SingleLine().MinWidth(0));
  row.Add(col);
  // The handler gets its own copy of the ID because chat is a reference into the conversation's
  // list, which may change before the click.
  const std::string chatID = chat.ID;
  row.OnClick([&app, chatID] {
    app.switchChat(chatID);
    app.historyOpen = false;
  });
  return row;
}

void historyPopover(gui::Frame& ctx, App& app, const conversation& conv, const gui::Element& anchor,
                    const theme::Palette& p) {
  gui::Element& panel = ctx.Column()
                            .Width(280)
                            .Padding(4)
                            .Radius(10)
                            .Fill(p.Theme.dark ? p.Theme.surface : p.Theme.background)
                            .Border(1, p.Border)
                            .WithShadow(gui::Shadow{0, 8, 24, gui::Color{0, 0, 0, 41}})
                            .Label("历史对话", "dialog");
  // These are indexes into conv.Chats, most recent first, so the chats are shown in order without
  // being copied or moved.
  const std::vector<int> order = conv.chatsByRecent();
  if (order.empty()) {
    panel.Add(ctx.Text("还没有对话").FontSize(13).Foreground(p.Theme.mutedText).Padding(8, 10));
  } else {
    gui::Element& scroll = ctx.Scroll("history:" + conv.ID).Width(gui::Length::Share());
    gui::Element& list = ctx.Column().Gap(2);
    for (int i : order) list.Add(historyRow(ctx, app, conv, conv.Chats[size_t(i)], p));
    scroll.Add(list);
    // At most 320 high: the scroll area takes the content's height up to that.
    const float want = std::min(320.0f, float(order.size()) * 54.0f);
    // The 54 is a row's minimum height of 52 plus the list's gap of 2, so a change to either
    // belongs there too. Three chats ask for 162; six would ask for 324 and are held at 320.
    scroll.Height(want);
    panel.Add(scroll);
  }
  gui::OverlaySpec spec;
  spec.key = "history-popover";
  spec.anchor = &anchor;
  spec.placement = gui::Placement::BelowEnd;
  spec.gap = 6;
  spec.onDismiss = [&app] { app.historyOpen = false; };
  ctx.Overlay(panel, std::move(spec));
}

gui::Element& headerIdentity(gui::Frame& ctx, App& app, conversation& conv, bool still, const theme::Palette& p) {
  gui::Element& group = ctx.Row().MinWidth(0).Gap(10).AlignItems(gui::Align::Center);
  // A direct conversation without a bot ID falls through to the general form below, with a face
  // and an editable name.
  if (conv.Kind == workbench::kKindDirect && !conv.BotID.empty()) {
    // The bot's face with its colour popover and its renamable name.
    group.Add(botIdentity(ctx, app, conv.BotID, still, p));
    return group;
  }
  group.Add(people::conversationFace(ctx, app, conv, app.replyingID == conv.ID, still, 32));
  const std::string convID = conv.ID;
  // headerName() writes the new name into conv.Name before it calls back, so the callback receives
  // only the old one. It looks the conversation up again by ID instead of keeping a reference to
  // it.
  group.Add(headerName(ctx, app, "group:" + convID, "群名", conv.Name, [&app, convID](const std::string& prev) {
    app.renameGroup(app.conversationByID(convID), prev);
  }));
  return group;
}

gui::Element& threadHeader(gui::Frame& ctx, App& app, conversation* conv, bool still, const theme::Palette& p) {
  // Clears the state itself instead of only hiding the popover, so the history doesn't spring open
  // again when the reply ends.
  if (turnRunning(app)) app.historyOpen = false;
  gui::Element& box = ctx.Column().Width(gui::Length::Share()).NoShrink();
  gui::Element& row = widget::TitleRow(ctx, 20, app.detailOpen ? 20 : widget::kTitleRowMinRight);
  row.Gap(12);
  box.Add(row);
  box.Add(ctx.Row().Height(1).Width(gui::Length::Share()).Fill(p.Border));
  // With no conversation there is nothing to rename, restart or look back on, so the header is
  // just the title and its rule.
  if (conv == nullptr) {
    row.Add(ctx.Text("Kolvane").FontSize(14).Weight(500).SingleLine().Grow());
    return box;
  }
  gui::Element& identity = headerIdentity(ctx, app, *conv, still, p);
  row.Add(identity);
  row.Add(ctx.Spacer());
  gui::Element& buttons = ctx.Row().Gap(4).AlignItems(gui::Align::Center).NoShrink();
  const bool running = turnRunning(app);
  // Disabled during a reply, and also when the current chat has no messages, since that chat is
  // already a new one.
  gui::Element& fresh = headerIcon(ctx, "新对话", icons::Compose, false, running || conv->Messages.empty(), p);
  fresh.OnClick([&app] { app.newChat(app.now()); });
  buttons.Add(fresh);
  gui::Element& history = headerIcon(ctx, "历史", icons::History, app.historyOpen && !running, running, p);
  history.OnClick([&app] { app.historyOpen = !app.historyOpen; });
  buttons.Add(history);
  if (!app.detailOpen) {
    gui::Element& side = widget::IconButton(ctx, "展开右侧栏", icons::SidePanel, p);
    side.OnClick([&app] { app.detailOpen = true; });
    buttons.Add(side);
  }
  row.Add(buttons);
  // Drawn last because it is anchored to the history button, which has to exist first.
  if (app.historyOpen && !running) historyPopover(ctx, app, *conv, history, p);
  return box;
}

// Draws the streaming reply, which isn't in conv.Messages yet, in the shape of a message row. The
// fixed name "live" stands in for a message ID in the bubble's key, its tracking and its copy
// hint.
gui::Element& liveRow(gui::Frame& ctx, App& app, conversation& conv, bool still, FrameMaps& maps,
                      const theme::Palette& p) {
  const std::string speaker = app.shownSpeaker.empty() ? app.speakerID : app.shownSpeaker;
  const workbench::member* who = memberOf(app, speaker);
  // The reply continues the last message when both have the same author, and then face and name
  // are left out. An unknown speaker never counts as a continuation: it gets a face but no name.
  const bool cont = !conv.Messages.empty() && who != nullptr && conv.Messages.back().AuthorID == speaker;
  gui::Element& outer = ctx.Column().Width(gui::Length::Share()).Padding(2, 20).Gap(4);
  gui::Element& line = ctx.Row().Width(gui::Length::Share()).Gap(8).AlignItems(gui::Align::Start);
  if (cont) {
    // An empty box as wide as the 28 face keeps the bubble in line with the ones above it.
    line.Add(ctx.Row().Size(28, 1).NoShrink());
  } else {
    line.Add(people::memberFace(ctx, who, true, still, true, 28).NoShrink());
  }
  gui::Element& col = ctx.Column().MinWidth(0).Width(contentWidth(ctx, app)).Gap(4).AlignItems(gui::Align::Start);
  if (!cont && who != nullptr) col.Add(ctx.Text(who->Name).FontSize(12).Weight(500));
  gui::Element& bubble =
      ctx.Column().Key("bubble:live").Padding(8, 12).Radius(16).Gap(6).Fill(p.Muted).SelectsTextAsOne().Label("回复中", "text");
  bool full = false;
  // messageText() reports through full whether the content wants the whole width, so the bubble's
  // width can be settled only after this call.
  bubble.Add(messageText(ctx, app, app.shownText, conv, false, conv.ID + "/live", &full));
  if (full) bubble.Width(gui::Length::Share());
  trackBubble(maps, app, bubble, "live", conv.ID, 0, true);
  col.Add(bubble);
  copyHintOnly(ctx, app, bubble, "live");
  line.Add(col);
  outer.Add(line);
  return outer;
}

gui::Element& emptyHome(gui::Frame& ctx, App& app, const theme::Palette& p) {
  gui::Element& col = ctx.Column().Grow().AlignItems(gui::Align::Center).JustifyContent(gui::Justify::Center).Gap(16);
  gui::Element& inner = ctx.Column().Gap(6).AlignItems(gui::Align::Center);
  inner.Add(ctx.Text("还没有 Bot").FontSize(16).Weight(600));
  inner.Add(ctx.Text("从左上角的加号填写名称和模型。角色说明可以留空。")
                .FontSize(13)
                .Foreground(p.Theme.mutedText)
                .TextAlign(gui::Align::Center)
                .Width(360));
  col.Add(inner);
  gui::Element& create = ctx.Row()
                             .Height(32)
                             .Padding(0, 14)
                             .Radius(8)
                             .AlignItems(gui::Align::Center)
                             .Foreground(p.Theme.textOnAccent)
                             .Label("创建 Bot");
  theme::FillHover(create, p.Theme.accent, p.Theme.accentHover, p.Theme.accentPressed);
  create.Add(ctx.Text("创建 Bot").FontSize(13).Weight(500));
  create.OnClick([&app] { app.openDialog("bot"); });
  col.Add(create);
  return col;
}

gui::Element& emptyConversation(gui::Frame& ctx, App& app, conversation& conv, bool still, const theme::Palette& p) {
  gui::Element& col = ctx.Column().Grow().AlignItems(gui::Align::Center).JustifyContent(gui::Justify::Center).Gap(8);
  col.Add(people::conversationFace(ctx, app, conv, false, still, 36));
  col.Add(ctx.Text(conv.Name).FontSize(16).Weight(600));
  std::string line = "开始一段新对话";
  if (conv.Kind == workbench::kKindGroup) {
    int n = 0;
    // Only members known to be bots are counted. With four IDs, of which two are bots, one is a
    // person and one has no entry in app.members, the line says 2.
    for (const std::string& id : conv.MemberIDs) {
      const workbench::member* m = memberOf(app, id);
      if (m != nullptr && m->Kind == "bot") ++n;
    }
    line = "和 " + std::to_string(n) + " 位 AI 同事一起讨论、分工与跟进。";
  }
  col.Add(ctx.Text(line).FontSize(13).Foreground(p.Theme.mutedText));
  return col;
}

// The reply must belong to this conversation and to the chat now open in it, so switching to
// another chat hides the live row. There is also no row until the first text arrives. thread() and
// messageList() both ask here, which keeps their row counts equal.
bool liveShown(const App& app, const conversation& conv) {
  return app.replyingID == conv.ID && conv.ActiveChat == app.replyChat && !app.shownText.empty();
}

gui::Element& messageList(gui::Frame& ctx, App& app, conversation& conv, bool still, FrameMaps& maps,
                          const theme::Palette& p) {
  const size_t n = conv.Messages.size();
  const bool live = liveShown(app, conv);
  gui::ListSpec spec;
  // The live row comes after the stored messages: with 5 messages, indexes 0 to 4 are messages and
  // 5 is the reply.
  spec.count = n + (live ? 1 : 0);
  spec.gap = 2;
  spec.followEnd = true;
  spec.kept = true;  // a conversation's place in its messages lasts as long as the program
  const std::string convID = conv.ID;
  workbench::MessageList lines = conv.Messages;  // the same shared list, for the key function
  // Rows are keyed by message ID rather than by position, so a row keeps its identity when others
  // are added or removed around it.
  spec.rowKey = [lines, n](size_t i) -> std::string {
    if (i < n && i < lines.size()) return std::to_string(lines[i].ID);
    return "live";
  };
  conversation* cp = &conv;
  // ctx, maps and p are held by reference, so this callback must not be run after the frame they
  // belong to. It splits at the same n as the key function, so key and row always agree.
  spec.build = [&ctx, &app, cp, still, &maps, &p, n](size_t i) -> gui::Element& {
    if (i < n) return messageRow(ctx, app, *cp, i, still, maps, p);
    return liveRow(ctx, app, *cp, still, maps, p);
  };
  const std::string key = "thread:" + convID;
  gui::Element& list = ctx.List(key, std::move(spec));
  list.MinHeight(0).Padding(8, 0).Label("消息列表", "list");
  // A short conversation sits at the bottom: while the rows (as last measured) are shorter than
  // the room the body had in the last frame, the list takes only their height at the body's end.
  gui::Element& body = ctx.Column().Key("thread-body").Grow().MinHeight(0).JustifyContent(gui::Justify::End);
  // Both values come from earlier drawing. On a first draw one of them is missing, and the list
  // simply grows to fill the body.
  const gui::ListState* st = ctx.State().Find<gui::ListState>(key);
  const std::optional<gui::Rect> room = ctx.LastBox("thread-body");
  // The 16 is the list's own padding, 8 above and 8 below. Rows of 300 in a body of 600 give a
  // list 316 high at the bottom; rows of 590 would need 606, so the list fills the body and
  // scrolls.
  if (st != nullptr && room && st->Total() + 16 < room->h) {
    list.Height(float(st->Total()) + 16);
  } else {
    list.Grow();
  }
  body.Add(list);
  return body;
}

}  // namespace

bool overlayOpen(const App& app) {
  return app.traceOpen || app.settingsOpen || app.storeOpen || !app.dialog.empty() || app.imageViewOpen;
}

// Shows the name as text until a double click, then as an editor until the edit ends. The state is
// app.nameEdit, of which there is one for the whole app, and key says whose name it holds.
gui::Element& headerName(gui::Frame& ctx, App& app, const std::string& key, const std::string& label, std::string& name,
                         std::function<void(const std::string& prev)> commit) {
  // An edit that belongs to another name is dropped without being committed, so its draft can't
  // end up in this one.
  if (app.nameEdit && app.nameEdit->key != key) app.nameEdit.reset();
  if (!app.nameEdit) {
    gui::Element& t = ctx.Text(name).FontSize(14).Weight(500).SingleLine().Width(gui::Length{}).MinWidth(0).Label(label, "text");
    // Measured with the same size and weight as the text above; if they differ, the cut-off at
    // kHeaderNameWidth no longer fits what is drawn.
    const float w = ctx.MeasureText(name, 14, 500).x;
    if (w > kHeaderNameWidth) t.Width(kHeaderNameWidth);
    const std::string current = name;
    t.OnDoubleClick([&app, key, current] {
      // The current name fills both prev and draft, so ending the edit untouched is seen as no
      // change. The frame is asked for at once so that the editor appears without waiting for
      // other input.
      app.nameEdit = workbench::nameEditState{key, current, current, true};
      if (app.frame) app.frame->RequestFrame(std::chrono::milliseconds(0));
    });
    return t;
  }
  const std::string editorKey = "header-name:" + key;
  workbench::nameEditState& ed = *app.nameEdit;
  // Kept in a local because the mark is cleared just below, while the caret and the focus handler
  // further down still depend on it.
  const bool fresh = ed.fresh;
  if (fresh) {
    ed.fresh = false;
    ctx.Focus(editorKey);
  }
  gui::Element& field = ctx.Editor(editorKey, ed.draft)
                            .Width(kHeaderNameWidth)
                            .MinWidth(0)
                            .FontSize(14)
                            .Weight(500)
                            .Label(label, "textbox");
  // Puts the caret after the last character. The position is counted with utf8::Count and not in
  // bytes, which would overshoot in a Chinese name.
  if (fresh) ctx.SetCaret(editorKey, int(base::utf8::Count(ed.draft)), 0);
  std::string* target = &name;
  // The edit ends through these intents; the field's owner outlives the frame (members and
  // conversations are only changed between frames, by the same intents).
  auto end = [&app, target, commit, key](bool keep) {
    // The first intent to end the edit resets the state, so one that follows, such as the focus
    // loss after a submit, finds nothing here and the name is committed once.
    if (!app.nameEdit || app.nameEdit->key != key) return;
    // A copy, because the reset on the next line destroys the original while draft and prev are
    // still needed.
    const workbench::nameEditState ed = *app.nameEdit;
    app.nameEdit.reset();
    if (!keep || ed.draft == ed.prev) return;
    *target = ed.draft;
    if (commit) commit(ed.prev);
  };
  field.OnEdit([&app, key](const std::string& text) {
    if (app.nameEdit && app.nameEdit->key == key) app.nameEdit->draft = text;
  });
  field.OnSubmit([end] { end(true); });
  field.OnEscape([end] { end(false); });
  // On the first draw the focus has only just been requested, so a loss reported then could end
  // the edit before it began. The handler is added from the second draw on.
  if (!fresh) field.OnFocusLost([end] { end(true); });
  return field;
}

gui::Element& thread(gui::Frame& ctx, App& app, bool still, const theme::Palette& p, FrameMaps& maps) {
  expireCopyHint(ctx, app);
  conversation* conv = app.active();
  gui::Element& col = ctx.Column().Grow().MinWidth(0).Height(gui::Length::Share()).Fill(p.Theme.background);
  col.Add(threadHeader(ctx, app, conv, still, p));
  if (conv == nullptr) {
    col.Add(emptyHome(ctx, app, p));
  } else {
    // Counts the live row as well, so the first reply in an empty chat replaces the empty state as
    // soon as it has text.
    const size_t rows = conv->Messages.size() + (liveShown(app, *conv) ? 1 : 0);
    if (rows > 0) {
      col.Add(messageList(ctx, app, *conv, still, maps, p));
    } else {
      col.Add(emptyConversation(ctx, app, *conv, still, p));
    }
  }
  if (!app.notice.empty()) {
    col.Add(ctx.Text(app.notice).FontSize(12).Foreground(p.Theme.mutedText).Padding(8, 20).Label(app.notice, "status"));
  }
  // The panel's notice appears in this column only while the detail column is closed.
  if (!app.detailOpen && !app.panelNotice.empty()) {
    col.Add(ctx.Text(app.panelNotice).FontSize(12).Foreground(p.Theme.danger).Padding(0, 20, 8, 20));
  }
  if (conv != nullptr) {
    // The two card functions are handed the column itself instead of returning an element. Calling
    // them before the composer is added is what puts the cards above it.
    pauseCards(ctx, app, *conv, col, p);
    browserConfirmCard(ctx, app, *conv, col, p);
    col.Add(composer(ctx, app, *conv, still, p));
  }
  return col;
}

}  // namespace views

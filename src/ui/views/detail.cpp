// The right-hand column: header, tab row and notice line over the tab of the active conversation
// (a bot's tasks, materials and configuration; a group's materials and members), the members tab
// with its add and remove controls, and the bot identity the thread header shows.
#include <algorithm>

#include "base/utf8.h"
#include "face/face.h"
#include "icons/icons.h"
#include "people/people.h"
#include "views/panels.h"
#include "views/thread_parts.h"
#include "widget/widget.h"

namespace views {

namespace u8 = base::utf8;

using workbench::App;
using workbench::conversation;
using workbench::member;

namespace {

constexpr float kPanelWidth = 280;
constexpr float kSwatchSize = 28;
constexpr float kSwatchGap = 6;
// This is the picker's outer width. Its padding of 8 on both sides leaves 204 for the swatches.
constexpr float kPickerWidth = 220;

// Returns the title row with a one-pixel line under it as one column, so detail can add both as a
// single child.
gui::Element& detailHeader(gui::Frame& ctx, App& app, const theme::Palette& p) {
  // The window's own buttons are drawn by the window manager, outside the content: no room to keep.
  gui::Element& row = widget::TitleRow(ctx, 16, 0).Gap(8);
  row.Add(ctx.Text("详情").FontSize(14).Weight(500).SingleLine());
  row.Add(ctx.Spacer());
  row.Add(widget::IconButton(ctx, "关闭右侧栏", icons::Collapse, p).OnClick([&app] {
    // Both popover flags live in the app and not in the panel, so they are cleared along with it.
    // A flag left set would bring its popover back as soon as its anchor is drawn again.
    app.detailOpen = false;
    app.colorOpen = false;
    app.addMemberOpen = false;
  }));
  gui::Element& wrap = ctx.Column();
  wrap.Add(row).Add(ctx.Row().Height(1).Fill(p.Border));
  return wrap;
}

// Builds one member as two sibling controls: a wide part that opens the direct chat and, on hover,
// a remove button. The row itself takes no click, so pressing remove doesn't also switch the
// conversation.
gui::Element& memberRow(gui::Frame& ctx, App& app, const conversation& conv, const member& m, bool still,
                        const theme::Palette& p) {
  const gui::Theme& t = ctx.theme();
  // The conversation is part of the key because one bot can be a member of several groups. The key
  // is needed before the row exists, to ask for its hover state.
  const std::string key = "member-row:" + conv.ID + "/" + m.ID;
  const bool hovered = ctx.Hovered(key);
  gui::Element& row = ctx.Row().Key(key).Height(44).Padding(0, 4).Radius(8).Gap(4).AlignItems(gui::Align::Center);
  if (hovered) row.Fill(p.Hover);
  // Both ids have to match: a bot that is speaking in another conversation must not look as if it
  // were speaking here.
  const bool speaking = app.speakerID == m.ID && app.replyingID == conv.ID;
  gui::Element& open = ctx.Row()
                           .Grow()
                           .MinWidth(0)
                           .Height(44)
                           .Padding(0, 8)
                           .Radius(8)
                           .Gap(8)
                           .AlignItems(gui::Align::Center)
                           .Label("与" + m.Name + "私聊")
                           .OnClick([&app, id = m.ID] {
                             // The lookup happens at the click, not while drawing. A bot without a
                             // direct conversation yields an empty id, and the click then leaves
                             // the active conversation as it is.
                             const std::string dm = directID(app, id);
                             if (!dm.empty()) app.switchTo(dm);
                           });
  // The outer row already paints the hover fill, over its full width including the remove button,
  // so this part adds a fill of its own only when pressed.
  open.FillStates(gui::kTransparent, gui::kTransparent, p.Secondary);
  open.Add(people::memberFace(ctx, &m, speaking, still, speaking, 28));
  open.Add(ctx.Text(m.Name).FontSize(14).SingleLine().MinWidth(0));
  row.Add(open);
  if (hovered) {
    gui::Element& remove = ctx.Row()
                               .Height(28)
                               .Padding(0, 8)
                               .Radius(6)
                               .AlignItems(gui::Align::Center)
                               .NoShrink()
                               .Label("移出" + m.Name)
                               .OnClick([&app, id = m.ID] { askRemove(app, id); });
    theme::FillHover(remove, gui::kTransparent, p.Hover, p.Secondary);
    remove.Add(ctx.Text("移出").FontSize(12).Foreground(t.danger));
    row.Add(remove);
  }
  return row;
}

// Draws the add button and, while addMemberOpen is set, the popover of candidates hanging from it.
// The button toggles the flag, so a second click closes the list.
gui::Element& addMemberSeat(gui::Frame& ctx, App& app, const conversation& conv, const theme::Palette& p) {
  const gui::Theme& t = ctx.theme();
  gui::Element& seat = ctx.Row()
                           .Height(44)
                           .Padding(0, 12)
                           .Radius(8)
                           .Gap(8)
                           .AlignItems(gui::Align::Center)
                           .Label("添加成员")
                           .OnClick([&app] { app.addMemberOpen = !app.addMemberOpen; });
  theme::FillHover(seat, gui::kTransparent, p.Hover, p.Secondary);
  gui::Element& box = ctx.Stack().Size(28, 28).NoShrink().AlignItems(gui::Align::Center).JustifyContent(gui::Justify::Center);
  box.Add(ctx.Icon(icons::Plus, 16, 16));
  seat.Add(box).Add(ctx.Text("添加成员").FontSize(14).SingleLine());

  if (app.addMemberOpen) {
    gui::Element& pop = ctx.Column().Key("add-member-popover");
    styleMenuPanel(ctx, pop, 200, p);
    pop.Padding(8).Gap(4);
    // Asked again in each frame the popover is open, so a bot that has just joined drops out of
    // the list. The click handlers below copy the id and don't hold on to these pointers.
    const auto candidates = app.botsNotIn(&conv);
    if (candidates.empty()) {
      pop.Add(ctx.Text("没有可添加的 Bot").FontSize(13).Foreground(t.mutedText));
    }
    for (const member* m : candidates) {
      gui::Element& b = ctx.Row()
                            .Height(36)
                            .Padding(0, 8)
                            .Radius(8)
                            .AlignItems(gui::Align::Center)
                            .Label("添加成员 " + m->Name)
                            .OnClick([&app, id = m->ID] { app.addMember(id); });
      theme::FillHover(b, gui::kTransparent, p.Hover, p.Secondary);
      b.Add(ctx.Text(m->Name).FontSize(14).SingleLine().MinWidth(0));
      pop.Add(b);
    }
    // The overlay is anchored to the seat built in this same frame. Dismissal has to clear the
    // flag, or the next frame would draw the popover again.
    gui::OverlaySpec spec;
    spec.key = "add-member";
    spec.anchor = &seat;
    spec.onDismiss = [&app] { app.addMemberOpen = false; };
    ctx.Overlay(pop, std::move(spec));
  }
  return seat;
}

gui::Element& membersPanel(gui::Frame& ctx, App& app, const conversation& conv, bool still, const theme::Palette& p) {
  // Keyed by conversation, so that two groups don't share one scroll area.
  gui::Element& scroll = ctx.Scroll("members:" + conv.ID).Grow().MinHeight(0).Padding(4, 8, 0, 8);
  gui::Element& col = ctx.Column().Gap(2);
  for (const member* m : app.membersOf(&conv)) {
    if (m->Kind != "bot") continue;  // the user is never listed
    col.Add(memberRow(ctx, app, conv, *m, still, p));
  }
  // The add control comes after the rows and inside the scroll area, so it is there even when the
  // group has no bots.
  col.Add(addMemberSeat(ctx, app, conv, p));
  scroll.Add(col);
  return scroll;
}

gui::Element& colorPicker(gui::Frame& ctx, App& app, const member& m) {
  const gui::Theme& t = ctx.theme();
  gui::Element& col = ctx.Column().Width(kPickerWidth).Padding(8).Gap(8).Radius(10).Fill(t.dark ? t.surface : t.background);
  col.Border(1, t.border).WithShadow(gui::Shadow{0, 8, 24, gui::Color{0, 0, 0, 41}});
  col.Add(ctx.Text("头像颜色").FontSize(13).Weight(600));
  // The toolkit has no wrapping row: the swatches go into rows of as many as fit.
  const int perRow = std::max(1, int((kPickerWidth - 16 + kSwatchGap) / (kSwatchSize + kSwatchGap)));
  gui::Element* row = nullptr;
  int n = 0;
  for (const face::Swatch& s : face::Swatches()) {
    // The test holds for n = 0, 6, 12 and so on. The first swatch therefore creates a row before
    // the pointer is used.
    if (n++ % perRow == 0) {
      row = &ctx.Row().Gap(kSwatchGap);
      col.Add(*row);
    }
    gui::Element& b = ctx.Stack()
                          .Size(kSwatchSize, kSwatchSize)
                          .NoShrink()
                          .Radius(kSwatchSize / 2)
                          .Fill(s.Main)
                          .Label("头像颜色 " + s.Label)
                          .Selected(s.ID == m.Color)
                          .OnClick([&app, id = m.ID, swatch = s.ID] { pickBotColor(app, id, swatch); });
    if (s.ID == m.Color) b.Border(2, t.text);
    row->Add(b);
  }
  return col;
}

}  // namespace

// The position of a label is the value kept in app.detailTab, and detail picks the tab's body by
// that same number. Reordering or inserting a label means changing the branches there too.
std::vector<std::string> detailLabels(const conversation& conv) {
  if (conv.Kind == workbench::kKindGroup) return {"资料库", "成员"};
  return {"任务", "资料库", "配置"};
}

// Brings an index kept from another conversation back into range. Index 2 of a bot becomes 0 in a
// group, which has two tabs, while index 1 stays and changes from materials to members. Without an
// active conversation the count is 0, so the index always becomes 0.
void clampDetailTab(App& app) {
  const conversation* conv = app.active();
  const int n = conv == nullptr ? 0 : int(detailLabels(*conv).size());
  if (app.detailTab < 0 || app.detailTab >= n) app.detailTab = 0;
}

std::string directID(App& app, std::string_view botID) {
  // Asked every frame for the bot in the header: a bot's direct conversation is named after it, so
  // the id look-up finds it without a walk; the walk is left for one stored under another name.
  const std::string named = "dm-" + std::string(botID);
  // For "bot-alpha" this tries "dm-bot-alpha". The kind and bot are checked as well, since a
  // matching name alone doesn't prove that it is this bot's direct conversation.
  if (const conversation* c = app.conversationByID(named); c && c->Kind == workbench::kKindDirect && c->BotID == botID)
    return c->ID;
  for (const conversation& c : app.conversations) {
    if (c.Kind == workbench::kKindDirect && c.BotID == botID) return c.ID;
  }
  return "";
}

// Removes nothing itself: it records the member and names the dialog, whose confirm button does
// the removal. An empty id and the user's own are ignored, leaving the dialog state untouched.
void askRemove(App& app, std::string_view memberID) {
  if (memberID.empty() || memberID == workbench::kYou) return;
  app.pendingRemove = std::string(memberID);
  app.dialog = "remove-member";
  // The dialogs share one error text, so a message left by an earlier one would otherwise appear
  // in this one.
  app.formError.clear();
}

void pickBotColor(App& app, const std::string& botID, const std::string& swatchID) {
  // Cleared before the lookup, so the picker closes even if the bot is gone or the write fails.
  app.colorOpen = false;
  auto it = app.members.find(botID);
  if (it == app.members.end()) return;
  const std::string previous = it->second.Color;
  it->second.Color = swatchID;
  // Only the colour (and name) go onto bot.json as read under the bot's writer lock, so what a
  // running turn changed in the configuration meanwhile stays.
  if (!app.syncBotName(it->second)) {
    // bot.json may already hold the new colour when a later write failed: it gets the old one
    // back, so the colour after a restart is the one the window shows.
    it->second.Color = previous;
    (void)app.syncBotName(it->second);
    app.panelNotice = std::string(workbench::kWriteFailedText);
  }
}

// Runs after the edit has already changed the member's name in place: m.Name is the new text and
// prev is what to return to. Typing " A" over "Alpha" fails validation, so "Alpha" comes back and
// nothing is written.
void commitBotName(App& app, const std::string& botID, const std::string& prev) {
  auto it = app.members.find(botID);
  if (it == app.members.end()) return;
  member& m = it->second;
  if (std::string msg = workbench::validateName(m.Name); !msg.empty()) {
    m.Name = prev;
    app.panelNotice = msg;
    return;
  }
  if (!app.syncBotName(m)) {
    m.Name = prev;
    (void)app.syncBotName(m);
    app.panelNotice = std::string(workbench::kWriteFailedText);
    return;
  }
  // A successful rename removes the message left by an earlier failed attempt.
  app.panelNotice.clear();
}

gui::Element& botIdentity(gui::Frame& ctx, App& app, const std::string& botID, bool still, const theme::Palette& p) {
  auto it = app.members.find(botID);
  gui::Element& group = ctx.Row().Gap(10).AlignItems(gui::Align::Center).MinWidth(0);
  // An unknown bot gives an empty row, so callers can add the result without a check.
  if (it == app.members.end()) return group;
  member& m = it->second;
  const std::string dm = directID(app, botID);
  // The emptiness check matters: a bot without a direct conversation has dm "", which would equal
  // an empty replyingID and show the bot as speaking while nobody replies.
  const bool speaking = !app.replyingID.empty() && dm == app.replyingID;
  gui::Element& faceButton = ctx.Stack()
                                 .Size(36, 36)
                                 .NoShrink()
                                 .Radius(18)
                                 .AlignItems(gui::Align::Center)
                                 .JustifyContent(gui::Justify::Center)
                                 .Label("更换头像")
                                 .OnClick([&app] { app.colorOpen = !app.colorOpen; });
  theme::FillHover(faceButton, gui::kTransparent, p.Hover, p.Secondary);
  faceButton.Add(people::memberFace(ctx, &m, speaking, still, true, 32));
  group.Add(faceButton);
  if (app.colorOpen) {
    gui::OverlaySpec spec;
    spec.key = "bot-color";
    spec.anchor = &faceButton;
    spec.onDismiss = [&app] { app.colorOpen = false; };
    ctx.Overlay(colorPicker(ctx, app, m), std::move(spec));
  }
  // The callback keeps its own copy of the id and looks the member up again when the edit is
  // committed.
  group.Add(headerName(ctx, app, "bot:" + botID, "Bot 昵称", m.Name,
                       [&app, botID](const std::string& prev) { commitBotName(app, botID, prev); }));
  return group;
}

gui::Element& detail(gui::Frame& ctx, App& app, bool still, const theme::Palette& p, FrameMaps& maps) {
  const gui::Theme& t = ctx.theme();
  gui::Element& outer = ctx.Row().Width(kPanelWidth).NoShrink().Fill(t.background);
  outer.Add(ctx.Column().Width(1).NoShrink().Fill(p.Border));  // the left border
  gui::Element& col = ctx.Column().Grow().MinWidth(0);
  outer.Add(col);
  col.Add(detailHeader(ctx, app, p));
  conversation* conv = app.active();
  // With no active conversation the panel still shows its border and header, so it can be closed.
  if (conv == nullptr) return outer;
  // Must come before the tabs and the body are chosen, as both rely on the index being valid for
  // this conversation's kind.
  clampDetailTab(app);

  gui::Element& tabs = ctx.Row().Padding(12, 8, 8, 8).Gap(4);
  const auto labels = detailLabels(*conv);
  for (int i = 0; i < int(labels.size()); ++i) {
    tabs.Add(widget::ChoiceButton(ctx, labels[i], i == app.detailTab, p).OnClick([&app, i] {
      app.detailTab = i;
      // The notice belongs to the tab it arose in and would otherwise stay above the next one.
      app.panelNotice.clear();
    }));
  }
  col.Add(tabs);
  if (!app.panelNotice.empty()) {
    col.Add(ctx.Text(app.panelNotice).FontSize(12).Foreground(t.danger).Padding(0, 16, 8, 16));
  }

  // The same index means different things by kind: 0 is materials in a group but tasks for a bot,
  // and 1 is members or materials. The last branch can only be a bot's index 2, because the clamp
  // has ruled out anything higher.
  gui::Element* body = nullptr;
  if (conv->Kind == workbench::kKindGroup) {
    body = app.detailTab == 0 ? &materialsPanel(ctx, app, *conv, p) : &membersPanel(ctx, app, *conv, still, p);
  } else if (app.detailTab == 0) {
    body = &tasksPanel(ctx, app, conv->BotID, p, maps);
  } else if (app.detailTab == 1) {
    body = &materialsPanel(ctx, app, *conv, p);
  } else {
    body = &agentSettings(ctx, app, conv->BotID, p);
  }
  col.Add(body);
  return outer;
}

}  // namespace views

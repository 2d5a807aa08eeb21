// The left column: the create button and its menu, the search field, the conversation rows with
// faces, unread badges, previews and times, and the account bar with the store and settings
// buttons. A direct conversation's row also opens the bot menu, drawn last in the frame.
#include <algorithm>

#include "base/utf8.h"
#include "icons/icons.h"
#include "people/people.h"
#include "settings/settings.h"
#include "views/panels.h"
#include "widget/widget.h"
#include "workbench/store_jobs.h"

namespace views {

namespace u8 = base::utf8;

using workbench::App;
using workbench::conversation;

namespace {

// The whole column's width, edge line included: sidebar gives 1 point to the edge, so the body
// gets 299.
constexpr float kSidebarWidth = 300;
// Used twice: as the height each conversation row is built with, and as the list's estimate for
// rows not built yet. Keeping one constant for both keeps the estimate exact.
constexpr float kRowHeight = 64;
constexpr float kAvatarSize = 36;
constexpr float kMenuWidth = 156;
constexpr float kCreateMenuWidth = 188;
const gui::Color kBadgeRed{0xFF, 0x3B, 0x30, 0xFF};

// Builds the search row around an input that edits app.search in place. The key "search" ties
// three things together: the input, the focus query that picks the accent border, and the focus
// request made by the row's click. Change it in all three places or in none.
gui::Element& searchField(gui::Frame& ctx, App& app) {
  const gui::Theme& t = ctx.theme();
  const bool focused = ctx.EditorStatus("search").focused;
  gui::Color border = t.border;
  if (focused) {
    border = t.accent;
  } else if (ctx.Hovered("search-row")) {
    border = gui::Mix(t.border, t.text, 0.25);
  }
  // The click handler captures this pointer instead of the frame. Because the handler sits on the
  // row, a click on the icon or the padding also asks for focus in the input.
  gui::UiState* ui = &ctx.State();
  gui::Element& row = ctx.Row()
                          .Key("search-row")
                          .Grow()
                          .MinWidth(0)
                          .AlignItems(gui::Align::Center)
                          .Gap(8)
                          .Padding(6, 10)
                          .Radius(t.radius)
                          .Fill(t.surface)
                          .Border(1, border)
                          .Label("搜索会话", "search")
                          .OnClick([ui] { ui->wantFocus = "search"; });
  row.Add(ctx.Icon(icons::Search, 14, 14).Foreground(t.mutedText).NoShrink());
  row.Add(ctx.Input(&app.search, "search").Placeholder("搜索").Label("搜索会话", "text field").Grow().MinWidth(0));
  return row;
}

// Registers a direct bot conversation's row in maps.botRows and gives it the right-press handler.
// drawBotMenu closes the menu when its conversation has no entry there, so a row skipped here
// can't keep one open. Group rows and direct rows without a bot ID leave at once and get neither.
void trackBotRow(App& app, gui::Element& row, const conversation& conv, FrameMaps& maps) {
  if (conv.Kind != workbench::kKindDirect || conv.BotID.empty()) return;
  maps.botRows[conv.ID] = &row;
  // The IDs are copied into the handler, so a press doesn't depend on the conversation reference
  // still being valid.
  row.OnRightPress([&app, convID = conv.ID, botID = conv.BotID](gui::Vec2 pointer) {
    app.msgMenu.open = false;
    app.taskMenu.open = false;
    const gui::Vec2 at = menuPointAt(pointer);
    // The last value marks the menu as just opened; drawBotMenu takes it back on its next call.
    app.botMenu = workbench::botMenuState{true, at.x, at.y, convID, botID, true};
  });
}

// Builds one list row: the avatar with its badge, then the name and time above the preview. The
// click handler holds a copy of the ID and switches through it.
gui::Element& conversationRow(gui::Frame& ctx, App& app, const conversation& conv, bool still,
                              const theme::Palette& p, FrameMaps& maps) {
  const gui::Theme& t = ctx.theme();
  gui::Element& row = ctx.Row()
                          .Height(kRowHeight)
                          .Padding(8)
                          .Radius(8)
                          .Gap(10)
                          .AlignItems(gui::Align::Center)
                          .Label(conv.Name)
                          .Selected(conv.ID == app.activeID)
                          .OnClick([&app, id = conv.ID] { app.switchTo(id); });
  // The active row has one constant fill, so hovering doesn't change it; the other rows start
  // transparent and react to the pointer.
  if (conv.ID == app.activeID) {
    row.Fill(p.Secondary);
  } else {
    theme::FillHover(row, gui::kTransparent, p.Hover, p.Secondary);
  }
  row.Add(conversationAvatar(ctx, app, conv, app.replyingID == conv.ID, still, kAvatarSize));

  gui::Element& text = ctx.Column().Grow().MinWidth(0).Gap(2);
  gui::Element& top = ctx.Row().Gap(8).AlignItems(gui::Align::Center);
  // The name takes the spare width and is kept to one line, while the time next to it refuses to
  // shrink.
  top.Add(ctx.Text(conv.Name).FontSize(14).Weight(500).SingleLine().Grow().MinWidth(0));
  // Both checks are needed before back(): the message list can be missing or empty. In either case
  // the row shows no time.
  if (const workbench::MessageList* msgs = app.previewMessages(&conv); msgs != nullptr && !msgs->empty()) {
    top.Add(ctx.Text(workbench::conversationWhen(msgs->back().At, app.now()))
                .FontSize(12)
                .Foreground(t.mutedText)
                .NoShrink());
  }
  text.Add(top);
  text.Add(ctx.Text(app.preview(conv)).FontSize(12).Foreground(t.mutedText).SingleLine());
  row.Add(text);
  trackBotRow(app, row, conv, maps);
  return row;
}

// Icon and text entry used for the create menu. It attaches no click handler; the caller chains
// one onto the returned element.
gui::Element& accountItem(gui::Frame& ctx, std::string label, const gui::Svg& icon, const theme::Palette& p) {
  gui::Element& b = ctx.Row()
                        .Height(32)
                        .Padding(0, 8)
                        .Radius(6)
                        .Gap(8)
                        .AlignItems(gui::Align::Center)
                        .Label(label);
  theme::FillHover(b, gui::kTransparent, p.Hover, p.Secondary);
  b.Add(ctx.Icon(icon, 15, 15).Foreground(ctx.theme().mutedText).NoShrink());
  // Label above took its own copy, so the string can be moved here, at its last use. Moving it
  // earlier would leave this text empty.
  b.Add(ctx.Text(std::move(label)).FontSize(13).SingleLine());
  return b;
}

// An icon-only button, so the label is the only text that names it. With on set, all three fills
// are the same and hovering changes nothing.
gui::Element& smallBarButton(gui::Frame& ctx, std::string label, const gui::Svg& icon, bool on,
                             const theme::Palette& p) {
  gui::Element& b = ctx.Stack().Size(28, 28).NoShrink().Radius(6).AlignItems(gui::Align::Center).Label(std::move(label));
  if (on) {
    theme::FillHover(b, p.Secondary, p.Secondary, p.Secondary);
  } else {
    theme::FillHover(b, gui::kTransparent, p.Hover, p.Secondary);
  }
  b.Add(ctx.Icon(icon, 16, 16).Foreground(ctx.theme().mutedText));
  return b;
}

gui::Element& accountBar(gui::Frame& ctx, App& app, bool still, const theme::Palette& p) {
  gui::Element& bar = ctx.Row()
                          .Key("account-bar")
                          .BlocksInput()  // hovered anywhere, also over the identity that does nothing
                          .Height(40)
                          .Padding(0, 4)
                          .Radius(8)
                          .Gap(4)
                          .AlignItems(gui::Align::Center);
  // Hover is looked up by key, so this string must match the bar's Key above.
  if (ctx.Hovered("account-bar")) bar.Fill(p.Hover);
  // There is no sign-in: the identity always reads as signed out, and a click on it does nothing.
  gui::Element& identity = ctx.Row().Grow().MinWidth(0).Height(40).Padding(0, 8).Gap(8).AlignItems(gui::Align::Center);
  identity.Add(people::accountFace(ctx, app, still, 20));
  identity.Add(ctx.Text("未登录").FontSize(14).SingleLine().MinWidth(0));
  bar.Add(identity);
  bar.Add(smallBarButton(ctx, "扩展商店", icons::Grid, app.storeOpen, p).OnClick([&app] { openStore(app); }));
  // Settings is never drawn as on. Its handler clears storeOpen as it sets settingsOpen, so the
  // two are not left open together.
  bar.Add(smallBarButton(ctx, "设置", icons::Gear, false, p).OnClick([&app] {
    app.settingsOpen = true;
    app.storeOpen = false;
  }));
  return bar;
}

// Each entry clears createOpen before it opens its dialog, so the menu is not built again behind
// it.
gui::Element& createMenu(gui::Frame& ctx, App& app, const theme::Palette& p) {
  gui::Element& panel = ctx.Column().Label("创建菜单", "menu");
  styleMenuPanel(ctx, panel, kCreateMenuWidth, p);
  panel.Add(accountItem(ctx, "创建 Bot", icons::Robot, p).OnClick([&app] {
    app.createOpen = false;
    app.openDialog("bot");
  }));
  panel.Add(accountItem(ctx, "创建群聊", icons::Group, p).OnClick([&app] {
    app.createOpen = false;
    app.openDialog("group");
  }));
  return panel;
}

gui::Element& menuDivider(gui::Frame& ctx, const theme::Palette& p) {
  gui::Element& wrap = ctx.Column().Padding(4, 2);
  wrap.Add(ctx.Row().Height(1).Fill(p.Border));
  return wrap;
}

// The same condition that trackBotRow tests, but it accepts null, so a conversationByID result can
// be passed straight in.
bool isDirectWithBot(const conversation* conv) {
  return conv != nullptr && conv->Kind == workbench::kKindDirect && !conv->BotID.empty();
}

// Fills the bot menu. The handlers keep IDs, not the conversation, and look them up again on the
// click, because the conversation or the bot may have gone since the menu was drawn.
void botMenuItems(gui::Frame& ctx, App& app, gui::Element& panel, conversation& conv, const theme::Palette& p) {
  // replyingID belongs to the whole app, so a reply running in any conversation disables the entry
  // here too. An empty active chat also disables it, as there is nothing to leave behind.
  const bool canNew = app.replyingID.empty() && !conv.Messages.empty();
  panel.Add(taskMenuRow(ctx, "新对话", icons::Compose, false).Disabled(!canNew).OnClick([&app, id = conv.ID] {
    app.botMenu.open = false;
    if (conversation* c = app.conversationByID(id)) app.newChatOn(c, app.now());
  }));
  panel.Add(menuDivider(ctx, p));
  panel.Add(taskMenuRow(ctx, "删除 bot", icons::Trash, true).OnClick([&app, botID = conv.BotID] {
    app.botMenu.open = false;
    auto it = app.members.find(botID);
    // The end() test has to come before it->second is read. An unknown ID, the user's own ID or a
    // member that is not a bot ends here, with the menu closed and no dialog opened.
    if (botID.empty() || botID == workbench::kYou || it == app.members.end() || it->second.Kind != "bot") return;
    // Nothing is deleted here: pendingBot tells the confirmation dialog which bot is meant.
    // Clearing formError keeps an earlier form's message out of it.
    app.pendingBot = botID;
    app.dialog = "delete-bot";
    app.formError.clear();
  }));
}

}  // namespace

void openStore(App& app) { workbench::openExtensionStore(app); }

void styleMenuPanel(const gui::Frame& ctx, gui::Element& panel, float width, const theme::Palette& p) {
  const gui::Theme& t = ctx.theme();
  // A width of zero or less sets no width on the panel.
  if (width > 0) panel.Width(width);
  panel.Padding(4).Gap(2).Radius(10).Fill(t.dark ? t.surface : t.background).Border(1, p.Border);
  panel.WithShadow(gui::Shadow{0, 8, 24, gui::Color{0, 0, 0, 41}});
}

// Draws the face and, over its corner, the unread badge. The label's prefix is what the sidebar
// test counts to learn how many rows were built, so change both together.
gui::Element& conversationAvatar(gui::Frame& ctx, App& app, const conversation& conv, bool busy, bool still,
                                 float size) {
  gui::Element& box = ctx.Stack().Size(size, size).NoShrink().Label("会话头像 " + conv.Name, "image");
  box.Add(people::conversationFace(ctx, app, conv, busy, still, size));
  const int unread = app.roomUnread(conv);
  if (unread > 0) {
    const std::string text = workbench::unreadText(unread);
    // Counts characters, not bytes. Two or more get 4 points of padding on each side, which is the
    // 8 added to the width below.
    const bool wide = u8::Count(text) >= 2;
    // The size and weight must match the badge text below or the width is wrong. A digit measuring
    // 6 stays at the minimum of 18, a circle with radius 9; two characters measuring 13 give 13 +
    // 8 = 21.
    const float w = std::max(18.0f, ctx.MeasureText(text, 11, 600).x + (wide ? 8 : 0));
    // The left offset is size + 8 - w, so the right edge stays 8 points past the avatar and a
    // wider badge grows leftwards. For size 36, a width of 18 starts at 26 and a width of 21 at
    // 23; both end at 44.
    gui::Element& badge = ctx.Stack()
                              .Size(w, 18)
                              .Padding(0, wide ? 4 : 0)
                              .Radius(9)
                              .Fill(kBadgeRed)
                              .Border(1, gui::kWhite)
                              .AlignItems(gui::Align::Center)
                              .JustifyContent(gui::Justify::Center)
                              .Absolute(size + 8 - w, -8)
                              .Label("未读 " + conv.Name + " " + text, "status");
    badge.Add(ctx.Text(text).FontSize(11).Weight(600).Foreground(gui::kWhite).SingleLine());
    box.Add(badge);
  }
  return box;
}

gui::Element& sidebar(gui::Frame& ctx, App& app, bool still, const theme::Palette& p, FrameMaps& maps) {
  const gui::Theme& t = ctx.theme();
  gui::Element& body = ctx.Column().Grow().MinWidth(0);

  // The window buttons sit at the right on this desktop: nothing to leave room for on the left.
  gui::Element& title = widget::TitleRow(ctx, 0, 12);
  gui::Element& create = widget::IconButton(ctx, "创建 Bot 或群聊", icons::Plus, p);
  // While the menu is open the button keeps its highlighted fill, hovered or not.
  if (app.createOpen) theme::FillHover(create, p.Secondary, p.Secondary, p.Secondary);
  create.OnClick([&app] { app.createOpen = !app.createOpen; });
  title.Add(ctx.Spacer()).Add(create);
  body.Add(title);

  gui::Element& search = ctx.Row().Padding(0, 12, 12, 12);
  search.Add(searchField(ctx, app));
  body.Add(search);

  const std::vector<conversation*>& rows = app.visible();
  if (rows.empty()) {
    gui::Element& scroll = ctx.Scroll("sidebar-empty").Grow().MinHeight(0).Padding(0, 8);
    // The raw search text decides the message, so a search of blanks alone reads as no results,
    // not as having no bots.
    scroll.Add(ctx.Text(app.search.empty() ? "还没有 Bot，点击上方的加号创建。" : "没有找到相关会话")
                   .Padding(16)
                   .FontSize(13)
                   .Foreground(t.mutedText));
    body.Add(scroll);
  } else {
    // Only the rows in view are built: a long history costs no more per frame than a short one.
    gui::ListSpec spec;
    spec.count = rows.size();
    // Keyed by conversation ID, not index, so a row keeps its identity when the order changes.
    spec.rowKey = [&rows](size_t i) { return rows[i]->ID; };
    // Captures by reference, including the parameter still, so this callback is only valid until
    // sidebar returns. Building a row is also what fills maps.botRows.
    spec.build = [&](size_t i) -> gui::Element& { return conversationRow(ctx, app, *rows[i], still, p, maps); };
    spec.estimate = kRowHeight;
    spec.gap = 2;
    spec.followEnd = false;
    // Each search keeps a place of its own, starting at its first (newest) result; the whole
    // list keeps the place the user left it at while a search is shown.
    const std::string key = app.search.empty() ? "sidebar-list" : "sidebar-list?" + app.search;
    body.Add(ctx.List(key, std::move(spec)).Grow().MinHeight(0).Padding(0, 8));
  }

  gui::Element& foot = ctx.Column().Padding(8).Gap(8);
  foot.Add(settings::updateRestartButton(ctx, app));
  foot.Add(accountBar(ctx, app, still, p));
  body.Add(foot);

  // The right border: a 1-point line along the column's edge.
  gui::Element& edge = ctx.Column().Width(1).NoShrink().Fill(p.Border);
  gui::Element& frame = ctx.Row().Width(kSidebarWidth).NoShrink().Fill(p.Sidebar);
  frame.Add(body).Add(edge);

  // The menu is anchored to the create button built above in this same call. createOpen alone
  // decides whether it exists, so dismissing it only has to clear that flag.
  if (app.createOpen) {
    gui::OverlaySpec spec;
    spec.key = "create-menu";
    spec.anchor = &create;
    spec.gap = 6;
    spec.onDismiss = [&app] { app.createOpen = false; };
    ctx.Overlay(createMenu(ctx, app, p), std::move(spec));
  }
  return frame;
}

// Draws the open bot menu, or closes it when it no longer applies. It must run after sidebar has
// filled maps.botRows in the same frame; otherwise the row lookup fails and the menu closes.
void drawBotMenu(gui::Frame& ctx, App& app, const theme::Palette& p, const FrameMaps& maps) {
  // Read and cleared before the early returns, so the mark lasts for one call even when nothing is
  // drawn.
  const bool opened = std::exchange(app.botMenu.justOpened, false);
  // The menu is closed, not just hidden, so it doesn't reappear when the window or dialog over it
  // goes away.
  if (app.traceOpen || app.settingsOpen || app.storeOpen || !app.dialog.empty() || app.imageViewOpen) {
    app.botMenu.open = false;
    return;
  }
  if (!app.botMenu.open) return;
  conversation* conv = app.conversationByID(app.botMenu.convID);
  // Covers a conversation without a registered row, one that no longer exists and one that is not
  // a direct bot chat. Passing this test is what allows *conv below.
  if (maps.botRows.count(app.botMenu.convID) == 0 || !isDirectWithBot(conv)) {
    app.botMenu.open = false;
    return;
  }
  gui::Element& panel = ctx.Column().Key("bot-menu").Label("Bot 菜单", "menu");
  styleMenuPanel(ctx, panel, kMenuWidth, p);
  botMenuItems(ctx, app, panel, *conv, p);
  gui::OverlaySpec spec;
  spec.key = "bot-menu-anchor";
  spec.point = gui::Vec2{app.botMenu.x, app.botMenu.y};
  // A press outside closes the menu, except the press that opened it.
  spec.onDismiss = [&app, opened] {
    if (!opened) app.botMenu.open = false;
  };
  ctx.Overlay(panel, std::move(spec));
}

}  // namespace views

// The message menu: opened by the context-menu gesture on a bubble, an image or a video chip of a
// message, or on the live bubble; copies the message or the picture, opens the run trace, keeps or
// stops a group memory, or asks to delete the message or the picture.
#include <utility>

#include "icons/icons.h"
#include "views/thread_parts.h"

namespace views {
namespace {

using workbench::App;
using workbench::conversation;

// A copy asked for by a menu entry, carried to the next frame.
struct copyRequest {
  bool set = false;
  std::string key, text, image;
};
constexpr std::string_view kCopySlot = "bubble-menu:copy";

void openMenu(App& app, gui::Vec2 at, const std::string& key, const std::string& convID, int64_t msgID, bool live,
              const std::string& image) {
  app.botMenu.open = false;
  app.taskMenu.open = false;
  workbench::bubbleMenuState m;
  m.open = true;
  m.justOpened = true;
  m.x = at.x;
  m.y = at.y;
  m.key = key;
  m.convID = convID;
  m.msgID = msgID;
  m.live = live;
  m.image = image;
  app.msgMenu = std::move(m);
}

gui::Element& bubbleMenuRow(gui::Frame& ctx, const std::string& label, const gui::Svg& icon, const theme::Palette& p,
                            bool danger = false) {
  gui::Element& b = ctx.Row()
                        .Width(gui::Length::Share())
                        .Height(32)
                        .Padding(0, 10)
                        .Radius(6)
                        .Gap(8)
                        .AlignItems(gui::Align::Center)
                        .Label(label);
  theme::FillHover(b, gui::kTransparent, p.Theme.surfaceHover, p.Theme.surfacePressed);
  b.Add(ctx.Icon(icon, 15, 15).Foreground(danger ? p.Theme.danger : p.Theme.mutedText).NoShrink());
  b.Add(ctx.Text(label).FontSize(13).Foreground(danger ? p.Theme.danger : p.Theme.text).SingleLine());
  return b;
}

}  // namespace

void trackBubble(FrameMaps& maps, App& app, gui::Element& el, const std::string& key, const std::string& convID,
                 int64_t msgID, bool live) {
  maps.bubbles[bubbleMapKey(convID, key)] = &el;
  el.OnRightPress([&app, key, convID, msgID, live](gui::Vec2 at) { openMenu(app, at, key, convID, msgID, live, ""); });
}

void openImageMenu(App& app, gui::Element& el, const std::string& key, const std::string& convID, int64_t msgID,
                   const std::string& image) {
  el.OnRightPress([&app, key, convID, msgID, image](gui::Vec2 at) { openMenu(app, at, key, convID, msgID, false, image); });
}

void drawMessageMenu(gui::Frame& ctx, App& app, const theme::Palette& p, const FrameMaps& maps) {
  // A copy chosen in the last frame is done here: the clipboard belongs to the frame. A picture
  // is converted in the background and reaches the clipboard in a later frame.
  finishImageCopy(ctx, app);
  if (copyRequest& req = ctx.State().Get<copyRequest>(kCopySlot); req.set) {
    const copyRequest r = std::exchange(req, copyRequest{});
    if (!r.image.empty()) {
      (void)copyChatImage(ctx, app, app.active(), r.image, r.key);
    } else {
      markCopied(ctx, app, r.key, r.text);
    }
  }
  workbench::bubbleMenuState& menu = app.msgMenu;
  const bool justOpened = menu.justOpened;
  menu.justOpened = false;
  if (overlayOpen(app)) {
    menu.open = false;
    return;
  }
  if (!menu.open) return;
  auto anchor = maps.bubbles.find(bubbleMapKey(menu.convID, menu.key));
  if (anchor == maps.bubbles.end()) {
    menu.open = false;  // scrolled away, or another chat or conversation is shown
    return;
  }
  conversation* conv = app.conversationByID(menu.convID);
  if (conv == nullptr || conv != app.active()) {
    menu.open = false;
    return;
  }
  const workbench::message* msg = nullptr;
  std::string text;
  if (menu.live) {
    text = app.shownText;
  } else {
    for (const workbench::message& m : conv->Messages) {
      if (m.ID == menu.msgID) {
        msg = &m;
        break;
      }
    }
    if (msg == nullptr) {
      menu.open = false;  // deleted meanwhile
      return;
    }
    text = msg->Content;
  }

  gui::Element& panel = ctx.Column()
                            .Key("bubble-menu")
                            .Width(156)
                            .Padding(4)
                            .Radius(10)
                            .Fill(p.Theme.dark ? p.Theme.surface : p.Theme.background)
                            .Border(1, p.Border)
                            .WithShadow(gui::Shadow{0, 8, 24, gui::Color{0, 0, 0, 41}})
                            .Label("消息菜单", "menu");
  const std::string key = menu.key, convID = menu.convID, image = menu.image;
  const int64_t msgID = menu.msgID;
  const bool live = menu.live;
  const std::string chatID = conv->ActiveChat;
  auto close = [&app] { app.msgMenu.open = false; };
  gui::UiState* ui = &ctx.State();

  if (!image.empty()) {
    gui::Element& row = bubbleMenuRow(ctx, "复制图片", icons::Picture, p);
    row.OnClick([ui, close, key, image] {
      close();
      ui->Get<copyRequest>(kCopySlot) = copyRequest{true, key, "", image};
    });
    panel.Add(row);
  } else {
    gui::Element& row = bubbleMenuRow(ctx, "复制消息", icons::Copy, p);
    row.OnClick([ui, close, key, text] {
      close();
      ui->Get<copyRequest>(kCopySlot) = copyRequest{true, key, text, ""};
    });
    panel.Add(row);
  }
  if (live || (msg != nullptr && msg->AuthorID != workbench::kYou)) {
    gui::Element& row = bubbleMenuRow(ctx, "运行过程", icons::Steps, p);
    row.OnClick([&app, close, convID, chatID, msgID, live] {
      close();
      app.traceRoom = convID;
      app.traceChat = chatID;
      app.traceMsg = live ? 0 : msgID;
      app.traceLive = live;
      app.traceThink = true;
      app.traceToolOpen.clear();
      app.traceToolNote.clear();
      app.traceToolList.clear();
      app.traceToolsReady = false;
      app.traceOpen = true;
    });
    panel.Add(row);
  }
  if (!live && msg != nullptr) {
    const workbench::message copy = *msg;
    if (conv->Kind == workbench::kKindGroup) {
      gui::Element& row = bubbleMenuRow(ctx, "记到这间群", icons::Brain, p);
      row.OnClick([&app, close, convID, copy] {
        close();
        app.rememberGroup(app.conversationByID(convID), copy);
      });
      panel.Add(row);
    }
    if (app.hasMatchingNote(conv, *msg)) {
      gui::Element& row = bubbleMenuRow(ctx, "停用这条记忆", icons::Ban, p);
      row.OnClick([&app, close, convID, copy] {
        close();
        app.forgetMatching(app.conversationByID(convID), copy);
      });
      panel.Add(row);
    }
    panel.Add(ctx.Column().Padding(4, 2).Add(ctx.Row().Height(1).Width(gui::Length::Share()).Fill(p.Border)));
    gui::Element& del = bubbleMenuRow(ctx, image.empty() ? "删除消息" : "删除图片", icons::Trash, p, true);
    del.OnClick([&app, close, convID, msgID, image] {
      close();
      if (convID.empty() || msgID == 0) return;
      app.pendingMsgConv = convID;
      app.pendingMsgID = msgID;
      app.pendingMsgImage = image;
      app.dialog = "delete-message";
      app.formError.clear();
    });
    panel.Add(del);
  }

  gui::OverlaySpec spec;
  spec.key = "bubble-menu-anchor";
  spec.point = gui::Vec2{menu.x, menu.y};
  spec.dismissOnOutside = !justOpened;
  spec.onDismiss = [&app] { app.msgMenu.open = false; };
  // The list also builds rows just beyond its edges: a bubble there is in the map but out of
  // view, and the menu must not stay open on a message the user cannot see.
  spec.owner = anchor->second;
  ctx.Overlay(panel, std::move(spec));
}

}  // namespace views

// The store's detail page of one extension: name, description, connectors with their settings and
// sign-in, skills, and the add or remove and source buttons.
#include "base/utf8.h"
#include "settings/store_pages.h"
#include "widget/islands.h"
#include "workbench/store_jobs.h"

namespace settings {

// Looks an id up in two places, in order. Entries from storePlugins come first and are completed
// by hydrateInstalled; installedEntries then covers what is installed but not among those,
// including a data folder server that stands as its own entry. With no match the result is a
// default foundPlugin, which storeDetailPage tests through found.
foundPlugin storePlugin(const workbench::App& app, std::string_view id) {
  for (const auto& p : storePlugins(app))
    if (p.ID == id) return {hydrateInstalled(app, p), true};
  // These entries need no second hydrateInstalled: installedPlugins has already run it on each
  // extension. They are this function's own copies, so the match can be moved out.
  for (auto& p : installedEntries(app))
    if (p.ID == id) return {std::move(p), true};
  return {};
}

std::string serverLine(const connectors::MCPServer& server) {
  std::string_view url = base::utf8::TrimSpace(server.URL);
  if (!url.empty()) return server.URL;
  return std::string(base::utf8::TrimSpace(server.Command));
}

bool catalogHas(const workbench::App& app, std::string_view id) {
  for (const auto& p : app.storeCatalog)
    if (p.ID == id) return true;
  return false;
}

// Having no page, no linkOpener set, or an opener that returns false all end in the same notice.
// Success clears the notice, so an earlier failure does not stay on the detail page.
void openPluginPage(workbench::App& app, const connectors::CatalogPlugin& entry) {
  auto page = connectors::PluginPage(entry);
  if (page && workbench::linkOpener && workbench::linkOpener(*page)) {
    app.storeNotice.clear();
    return;
  }
  app.storeNotice = "没能打开源码页面。";
}

namespace {

gui::Element& storeRemoveButton(gui::Frame& ctx, workbench::App& app, const std::string& id) {
  std::string text = app.storeJob == id ? "正在移除…" : "移除";
  gui::Element& b = raisedButton(ctx, text, "移除 " + id, 32, 14, ctx.theme().danger);
  workbench::App* a = &app;
  // The click runs after this function has returned, so the id is captured by value and the busy
  // state is asked at click time, not when the button was drawn.
  b.OnClick([a, id] {
    if (workbench::storeBusy(*a)) return;
    workbench::startRemove(*a, id);
  });
  return b;
}

gui::Element& muted(gui::Frame& ctx, std::string text) {
  return ctx.Text(std::move(text)).FontSize(14).Foreground(ctx.theme().mutedText);
}

}  // namespace

gui::Element& storeDetailPage(gui::Frame& ctx, workbench::App& app, const theme::Palette& p) {
  const gui::Theme& t = ctx.theme();
  foundPlugin entry = storePlugin(app, app.storeDetail);
  // An unknown id, or an entry without a name, is titled with the raw id from app.storeDetail.
  std::string title = entry.found && !entry.plugin.Name.empty() ? entry.plugin.Name : app.storeDetail;
  gui::Element& page = ctx.Column().Grow().MinWidth(0);
  page.Add(storeHeader(ctx, app, "", "", true, p));
  // The id is part of the scroll key, so two extensions do not share one scroll area.
  gui::Element& scroll = ctx.Scroll("store-detail:" + app.storeDetail).Grow().Label("扩展详情", "group");
  gui::Element& body = ctx.Column().Padding(4, 28, 28, 28).Gap(22);
  body.Add(ctx.Text(title).FontSize(20).Weight(600).SingleLine());
  // The body is attached before it is filled. Later additions go through the same reference, and
  // the early return for an unknown id already has a whole page to hand back.
  scroll.Add(body);
  page.Add(scroll);
  if (!entry.found) {
    body.Add(muted(ctx, "这个扩展不在目录里。"));
    return page;
  }
  const connectors::CatalogPlugin& plugin = entry.plugin;
  if (!plugin.Description.empty()) body.Add(ctx.Text(plugin.Description).FontSize(14));
  if (!app.storeNotice.empty()) body.Add(ctx.Text(app.storeNotice).FontSize(13).Foreground(t.mutedText));

  if (!plugin.Servers.empty()) {
    gui::Element& list = ctx.Column().Gap(8).Padding(8, 0);
    for (const auto& s : plugin.Servers) {
      gui::Element& item = ctx.Column().Gap(2).MinWidth(0);
      item.Add(ctx.Text(s.ID).FontSize(14).SingleLine());
      if (auto line = serverLine(s); !line.empty())
        item.Add(ctx.Text(line).FontSize(12).Foreground(t.mutedText).SingleLine());
      list.Add(item);
    }
    body.Add(widget::settingsGroup(ctx, "连接器", {&list}));
  } else {
    body.Add(widget::settingsGroup(ctx, "连接器", {&muted(ctx, "没有连接器。").Padding(8, 0)}));
  }

  if (pluginNeedsSettings(plugin))
    body.Add(widget::settingsGroup(ctx, "设置项", {&storeSettingsGroup(ctx, app, plugin, p)}));

  if (!plugin.Skills.empty()) {
    gui::Element& list = ctx.Column().Gap(8).Padding(8, 0);
    for (const auto& s : plugin.Skills) {
      gui::Element& item = ctx.Column().Gap(2);
      item.Add(ctx.Text(s.Name).FontSize(14).SingleLine());
      if (!s.Description.empty()) item.Add(ctx.Text(s.Description).FontSize(12).Foreground(t.mutedText));
      list.Add(item);
    }
    body.Add(widget::settingsGroup(ctx, "技能", {&list}));
  } else {
    body.Add(widget::settingsGroup(ctx, "技能", {&muted(ctx, "没有技能。").Padding(8, 0)}));
  }

  gui::Element& buttons = ctx.Row().Gap(8);
  // An installed extension gets the remove button and a catalog entry that is not installed gets
  // the add button. An entry that is neither, such as a lone server from the data folder, gets no
  // button here.
  if (workbench::extensionOn(app, plugin.ID)) buttons.Add(storeRemoveButton(ctx, app, plugin.ID));
  else if (catalogHas(app, plugin.ID)) buttons.Add(storeAddButton(ctx, app, true, plugin, p));
  if (connectors::PluginPage(plugin)) {
    gui::Element& src = raisedButton(ctx, "查看源码", "查看源码", 32, 14, t.text);
    workbench::App* a = &app;
    // plugin refers into the local entry, which is gone once the page is returned, so the handler
    // keeps its own copy.
    connectors::CatalogPlugin copy = plugin;
    src.OnClick([a, copy] { openPluginPage(*a, copy); });
    buttons.Add(src);
  }
  body.Add(buttons);
  return page;
}

}  // namespace settings

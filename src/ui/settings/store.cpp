// The extension store overlay, the header shared by its pages, and the list page with its search,
// category chips and cards; the list model joins the catalog with installed extensions it lacks.
#include <algorithm>
#include <cmath>

#include "base/utf8.h"
#include "icons/icons.h"
#include "settings/settings.h"
#include "settings/store_pages.h"
#include "widget/islands.h"
#include "widget/widget.h"
#include "workbench/store_jobs.h"

namespace settings {

namespace {

// Both the first chip's caption and the value that means no filter. storeCategoryLabel never
// returns it, so it cannot clash with a real category.
constexpr const char* kAllChip = "全部";
// The order in which chips appear. Each string must equal one that storeCategoryLabel returns, or
// its chip would never find an entry and never show.
constexpr const char* kChipOrder[] = {"效率", "集成", "工具", "代码", "其他"};

std::string lower(std::string_view s) { return base::utf8::ToLower(s); }
std::string trimmed(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

// The settings panel's size along one side of the window.
float panelSide(float side, float cap) {
  // With a cap of 900, a side of 1100 leaves 1020 and is cut to 900; with a cap of 700, a side of
  // 760 gives 680. A side of 60 has a margin of 15 and gives 30, and a side of 0 still gives 1.
  float margin = side <= 80 ? side / 4 : 40;
  return std::max(1.0f, std::min(cap, side - 2 * margin));
}

}  // namespace

// ---- the list model ----

std::string displayName(const connectors::CatalogPlugin& plugin) { return plugin.Name.empty() ? plugin.ID : plugin.Name; }

// Makes a catalog entry for an installed extension the catalog does not list. Description,
// Category and Skills keep their defaults, so such an entry has less text for the search to match.
connectors::CatalogPlugin entryFromExtension(const connectors::Extension& e) {
  connectors::CatalogPlugin p;
  p.ID = e.ID;
  p.Name = e.Name.empty() ? e.ID : e.Name;
  p.Repo = e.Source;
  p.Path = e.Path;
  p.Commit = e.Commit;
  p.Version = e.Version;
  return p;
}

// Maps a catalog category to its chip caption, ignoring case and outer spaces: " Developer Tools "
// becomes 代码. An empty or unknown category falls under 其他, so every entry belongs to some chip.
std::string storeCategoryLabel(std::string_view category) {
  std::string c = lower(trimmed(category));
  if (c == "productivity") return "效率";
  if (c == "integration" || c == "integrations") return "集成";
  if (c == "utility" || c == "utilities") return "工具";
  if (c == "developer-tool" || c == "developer-tools" || c == "developer tools") return "代码";
  return "其他";
}

// The catalog entry wins when an installed extension has the same ID, since it can carry a
// description, category and skills. Extensions without an ID are skipped.
std::vector<connectors::CatalogPlugin> storePlugins(const workbench::App& app) {
  std::vector<connectors::CatalogPlugin> out = app.storeCatalog;
  for (const auto& e : app.installedExts) {
    if (e.ID.empty()) continue;
    bool known = std::any_of(app.storeCatalog.begin(), app.storeCatalog.end(),
                             [&](const connectors::CatalogPlugin& p) { return p.ID == e.ID; });
    if (!known) out.push_back(entryFromExtension(e));
  }
  // Names are compared byte by byte, so "Zoo" sorts before "apple". Equal names are ordered by ID,
  // which keeps cards from changing places between frames when the catalog arrives in another
  // order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    std::string na = displayName(a), nb = displayName(b);
    return na != nb ? na < nb : a.ID < b.ID;
  });
  return out;
}

// The first chip is always present; a category gets one only when some entry falls in it. With one
// productivity entry and one of unknown category the result is 全部, 效率, 其他. The search text plays
// no part, so typing does not make chips vanish.
std::vector<std::string> storeChipLabels(const workbench::App& app) {
  std::vector<std::string> labels{kAllChip};
  auto entries = storePlugins(app);
  for (const char* chip : kChipOrder)
    if (std::any_of(entries.begin(), entries.end(),
                    [&](const connectors::CatalogPlugin& p) { return storeCategoryLabel(p.Category) == chip; }))
      labels.push_back(chip);
  return labels;
}

// Turns the stored choice into one that can be shown. A category whose chip is gone counts as 全部,
// but app.storeCategory itself is left alone, so the choice takes effect again if the chip
// returns.
std::string activeCategory(const workbench::App& app, const std::vector<std::string>& chips) {
  const std::string& c = app.storeCategory;
  if (c.empty() || c == kAllChip || std::find(chips.begin(), chips.end(), c) == chips.end()) return kAllChip;
  return c;
}

// The text a search runs against: name, description, ID and the skills' names and descriptions,
// joined by spaces. It is lowered as a whole, so the query must be lowered too before it is looked
// up.
std::string pluginBlob(const connectors::CatalogPlugin& plugin) {
  std::string blob = displayName(plugin) + " " + plugin.Description + " " + plugin.ID;
  for (const auto& s : plugin.Skills) blob += " " + s.Name + " " + s.Description;
  return lower(blob);
}

// An entry must pass both the category and the search. The query is one substring, not a set of
// words: "git" finds "GitHub", while "hub git" does not. An empty or blank query lets everything
// through.
std::vector<connectors::CatalogPlugin> visiblePlugins(const workbench::App& app) {
  std::string c = activeCategory(app, storeChipLabels(app));
  std::string q = lower(trimmed(app.storeQuery));
  std::vector<connectors::CatalogPlugin> out;
  // storePlugins returns a fresh vector, so moving entries out of it leaves the app's catalog
  // untouched.
  for (auto& p : storePlugins(app)) {
    if (c != kAllChip && storeCategoryLabel(p.Category) != c) continue;
    if (!q.empty() && pluginBlob(p).find(q) == std::string::npos) continue;
    out.push_back(std::move(p));
  }
  return out;
}

// The first code point of the trimmed text, with a to z raised to capitals: " github" gives "G"
// and "扩展" gives "扩". Other letters keep their case, and empty text or a failed decode gives "?".
std::string storeLetter(std::string_view text) {
  std::string_view t = base::utf8::TrimSpace(text);
  if (t.empty()) return "?";
  size_t len = 0;
  bool ok = false;
  char32_t c = base::utf8::Decode(t, 0, len, ok);
  if (!ok || len == 0) return "?";
  if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
  return std::string(t.substr(0, len));
}

// ---- shared pieces ----

gui::Element& storeLetterView(gui::Frame& ctx, std::string_view text) {
  const gui::Theme& t = ctx.theme();
  // A radius of 18 is half the 36 side, which makes the circle. NoShrink keeps it round when a
  // long name competes for the width.
  gui::Element& circle = ctx.Stack()
                             .Size(36, 36)
                             .Radius(18)
                             .NoShrink()
                             .Fill(t.accent)
                             .AlignItems(gui::Align::Center)
                             .JustifyContent(gui::Justify::Center);
  circle.Add(ctx.Text(storeLetter(text)).FontSize(14).Weight(600).Foreground(t.textOnAccent).SingleLine());
  return circle;
}

// Lays cells out in rows of two, left to right and then down. The pointers must not be null, and
// each cell is changed to take an equal share of its row.
gui::Element& twoColumns(gui::Frame& ctx, const std::vector<gui::Element*>& cells, float gap) {
  gui::Element& grid = ctx.Column().Gap(gap).Width(gui::Length::Share()).MinWidth(0);
  for (size_t i = 0; i < cells.size(); i += 2) {
    gui::Element& row = ctx.Row().Gap(gap).MinWidth(0);
    row.Add(cells[i]->Grow().MinWidth(0).Width(gui::Length::Share()));
    // An odd last cell gets an empty partner, so with three cards the third stays half as wide as
    // the grid instead of filling its row.
    if (i + 1 < cells.size()) row.Add(cells[i + 1]->Grow().MinWidth(0).Width(gui::Length::Share()));
    else row.Add(ctx.Row().Grow().MinWidth(0).Width(gui::Length::Share()));
    grid.Add(row);
  }
  return grid;
}

// The text is what is drawn and the label is the accessible name, so they may differ. The button
// has no click handler; the caller attaches one.
gui::Element& raisedButton(gui::Frame& ctx, std::string text, std::string label, float height, float padH,
                           gui::Color fg) {
  gui::Element& b = ctx.Row()
                        .Height(height)
                        .Padding(0, padH)
                        .Radius(8)
                        .NoShrink()
                        .AlignItems(gui::Align::Center)
                        .JustifyContent(gui::Justify::Center)
                        .Label(std::move(label));
  widget::settingsRaised(ctx, b);
  b.Add(ctx.Text(std::move(text)).FontSize(13).Foreground(fg).SingleLine());
  return b;
}

// The title, or an empty growing row when there is none, takes the free width and so pushes the
// buttons after it to the far end.
gui::Element& storeHeader(gui::Frame& ctx, workbench::App& app, std::string title, std::string smallTitle, bool back,
                          const theme::Palette& p) {
  const gui::Theme& t = ctx.theme();
  gui::Element& row = ctx.Row().Height(64).Padding(0, 16, 0, 28).AlignItems(gui::Align::Center).Gap(8).NoShrink();
  if (back) {
    gui::Element& b = widget::IconButton(ctx, "返回商店", icons::ChevronLeft, p);
    workbench::App* a = &app;
    // Goes back one level per click. Leaving a detail does not touch storeInstalled, so a detail
    // opened from the installed page returns there and a second click reaches the list. The tokens
    // are reset together with the detail they were held for.
    b.OnClick([a] {
      if (!a->storeDetail.empty()) {
        a->storeDetail.clear();
        a->storeTokens.reset();
      } else {
        a->storeInstalled = false;
        a->storeInstalledAll = false;
      }
    });
    row.Add(b);
  }
  if (!smallTitle.empty()) row.Add(ctx.Text(std::move(smallTitle)).FontSize(13).Foreground(t.mutedText).SingleLine());
  if (!title.empty())
    row.Add(ctx.Text(std::move(title)).FontSize(20).Weight(600).SingleLine().Grow().MinWidth(0));
  else
    row.Add(ctx.Row().Grow());
  if (!back) {
    // The button to the installed page.
    std::string text = "已添加 " + std::to_string(app.installedExts.size()) + " 个";
    gui::Element& b = ctx.Row().Padding(4, 2).Radius(6).Gap(2).AlignItems(gui::Align::Center).NoShrink().Label(text);
    gui::Color fg = ctx.Hovered("store-installed") ? t.text : t.mutedText;
    b.Key("store-installed").Foreground(fg);
    b.Add(ctx.Text(text).FontSize(13).SingleLine()).Add(ctx.Icon(icons::ChevronRight, 14, 14));
    workbench::App* a = &app;
    // The detail has to be cleared here as well, because extensionStore checks it first and would
    // go on showing it over the installed page.
    b.OnClick([a] {
      a->storeInstalled = true;
      a->storeDetail.clear();
      a->storeTokens.reset();
    });
    row.Add(b);
  }
  gui::Element& close = widget::IconButton(ctx, "关闭扩展商店", icons::Cross, p);
  workbench::App* a = &app;
  close.OnClick([a] { a->storeOpen = false; });
  row.Add(close);
  return row;
}

// The caption shows a running job before the installed state, so an extension being added reads
// 正在添加… first. The label ignores the job and changes only with the installed state.
gui::Element& storeAddButton(gui::Frame& ctx, workbench::App& app, bool large, const connectors::CatalogPlugin& plugin,
                             const theme::Palette& p) {
  bool installed = workbench::extensionOn(app, plugin.ID);
  std::string text = app.storeJob == plugin.ID ? "正在添加…" : installed ? "已添加" : "添加";
  std::string label = (installed ? "已添加 " : "添加 ") + plugin.ID;
  gui::Element& b = raisedButton(ctx, text, label, large ? 32 : 28, large ? 14 : 10, ctx.theme().text);
  workbench::App* a = &app;
  // The click comes after this frame, when the caller's plugin may be gone: the list page passes
  // entries of a local vector. The handler therefore keeps its own copy.
  connectors::CatalogPlugin copy = plugin;
  b.OnClick([a, copy] {
    // Checked at the click, not when the button is drawn, since an install may have started or
    // finished in between. The button stays clickable, and a click then does nothing.
    if (workbench::extensionOn(*a, copy.ID) || workbench::storeBusy(*a)) return;
    workbench::startInstall(*a, copy);
  });
  return b;
}

// ---- the list page ----

namespace {

// The input writes straight into app.storeQuery, which visiblePlugins reads, so the list follows
// the typing without a submit step.
gui::Element& storeSearch(gui::Frame& ctx, workbench::App& app) {
  const gui::Theme& t = ctx.theme();
  gui::Element& row = ctx.Row()
                          .Gap(8)
                          .Padding(8, 12)
                          .Radius(10)
                          .AlignItems(gui::Align::Center)
                          .Fill(widget::settingsIsland(ctx))
                          .Border(1, widget::settingsIslandBorder(ctx));
  row.Add(ctx.Icon(icons::Search, 14, 14).Foreground(t.mutedText));
  row.Add(ctx.Input(&app.storeQuery, "store-search").Placeholder("搜索扩展").Label("搜索扩展", "textbox").Grow().MinWidth(0));
  if (!app.storeQuery.empty()) {
    // One and a half times the theme's spacing, so a spacing of 4 gives 6; a theme without spacing
    // falls back to 4.
    float pad = t.spacing > 0 ? t.spacing * 1.5f : 4;
    bool hot = ctx.Hovered("store-clear");
    gui::Element& clear = ctx.Row()
                              .Key("store-clear")
                              .Padding(0, pad)
                              .Radius(999)
                              .NoShrink()
                              .AlignItems(gui::Align::Center)
                              .Label("清除搜索")
                              .Fill(gui::WithAlpha(t.text, hot ? 0.18 : 0.1));
    clear.Add(ctx.Text("清除").FontSize(t.fontSize - 2).SingleLine());
    workbench::App* a = &app;
    clear.OnClick([a] { a->storeQuery.clear(); });
    row.Add(clear);
  }
  return row;
}

// The lit chip comes from activeCategory, not from app.storeCategory directly, so one chip is lit
// even when the stored category is empty or no longer offered.
gui::Element& storeChips(gui::Frame& ctx, workbench::App& app) {
  const gui::Theme& t = ctx.theme();
  auto chips = storeChipLabels(app);
  std::string active = activeCategory(app, chips);
  gui::Element& row = ctx.Row().Gap(8);
  for (const auto& chip : chips) {
    bool on = chip == active;
    gui::Element& b = ctx.Row().Height(28).Padding(0, 12).Radius(14).AlignItems(gui::Align::Center).NoShrink().Label(chip);
    if (on) b.Fill(t.text).Foreground(t.background);
    else b.Fill(widget::settingsIsland(ctx)).Border(1, widget::settingsIslandBorder(ctx)).Foreground(t.text);
    b.Selected(on);
    b.Add(ctx.Text(chip).FontSize(13).SingleLine());
    workbench::App* a = &app;
    // The chip is captured by value because the chips vector ends with this function. Choosing 全部
    // stores that caption, which activeCategory treats like an empty choice.
    b.OnClick([a, chip] { a->storeCategory = chip; });
    row.Add(b);
  }
  return row;
}

// One entry of the list. The card opens the detail page and holds the add button, whose label
// differs from the card's so the two can be told apart by name.
gui::Element& storeCard(gui::Frame& ctx, workbench::App& app, const connectors::CatalogPlugin& plugin,
                        const theme::Palette& p) {
  const gui::Theme& t = ctx.theme();
  gui::Element& card = ctx.Row()
                           .MinWidth(0)
                           .Padding(12)
                           .Radius(12)
                           .Gap(8)
                           .AlignItems(gui::Align::Center)
                           .JustifyContent(gui::Justify::Start)
                           .Label("打开 " + plugin.ID);
  theme::FillHover(card, gui::kTransparent, widget::settingsIsland(ctx), widget::settingsIsland(ctx));
  card.Add(storeLetterView(ctx, displayName(plugin)));
  gui::Element& text = ctx.Column().Grow().MinWidth(0).Gap(2);
  text.Add(ctx.Text(displayName(plugin)).FontSize(14).Weight(500).SingleLine());
  if (!plugin.Description.empty())
    text.Add(ctx.Text(plugin.Description).FontSize(12).Foreground(t.mutedText).SingleLine());
  card.Add(text);
  card.Add(storeAddButton(ctx, app, false, plugin, p));
  workbench::App* a = &app;
  connectors::CatalogPlugin copy = plugin;
  card.OnClick([a, copy] { workbench::openStoreDetail(*a, copy); });
  return card;
}

}  // namespace

gui::Element& storeListPage(gui::Frame& ctx, workbench::App& app, const theme::Palette& p) {
  const gui::Theme& t = ctx.theme();
  gui::Element& page = ctx.Column().Grow().MinWidth(0);
  page.Add(storeHeader(ctx, app, "扩展商店", "", false, p));
  gui::Element& scroll = ctx.Scroll("store-list").Grow().Label("扩展商店内容", "group");
  gui::Element& body = ctx.Column().Padding(4, 28, 28, 28).Gap(16);
  body.Add(storeSearch(ctx, app));
  body.Add(storeChips(ctx, app));
  // An error and a notice can both be shown, and neither hides the cards below, so a catalog
  // already loaded stays usable.
  if (!app.storeCatalogErr.empty()) body.Add(ctx.Text(app.storeCatalogErr).FontSize(13).Foreground(t.danger));
  if (!app.storeNotice.empty()) body.Add(ctx.Text(app.storeNotice).FontSize(13).Foreground(t.mutedText));
  auto visible = visiblePlugins(app);
  // Cards come first whenever there are any, even during a fetch. The reading line needs a running
  // fetch with no error; otherwise an empty result says that nothing matches.
  if (!visible.empty()) {
    std::vector<gui::Element*> cards;
    for (const auto& plugin : visible) cards.push_back(&storeCard(ctx, app, plugin, p));
    body.Add(twoColumns(ctx, cards, 12));
  } else if (app.storeFetching && app.storeCatalogErr.empty()) {
    body.Add(ctx.Text("正在读取目录…").FontSize(14).Foreground(t.mutedText));
  } else {
    body.Add(ctx.Text("没有匹配的扩展。").FontSize(14).Foreground(t.mutedText));
  }
  scroll.Add(body);
  page.Add(scroll);
  return page;
}

// Draws the store as a modal overlay with a single page inside. The app's fields decide which page
// that is, so the click handlers navigate by setting them and the next frame follows.
void extensionStore(gui::Frame& ctx, workbench::App& app, const theme::Palette& p) {
  gui::Vec2 win = ctx.WindowSize();
  gui::Element& panel = ctx.Column()
                            .Size(panelSide(win.x, 900), panelSide(win.y, 700))
                            .Radius(14)
                            .Clip()
                            .Fill(widget::settingsPanelFill(ctx))
                            .BlocksInput()
                            .Label("扩展商店面板", "dialog");
  if (p.Theme.dark) panel.Border(1, widget::settingsIslandBorder(ctx));
  // The order matters: an open detail covers the installed page, which covers the list. That lets
  // storeInstalled stay set under a detail and serve as the place to go back to.
  if (!app.storeDetail.empty()) panel.Add(storeDetailPage(ctx, app, p));
  else if (app.storeInstalled) panel.Add(storeInstalledPage(ctx, app, p));
  else panel.Add(storeListPage(ctx, app, p));
  gui::OverlaySpec spec;
  spec.key = "extension-store";
  spec.modal = true;
  spec.backdrop = gui::Color{0, 0, 0, 115};
  workbench::App* a = &app;
  // Dismissing does the same as the close button: only storeOpen is cleared, and the page, search
  // and category are left as they were.
  spec.onDismiss = [a] { a->storeOpen = false; };
  ctx.Overlay(panel, std::move(spec));
}

}  // namespace settings

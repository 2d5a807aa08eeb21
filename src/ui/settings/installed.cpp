// The store's installed page: installed extensions (completed from their own folders), the data
// folder's own MCP servers no extension provides, and the private skills.
#include <set>

#include "base/files.h"
#include "connect/extensions.h"
#include "connect/mcp_auth.h"
#include "connect/mcp_policy.h"
#include "connect/mcp_settings.h"
#include "settings/store_pages.h"
#include "store/load.h"
#include "store/mcp.h"
#include "widget/islands.h"
#include "workbench/store_jobs.h"

namespace settings {

namespace {
// How many installed entries are listed before the rest wait behind the show-all row.
constexpr size_t kInstalledFirst = 6;
}

// Replaces the list only when the read succeeds. Without a data folder, or after a failed read,
// the earlier ids stay in place.
void refreshSkills(workbench::App& app) {
  if (app.root.empty()) return;
  if (auto ids = store::ListSkills(app.root)) app.skillIDs = std::move(*ids);
}

// Reads SKILL.md from the skill's folder on each call and keeps nothing between calls. An empty
// result covers a missing root, a missing name and an unreadable file alike, and storeSkillRow
// then leaves the line out.
std::string skillBlurb(const workbench::App& app, std::string_view name) {
  if (app.root.empty() || name.empty()) return {};
  auto text = base::ReadFile(app.root / "skills" / std::string(name) / "SKILL.md");
  if (!text) return {};
  return connectors::SkillFront(*text);
}

// Completes an entry from the extension's own folder; without a root, or when the extension is not
// on, it comes back unchanged. The two halves differ: skills are read only if the entry lists
// none, while servers found in the folder replace those of the entry.
connectors::CatalogPlugin hydrateInstalled(const workbench::App& app, connectors::CatalogPlugin entry) {
  if (app.root.empty() || !workbench::extensionOn(app, entry.ID)) return entry;
  if (entry.Skills.empty()) {
    if (auto skills = connectors::ExtensionSkills(app.root, entry.ID)) {
      for (const auto& s : *skills) {
        // A skill whose SKILL.md cannot be read is still listed, with an empty description.
        auto text = base::ReadFile(std::filesystem::path(s.Dir) / "SKILL.md");
        entry.Skills.push_back({s.Name, text ? connectors::SkillFront(*text) : std::string()});
      }
    }
  }
  // A failed read or an empty server list keeps what the entry already had, so a catalog entry
  // does not lose its connectors.
  if (auto servers = connectors::ExtensionServers(app.root, entry.ID); servers && !servers->empty())
    entry.Servers = std::move(*servers);
  return entry;
}

// Gives one entry per installed extension, in the order of app.installedExts. A catalog entry with
// the same id takes the place of the one built from the extension, name included; an empty name
// then falls back to the id.
std::vector<connectors::CatalogPlugin> installedPlugins(const workbench::App& app) {
  std::vector<connectors::CatalogPlugin> out;
  for (const auto& e : app.installedExts) {
    connectors::CatalogPlugin entry = entryFromExtension(e);
    entry.Name = e.Name;
    for (const auto& c : app.storeCatalog)
      if (c.ID == e.ID) {
        entry = c;
        break;
      }
    if (entry.Name.empty()) entry.Name = entry.ID;
    out.push_back(hydrateInstalled(app, std::move(entry)));
  }
  return out;
}

// Adds to the extensions those servers of the data folder that none of them accounts for. The
// detail page looks ids up here too, so such a server can be opened like an extension.
std::vector<connectors::CatalogPlugin> installedEntries(const workbench::App& app) {
  auto out = installedPlugins(app);
  // Holds extension ids and their server ids together. With extension "notes" providing server
  // "search", a data folder listing "search", "notes", "clock" and "clock" adds just one entry,
  // "clock".
  std::set<std::string> seen;
  for (const auto& e : out) {
    seen.insert(e.ID);
    for (const auto& s : e.Servers)
      if (!s.ID.empty()) seen.insert(s.ID);
  }
  if (app.root.empty()) return out;
  auto servers = store::ReadMCPServers(app.root);
  if (!servers) return out;
  for (const auto& s : *servers) {
    // insert reports whether the id was new, so this one call both tests for a duplicate and
    // records the id for the servers that follow.
    if (s.ID.empty() || !seen.insert(s.ID).second) continue;
    connectors::CatalogPlugin entry;
    entry.ID = s.ID;
    entry.Name = s.ID;
    entry.Servers.push_back(s);
    out.push_back(std::move(entry));
  }
  return out;
}

// Two servers and three skills give "2 个连接器 3 项技能". A part with a count of zero is left out, and
// with neither the text is empty, which the row takes as a sign to draw no summary line.
std::string extensionSummary(const connectors::CatalogPlugin& entry) {
  std::string out;
  if (!entry.Servers.empty()) out = std::to_string(entry.Servers.size()) + " 个连接器";
  if (!entry.Skills.empty()) {
    if (!out.empty()) out += " ";
    out += std::to_string(entry.Skills.size()) + " 项技能";
  }
  return out;
}

// True when no server still waits for a sign-in or a required setting; the first one that does
// decides the answer. An entry with only skills therefore counts as linked. Without a root nothing
// saved can be looked up, so an entry with servers counts as not linked.
bool extensionLinked(const workbench::App& app, const connectors::CatalogPlugin& entry) {
  if (app.root.empty()) return entry.Servers.empty();
  for (const auto& s : entry.Servers) {
    // Asked under the address the sign-in stored it under: the one resolved with the saved
    // settings, so an address with a placeholder finds its sign-in.
    if ((connectors::NeedsToken(s) || connectors::OffersLogin(s)) &&
        !connectors::RemoteReady(app.root, workbench::loginServer(app, s).URL))
      return false;
    // Optional fields do not hold an entry back. The authorization field is skipped because
    // sign-in is judged by the test above, not by a filled field.
    for (const auto& f : connectors::SettingFields(s))
      if (f.Required && f.Key != connectors::kAuthorizationField && !connectors::FieldFilled(app.root, f, s))
        return false;
  }
  return true;
}

namespace {

gui::Element& storeInstalledRow(gui::Frame& ctx, workbench::App& app, const connectors::CatalogPlugin& entry,
                                const theme::Palette& p) {
  const gui::Theme& t = ctx.theme();
  gui::Element& row = ctx.Row()
                          .MinWidth(0)
                          .Padding(8, 4)
                          .Radius(10)
                          .Gap(10)
                          .AlignItems(gui::Align::Center)
                          .Label("打开 " + entry.ID);
  theme::FillHover(row, gui::kTransparent, widget::settingsIsland(ctx), widget::settingsIsland(ctx));
  row.Add(storeLetterView(ctx, displayName(entry)));
  gui::Element& text = ctx.Column().Grow().MinWidth(0).Gap(2);
  text.Add(ctx.Text(displayName(entry)).FontSize(14).Weight(500).SingleLine());
  if (auto summary = extensionSummary(entry); !summary.empty())
    text.Add(ctx.Text(summary).FontSize(12).Foreground(t.mutedText).SingleLine());
  row.Add(text);
  bool linked = extensionLinked(app, entry);
  row.Add(ctx.Text(linked ? "已连接" : "未连接")
              .FontSize(13)
              .SingleLine()
              .NoShrink()
              .Foreground(linked ? t.success : t.mutedText)
              .Label(linked ? "已连接" : "未连接", "text"));
  workbench::App* a = &app;
  // The entry belongs to a vector local to storeInstalledList, so the handler takes a copy that
  // outlives it.
  connectors::CatalogPlugin copy = entry;
  row.OnClick([a, copy] { workbench::openStoreDetail(*a, copy); });
  return row;
}

gui::Element& storeInstalledList(gui::Frame& ctx, workbench::App& app, const theme::Palette& p) {
  const gui::Theme& t = ctx.theme();
  auto entries = installedEntries(app);
  gui::Element& col = ctx.Column().Gap(12).MinWidth(0);
  col.Add(ctx.Text("已安装").FontSize(13).Foreground(t.mutedText).SingleLine());
  if (entries.empty()) {
    col.Add(ctx.Text("还没有已添加的扩展。").FontSize(14).Foreground(t.mutedText));
    return col;
  }
  // With nine entries and the flag unset, six are shown and the row below offers all nine. With
  // six or fewer, shown equals the size and that row is not built.
  size_t shown = app.storeInstalledAll || entries.size() <= kInstalledFirst ? entries.size() : kInstalledFirst;
  std::vector<gui::Element*> rows;
  for (size_t i = 0; i < shown; ++i) rows.push_back(&storeInstalledRow(ctx, app, entries[i], p));
  col.Add(twoColumns(ctx, rows, 8));
  if (shown < entries.size()) {
    std::string text = "显示全部 " + std::to_string(entries.size()) + " 个插件";
    gui::Element& more = ctx.Row().Key("store-show-all").Padding(4, 0).Radius(6).Label(text);
    // Hovered is asked with the same key the row was given, so the two strings must change
    // together.
    more.Foreground(ctx.Hovered("store-show-all") ? t.text : t.mutedText);
    more.Add(ctx.Text(text).FontSize(13).SingleLine());
    workbench::App* a = &app;
    more.OnClick([a] { a->storeInstalledAll = true; });
    gui::Element& line = ctx.Row();
    line.Add(more);
    col.Add(line);
  }
  return col;
}

gui::Element& storeSkillRow(gui::Frame& ctx, workbench::App& app, const std::string& name) {
  const gui::Theme& t = ctx.theme();
  gui::Element& row = ctx.Row().MinWidth(0).Padding(8, 4).Gap(10).AlignItems(gui::Align::Center);
  row.Add(storeLetterView(ctx, name));
  gui::Element& text = ctx.Column().Grow().MinWidth(0).Gap(2);
  text.Add(ctx.Text(name).FontSize(14).Weight(500).SingleLine());
  if (auto blurb = skillBlurb(app, name); !blurb.empty())
    text.Add(ctx.Text(blurb).FontSize(12).Foreground(t.mutedText).SingleLine());
  row.Add(text);
  return row;
}

gui::Element& storePrivateSkills(gui::Frame& ctx, workbench::App& app) {
  const gui::Theme& t = ctx.theme();
  gui::Element& col = ctx.Column().Gap(12).MinWidth(0);
  col.Add(ctx.Text("私有技能").FontSize(13).Foreground(t.mutedText).SingleLine());
  if (app.skillIDs.empty()) {
    col.Add(ctx.Text("还没有私有技能。让你的 Bot 为你创建一个吧。").FontSize(14).Foreground(t.mutedText));
    return col;
  }
  std::vector<gui::Element*> rows;
  for (const auto& name : app.skillIDs) rows.push_back(&storeSkillRow(ctx, app, name));
  col.Add(twoColumns(ctx, rows, 8));
  return col;
}

}  // namespace

gui::Element& storeInstalledPage(gui::Frame& ctx, workbench::App& app, const theme::Palette& p) {
  // Runs before storePrivateSkills reads app.skillIDs, so a skill folder added or removed since
  // the last build shows up in this one.
  refreshSkills(app);
  gui::Element& page = ctx.Column().Grow().MinWidth(0);
  page.Add(storeHeader(ctx, app, "", "扩展商店", true, p));
  gui::Element& scroll = ctx.Scroll("store-installed").Grow().Label("已添加的扩展", "group");
  gui::Element& body = ctx.Column().Padding(4, 28, 28, 28).Gap(28);
  body.Add(ctx.Text("已安装的扩展和技能").FontSize(20).Weight(600).SingleLine());
  body.Add(storeInstalledList(ctx, app, p));
  body.Add(storePrivateSkills(ctx, app));
  scroll.Add(body);
  page.Add(scroll);
  return page;
}

}  // namespace settings

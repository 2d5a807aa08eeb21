// The configuration tab of a bot: its pinned model, its role text, the extensions and skills it
// may use and its browser permission. Every editor works on the bot's edit copy and commits each
// change at once through the workbench, which writes bot.json under the bot's writer lock.
#include <imgui.h>

#include <algorithm>
#include <set>

#include "base/utf8.h"
#include "icons/icons.h"
#include "views/panels.h"
#include "widget/islands.h"
#include "widget/widget.h"

namespace views {

using workbench::App;
using workbench::botConfig;

namespace {

// The smallest number of rows a check list shows. Each click on "展开" adds ten to the current
// limit, so a list of 20 ids shows 5, then 15, then all 20.
constexpr int kListStep = 5;
// Taller lists scroll inside the menu: nine entries without headings need 8 + 9 × 34 = 314 and
// fit, while ten need 348 and are held at 330.
constexpr float kMenuMaxHeight = 330;
constexpr float kMenuMaxWidth = 480;
// Shared by the open editor, which grows to this many lines, and the read-only text, which is cut
// after as many.
constexpr int kRoleLines = 8;
constexpr float kRoleLineHeight = 18;

gui::Color detailIslandSelected(const gui::Frame& ctx) { return gui::OKLCH(ctx.theme().dark ? 0.28 : 0.93); }

gui::Element& detailCard(gui::Frame& ctx, const std::vector<gui::Element*>& children) {
  return widget::islandCard(ctx, children, 4, 6);
}

// Builds the button that shows the chosen model and, while its layer is open, the overlay with the
// grouped choices. One string keys the open state, the overlay and its dismissal, and it holds the
// bot's ID, so an open menu belongs to a single bot.
gui::Element& botModelMenu(gui::Frame& ctx, App& app, const std::string& botID, const theme::Palette& p) {
  const gui::Theme& t = ctx.theme();
  // The choice is a single field of the app, not one per bot. This fills it only when empty;
  // agentSettings reloads it when the shown bot changes.
  if (app.botModelChoice.empty()) app.botModelChoice = app.chatChoice(botID);
  const std::string layer = "model-menu:" + botID;
  gui::Element& trigger = ctx.Row()
                              .Height(32)
                              .Padding(0, 10)
                              .Radius(8)
                              .Gap(6)
                              .AlignItems(gui::Align::Center)
                              .Label("选择模型")
                              .Toggles(layer);
  widget::settingsRaised(ctx, trigger);
  trigger.Add(ctx.Text(app.chatMenuText(botID, app.botModelChoice)).FontSize(13).SingleLine().Grow().MinWidth(0));
  trigger.Add(ctx.Icon(icons::ChevronDown, 14, 14).Foreground(t.mutedText).NoShrink());

  if (ctx.IsOpen(layer)) {
    const auto entries = app.chatMenu(botID);
    gui::Element& list = ctx.Column().Padding(4).Gap(2);
    std::string heading;
    bool first = true;
    // Adds up the content height by hand, starting with the list's padding of 4 above and below,
    // so the scroll area can shrink to short lists. One heading with two entries gives 8 + 32 + 68
    // = 108. Changing a padding, gap or row height here means changing these sums too.
    float height = 8;
    for (const App::chatMenuEntry& e : entries) {
      // A heading appears when the group differs from the last heading. An entry without a group
      // adds none and does not reset it, so A, no group, A yields one heading, while A, B, A
      // yields three.
      if (!e.group.empty() && e.group != heading) {
        heading = e.group;
        const float top = first ? 10 : 8;
        first = false;
        list.Add(ctx.Text(e.group).FontSize(12).Weight(500).Foreground(t.mutedText).Padding(top, 8, 2, 8));
        height += top + 2 + 18 + 2;
      }
      const bool current = e.value == app.botModelChoice;
      gui::Element& item = ctx.Row()
                               .Height(32)
                               .Padding(0, 8)
                               .Radius(6)
                               .Gap(8)
                               .AlignItems(gui::Align::Center)
                               .Label(e.text, "option")
                               .Selected(current);
      theme::FillHover(item, gui::kTransparent, t.surfaceHover, t.surfacePressed);
      // The strings are captured by value because the entries and the layer name are locals of
      // this call and are gone by the time a click arrives.
      item.OnClick([&app, botID, value = e.value, layer, ui = &ctx.State()] {
        ui->open.erase(layer);
        const std::string before = app.botModelChoice;
        app.botModelChoice = value;
        // The choice is switched before the commit and put back if the commit reports failure, so
        // the button does not keep a model that was not accepted.
        if (!app.commitChatModel(botID, value)) app.botModelChoice = before;
      });
      item.Add(ctx.Text(e.text).FontSize(13).SingleLine().Grow().MinWidth(0));
      if (current) item.Add(ctx.Icon(icons::Check, 14, 14).NoShrink().Label("当前模型", "image"));
      list.Add(item);
      height += 34;
    }
    gui::Element& scroll = ctx.Scroll(layer + ":list").Height(std::min(kMenuMaxHeight, height));
    // The trigger's box comes from an earlier layout, found by the key set at the end of this
    // function. The menu follows its width between 200 and 480: a trigger 150 wide gives 200, one
    // 600 wide gives 480, and without a box it is 240.
    const std::optional<gui::Rect> box = ctx.LastBox("model-trigger:" + botID);
    const float w = std::min(kMenuMaxWidth, box ? std::max(box->w, 200.0f) : 240.0f);
    scroll.Width(w);
    scroll.Add(list);
    gui::Element& panel = ctx.Column().Label("模型菜单", "menu");
    styleMenuPanel(ctx, panel, 0, p);
    // Set after styleMenuPanel so that zero is what remains: the list inside brings its own
    // padding, and the height computed above counts only that.
    panel.Padding(0).Gap(0);
    panel.Add(scroll);
    gui::OverlaySpec spec;
    spec.key = layer;
    spec.anchor = &trigger;
    spec.placement = gui::Placement::BelowEnd;
    spec.onDismiss = [ui = &ctx.State(), layer] { ui->open.erase(layer); };
    ctx.Overlay(panel, std::move(spec));
  }
  trigger.Key("model-trigger:" + botID);
  return trigger;
}

// The open editor for the role text. Typing changes only the bot's edit copy; the focus and latch
// fields set here are what the commit on leaving the field relies on.
gui::Element& roleTextField(gui::Frame& ctx, App& app, const std::string& botID, botConfig& draft) {
  const std::string key = "prompt:" + botID;
  gui::Element& field = ctx.Editor(key, draft.Instructions)
                            .Lines(1, kRoleLines)
                            .MinHeight(0)
                            .FontSize(12)
                            .Fill(widget::settingsIsland(ctx))
                            .Label("角色说明输入", "text field")
                            .OnEdit([&app, botID](const std::string& text) { app.draftConfig(botID).Instructions = text; })
                            .OnEscape([&app, botID] {
                              // Escape returns to the committed text, or to an empty one for a bot
                              // without a committed record. The edit copy has to be restored along
                              // with the edit state: if it still differed, roleText would open the
                              // edit again on the next frame.
                              auto it = app.configs.find(botID);
                              app.draftConfig(botID).Instructions = it == app.configs.end() ? "" : it->second.Instructions;
                              // Only the notice about the length is cleared, by comparing its
                              // exact words; notices of other failures stay. The literal must
                              // match the text that is set when a role text is refused.
                              if (app.configNotice == "角色说明太长。") app.configNotice.clear();
                              app.promptEdit.reset();
                              app.promptLatched = false;
                              app.promptFocusBot.clear();
                            });
  // The fresh flag works once: a double click sets it so the new editor takes the keyboard focus,
  // and clearing it keeps later frames from pulling the focus back.
  if (app.promptEdit && app.promptEdit->fresh) {
    app.promptEdit->fresh = false;
    ctx.Focus(key);
    ctx.RequestFrame();
  }
  // Losing the focus clears neither field here, so after the user leaves the editor they still
  // tell which bot's text was being edited.
  if (ctx.EditorStatus(key).focused) {
    app.promptFocusBot = botID;
    app.promptLatched = true;
  }
  return field;
}

gui::Element& roleText(gui::Frame& ctx, App& app, const std::string& botID, botConfig& draft) {
  // A role text typed but not committed (refused as too long, or its write failed) stays this
  // bot's open edit while another bot's text was edited meanwhile: back on this tab it is the
  // edit again, latched so that the next frame tries it once more and shows why it is not saved.
  auto committed = app.configs.find(botID);
  const bool uncommitted = draft.Instructions != (committed == app.configs.end() ? "" : committed->second.Instructions);
  // The edit is taken over only if no other bot's editor is recorded as focused. It opens with
  // fresh false, so coming back to the tab does not grab the keyboard.
  if (uncommitted && !(app.promptEdit && app.promptEdit->botID == botID) &&
      (app.promptFocusBot.empty() || app.promptFocusBot == botID)) {
    app.promptEdit = workbench::promptEditState{botID, false};
    app.promptFocusBot = botID;
    app.promptLatched = true;
    ctx.RequestFrame();
  }
  // Both conditions are needed: an edit just opened still equals the committed text, and an
  // uncommitted text must show in the editor even while the open edit belongs to another bot.
  if (uncommitted || (app.promptEdit && app.promptEdit->botID == botID)) return roleTextField(ctx, app, botID, draft);
  // The minimum height of one line keeps an empty role text tall enough to be double-clicked.
  gui::Element& col = ctx.Column()
                          .Key("role-text:" + botID)
                          .MinHeight(kRoleLineHeight)
                          .Label("角色说明输入", "text")
                          .OnDoubleClick([&app, botID] { app.promptEdit = workbench::promptEditState{botID, true}; });
  if (!draft.Instructions.empty()) {
    // At most eight lines at the column's last width; the rest is cut with "…".
    const std::optional<gui::Rect> box = ctx.LastBox("role-text:" + botID);
    // Before the first layout, or with a zero width, 230 stands in. The wrap size of 12 has to
    // match the font size of the text below, or the lines counted would not be the lines drawn.
    const float width = box && box->w > 0 ? box->w : 230;
    auto lines = gui::WrapText(ctx, draft.Instructions, 12, 400, width);
    std::string shown;
    // Ten wrapped lines become the first eight joined by line breaks, with "…" right after the
    // eighth; exactly eight lines get no mark.
    for (size_t i = 0; i < lines.size() && i < size_t(kRoleLines); ++i) {
      if (i > 0) shown += '\n';
      shown += std::string(lines[i]);
    }
    if (lines.size() > size_t(kRoleLines)) shown += "…";
    col.Add(ctx.Text(shown).FontSize(12));
  }
  return col;
}

gui::Element& emptyExtensions(gui::Frame& ctx, App& app) {
  const gui::Theme& t = ctx.theme();
  gui::Element& row = ctx.Row().Padding(6, 0).AlignItems(gui::Align::Center);
  row.Add(ctx.Text("还没有扩展。到").FontSize(14).Foreground(t.mutedText));
  const bool hovered = ctx.Hovered("ext-store-link");
  gui::Element& link = ctx.Text("扩展商店")
                           .Key("ext-store-link")
                           .FontSize(14)
                           .Foreground(t.accent)
                           .Label("打开扩展商店", "link")
                           .OnClick([&app] { openStore(app); });
  if (hovered) {
    // The underline is painted over the link one unit above its bottom edge, so hovering does not
    // change the layout.
    link.PaintOver([c = t.accent](ImDrawList* dl, const gui::Rect& b) {
      dl->AddLine(ImVec2(b.x, b.y + b.h - 1), ImVec2(b.x + b.w, b.y + b.h - 1), c.Packed(), 1);
    });
  }
  row.Add(link);
  row.Add(ctx.Text("里添加。").FontSize(14).Foreground(t.mutedText));
  return row;
}

// One checkbox row. The click hands the caller the state wanted, the opposite of the one drawn.
// The callback is captured as a copy, because the reference passed in may be to a temporary that
// ends with the building of the list.
gui::Element& catalogRow(gui::Frame& ctx, const std::string& id, bool ticked,
                         const std::function<void(const std::string&, bool)>& toggle, const theme::Palette& p) {
  const gui::Theme& t = ctx.theme();
  const std::string key = "catalog-row:" + id;
  const bool hovered = ctx.Hovered(key);
  gui::Element& row = ctx.Row()
                          .Key(key)
                          .Height(36)
                          .Padding(0, 8)
                          .Radius(8)
                          .Gap(8)
                          .AlignItems(gui::Align::Center)
                          .Label(id, "checkbox")
                          .Selected(ticked)
                          .OnClick([toggle, id, ticked] { toggle(id, !ticked); });
  if (ticked) {
    row.Fill(detailIslandSelected(ctx));
  } else {
    widget::settingsIslandHover(ctx, row, p);
  }
  gui::Element& box = ctx.Stack().Size(16, 16).NoShrink().Radius(4);
  if (ticked) {
    // The tick's points are fractions of the box: at 16 × 16 it runs from about (3.5, 8.3) through
    // (6.7, 11.4) to (12.5, 5.0).
    box.Fill(t.accent).PaintOver([c = t.textOnAccent](ImDrawList* dl, const gui::Rect& b) {
      dl->PathLineTo(ImVec2(b.x + 0.22f * b.w, b.y + 0.52f * b.h));
      dl->PathLineTo(ImVec2(b.x + 0.42f * b.w, b.y + 0.71f * b.h));
      dl->PathLineTo(ImVec2(b.x + 0.78f * b.w, b.y + 0.31f * b.h));
      dl->PathStroke(c.Packed(), 0, 1.5f);
    });
  } else {
    box.Fill(widget::settingsIsland(ctx)).Border(1, hovered ? t.accent : p.Border);
  }
  row.Add(box);
  row.Add(ctx.Text(id).FontSize(14).SingleLine().Grow().MinWidth(0));
  return row;
}

// Lays out one list of ids with the ticked ones first and cuts it at the counter. The click on
// "展开" keeps a reference to the counter, so it must outlive the frame; agentSettings passes fields
// of the app.
gui::Element& catalogChecks(gui::Frame& ctx, App& app, const std::string& title, const std::vector<std::string>& ids,
                            const std::vector<std::string>& selected, int& counter,
                            const std::function<void(const std::string&, bool)>& toggle, const theme::Palette& p) {
  const gui::Theme& t = ctx.theme();
  std::vector<gui::Element*> children;
  if (ids.empty()) {
    // The title also selects the behaviour: only the extensions list gets the store hint, and any
    // other empty list is a group without rows.
    if (title == "扩展") children.push_back(&emptyExtensions(ctx, app));
    return widget::detailGroup(ctx, title, children);
  }
  gui::Element& col = ctx.Column().Gap(2).Padding(4, 0);
  const int limit = std::max(counter, kListStep);
  // Ordering comes before the cut, so ticked ids are the last to be hidden. With twelve ids and
  // only the seventh ticked, the five rows are 7, 1, 2, 3 and 4.
  const std::vector<std::string> ordered = preferSelected(ids, selected);
  const std::set<std::string> on(selected.begin(), selected.end());
  for (size_t i = 0; i < ordered.size() && i < size_t(limit); ++i) {
    col.Add(catalogRow(ctx, ordered[i], on.count(ordered[i]) > 0, toggle, p));
  }
  if (size_t(limit) < ordered.size()) {
    gui::Element& more = ctx.Row()
                             .Height(32)
                             .Padding(0, 8)
                             .Radius(8)
                             .AlignItems(gui::Align::Center)
                             .Label("展开" + title)
                             .OnClick([&counter, limit] { counter = limit + 10; });
    widget::settingsIslandHover(ctx, more, p);
    more.Add(ctx.Text("展开").FontSize(13).Foreground(t.mutedText));
    col.Add(more);
  }
  children.push_back(&col);
  return widget::detailGroup(ctx, title, children);
}

}  // namespace

std::vector<std::string> extensionIDs(const App& app) {
  std::vector<std::string> out;
  for (const auto& e : app.installedExts) {
    if (!e.ID.empty()) out.push_back(e.ID);
  }
  return out;
}

// Joins both lists in order of first appearance and drops empty ids and repeats: {a, "", b, a} and
// {c, b, ""} give {a, b, c}.
std::vector<std::string> mergeIDs(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* list : {&first, &second}) {
    for (const std::string& id : *list) {
      if (!id.empty() && seen.insert(id).second) out.push_back(id);
    }
  }
  return out;
}

// Two passes keep the order of ids within each half; the order of selected does not count.
// Selected ids missing from ids are dropped, so callers merge them in first: {a, b, c, d} with {d,
// b, x} gives {b, d, a, c}.
std::vector<std::string> preferSelected(const std::vector<std::string>& ids, const std::vector<std::string>& selected) {
  const std::set<std::string> on(selected.begin(), selected.end());
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    if (on.count(id)) out.push_back(id);
  }
  for (const std::string& id : ids) {
    if (!on.count(id)) out.push_back(id);
  }
  return out;
}

// Works on its own copy and returns it. Switching on an id already present changes nothing, a new
// one goes to the end, and switching off removes every repeat of it.
std::vector<std::string> toggleID(std::vector<std::string> ids, const std::string& id, bool on) {
  if (on) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  } else {
    std::erase(ids, id);
  }
  return ids;
}

gui::Element& agentSettings(gui::Frame& ctx, App& app, const std::string& botID, const theme::Palette& p) {
  const gui::Theme& t = ctx.theme();
  gui::Element& scroll = ctx.Scroll("config:" + botID).Grow().MinHeight(0);
  // Without a bot the tab stays empty, and no edit copy is requested for an empty ID.
  if (botID.empty()) return scroll;
  botConfig& draft = app.draftConfig(botID);
  // Runs before the sections are built: the model menu fills only an empty choice, so without this
  // reset it would show the previous bot's model, and the lists would stay expanded.
  if (app.settingsBot != botID) {
    app.settingsBot = botID;
    app.skillShown = kListStep;
    app.extShown = kListStep;
    app.botModelChoice = app.chatChoice(botID);
  }
  gui::Element& col = ctx.Column().Padding(8, 12, 16, 12).Gap(22);

  gui::Element& model = ctx.Column().Padding(4, 0);
  model.Add(botModelMenu(ctx, app, botID, p));
  col.Add(widget::detailGroup(ctx, "模型", {&model}));

  gui::Element& role = ctx.Column().Padding(4, 0);
  role.Add(roleText(ctx, app, botID, draft));
  col.Add(widget::detailGroup(ctx, "角色说明", {&role}));

  // The bot's enabled ids are merged in, so an extension that is no longer installed still has a
  // row to untick. Once unticked it is in neither list and disappears.
  col.Add(catalogChecks(ctx, app, "扩展", mergeIDs(extensionIDs(app), draft.Extensions), draft.Extensions, app.extShown,
                        [&app, botID](const std::string& id, bool on) {
                          // The callbacks look the edit copy up again by ID instead of keeping
                          // this frame's reference. The new list is stored first, since
                          // commitCatalog is given only the bot's ID.
                          botConfig& d = app.draftConfig(botID);
                          d.Extensions = toggleID(d.Extensions, id, on);
                          app.commitCatalog(botID);
                        },
                        p));
  col.Add(catalogChecks(ctx, app, "技能", mergeIDs(app.skillIDs, draft.Skills), draft.Skills, app.skillShown,
                        [&app, botID](const std::string& id, bool on) {
                          botConfig& d = app.draftConfig(botID);
                          d.Skills = toggleID(d.Skills, id, on);
                          app.commitCatalog(botID);
                        },
                        p));

  gui::Element& browser = ctx.Row().AlignItems(gui::Align::Center).Padding(4, 0);
  browser.Add(ctx.Text("浏览器").FontSize(14).Weight(500).Grow());
  browser.Add(widget::Switch(ctx, "启用浏览器", draft.Permissions.Browser, [&app, botID](bool on) {
    botConfig& d = app.draftConfig(botID);
    const bool before = d.Permissions.Browser;
    d.Permissions.Browser = on;
    // A failed commit puts the switch back. The edit copy is looked up anew, so the rollback does
    // not depend on the earlier reference surviving the commit.
    if (!app.commitBrowser(botID)) app.draftConfig(botID).Permissions.Browser = before;
  }));
  col.Add(detailCard(ctx, {&browser}));

  // The app holds one notice together with the bot it concerns; on another bot's tab it stays
  // hidden but is not cleared.
  if (!app.configNotice.empty() && app.configNoticeBot == botID)
    col.Add(ctx.Text(app.configNotice).FontSize(12).Foreground(t.danger));
  scroll.Add(col);
  return scroll;
}

}  // namespace views

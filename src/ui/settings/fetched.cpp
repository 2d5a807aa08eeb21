// The model-list fetch in the provider forms: the fetch button, the progress and result lines,
// and the two lists of listed models (picks to tick for a preset, rows to click otherwise), each
// with its search and the row that adds a typed id.
#include "settings/pages.h"
#include "settings/settings.h"
#include "widget/islands.h"
#include "widget/widget.h"
#include "workbench/fetch.h"

namespace settings {
namespace {

using workbench::App;

// Edits app.modelSearch in place. Both model lists use this field with the same key and the same
// string, so they filter by one shared search text.
gui::Element& modelSearchField(gui::Frame& ctx, App& app, const theme::Palette& p) {
  return ctx.Input(&app.modelSearch, "settings-model-search")
      .Width(gui::Length::Share())
      .Height(widget::kFieldHeight)
      .Padding(0, 10)
      .Radius(8)
      .Border(1, p.Border)
      .Fill(widget::settingsIsland(ctx))
      .Placeholder("搜索模型")
      .Label("搜索模型", "textbox");
}

// The base of a clickable row: transparent at rest, filled on hover. The caller adds the click
// handler and the content.
gui::Element& hoverRow(gui::Frame& ctx, const theme::Palette& p, std::string label) {
  gui::Element& row = ctx.Row()
                          .Width(gui::Length::Share())
                          .Padding(8, 10)
                          .Radius(8)
                          .Gap(8)
                          .AlignItems(gui::Align::Center)
                          .Label(std::move(label));
  theme::FillHover(row, gui::kTransparent, p.Hover, p.Secondary);
  return row;
}

// The typed search as a model id to add, when it can be one.
gui::Element* searchedModelOffer(gui::Frame& ctx, App& app, std::function<void(const std::string&)> action,
                                 const theme::Palette& p) {
  // offeredModelID decides whether the text can serve as an id and gives the form to add. The row
  // shows and passes on that returned id, not the raw search text.
  auto [id, usable] = workbench::offeredModelID(app.modelSearch);
  if (!usable) return nullptr;
  gui::Element& row = hoverRow(ctx, p, "添加 " + id);
  // The id is copied under its own name because a structured binding cannot be captured directly
  // before C++20. The action is copied too, since the click comes after this call has ended.
  row.OnClick([action, id = id] { action(id); });
  row.Add(ctx.Text("添加 " + id).FontSize(14).Weight(500).Grow().MinWidth(0).SingleLine());
  return &row;
}

}  // namespace

gui::Element& fetchModelsButton(gui::Frame& ctx, App& app) {
  App* a = &app;
  const gui::Theme& t = ctx.theme();
  // The hover state is asked by key before the row exists, so this string must stay equal to the
  // Key set below. While a fetch runs the button stays muted even under the pointer.
  const bool hot = !app.fetching && ctx.Hovered("settings-fetch-models");
  gui::Element& b = ctx.Row()
                        .Key("settings-fetch-models")
                        .Padding(4, 0)
                        .AlignItems(gui::Align::Center)
                        .Foreground(hot ? t.text : t.mutedText)
                        .Label("从供应商拉取模型列表")
                        .Disabled(app.fetching)
                        .OnClick([a] { workbench::startModelFetch(*a); });
  b.Add(ctx.Text("从供应商拉取模型列表").FontSize(14).SingleLine());
  // The holder takes the full width and puts the button at its start, so the button's clickable
  // area is not stretched across the form.
  gui::Element& holder = ctx.Row().Width(gui::Length::Share()).JustifyContent(gui::Justify::Start);
  holder.Add(b);
  return holder;
}

// A running fetch hides the notice of the previous one. The provider notice is independent of that
// and can stand below either line.
gui::Element& providerMessages(gui::Frame& ctx, App& app) {
  gui::Element& col = ctx.Column().Width(gui::Length::Share()).Gap(4);
  if (app.fetching) {
    col.Add(widget::Hint(ctx, "正在拉取模型…"));
  } else if (!app.fetchNotice.empty()) {
    col.Add(widget::Hint(ctx, app.fetchNotice));
  }
  if (!app.providerNotice.empty()) col.Add(dangerLine(ctx, app.providerNotice));
  return col;
}

// Returns null when nothing has been fetched, so there is no search field without a list. What a
// click does depends on app.providerAdding as it was when the frame was built.
gui::Element* fetchedModelList(gui::Frame& ctx, App& app, const theme::Palette& p) {
  if (app.fetchedModels.empty()) return nullptr;
  App* a = &app;
  const bool form = app.providerAdding;
  gui::Element& col = ctx.Column().Width(gui::Length::Share()).Gap(8);
  col.Add(modelSearchField(ctx, app, p));
  gui::Element& rows = ctx.Column().Width(gui::Length::Share()).Gap(2);
  // Records whether a model passed the search. The row that adds a typed id is offered only if
  // none did: with three fetched models, one hit gives one row and no offer, while zero hits leave
  // this false and lead to the offer.
  bool any = false;
  for (const model::UpstreamModel& m : app.fetchedModels) {
    if (!workbench::modelSearchHit(m.ID, app.modelSearch)) continue;
    any = true;
    gui::Element& row = hoverRow(ctx, p, "选用 " + m.ID);
    if (form) {
      // While a provider is being added, a click only fills the new model field. Otherwise the
      // model is handed straight to adoptFetched.
      row.OnClick([a, id = m.ID] { a->newModelID = id; });
    } else {
      // The whole model is copied into the handler, because a reference into fetchedModels would
      // dangle if the list were replaced before the click.
      row.OnClick([a, m] { workbench::adoptFetched(*a, m); });
    }
    row.Add(ctx.Text(m.ID).FontSize(14).Weight(500).Grow().MinWidth(0).SingleLine());
    row.Add(capabilityMarks(ctx, m.Thinking, m.Vision, m.Video));
    rows.Add(row);
  }
  if (!any) {
    rows.Add(searchedModelOffer(
        ctx, app,
        [a, form](const std::string& id) {
          if (form) {
            a->newModelID = id;
            return;
          }
          // A typed id has no upstream record, so it serves as the name as well and the remaining
          // fields keep their defaults.
          model::UpstreamModel typed;
          typed.ID = id;
          typed.Name = id;
          workbench::adoptFetched(*a, typed);
        },
        p));
  }
  col.Add(rows);
  return &col;
}

// Unlike the fetched list, a row here does not act on a model at once: it sets the pick's On flag
// in app.modelPicks. Null means there are no picks to show.
gui::Element* modelPickList(gui::Frame& ctx, App& app, const theme::Palette& p) {
  if (app.modelPicks.empty()) return nullptr;
  App* a = &app;
  gui::Element& col = ctx.Column().Width(gui::Length::Share()).Gap(8);
  col.Add(modelSearchField(ctx, app, p));
  gui::Element& rows = ctx.Column().Width(gui::Length::Share()).Gap(4);
  bool any = false;
  // The index counts positions in the full list, not visible rows. If the search leaves only picks
  // 0 and 3, the second visible row still carries 3 and ticks the right pick.
  for (size_t i = 0; i < app.modelPicks.size(); ++i) {
    const workbench::modelPick& pick = app.modelPicks[i];
    if (!workbench::modelSearchHit(pick.ID, app.modelSearch)) continue;
    any = true;
    gui::Element& row = ctx.Row().Width(gui::Length::Share()).AlignItems(gui::Align::Center).Gap(8);
    // The handler keeps both index and id. If pick 2 was "b" when drawn and the list now has two
    // entries, or another id at 2, the tick is dropped instead of landing on the wrong model.
    row.Add(widget::CheckRow(ctx, pick.ID, pick.On,
                             [a, i, id = pick.ID](bool on) {
                               // The list may have changed since the frame was drawn.
                               if (i < a->modelPicks.size() && a->modelPicks[i].ID == id) a->modelPicks[i].On = on;
                             })
                .Grow()
                .MinWidth(0));
    row.Add(capabilityMarks(ctx, pick.Thinking, pick.Vision, pick.Video));
    rows.Add(row);
  }
  if (!any) {
    // A typed id goes through includeSearchedPick here, since this list collects picks instead of
    // adopting one model.
    rows.Add(searchedModelOffer(ctx, app, [a](const std::string& id) { workbench::includeSearchedPick(*a, id); }, p));
  }
  col.Add(rows);
  return &col;
}

}  // namespace settings

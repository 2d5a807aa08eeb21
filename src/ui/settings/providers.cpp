// The providers page: a card per connected provider with its editor, the add button with its
// menu of presets, a preset's setup card and the custom provider's form. Every save is an
// operation of workbench/providers.h run after the frame.
#include "icons/icons.h"
#include "settings/pages.h"
#include "settings/settings.h"
#include "widget/islands.h"
#include "widget/widget.h"
#include "workbench/fetch.h"
#include "workbench/lanes.h"
#include "workbench/providers.h"

namespace settings {
namespace {

using workbench::App;

// The padded, rounded box shared by the provider islands. It takes the full width of its column;
// the caller adds the contents and picks the spacing: the connected and preset cards pass 14, 16,
// 16 and the custom form 16, 16, 12.
gui::Element& card(gui::Frame& ctx, float padV, float padH, float gap) {
  return ctx.Column()
      .Width(gui::Length::Share())
      .Padding(padV, padH)
      .Radius(12)
      .Gap(gap)
      .Fill(widget::settingsIsland(ctx))
      .Border(1, widget::settingsIslandBorder(ctx));
}

// A button kept at the start of its column rather than stretched across it.
gui::Element& atStart(gui::Frame& ctx, gui::Element& e) {
  // The row takes the full width and packs its one child at the start, so the button keeps its own
  // width.
  gui::Element& holder = ctx.Row().Width(gui::Length::Share()).JustifyContent(gui::Justify::Start);
  holder.Add(e);
  return holder;
}

// The last row of an open editor. The caller passes the save step, because a preset and a custom
// provider are saved by different operations. The delete button only opens the delete-provider
// dialog and removes nothing by itself.
gui::Element& providerActions(gui::Frame& ctx, App& app, std::function<void()> save) {
  App* a = &app;
  gui::Element& row = ctx.Row().Gap(8).AlignItems(gui::Align::Center);
  row.Add(dangerButton(ctx, "删除服务商").OnClick([a] { a->openDialog("delete-provider"); }));
  row.Add(outlineButton(ctx, "保存", "保存").OnClick(std::move(save)));
  return row;
}

// One stored model with its marks and its delete button. The delete handler captures both IDs by
// value, because it runs after m and the provider data it was read from are gone.
gui::Element& providerModelRow(gui::Frame& ctx, App& app, const std::string& providerID,
                               const store::ProviderModelInfo& m, const theme::Palette& p) {
  App* a = &app;
  gui::Element& row = ctx.Row().Width(gui::Length::Share()).AlignItems(gui::Align::Center).Gap(8).Padding(2, 0);
  row.Add(ctx.Text(m.ID).FontSize(14).Grow().MinWidth(0).SingleLine());
  // capabilityMarks gives null for a model without marks, and the row then goes straight from the
  // ID to the delete button.
  if (gui::Element* marks =
          capabilityMarks(ctx, m.Thinking, store::HasCapability(m.Capabilities, store::kCapVision), m.Video))
    row.Add(marks);
  // The key joins provider and model, as in settings-model-delete:mine/chat-pro, so rows keep
  // separate hover states even when two providers list the same model ID. Hovered must be asked
  // for the same key the button gets, or the icon would not turn to the danger colour.
  const std::string key = "settings-model-delete:" + providerID + "/" + m.ID;
  const bool hot = ctx.Hovered(key);
  gui::Element& del = ctx.Stack()
                          .Key(key)
                          .Size(22, 22)
                          .NoShrink()
                          .Radius(6)
                          .AlignItems(gui::Align::Center)
                          .Foreground(hot ? ctx.theme().danger : ctx.theme().mutedText)
                          .Label("删除 " + m.ID)
                          .OnClick([a, providerID, id = m.ID] { workbench::removeProviderModel(*a, providerID, id); });
  widget::settingsIslandHover(ctx, del, p);
  del.Add(ctx.Icon(icons::Trash, 14, 14));
  row.Add(del);
  return row;
}

// Fills an open card. Each provider gets a key field, its stored models, a fetch button, messages
// and the two actions; one that is not a preset also gets its name, its address and a field for
// typing a model ID.
void directProviderEditor(gui::Frame& ctx, App& app, const workbench::providerRow& r, const theme::Palette& p,
                          gui::Element& into) {
  // The inputs below bind straight to the app.editProvider fields, so the sync has to run before
  // they are built for this frame to show its result.
  workbench::syncProviderEdit(app);
  App* a = &app;
  const bool preset = workbench::presetByID(r.id) != nullptr;
  if (!preset) {
    into.Add(labeledInput(ctx, app, "服务商名称", "服务商名称输入", &app.editProviderName, false, p));
    into.Add(labeledInput(ctx, app, "API 地址", "API地址输入", &app.editProviderURL, false, p));
  }
  into.Add(labeledInput(ctx, app, "API 密钥", "API秘钥输入", &app.editProviderKey, true, p));
  // The models come from the provider named by app.providerPick, while the preset check uses r.id,
  // so both must name the same provider while this editor is open. With no match or no models the
  // column is left out altogether.
  auto [stored, found] = workbench::providerByID(app, app.providerPick);
  if (found && !stored.Models.empty()) {
    gui::Element& models = ctx.Column().Width(gui::Length::Share()).Gap(4);
    for (const auto& m : stored.Models) models.Add(providerModelRow(ctx, app, stored.ID, m, p));
    into.Add(models);
  }
  // A preset ends here, with its own pick list and its own save operation. The return keeps the
  // manual model field and a second set of buttons from being added after them.
  if (preset) {
    into.Add(fetchModelsButton(ctx, app));
    into.Add(modelPickList(ctx, app, p));
    into.Add(providerMessages(ctx, app));
    into.Add(providerActions(ctx, app, [a] { workbench::saveConnectedPreset(*a); }));
    return;
  }
  // The custom provider form binds the same app.newModelID, so the two forms share whatever is
  // typed here.
  into.Add(labeledInput(ctx, app, "模型 ID", "模型ID输入", &app.newModelID, false, p));
  into.Add(atStart(ctx, outlineButton(ctx, "加入模型", "加入模型").OnClick([a] { workbench::addModelToOpenProvider(*a); })));
  into.Add(fetchModelsButton(ctx, app));
  into.Add(fetchedModelList(ctx, app, p));
  into.Add(providerMessages(ctx, app));
  into.Add(providerActions(ctx, app, [a] { workbench::saveOpenProvider(*a); }));
}

gui::Element& providerIsland(gui::Frame& ctx, App& app, const workbench::providerRow& r, const theme::Palette& p) {
  App* a = &app;
  // While providerAdding is set, app.providerEditor names the preset or the new form instead of a
  // connected provider. Without the second test, a connected provider with the same ID as the
  // preset being set up would open its editor beside the setup card.
  const bool open = app.providerEditor == r.id && !app.providerAdding;
  gui::Element& c = card(ctx, 14, 16, 16);
  gui::Element& header = ctx.Row().Gap(16).AlignItems(gui::Align::Center);
  gui::Element& title = ctx.Column().Grow().MinWidth(0).Gap(2);
  title.Add(ctx.Text(r.name).FontSize(14).Weight(500).SingleLine());
  title.Add(widget::Hint(ctx, r.hasKey ? "已填写密钥" : "未填写密钥"));
  gui::Element& edit = ctx.Row()
                           .Height(32)
                           .Padding(0, 12)
                           .Radius(8)
                           .Border(1, p.Border)
                           .NoShrink()
                           .AlignItems(gui::Align::Center)
                           .Label((open ? "收起 " : "编辑 ") + r.name)
                           .OnClick([a, id = r.id] { workbench::openProviderEditor(*a, id); });
  widget::settingsRaised(ctx, edit);
  edit.Add(ctx.Text(open ? "收起" : "编辑").FontSize(13).SingleLine());
  header.Add(title).Add(edit);
  c.Add(header);
  if (open) {
    gui::Element& editor = ctx.Column().Width(gui::Length::Share()).Gap(12);
    directProviderEditor(ctx, app, r, p, editor);
    c.Add(editor);
  }
  return c;
}

// Returns the button's row and, while app.providerMenuOpen is set, also registers the preset menu
// as an overlay. The menu is not a child of the returned row.
gui::Element& addProviderButton(gui::Frame& ctx, App& app, const theme::Palette& p) {
  App* a = &app;
  const gui::Theme& t = ctx.theme();
  const bool hot = ctx.Hovered("settings-add-provider");
  gui::Element& b = ctx.Row()
                        .Key("settings-add-provider")
                        .Padding(4, 16)
                        .Gap(6)
                        .AlignItems(gui::Align::Center)
                        .Foreground(hot ? t.text : t.mutedText)
                        .Label("添加服务商")
                        .OnClick([a] { a->providerMenuOpen = !a->providerMenuOpen; });
  b.Add(ctx.Icon(icons::Plus, 14, 14)).Add(ctx.Text("添加服务商").FontSize(14).SingleLine());
  gui::Element& holder = ctx.Row().Width(gui::Length::Share()).JustifyContent(gui::Justify::Start);
  holder.Add(b);
  // A closed menu is never built, so the items and the overlay below cost nothing in most frames.
  if (!app.providerMenuOpen) return holder;

  gui::Element& menu = ctx.Column().Label("添加服务商菜单", "menu");
  styleMenuPanel(ctx, menu, 188, p);
  // Builds one menu row and adds it to the menu. It captures by reference, which holds because it
  // is called only within this function; the click handlers outlive the call and therefore take
  // their own values.
  auto item = [&](const std::string& label, std::function<void()> fn) {
    gui::Element& row = ctx.Row()
                            .Width(gui::Length::Share())
                            .Height(32)
                            .Padding(0, 8)
                            .Radius(6)
                            .AlignItems(gui::Align::Center)
                            .JustifyContent(gui::Justify::Start)
                            .Label(label, "menuitem")
                            .OnClick(std::move(fn));
    theme::FillHover(row, gui::kTransparent, t.surfaceHover, t.surfacePressed);
    row.Add(ctx.Text(label).FontSize(13).SingleLine());
    menu.Add(row);
  };
  for (const workbench::providerPreset* pre : workbench::menuPresets(app))
    item(pre->name, [a, id = pre->id] { workbench::beginPresetSetup(*a, id); });
  // The custom entry comes after the presets and is there even when menuPresets returns none.
  item("自定义服务商", [a] { workbench::beginCustomProvider(*a); });
  gui::OverlaySpec spec;
  spec.key = "settings-add-provider-menu";
  // The overlay is placed against the button itself, not the holder, which spans the whole column.
  spec.anchor = &b;
  spec.placement = gui::Placement::Below;
  spec.gap = 6;
  spec.onDismiss = [a] { a->providerMenuOpen = false; };
  ctx.Overlay(menu, std::move(spec));
  return holder;
}

// The setup card for a preset chosen from the menu. A mode that is not a direct provider gets only
// its name and a hint, with no key field and no save button.
gui::Element& presetSetupIsland(gui::Frame& ctx, App& app, const workbench::providerPreset& pre,
                                const theme::Palette& p) {
  App* a = &app;
  gui::Element& c = card(ctx, 14, 16, 16);
  c.Add(ctx.Text(pre.name).FontSize(14).Weight(500).SingleLine());
  if (!store::DirectProvider(pre.mode)) {
    c.Add(widget::Hint(ctx, "Grok 订阅还没接上。账号服务接上之后，可以在这里登录。"));
    return c;
  }
  c.Add(labeledInput(ctx, app, "API 密钥", "API秘钥输入", &app.editProviderKey, true, p));
  c.Add(fetchModelsButton(ctx, app));
  c.Add(modelPickList(ctx, app, p));
  c.Add(providerMessages(ctx, app));
  // The preset's fields are captured one by one, so the save does not depend on the pre reference
  // once the frame is over.
  c.Add(atStart(ctx, outlineButton(ctx, "保存", "保存").OnClick([a, id = pre.id, name = pre.name, url = pre.baseURL,
                                                                 mode = pre.mode] {
    workbench::savePresetConnection(*a, id, name, url, mode);
  })));
  return c;
}

// The form for a provider typed in by hand. It binds the app.newProvider fields, apart from the
// app.editProvider fields of the other two forms, so a draft here does not overwrite an edit
// there.
gui::Element& customProviderIsland(gui::Frame& ctx, App& app, const theme::Palette& p) {
  App* a = &app;
  gui::Element& c = card(ctx, 16, 16, 12);
  c.Add(ctx.Text("自定义服务商").FontSize(14).Weight(500).SingleLine());
  c.Add(labeledInput(ctx, app, "服务商名称", "服务商名称输入", &app.newProviderName, false, p));
  c.Add(labeledInput(ctx, app, "API 地址", "API地址输入", &app.newProviderURL, false, p));
  c.Add(labeledInput(ctx, app, "API 密钥", "API秘钥输入", &app.newProviderKey, true, p));
  c.Add(widget::Hint(ctx, "可以留空。没有密钥时，对话先用预览回复。"));
  c.Add(labeledInput(ctx, app, "模型 ID", "模型ID输入", &app.newModelID, false, p));
  c.Add(fetchModelsButton(ctx, app));
  c.Add(fetchedModelList(ctx, app, p));
  c.Add(providerMessages(ctx, app));
  c.Add(atStart(ctx, outlineButton(ctx, "保存", "保存").OnClick([a] { workbench::saveAddedModel(*a); })));
  return c;
}

}  // namespace

// Null stands for no marks, which saves callers from adding an empty row that would still take up
// a gap. Each icon carries a label, since it has no text beside it.
gui::Element* capabilityMarks(gui::Frame& ctx, bool thinking, bool vision, bool video) {
  if (!thinking && !vision && !video) return nullptr;
  gui::Element& row = ctx.Row().Gap(6).AlignItems(gui::Align::Center).NoShrink().Foreground(ctx.theme().mutedText);
  if (thinking) row.Add(ctx.Icon(icons::Brain, 14, 14).Label("支持思考", "image"));
  if (vision) row.Add(ctx.Icon(icons::Picture, 14, 14).Label("支持看图", "image"));
  if (video) row.Add(ctx.Icon(icons::Video, 14, 14).Label("支持视频", "image"));
  return &row;
}

void settingsProviders(gui::Frame& ctx, App& app, const theme::Palette& p, gui::Element& into) {
  gui::Element& page = ctx.Column().Width(gui::Length::Share()).Gap(12);
  for (const auto& r : workbench::providerRows(app)) page.Add(providerIsland(ctx, app, r, p));
  page.Add(addProviderButton(ctx, app, p));
  // providerEditor tells which form is being added: kNewEditor means the custom form, a preset's
  // ID means its setup card. An ID that matches neither adds no card.
  if (app.providerAdding && app.providerEditor == workbench::kNewEditor) page.Add(customProviderIsland(ctx, app, p));
  if (app.providerAdding) {
    if (const workbench::providerPreset* pre = workbench::presetByID(app.providerEditor))
      page.Add(presetSetupIsland(ctx, app, *pre, p));
  }
  into.Add(page);
}

}  // namespace settings

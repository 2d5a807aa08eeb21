// The settings window: the modal panel, its navigation column, the page header, the general page
// and the form parts the provider pages share (labelled fields, the eye button, button styles).
#include <algorithm>
#include <array>

#include <imgui.h>

#include "icons/icons.h"
#include "people/people.h"
#include "settings/pages.h"
#include "settings/settings.h"
#include "widget/islands.h"
#include "widget/widget.h"
#include "workbench/fetch.h"

namespace settings {
namespace {

// One entry of the navigation column. Its position in tabs() is the number kept in
// App::settingsTab, and the same label serves as the page's heading.
struct tabInfo {
  const char* label;
  const gui::Svg* icon;
};

// The order is fixed by the switch in settingsPage: 1 is the providers, 2 the models, 3 the
// updates, and 0 falls to the general page. A further entry also needs the bound of 3 raised in
// settingsNav and settingsPage, or choosing it would show the general page.
const std::array<tabInfo, 4>& tabs() {
  static const std::array<tabInfo, 4> t = {{
      {"通用", &icons::Sliders},
      {"服务商", &icons::Key},
      {"模型", &icons::Chip},
      {"更新", &icons::Upgrade},
  }};
  return t;
}

// The value is what App::appearance holds and what gets stored; the label is what the menu shows.
struct appearanceChoice {
  const char* value;
  const char* label;
};
// The first entry doubles as the fallback: appearanceMenu shows its label when no value matches.
constexpr std::array<appearanceChoice, 3> kAppearances = {{
    {"system", "跟随系统"},
    {"light", "浅色"},
    {"dark", "深色"},
}};

// The trigger, the open check, the overlay and both closing callbacks must use this one key, or
// the menu would not open or close with its trigger.
constexpr const char* kAppearanceMenuKey = "settings-appearance-menu";

// Length of one panel side. Above 80 it leaves 40 on both ends, at 80 or less a quarter on both
// ends, then applies the cap and a floor of 1. So 1000 with cap 900 gives 920, cut to 900; 60
// gives 60 - 30 = 30; 81 gives 1; and 1 gives 0.5, raised to 1.
float panelSide(float side, float cap) {
  const float margin = side <= 80 ? side / 4 : 40;
  return std::max(1.0f, std::min(side - 2 * margin, cap));
}

// A changed general setting is written at once; a failed write puts the old value back.
// Closing the window stops a model-list fetch that still runs: nobody is left to see its result.
void closeSettings(workbench::App& app) {
  // The chosen tab stays in settingsTab, so opening the window again returns to the same page.
  app.settingsOpen = false;
  if (app.fetching) workbench::abandonFetch(app);
}

// The member pointer selects the setting, so one body serves the switch and the theme menu. T is
// deduced from both the field and the value, which must therefore have the same type: a
// std::string field needs a std::string, not a literal.
template <class T>
void commitGeneral(workbench::App& app, T workbench::App::*field, T value) {
  // The new value has to be in the app before persistSettings runs, since that call takes no value
  // of its own. The old one is kept aside for a failed write. The notice is set on failure and
  // cleared by the next write that succeeds.
  T before = app.*field;
  app.*field = std::move(value);
  if (!app.persistSettings()) {
    app.*field = std::move(before);
    app.settingsNotice = std::string(workbench::kWriteFailedText);
  } else {
    app.settingsNotice.clear();
  }
}

}  // namespace

// The two sides are worked out separately: a window of 1000 by 600 gives 900 by 520, where the
// width meets its cap and the height does not.
gui::Vec2 panelSize(gui::Vec2 window) { return gui::Vec2{panelSide(window.x, 900), panelSide(window.y, 700)}; }

// Builds the panel for one frame and fills it with the navigation and the chosen page. It does not
// look at settingsOpen, so the caller decides whether the window is drawn. The still flag is
// handed on to the page and not read here.
void settings(gui::Frame& ctx, workbench::App& app, bool still, const theme::Palette& p) {
  const gui::Vec2 size = panelSize(ctx.WindowSize());
  gui::Element& panel = ctx.Row()
                            .Size(size.x, size.y)
                            .Radius(14)
                            .Clip()
                            .Fill(widget::settingsPanelFill(ctx))
                            .AlignItems(gui::Align::Stretch)
                            .Label("设置面板", "dialog");
  // The outline is drawn in the dark theme alone.
  if (ctx.theme().dark) panel.Border(1, widget::settingsIslandBorder(ctx));

  // The panel's layer goes first, so the menus its pages open lie above it.
  workbench::App* a = &app;
  gui::OverlaySpec spec;
  spec.key = "settings";
  spec.modal = true;
  spec.backdrop = gui::Color{0, 0, 0, 115};
  // Dismissal takes the same route as the close button, so a running fetch is abandoned here too.
  // The callback keeps a pointer to the app, which must outlive it.
  spec.onDismiss = [a] { closeSettings(*a); };
  ctx.Overlay(panel, std::move(spec));

  // The overlay was given this same panel element, so content added after the registration still
  // appears in it.
  settingsNav(ctx, app, p, panel);
  settingsPage(ctx, app, still, p, panel);
}

// Lays a strip over the top of the window, as wide as the window and as high as the taller of the
// title row and the reported title bar. It is an overlay of its own, so it has to be registered
// after the settings panel to lie above it.
void windowDragStrip(gui::Frame& ctx) {
  const float h = std::max(widget::kTitleRowHeight, ctx.TitleBarHeight());
  gui::Element& strip = ctx.Stack()
                            .Size(ctx.WindowSize().x, h)
                            .Absolute(0, 0)
                            .DragsWindow()
                            .Label("拖动窗口", "group");
  gui::OverlaySpec spec;
  spec.key = "window-drag-strip";
  spec.point = gui::Vec2{0, 0};
  // The strip is part of the window and not a popup, so a press elsewhere must not dismiss it.
  spec.dismissOnOutside = false;
  ctx.Overlay(strip, std::move(spec));
}

// Adds the column of tabs to the panel. The tabs only change state in the app; settingsPage reads
// settingsTab and picks the content.
void settingsNav(gui::Frame& ctx, workbench::App& app, const theme::Palette& p, gui::Element& into) {
  const gui::Theme& t = ctx.theme();
  gui::Element& column = ctx.Column()
                             .Width(190)
                             .Height(gui::Length::Share())
                             .NoShrink()
                             .Padding(16, 10, 12, 10)
                             .Gap(2);
  // The divider is a strip one unit wide inside the column's right edge, from box.x + box.w - 1 to
  // box.x + box.w. The colour is captured by value so that the painter does not refer to this
  // call's locals.
  const gui::Color divider = widget::settingsNavDivider(ctx);
  column.PaintOver([divider](ImDrawList* list, const gui::Rect& box) {
    list->AddRectFilled(ImVec2(box.x + box.w - 1, box.y), ImVec2(box.x + box.w, box.y + box.h), divider.Packed());
  });
  workbench::App* a = &app;
  for (int i = 0; i < int(tabs().size()); ++i) {
    const tabInfo& tab = tabs()[i];
    // A settingsTab outside 0 to 3 marks the first tab, in step with the page that settingsPage
    // then shows. With 7, for example, no index matches and the second condition selects entry 0.
    const bool chosen = app.settingsTab == i || (i == 0 && (app.settingsTab < 0 || app.settingsTab > 3));
    gui::Element& b = ctx.Row()
                          .Width(gui::Length::Share())
                          .Height(36)
                          .Padding(0, 10)
                          .Radius(8)
                          .Gap(8)
                          .AlignItems(gui::Align::Center)
                          .JustifyContent(gui::Justify::Start)
                          .Label(tab.label, "tab")
                          .Selected(chosen)
                          .Foreground(chosen ? t.text : t.mutedText)
                          .OnClick([a, i] {
                            // Pressing the current tab returns before the clean-up, so an open
                            // editor and its notice survive.
                            if (a->settingsTab == i) return;
                            a->settingsTab = i;
                            // Leaving a page drops the provider page's passing state: the open
                            // editor, the add form, the menu, the notice and a running model-list
                            // fetch. Without this, coming back would show a half-finished form, or
                            // a fetch could deliver to a page no longer shown.
                            a->providerEditor.clear();
                            a->providerAdding = false;
                            a->providerMenuOpen = false;
                            a->providerNotice.clear();
                            workbench::abandonFetch(*a);
                          });
    widget::settingsCanvasFill(ctx, b, p, chosen);
    b.Add(ctx.Icon(*tab.icon, 16, 16)).Add(ctx.Text(tab.label).FontSize(14).SingleLine());
    column.Add(b);
  }
  into.Add(column);
}

// Puts a fixed header above a scrolling body. The header is added to the page and not to the
// scroll area, so the title and the close button stay in place while the content moves.
void settingsPage(gui::Frame& ctx, workbench::App& app, bool still, const theme::Palette& p, gui::Element& into) {
  // The clamp guards the index into tabs() below: a stored 9 would otherwise read past the four
  // entries.
  const int tab = app.settingsTab >= 0 && app.settingsTab <= 3 ? app.settingsTab : 0;
  gui::Element& page = ctx.Column().Grow().MinWidth(0).Height(gui::Length::Share());
  gui::Element& header = ctx.Row()
                             .Height(64)
                             .Width(gui::Length::Share())
                             .NoShrink()
                             .Padding(0, 16, 0, 28)
                             .AlignItems(gui::Align::Center);
  workbench::App* a = &app;
  gui::Element& close = widget::IconButton(ctx, "关闭设置", icons::Cross, p);
  close.OnClick([a] { closeSettings(*a); });
  header.Add(ctx.Text(tabs()[tab].label).FontSize(20).Weight(600).SingleLine()).Add(ctx.Spacer()).Add(close);
  page.Add(header);

  gui::Element& scroll = ctx.Scroll("settings-content").Grow().MinHeight(0).Width(gui::Length::Share());
  scroll.Label("设置内容", "group");
  gui::Element& body = ctx.Column().Width(gui::Length::Share()).Padding(4, 28, 28, 28).Gap(22);
  // The raw value is switched on here, yet it agrees with the clamped one, because everything
  // outside 1 to 3 reaches the default case. The updates page returns its element, while the other
  // pages append to body themselves.
  switch (app.settingsTab) {
    case 1:
      settingsProviders(ctx, app, p, body);
      break;
    case 2:
      settingsModels(ctx, app, p, body);
      break;
    case 3:
      body.Add(updatesPage(ctx, app, still, p));
      break;
    default:
      settingsGeneral(ctx, app, still, p, body);
      break;
  }
  scroll.Add(body);
  page.Add(scroll);
  into.Add(page);
}

void settingsGeneral(gui::Frame& ctx, workbench::App& app, bool still, const theme::Palette& p, gui::Element& into) {
  // The correction that follows changes the value in memory and writes nothing. It comes before
  // appearanceMenu is called, so exactly one menu entry counts as current.
  const gui::Theme& t = ctx.theme();
  // An unknown stored value shows, and counts, as following the system.
  if (app.appearance != "light" && app.appearance != "dark") app.appearance = "system";

  gui::Element& account = ctx.Row().Gap(12).Padding(10, 0).AlignItems(gui::Align::Center);
  gui::Element& who = ctx.Column().Gap(2).Grow().MinWidth(0);
  who.Add(ctx.Text("未登录").FontSize(15).Weight(600).SingleLine());
  who.Add(widget::Hint(ctx, "还没有登录。账号会留在这台电脑上，接上之后出现在这里。"));
  account.Add(people::accountFace(ctx, app, still, 40)).Add(who);
  into.Add(widget::settingsGroup(ctx, "账户", {&account}));

  workbench::App* a = &app;
  gui::Element& sleepRow = ctx.Row().Padding(10, 0).AlignItems(gui::Align::Center);
  sleepRow.Add(ctx.Text("禁止休眠").FontSize(14).Grow().MinWidth(0));
  // The callback receives the wanted state. When the write fails, commitGeneral restores
  // preventSleep and the next frame draws the switch in its old position.
  sleepRow.Add(widget::Switch(ctx, "禁止休眠", app.preventSleep,
                              [a](bool on) { commitGeneral(*a, &workbench::App::preventSleep, on); }));
  std::vector<gui::Element*> system = {
      &sleepRow,
      &widget::Hint(ctx, "打开之后，接入系统接口时会请求这台电脑不要因空闲入睡。合盖和关机仍然会停。现在只记住这个选择。"),
  };
  // The theme menu reports through the same settingsNotice, so a failed theme change also shows
  // its message in this group.
  if (!app.settingsNotice.empty()) system.push_back(&dangerLine(ctx, app.settingsNotice));
  into.Add(widget::settingsGroup(ctx, "系统", system));

  gui::Element& themeRow = ctx.Row().Padding(10, 0).AlignItems(gui::Align::Center);
  themeRow.Add(ctx.Text("主题").FontSize(14).Grow().MinWidth(0)).Add(appearanceMenu(ctx, app, p));
  into.Add(widget::settingsGroup(ctx, "外观", {&themeRow}));
  (void)t;
}

// Returns the trigger on every path. The menu itself is built only in frames where its key is
// open, and it goes to the overlay layer, not into the returned element.
gui::Element& appearanceMenu(gui::Frame& ctx, workbench::App& app, const theme::Palette& p) {
  const gui::Theme& t = ctx.theme();
  const char* shown = kAppearances[0].label;
  for (const auto& c : kAppearances)
    if (app.appearance == c.value) shown = c.label;
  gui::Element& trigger = ctx.Row()
                              .Key("settings-appearance")
                              .Height(32)
                              .NoShrink()
                              .Padding(0, 10)
                              .Radius(8)
                              .Gap(6)
                              .Border(1, p.Border)
                              .AlignItems(gui::Align::Center)
                              .Label("选择主题", "select")
                              .Toggles(kAppearanceMenuKey);
  widget::settingsRaised(ctx, trigger);
  trigger.Add(ctx.Text(shown).FontSize(13).SingleLine());
  trigger.Add(ctx.Icon(icons::ChevronDown, 14, 14).Foreground(t.mutedText));
  if (!ctx.IsOpen(kAppearanceMenuKey)) return trigger;

  gui::Element& menu = ctx.Column().Label("主题菜单", "menu");
  styleMenuPanel(ctx, menu, 168, p);
  workbench::App* a = &app;
  // The callbacks run outside this call's flow, so they keep a pointer to the state that holds the
  // open keys.
  gui::UiState* ui = &ctx.State();
  for (const auto& c : kAppearances) {
    const bool current = app.appearance == c.value;
    gui::Element& item = ctx.Row()
                             .Width(gui::Length::Share())
                             .Height(32)
                             .Padding(0, 8)
                             .Radius(6)
                             .AlignItems(gui::Align::Center)
                             .Label(c.label, "option")
                             .Selected(current)
                             .OnClick([a, ui, value = std::string(c.value)] {
                               // The menu closes first, whatever follows. Picking the current
                               // entry therefore closes it without a write, and a failed write
                               // does not leave it open.
                               ui->open.erase(kAppearanceMenuKey);
                               if (a->appearance == value) return;
                               commitGeneral(*a, &workbench::App::appearance, value);
                             });
    theme::FillHover(item, gui::kTransparent, p.Hover, p.Hover);
    item.Add(ctx.Text(c.label).FontSize(13).Grow().MinWidth(0).SingleLine());
    if (current) item.Add(ctx.Icon(icons::Check, 14, 14).Label("当前主题", "image"));
    menu.Add(item);
  }
  gui::OverlaySpec spec;
  spec.key = kAppearanceMenuKey;
  // The menu is placed from the trigger's position, so both must belong to the same frame.
  spec.anchor = &trigger;
  spec.placement = gui::Placement::BelowEnd;
  spec.gap = 0;
  spec.onDismiss = [ui] { ui->open.erase(kAppearanceMenuKey); };
  ctx.Overlay(menu, std::move(spec));
  return trigger;
}

// ---- Form parts ----------------------------------------------------------------------------------

gui::Element& keyEye(gui::Frame& ctx, workbench::App& app, const theme::Palette& p) {
  // One flag in the app serves all key fields: this button flips it and labeledInput reads it when
  // choosing whether to mask. The label and the icon name what the next press does, so an open key
  // shows the hiding variant.
  workbench::App* a = &app;
  gui::Element& b = ctx.Stack()
                        .Size(22, 22)
                        .NoShrink()
                        .Radius(6)
                        .AlignItems(gui::Align::Center)
                        .Foreground(ctx.theme().mutedText)
                        .Label(app.providerKeyOpen ? "隐藏密钥" : "查看密钥")
                        .OnClick([a] { a->providerKeyOpen = !a->providerKeyOpen; });
  widget::settingsIslandHover(ctx, b, p);
  b.Add(ctx.Icon(app.providerKeyOpen ? icons::EyeOff : icons::Eye, 14, 14));
  return b;
}

// Builds a caption above a text field. The input edits the caller's string through the pointer, so
// that string must outlive the frame. The input's key is made from a11y, so two fields shown
// together need different names. A secret field also gets the eye button beside its caption.
gui::Element& labeledInput(gui::Frame& ctx, workbench::App& app, std::string label, std::string a11y,
                           std::string* field, bool secret, const theme::Palette& p) {
  gui::Element& col = ctx.Column().Width(gui::Length::Share()).Gap(6);
  if (secret) {
    gui::Element& head = ctx.Row().AlignItems(gui::Align::Center).Gap(4);
    head.Add(widget::FieldLabel(ctx, std::move(label))).Add(keyEye(ctx, app, p));
    col.Add(head);
  } else {
    col.Add(widget::FieldLabel(ctx, std::move(label)));
  }
  gui::Element& input = ctx.Input(field, "settings-field:" + a11y)
                            .Width(gui::Length::Share())
                            .Height(widget::kFieldHeight)
                            .Padding(0, 10)
                            .Radius(8)
                            .Border(1, p.Border)
                            .Fill(widget::settingsIsland(ctx))
                            .Label(a11y, "textbox");
  // Masking applies only to a secret field while the keys are hidden; other fields ignore the
  // flag.
  if (secret && !app.providerKeyOpen) input.Masked();
  col.Add(input);
  return col;
}

// No click handler is attached here; the returned element is the caller's to wire up.
gui::Element& dangerButton(gui::Frame& ctx, std::string label) {
  const gui::Color danger = ctx.theme().danger;
  gui::Element& b = ctx.Row()
                        .Height(32)
                        .NoShrink()
                        .Padding(0, 14)
                        .Radius(8)
                        .Border(1, danger)
                        .AlignItems(gui::Align::Center)
                        .Foreground(danger)
                        .Label(label);
  // Hovered and pressed use the same tint, the danger colour at 14 percent opacity over a
  // transparent rest state.
  theme::FillHover(b, gui::kTransparent, gui::WithAlpha(danger, 0.14f), gui::WithAlpha(danger, 0.14f));
  // The label is moved last because the accessibility name above needed it first; moving it
  // earlier could leave that name empty.
  b.Add(ctx.Text(std::move(label)).FontSize(13).Weight(500).SingleLine());
  return b;
}

// The visible text and the accessibility name are separate, so a short caption can carry a more
// exact name. As with dangerButton, the caller attaches the action.
gui::Element& outlineButton(gui::Frame& ctx, std::string text, std::string a11y) {
  gui::Element& b = ctx.Row()
                        .Height(32)
                        .NoShrink()
                        .Padding(0, 14)
                        .Radius(8)
                        .Border(1, ctx.theme().border)
                        .AlignItems(gui::Align::Center)
                        .JustifyContent(gui::Justify::Start)
                        .Label(std::move(a11y));
  widget::settingsRaised(ctx, b);
  b.Add(ctx.Text(std::move(text)).FontSize(13).Weight(500).SingleLine());
  return b;
}

// Gives a menu its shared look. A width of 0 or less sets none and leaves it to the layout; the
// theme menu passes 168.
void styleMenuPanel(gui::Frame& ctx, gui::Element& panel, float width, const theme::Palette& p) {
  const gui::Theme& t = ctx.theme();
  if (width > 0) panel.Width(width);
  // In the dark theme the menu takes the surface grey, which is lighter than the background and
  // sets it apart; in the light theme it keeps the plain background.
  panel.Padding(4).Gap(2).Radius(10).Fill(t.dark ? t.surface : t.background).Border(1, p.Border);
  panel.WithShadow(gui::Shadow{0, 8, 24, gui::Color{0, 0, 0, 41}});
}

gui::Element& dangerLine(gui::Frame& ctx, std::string text) {
  return ctx.Text(std::move(text)).FontSize(13).Foreground(ctx.theme().danger);
}

}  // namespace settings

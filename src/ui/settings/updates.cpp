// The updates page of the settings window (channel, version, status, last check, the check
// button) and the sidebar's restart-to-update button.
#include <ctime>

#include "icons/icons.h"
#include "settings/settings.h"
#include "settings/store_pages.h"
#include "widget/islands.h"
#include "widget/widget.h"
#include "workbench/updates.h"

namespace settings {

namespace {

// Builds the updates page and the restart button from the App's update fields, anew on each draw.
// The page's check button hands a request to the workbench; the phase and time stored in App then
// decide which lines appear, and once the phase is updateReady the restart button exists too.
// Handlers keep pointers to App or the UI state, not to elements, because elements belong to the
// frame being built. This constant ties the channel control, its open state and its popover
// together.
constexpr const char* kChannelMenu = "update-channel";

// Formats the time in the machine's local zone. tm counts years from 1900 and months from 0, hence
// the additions. Month and day are not padded but the clock is: 7 March 2025, 9:05 becomes
// 2025年3月7日 09:05.
std::string checkedText(const base::Time& t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t.ToSys());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d年%d月%d日 %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min);
  return buf;
}

gui::Element& updateCardRow(gui::Frame& ctx) {
  return ctx.Row().Padding(12, 0).Gap(16).AlignItems(gui::Align::Center);
}

// Drawing this control also writes App: whatever channel was set before becomes \"stable\". The
// menu's panel is built only while its id is open.
gui::Element& updateChannelMenu(gui::Frame& ctx, workbench::App& app, const theme::Palette& p) {
  const gui::Theme& t = ctx.theme();
  app.updateChannel = "stable";  // the only channel offered
  gui::Element& control = ctx.Row()
                              .Height(32)
                              .Padding(0, 10)
                              .Radius(8)
                              .Gap(6)
                              .NoShrink()
                              .AlignItems(gui::Align::Center)
                              .Label("选择更新通道")
                              .Toggles(kChannelMenu);
  widget::settingsRaised(ctx, control);
  control.Add(ctx.Text("稳定版").FontSize(13).SingleLine());
  control.Add(ctx.Icon(icons::ChevronDown, 14, 14).Foreground(t.mutedText));
  if (ctx.IsOpen(kChannelMenu)) {
    gui::Element& panel = ctx.Column()
                              .Width(148)
                              .Padding(4)
                              .Radius(10)
                              .Fill(t.surface)
                              .Border(1, t.border)
                              .WithShadow({})
                              .Label("更新通道菜单", "menu");
    gui::Element& item = ctx.Row().Height(32).Padding(0, 8).Radius(6).Gap(6).AlignItems(gui::Align::Center).Label("稳定版");
    theme::FillHover(item, gui::kTransparent, p.Hover, p.Secondary);
    item.Add(ctx.Text("稳定版").FontSize(13).SingleLine().Grow());
    item.Add(ctx.Icon(icons::Check, 14, 14).Label("当前更新通道", "image"));
    gui::UiState* ui = &ctx.State();
    // With a single channel there is nothing to switch, so choosing the item just closes the menu
    // by removing its id from the open set.
    item.OnClick([ui] { ui->open.erase(kChannelMenu); });
    panel.Add(item);
    ctx.Popover(kChannelMenu, control, panel, gui::Placement::BelowEnd);
  }
  return control;
}

}  // namespace

// Lays out one card with the channel row above the version row, and below it the settings notice
// in the danger colour when there is one.
gui::Element& updatesPage(gui::Frame& ctx, workbench::App& app, bool still, const theme::Palette& p) {
  const gui::Theme& t = ctx.theme();
  gui::Element& col = ctx.Column().Gap(16);
  col.Add(ctx.Text("Kolvane 更新").FontSize(14).Foreground(t.mutedText));

  gui::Element& channel = updateCardRow(ctx);
  gui::Element& channelText = ctx.Column().Gap(4).Grow().MinWidth(0);
  channelText.Add(ctx.Text("更新通道").FontSize(14));
  channelText.Add(widget::Hint(ctx, "稳定版是安全的默认选择"));
  channel.Add(channelText).Add(updateChannelMenu(ctx, app, p));

  gui::Element& version = updateCardRow(ctx);
  gui::Element& versionText = ctx.Column().Gap(2).Grow().MinWidth(0);
  versionText.Add(ctx.Text("版本 " + workbench::runningVersion()).FontSize(14));
  // A phase without a text adds no line, so the version stands alone instead of above an empty
  // hint.
  if (auto status = workbench::updateStatusText(app.updatePhase); !status.empty())
    versionText.Add(widget::Hint(ctx, std::string(status)).Label(std::string(status), "text"));
  // A zero time means no check is recorded; formatting it would show a meaningless date.
  if (!app.updateChecked.IsZero()) versionText.Add(widget::Hint(ctx, "上次检查 " + checkedText(app.updateChecked)));
  gui::Element& check = raisedButton(ctx, "检查更新", "检查更新", 32, 12, t.text);
  workbench::App* a = &app;
  // Runs on a click, after this function has returned, so it holds a pointer to App and tests the
  // frame then; without a frame the click does nothing.
  check.OnClick([a] {
    if (a->frame) workbench::requestUpdateCheck(*a, *a->frame);
  });
  version.Add(versionText).Add(check);

  gui::Element& divider = ctx.Row().Height(1).Fill(widget::settingsIslandBorder(ctx));
  col.Add(widget::islandCard(ctx, {&channel, &divider, &version}, 4, 16));
  if (!app.settingsNotice.empty()) col.Add(ctx.Text(app.settingsNotice).FontSize(13).Foreground(t.danger));
  return col;
}

}  // namespace settings

namespace settings {

// Returns null unless an update is ready to install, so the caller must test the result before
// adding it to the sidebar.
gui::Element* updateRestartButton(gui::Frame& ctx, workbench::App& app) {
  if (app.updatePhase != workbench::updateReady) return nullptr;
  gui::Element& b = ctx.Row()
                        .Key("update-restart")
                        .Height(32)
                        .Radius(8)
                        .AlignItems(gui::Align::Center)
                        .JustifyContent(gui::Justify::Center)
                        .FillStates(gui::Color{0x2F, 0x6F, 0xED, 255}, gui::Color{0x25, 0x5E, 0xD6, 255},
                                    gui::Color{0x25, 0x5E, 0xD6, 255})
                        .Label("重新启动以更新");
  b.Add(ctx.Text("重新启动以更新").FontSize(13).SingleLine().Foreground(gui::kWhite));
  workbench::App* a = &app;
  b.OnClick([a] { workbench::restartToUpdate(*a); });
  return &b;
}

}  // namespace settings

// The root view: the one per-frame entry from the shell. It moves the workbench's own work
// forward, then lays out the columns, the overlays, the dialogs and the menus in a fixed order so
// that later ones lie above earlier ones.
#include "settings/settings.h"
#include "views/views.h"
#include "workbench/store_jobs.h"
#include "workbench/updates.h"
#include "workbench/lanes.h"

namespace views {

void view(gui::Frame& ctx, workbench::App& app) {
  // Results of background jobs first.
  // (update check, store jobs and the saved-output refresh are taken here)
  if (app.frame) workbench::pollUpdate(app, *app.frame);
  if (app.frame) workbench::takeStoreFetch(app, *app.frame);
  workbench::syncSavedOutputs(app);
  // The add-provider menu never reopens by itself with the settings window.
  if (!app.settingsOpen || app.storeOpen) app.providerMenuOpen = false;

  // Fresh per-frame anchor maps; the previous frame's are gone with it.
  FrameMaps maps;

  // The role-text editor of the bot in focus is keyed "prompt:<bot id>".
  app.flushPrompt(!app.promptFocusBot.empty() && ctx.EditorStatus("prompt:" + app.promptFocusBot).focused);
  app.tick();
  app.catchUp(app.active());
  app.syncBadge();

  const theme::Palette p = theme::Apply(ctx, app.appearance);
  const bool still = ctx.Prefs().reduceMotion;

  auto& row = ctx.Row().Grow().Fill(p.Theme.background);
  row.Add(sidebar(ctx, app, still, p, maps));
  row.Add(thread(ctx, app, still, p, maps));
  if (app.detailOpen && app.active() != nullptr) row.Add(detail(ctx, app, still, p, maps));

  if (app.storeOpen) {
    settings::extensionStore(ctx, app, p);
  } else if (app.settingsOpen) {
    settings::settings(ctx, app, still, p);
  }

  dialogs(ctx, app, still, p);
  traceDialog(ctx, app, p);
  imagePreview(ctx, app, p);

  if (app.storeOpen || app.settingsOpen || app.traceOpen || app.dialog == "bot" || app.dialog == "group") {
    settings::windowDragStrip(ctx);
  }

  drawMessageMenu(ctx, app, p, maps);
  drawTaskMenu(ctx, app, p, maps);
  drawBotMenu(ctx, app, p, maps);

  // Overlays registered above are drawn over the row, in the order given.
  ctx.Render(row);
}

}  // namespace views

// Placeholder until the sidebar lands.
#include "views/views.h"
namespace views {
gui::Element& sidebar(gui::Frame& ctx, workbench::App&, bool, const theme::Palette&, FrameMaps&) { return ctx.Column(); }
gui::Element& detail(gui::Frame& ctx, workbench::App&, bool, const theme::Palette&, FrameMaps&) { return ctx.Column(); }
void dialogs(gui::Frame&, workbench::App&, bool, const theme::Palette&) {}
void traceDialog(gui::Frame&, workbench::App&, const theme::Palette&) {}
void drawTaskMenu(gui::Frame&, workbench::App&, const theme::Palette&, const FrameMaps&) {}
void drawBotMenu(gui::Frame&, workbench::App&, const theme::Palette&, const FrameMaps&) {}
}  // namespace views

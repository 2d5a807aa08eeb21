// Placeholder until the thread view lands.
#include "views/views.h"
namespace views {
gui::Element& thread(gui::Frame& ctx, workbench::App&, bool, const theme::Palette&, FrameMaps&) { return ctx.Column().Grow(); }
void imagePreview(gui::Frame&, workbench::App&, const theme::Palette&) {}
void drawMessageMenu(gui::Frame&, workbench::App&, const theme::Palette&, const FrameMaps&) {}
}  // namespace views

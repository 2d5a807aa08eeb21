// The updates page of the settings window.
#include "settings/settings.h"

namespace settings {

gui::Element& updatesPage(gui::Frame& ctx, workbench::App&, bool, const theme::Palette&) { return ctx.Column(); }

}  // namespace settings

// The updates page of the settings window.
#include "settings/settings.h"

namespace settings {

void updatesPage(gui::Frame&, workbench::App&, bool, const theme::Palette&) {}

}  // namespace settings

// Placeholder until the settings window lands.
#include "settings/settings.h"
namespace settings {
void settings(gui::Frame&, workbench::App&, bool, const theme::Palette&) {}
void windowDragStrip(gui::Frame&) {}
}  // namespace settings

// Placeholder until the extension store lands.
#include "settings/settings.h"
namespace settings {
void extensionStore(gui::Frame&, workbench::App&, const theme::Palette&) {}
}  // namespace settings

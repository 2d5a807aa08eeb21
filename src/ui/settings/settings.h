#pragma once
// The settings window and the extension store, both drawn over the main window by the root view.
#include "gui/frame.h"
#include "theme/theme.h"
#include "workbench/app.h"

namespace settings {

// The modal settings window; drawn while app.settingsOpen is set and the store is not open.
void settings(gui::Frame& ctx, workbench::App& app, bool still, const theme::Palette& p);
// A strip over the top of the window that drags it while a modal covers the title row.
void windowDragStrip(gui::Frame& ctx);
// A model's marks (thinking, reads images, video) as small labelled icons; null when it has none.
gui::Element* capabilityMarks(gui::Frame& ctx, bool thinking, bool vision, bool video);
// The extension store overlay; drawn while the store is open.
void extensionStore(gui::Frame& ctx, workbench::App& app, const theme::Palette& p);
// The settings window's updates tab: version, status, last check, channel and the check button.
// Returns the page's column (its groups), which the window puts in its scrolling body.
gui::Element& updatesPage(gui::Frame& ctx, workbench::App& app, bool still, const theme::Palette& p);
// The sidebar's "重新启动以更新" button, as wide as its column; null until an update is ready.
gui::Element* updateRestartButton(gui::Frame& ctx, workbench::App& app);

}  // namespace settings

#pragma once
// The main window's views. Each is immediate-mode: rebuilt every frame from the workbench state,
// keeping nothing of its own but what the toolkit keeps by element key.
#include <map>
#include <string>

#include "gui/frame.h"
#include "theme/theme.h"
#include "workbench/app.h"

namespace views {

// Elements of this frame that the menus drawn last anchor to. Filled while the columns are
// built and dropped at the end of the frame, so a menu whose anchor was not drawn finds nothing.
struct FrameMaps {
  // Message bubbles by "<conversation id>/<line id>" (the thread view).
  std::map<std::string, const gui::Element*> bubbles;
  // Sidebar rows of direct conversations by conversation id, task rows by "<bot id>/<task id>".
  std::map<std::string, const gui::Element*> botRows;
  std::map<std::string, const gui::Element*> taskRows;
};

// One frame of the main window: jobs taken in, the turn engine driven, the columns, the overlays,
// the dialogs and the menus, in that order (root.cpp).
void view(gui::Frame& ctx, workbench::App& app);

// The columns.
gui::Element& sidebar(gui::Frame& ctx, workbench::App& app, bool still, const theme::Palette& p, FrameMaps& maps);
gui::Element& thread(gui::Frame& ctx, workbench::App& app, bool still, const theme::Palette& p, FrameMaps& maps);
gui::Element& detail(gui::Frame& ctx, workbench::App& app, bool still, const theme::Palette& p, FrameMaps& maps);

// Overlays, dialogs and menus.
void dialogs(gui::Frame& ctx, workbench::App& app, bool still, const theme::Palette& p);
void traceDialog(gui::Frame& ctx, workbench::App& app, const theme::Palette& p);
void imagePreview(gui::Frame& ctx, workbench::App& app, const theme::Palette& p);
void drawMessageMenu(gui::Frame& ctx, workbench::App& app, const theme::Palette& p, const FrameMaps& maps);
void drawTaskMenu(gui::Frame& ctx, workbench::App& app, const theme::Palette& p, const FrameMaps& maps);
void drawBotMenu(gui::Frame& ctx, workbench::App& app, const theme::Palette& p, const FrameMaps& maps);

}  // namespace views

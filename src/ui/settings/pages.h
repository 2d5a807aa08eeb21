#pragma once
// The settings window's pages and the form parts they share; the root view sees only settings.h.
#include <string>

#include "gui/frame.h"
#include "theme/theme.h"
#include "workbench/app.h"

namespace settings {

// The panel's size for a window: a margin of a quarter of a side up to 80, else 40, each side
// capped (900 wide, 700 high) and at least 1.
gui::Vec2 panelSize(gui::Vec2 window);

void settingsNav(gui::Frame& ctx, workbench::App& app, const theme::Palette& p, gui::Element& into);
void settingsPage(gui::Frame& ctx, workbench::App& app, bool still, const theme::Palette& p, gui::Element& into);
void settingsGeneral(gui::Frame& ctx, workbench::App& app, bool still, const theme::Palette& p, gui::Element& into);
gui::Element& appearanceMenu(gui::Frame& ctx, workbench::App& app, const theme::Palette& p);
void settingsProviders(gui::Frame& ctx, workbench::App& app, const theme::Palette& p, gui::Element& into);
void settingsModels(gui::Frame& ctx, workbench::App& app, const theme::Palette& p, gui::Element& into);

// A label over a text input bound to *field; a secret one carries the eye button and is masked
// while app.providerKeyOpen is clear.
gui::Element& labeledInput(gui::Frame& ctx, workbench::App& app, std::string label, std::string a11y,
                           std::string* field, bool secret, const theme::Palette& p);
gui::Element& keyEye(gui::Frame& ctx, workbench::App& app, const theme::Palette& p);
gui::Element& dangerButton(gui::Frame& ctx, std::string label);
gui::Element& outlineButton(gui::Frame& ctx, std::string text, std::string a11y);
// The look of a popover menu panel: width (when above 0), padding 4, gap 2, radius 10.
void styleMenuPanel(gui::Frame& ctx, gui::Element& panel, float width, const theme::Palette& p);
// A failure line at size 13 in the danger colour.
gui::Element& dangerLine(gui::Frame& ctx, std::string text);

// Part of the provider forms: the fetch button, the two lists of listed models, the notices.
gui::Element& fetchModelsButton(gui::Frame& ctx, workbench::App& app);
gui::Element* fetchedModelList(gui::Frame& ctx, workbench::App& app, const theme::Palette& p);
gui::Element* modelPickList(gui::Frame& ctx, workbench::App& app, const theme::Palette& p);
gui::Element& providerMessages(gui::Frame& ctx, workbench::App& app);

}  // namespace settings

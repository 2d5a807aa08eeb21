#pragma once
// What the sidebar, the detail panel and its tabs, the dialogs and the run trace share with each
// other and with the thread view: the menu panel look and menu entry, the bot identity of the
// thread header, and the small pure helpers their tests reach.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/frame.h"
#include "gui/svg.h"
#include "store/task.h"
#include "theme/theme.h"
#include "views/views.h"
#include "workbench/app.h"

namespace views {

// ---- Menus -------------------------------------------------------------------------------------

// The look of every popover menu panel of the main window (width 0: as wide as its content).
void styleMenuPanel(const gui::Frame& ctx, gui::Element& panel, float width, const theme::Palette& p);
// One menu entry: the caller tests its click (OnClick on the returned element).
gui::Element& taskMenuRow(gui::Frame& ctx, std::string label, const gui::Svg& icon, bool danger);
// Where a menu opened by a right press on an element goes: the pointer's place in the window.
inline gui::Vec2 menuPointAt(gui::Vec2 pointer) { return pointer; }

// Opens the extension store over the main window (closing the settings window).
void openStore(workbench::App& app);

// ---- Sidebar -----------------------------------------------------------------------------------

// The avatar of a room with its unread badge (the sidebar's rows).
gui::Element& conversationAvatar(gui::Frame& ctx, workbench::App& app, const workbench::conversation& conv, bool busy,
                                 bool still, float size);

// ---- Detail panel ------------------------------------------------------------------------------

// The labels of the active conversation's tabs.
std::vector<std::string> detailLabels(const workbench::conversation& conv);
// Resets detailTab to 0 when it lies outside the active conversation's tabs.
void clampDetailTab(workbench::App& app);
// The id of the bot's direct conversation, or empty.
std::string directID(workbench::App& app, std::string_view botID);
// Asks to confirm removing a member from the active group.
void askRemove(workbench::App& app, std::string_view memberID);
// The face button with its colour picker and the renamable name of a bot (the thread header).
gui::Element& botIdentity(gui::Frame& ctx, workbench::App& app, const std::string& botID, bool still,
                          const theme::Palette& p);
// Sets the bot's colour and writes it; the old colour comes back with a notice when that fails.
void pickBotColor(workbench::App& app, const std::string& botID, const std::string& swatchID);
// Commits a bot name already put into its member record (prev: the name before).
void commitBotName(workbench::App& app, const std::string& botID, const std::string& prev);

// ---- Tab bodies --------------------------------------------------------------------------------

gui::Element& tasksPanel(gui::Frame& ctx, workbench::App& app, const std::string& botID, const theme::Palette& p,
                         FrameMaps& maps);
gui::Element& materialsPanel(gui::Frame& ctx, workbench::App& app, const workbench::conversation& conv,
                             const theme::Palette& p);
gui::Element& agentSettings(gui::Frame& ctx, workbench::App& app, const std::string& botID, const theme::Palette& p);

// Tasks: the schedule line, the paused-run line, a task by id, the delete confirmation.
std::string taskWhen(const store::Task& t);
std::string taskStatus(const workbench::App& app, std::string_view botID, std::string_view taskID);
const store::Task* taskByID(const workbench::botConfig& cfg, std::string_view taskID);
void askDeleteTask(workbench::App& app, std::string_view botID, std::string_view taskID);

// Materials: the folder of a conversation's artifacts (empty without a data folder or bot).
base::Result<std::filesystem::path> artifactDir(const workbench::App& app, const workbench::conversation& conv);
const gui::Svg& artifactIcon(std::string_view kind);
// Shows one artifact in the file manager; panelNotice says when that cannot be done. The name
// must be a plain file name of an existing file in the folder.
void revealMaterial(workbench::App& app, const std::filesystem::path& folder, std::string_view name);

// Editors: id lists of the check lists.
std::vector<std::string> extensionIDs(const workbench::App& app);
std::vector<std::string> mergeIDs(const std::vector<std::string>& first, const std::vector<std::string>& second);
std::vector<std::string> preferSelected(const std::vector<std::string>& ids, const std::vector<std::string>& selected);
std::vector<std::string> toggleID(std::vector<std::string> ids, const std::string& id, bool on);

// ---- Dialogs -----------------------------------------------------------------------------------

std::vector<std::string> selectedBots(const workbench::App& app);
// The title and text of a confirmation dialog by name (empty title: not a confirmation).
std::pair<std::string, std::string> confirmTexts(workbench::App& app, std::string_view dialog);

// ---- Run trace ---------------------------------------------------------------------------------

inline constexpr size_t kTraceClip = 4000;  // characters of a tool text shown
std::string clipTrace(std::string_view text);
std::string traceToolLabel(std::string_view name);
std::string stepModelName(const workbench::toolStep& step, std::string_view turnModel);
gui::Vec2 tracePanelSize(gui::Vec2 window);
void loadSavedTraceTools(workbench::App& app);

}  // namespace views

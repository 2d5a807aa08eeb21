#pragma once
// The extension store's pages and the list model behind them: shared by the list page
// (store.cpp), the installed page (installed.cpp), the connector settings (connector.cpp) and
// the detail page (detail.cpp). Everything is rebuilt from the store fields of App every frame.
#include <string>
#include <string_view>
#include <vector>

#include "connect/extension_fetch.h"
#include "connect/mcp_server.h"
#include "gui/frame.h"
#include "theme/theme.h"
#include "workbench/app.h"

namespace settings {

// ---- store.cpp: overlay, header, list page, entries ----

gui::Element& storeListPage(gui::Frame& ctx, workbench::App& app, const theme::Palette& p);
gui::Element& storeHeader(gui::Frame& ctx, workbench::App& app, std::string title, std::string smallTitle, bool back,
                          const theme::Palette& p);
gui::Element& storeAddButton(gui::Frame& ctx, workbench::App& app, bool large, const connectors::CatalogPlugin& plugin,
                             const theme::Palette& p);
gui::Element& storeLetterView(gui::Frame& ctx, std::string_view text);
// The letter shown for a text: its first character, a-z upper-cased; "?" for none.
std::string storeLetter(std::string_view text);
// A grid of two columns holding the cells in order.
gui::Element& twoColumns(gui::Frame& ctx, const std::vector<gui::Element*>& cells, float gap);
// A raised button with one line of text (the settings window's outline look).
gui::Element& raisedButton(gui::Frame& ctx, std::string text, std::string label, float height, float padH,
                           gui::Color fg);

std::vector<connectors::CatalogPlugin> storePlugins(const workbench::App& app);
std::vector<connectors::CatalogPlugin> visiblePlugins(const workbench::App& app);
std::vector<std::string> storeChipLabels(const workbench::App& app);
std::string activeCategory(const workbench::App& app, const std::vector<std::string>& chips);
std::string storeCategoryLabel(std::string_view category);
std::string pluginBlob(const connectors::CatalogPlugin& plugin);
// An entry made from an installed extension the catalog lacks.
connectors::CatalogPlugin entryFromExtension(const connectors::Extension& e);
std::string displayName(const connectors::CatalogPlugin& plugin);

// ---- installed.cpp ----

gui::Element& storeInstalledPage(gui::Frame& ctx, workbench::App& app, const theme::Palette& p);
void refreshSkills(workbench::App& app);
std::string skillBlurb(const workbench::App& app, std::string_view name);
std::vector<connectors::CatalogPlugin> installedPlugins(const workbench::App& app);
std::vector<connectors::CatalogPlugin> installedEntries(const workbench::App& app);
connectors::CatalogPlugin hydrateInstalled(const workbench::App& app, connectors::CatalogPlugin entry);
std::string extensionSummary(const connectors::CatalogPlugin& entry);
bool extensionLinked(const workbench::App& app, const connectors::CatalogPlugin& entry);

// ---- connector.cpp ----

bool pluginNeedsSettings(const connectors::CatalogPlugin& plugin);
gui::Element& storeSettingsGroup(gui::Frame& ctx, workbench::App& app, const connectors::CatalogPlugin& plugin,
                                 const theme::Palette& p);
std::string& fieldDraft(workbench::App& app, const connectors::MCPServer& server, const connectors::ServerField& field);
std::string fieldInputLabel(const connectors::MCPServer& server, std::string_view label);
bool asksForClient(const std::vector<connectors::ServerField>& fields);
bool settingsFilled(const workbench::App& app, const connectors::MCPServer& server);
void saveServerSettings(workbench::App& app, const connectors::MCPServer& server);
void saveRemoteToken(workbench::App& app, const connectors::MCPServer& server);
void clearServerSettings(workbench::App& app, const connectors::MCPServer& server);
// Whether a setting holds a secret (a token, a client secret, a header value): typed hidden.
bool secretField(std::string_view key);
// The loopback address a user's own sign-in client must be registered with.
std::string callbackAddress();

// ---- detail.cpp ----

gui::Element& storeDetailPage(gui::Frame& ctx, workbench::App& app, const theme::Palette& p);
struct foundPlugin {
  connectors::CatalogPlugin plugin;
  bool found = false;
};
foundPlugin storePlugin(const workbench::App& app, std::string_view id);
std::string serverLine(const connectors::MCPServer& server);
bool catalogHas(const workbench::App& app, std::string_view id);
void openPluginPage(workbench::App& app, const connectors::CatalogPlugin& entry);

}  // namespace settings

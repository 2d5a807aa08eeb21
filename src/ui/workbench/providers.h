#pragma once
// The provider page's operations: the built-in presets, which stored providers get a card, the
// page's states (a card open, a preset being set up, the custom form) and every save. Failures
// never return: the failing step's text goes to providerNotice and the steps stop; what was
// written before stays written.
#include <string>
#include <string_view>
#include <vector>

#include "store/providers.h"
#include "workbench/app.h"

namespace workbench {

inline constexpr std::string_view kNeedKeyText = "请填写 API 密钥。";
inline constexpr std::string_view kNeedURLText = "请填写 API 地址。";
inline constexpr std::string_view kNoSuchProviderText = "没有这个服务商。";
inline constexpr std::string_view kSaveProviderFirstText = "先保存这家服务商。";
inline constexpr std::string_view kCustomChoice = "新供应商";
inline constexpr std::string_view kNewEditor = "new";

struct providerPreset {
  std::string id, name, mode, baseURL;
};
// In menu order. Tests point a preset's base URL at a local server.
std::vector<providerPreset>& providerPresets();
const providerPreset* presetByID(std::string_view id);

struct providerRow {
  std::string id, name, mode;
  bool exists = true;
  bool hasKey = false;
  store::ProviderInfo provider;
};
// A stored provider that gets a card: keyed; not a keyless "dashscope"; a preset only with a key.
bool providerConnected(const store::ProviderInfo& p);
std::vector<providerRow> providerRows(const App& app);
// The presets the add menu offers: those without a card.
std::vector<const providerPreset*> menuPresets(const App& app);

void beginPresetSetup(App& app, std::string_view id);
void beginCustomProvider(App& app);
void openProviderEditor(App& app, std::string_view id);

void savePresetConnection(App& app, std::string_view id, std::string_view name, std::string_view baseURL,
                          std::string_view mode);
void saveConnectedPreset(App& app);
void addPickedModels(App& app, std::string_view providerID);
void saveOpenProvider(App& app);
void saveProviderFields(App& app);
void saveAddedModel(App& app);
void finishAdd(App& app);
void addModelToOpenProvider(App& app);
void removeProviderModel(App& app, std::string_view providerID, std::string_view modelID);
// Run by the "delete-provider" confirmation for providerPick; closes the dialog in every case.
void deleteProvider(App& app);

}  // namespace workbench

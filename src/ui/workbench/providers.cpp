/*
 * Drives the provider settings: opening and closing the editors, saving a connection with its key,
 * and adding or removing models. Page state lives in App, while providers and models are written
 * to the store under app.root. After a write, reloadProviders is called so that lookups such as
 * providerByID and storedModel work from current data. A failed store step puts its message in
 * providerNotice and ends the operation without undoing earlier writes, and some callers read an
 * empty providerNotice as success. Models also belong to lanes, which are saved with the app's
 * settings.
 */
#include "workbench/providers.h"

#include <algorithm>

#include "base/utf8.h"
#include "workbench/fetch.h"
#include "workbench/lanes.h"

namespace workbench {
namespace {

std::string trim(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

// What the listed models or picks say of a model id; nothing found: all false, no label.
struct modelTraits {
  bool found = false;
  bool vision = false, video = false, thinking = false;
  model::ModelOutput out;
  // Taken from the Context text of the listed model and stored as the window label beside tokens.
  std::string label;
  int64_t tokens = 0;
};

// Fetched models are searched before the picks, so they win when both hold the id. The id must
// match exactly.
modelTraits traitsOf(const App& app, std::string_view id) {
  modelTraits t;
  for (const auto& m : app.fetchedModels) {
    if (m.ID != id) continue;
    return modelTraits{true, m.Vision, m.Video, m.Thinking, m.Output, m.Context, m.Tokens};
  }
  for (const auto& p : app.modelPicks) {
    if (p.ID != id) continue;
    return modelTraits{true, p.Vision, p.Video, p.Thinking, p.Output, p.Context, p.Tokens};
  }
  return t;
}

// Sets the notice when the step failed; true when it did.
bool failed(App& app, const base::Status& s) {
  if (s) return false;
  app.providerNotice = s.error().message;
  return true;
}

// The reload is only tested for success, so its failure gets a fixed text instead of an error
// message.
bool reloadFailed(App& app) {
  if (reloadProviders(app)) return false;
  app.providerNotice = std::string(kWriteFailedText);
  return true;
}

// A model that is already in its lane counts as success, so saving the same model again raises no
// notice.
bool laneFailed(App& app, const base::Status& s) {
  if (s || isAlreadyInLane(s.error())) return false;
  app.providerNotice = s.error().message;
  return true;
}

}  // namespace

// Built once on the first call and handed out by reference. presetByID and menuPresets return
// pointers into this vector, so adding or removing entries can leave those pointers dangling.
std::vector<providerPreset>& providerPresets() {
  static std::vector<providerPreset> presets = {
      {"deepseek", "DeepSeek", "byok", "https://api.deepseek.com/v1"},
      {"claude", "Anthropic", "byok", "https://api.anthropic.com/v1"},
      {"openai", "ChatGPT", "byok", "https://api.openai.com/v1"},
      {"grok", "Grok 订阅", "account", ""},
      {"glm", "GLM", "byok", "https://open.bigmodel.cn/api/paas/v4"},
      {"minimax", "MiniMax", "byok", "https://api.minimax.chat/v1"},
      {"moonshot", "Kimi", "byok", "https://api.moonshot.cn/v1"},
      {"openrouter", "OpenRouter", "byok", "https://openrouter.ai/api/v1"},
  };
  return presets;
}

const providerPreset* presetByID(std::string_view id) {
  for (const auto& p : providerPresets())
    if (p.id == id) return &p;
  return nullptr;
}

// Presets and dashscope need a key to count as connected. A provider with any other id counts
// without one, as long as its mode is direct.
bool providerConnected(const store::ProviderInfo& p) {
  if (!store::DirectProvider(p.Mode)) return false;
  if (p.ID == "dashscope" && !p.HasKey) return false;
  if (presetByID(p.ID) != nullptr && !p.HasKey) return false;
  return true;
}

std::vector<providerRow> providerRows(const App& app) {
  std::vector<providerRow> rows;
  for (const auto& p : app.providers) {
    if (!providerConnected(p)) continue;
    rows.push_back(providerRow{p.ID, p.Name.empty() ? p.ID : p.Name, p.Mode, true, p.HasKey, p});
  }
  return rows;
}

// A preset that is stored but not connected, for example one without a key, stays in the menu so
// its setup can be finished.
std::vector<const providerPreset*> menuPresets(const App& app) {
  std::vector<const providerPreset*> out;
  for (const auto& pre : providerPresets()) {
    auto [p, found] = providerByID(app, pre.id);
    if (found && providerConnected(p)) continue;
    out.push_back(&pre);
  }
  return out;
}

// ---- Page states ----------------------------------------------------------------------------------

void openProviderEditor(App& app, std::string_view id) {
  // A second call for the open editor closes it. The setup card keeps its id in providerEditor
  // too, so providerAdding tells the two apart.
  if (app.providerEditor == id && !app.providerAdding) {
    app.providerEditor.clear();
    app.providerNotice.clear();
    app.fetchNotice.clear();
    return;
  }
  selectProvider(app, id);
  app.providerEditor = std::string(id);
  app.newModelID.clear();
}

// A second call for the open setup card closes it. A preset stored with a key and a direct mode
// goes to the normal editor instead; the setup card is for the rest.
void beginPresetSetup(App& app, std::string_view id) {
  app.providerMenuOpen = false;
  if (app.providerEditor == id && app.providerAdding) {
    app.providerEditor.clear();
    app.providerNotice.clear();
    app.providerAdding = false;
    abandonFetch(app);
    return;
  }
  auto [stored, found] = providerByID(app, id);
  if (found && stored.HasKey && store::DirectProvider(stored.Mode)) {
    openProviderEditor(app, id);
    return;
  }
  // Looked up before the fields change, so an unknown id does no more than close the menu.
  const providerPreset* pre = presetByID(id);
  if (pre == nullptr) return;
  app.providerEditor = pre->id;
  app.providerPick = pre->id;
  app.providerAdding = true;
  app.providerNotice.clear();
  app.providerEditFor.clear();
  app.providerKeyOpen = false;
  app.editProviderName = pre->name;
  app.editProviderURL = pre->baseURL;
  // Starts blank so that a key typed for another provider is not saved under this one.
  app.editProviderKey.clear();
  abandonFetch(app);
}

// Toggles the form for a custom provider. It has its own newProvider fields, so opening it leaves
// the editProvider fields of the preset card alone.
void beginCustomProvider(App& app) {
  app.providerMenuOpen = false;
  if (app.providerEditor == kNewEditor) {
    app.providerEditor.clear();
    app.providerAdding = false;
    app.providerNotice.clear();
  } else {
    app.providerEditor = std::string(kNewEditor);
    app.providerAdding = true;
    app.addChoice = std::string(kCustomChoice);
    app.providerNotice.clear();
    app.providerKeyOpen = false;
    app.newProviderName.clear();
    app.newProviderURL.clear();
    app.newProviderKey.clear();
    app.newModelID.clear();
  }
  abandonFetch(app);
}

// ---- Saving ---------------------------------------------------------------------------------------

void savePresetConnection(App& app, std::string_view id, std::string_view name, std::string_view baseURL,
                          std::string_view mode) {
  // Checked before the first write, so a blank key never leaves a newly inserted provider without
  // one. The trimmed form is what gets stored.
  const std::string key = trim(app.editProviderKey);
  if (key.empty()) {
    app.providerNotice = std::string(kNeedKeyText);
    return;
  }
  // A provider that is already stored keeps its name and address; the name, baseURL and mode
  // arguments matter only for an insert.
  if (!providerByID(app, id).second) {
    auto made = store::InsertProvider(app.root, id, name, baseURL, mode.empty() ? "byok" : mode);
    if (!made) {
      app.providerNotice = made.error().message;
      return;
    }
  }
  if (failed(app, store::SetProviderKey(app.root, id, key))) return;
  app.providerPick = std::string(id);
  app.providerEditor = std::string(id);
  app.providerAdding = false;
  app.providerEditFor.clear();
  app.providerKeyOpen = false;
  app.providerNotice.clear();
  if (reloadFailed(app)) {
    app.providerAdding = true;  // the setup card stays
    return;
  }
  addPickedModels(app, id);
  // addPickedModels reports through providerNotice, so an empty notice here means that the picks
  // went in as well.
  if (app.providerNotice.empty()) abandonFetch(app);
}

void saveConnectedPreset(App& app) {
  if (trim(app.editProviderKey).empty()) {
    app.providerNotice = std::string(kNeedKeyText);
    return;
  }
  saveOpenProvider(app);
  // An empty notice is the only sign that saveOpenProvider succeeded; without this test, picks
  // would be added after a failed save.
  if (app.providerNotice.empty()) addPickedModels(app, app.providerPick);
}

void addPickedModels(App& app, std::string_view providerID) {
  const std::string pid(providerID);
  // Works on a copy, so changes to app.modelPicks by calls inside the loop cannot disturb the
  // iteration.
  const std::vector<modelPick> picks = app.modelPicks;
  for (const modelPick& pick : picks) {
    if (!pick.On) continue;
    if (!providerByID(app, pid).second) {
      app.providerNotice = std::string(kNoSuchProviderText);
      return;
    }
    // Asked before the add, which would change the answer. It selects adding or updating and is
    // passed on to capsForFetched.
    const bool existing = storedModel(app, pid, pick.ID) != nullptr;
    const auto caps = capsForFetched(app, pid, pick.ID, pick.Vision, pick.Output, existing);
    if (!existing) {
      if (failed(app, store::AddProviderModelWithWindow(app.root, pid, pick.ID, pick.ID, caps, pick.Context,
                                                        pick.Tokens)))
        return;
      // Reloaded at once so the new model can be found by later lookups: if an id were picked
      // twice, the second pass would take the update branch.
      if (reloadFailed(app)) return;
    } else {
      if (failed(app, store::SetModelWindow(app.root, pid, pick.ID, pick.Context, pick.Tokens))) return;
      if (failed(app, store::SetModelCapabilities(app.root, pid, pick.ID, caps))) return;
    }
    if (failed(app, store::SetModelThinking(app.root, pid, pick.ID, pick.Thinking))) return;
    if (failed(app, store::SetModelVideo(app.root, pid, pick.ID, pick.Video))) return;
    if (laneFailed(app, appendModelLanes(app, pid, pick.ID, pick.Output))) return;
  }
  // Reached only when the ticked picks all succeeded. After an early return the picks remain, and
  // a retry updates the models that were already added.
  app.modelPicks.clear();
  app.fetchedModels.clear();
  app.modelSearch.clear();
  app.fetchNotice.clear();
  // The general text is used only when no more specific notice is present.
  if (!reloadProviders(app) && app.providerNotice.empty()) app.providerNotice = std::string(kWriteFailedText);
}

// Saves the picked provider, creating it first if it is a preset not yet stored. The reload after
// the insert matters: saveProviderFields looks the provider up again and returns silently when it
// is not found, which would drop the key.
void saveOpenProvider(App& app) {
  if (!providerByID(app, app.providerPick).second) {
    const providerPreset* pre = presetByID(app.providerPick);
    if (pre == nullptr) {
      app.providerNotice = std::string(kNoSuchProviderText);
      return;
    }
    auto made = store::InsertProvider(app.root, pre->id, app.editProviderName, app.editProviderURL,
                                      pre->mode.empty() ? "byok" : pre->mode);
    if (!made) {
      app.providerNotice = made.error().message;
      return;
    }
    if (reloadFailed(app)) return;
  }
  saveProviderFields(app);
}

void saveProviderFields(App& app) {
  auto [p, found] = providerByID(app, app.providerPick);
  if (!found) return;
  if (failed(app, store::UpdateProvider(app.root, p.ID, app.editProviderName, app.editProviderURL))) return;
  if (failed(app, store::SetProviderKey(app.root, p.ID, app.editProviderKey))) return;
  app.providerEditFor.clear();
  app.providerKeyOpen = false;
  // Cleared before the reload, so that a reload failure leaves its own notice in place.
  app.providerNotice.clear();
  reloadFailed(app);
}

namespace {

// A model the catalog knows gets its thinking and video traits stored with it.
bool knownTraitsFailed(App& app, const std::string& pid, const std::string& mid, const modelTraits& t) {
  // For an unknown model the false flags mean that nothing is known, so no traits are written.
  if (!t.found) return false;
  // The || stops at the first failure, which keeps that step's notice from being overwritten.
  return failed(app, store::SetModelThinking(app.root, pid, mid, t.thinking)) ||
         failed(app, store::SetModelVideo(app.root, pid, mid, t.video));
}

}  // namespace

void addModelToOpenProvider(App& app) {
  auto [id, message] = cleanEnteredModelID(app.newModelID);
  if (!message.empty()) {
    app.providerNotice = message;
    return;
  }
  const std::string pid = app.providerPick;
  if (!providerByID(app, pid).second) {
    app.providerNotice = std::string(kSaveProviderFirstText);
    return;
  }
  const modelTraits t = traitsOf(app, id);
  // Decides between adding and updating, so entering the id of a stored model refreshes its window
  // and capabilities.
  const bool existing = storedModel(app, pid, id) != nullptr;
  const auto caps = capsForFetched(app, pid, id, t.vision, t.out, existing);
  if (!existing) {
    if (failed(app, store::AddProviderModelWithWindow(app.root, pid, id, id, caps, t.label, t.tokens))) return;
  } else if (failed(app, store::SetModelWindow(app.root, pid, id, t.label, t.tokens))) {
    return;
  }
  if (laneFailed(app, appendModelLanes(app, pid, id, t.out))) return;
  // A new model was stored with its caps above; only an existing one still needs them written.
  if (existing && failed(app, store::SetModelCapabilities(app.root, pid, id, caps))) return;
  if (knownTraitsFailed(app, pid, id, t)) return;
  // Cleared only on success, so after a failure the typed id is still there to correct or retry.
  app.newModelID.clear();
  app.providerNotice.clear();
  reloadFailed(app);
}

void saveAddedModel(App& app) {
  auto [id, message] = cleanEnteredModelID(app.newModelID);
  if (!message.empty()) {
    app.providerNotice = message;
    return;
  }
  const modelTraits t = traitsOf(app, id);
  // No provider exists yet, so the capabilities are worked out with an empty provider id and
  // existing as false.
  const auto caps = capsForFetched(app, "", id, t.vision, t.out, false);
  auto made = store::AddProviderWithModel(app.root, app.newProviderName, app.newProviderURL, app.newProviderKey, id,
                                          id, caps);
  if (!made) {
    app.providerNotice = made.error().message;
    return;
  }
  const std::string pid = made->ID;
  // A separate step because AddProviderWithModel is given no window label or token count.
  if (failed(app, store::SetModelWindow(app.root, pid, id, t.label, t.tokens))) return;
  // Prefers the id the store reports for the model, and falls back to the entered one when its
  // list is empty.
  const std::string mid = made->Models.empty() ? id : made->Models.front().ID;
  if (knownTraitsFailed(app, pid, mid, t)) return;
  // A brand-new provider's model always joins some lane: anything else is worth telling.
  if (failed(app, appendModelLanes(app, pid, mid, t.out))) return;
  // Must be set before finishAdd, which opens the editor for whatever providerPick holds.
  app.providerPick = pid;
  finishAdd(app);
}

void finishAdd(App& app) {
  app.providerAdding = false;
  app.providerEditor = app.providerPick;
  app.providerEditFor.clear();
  app.providerKeyOpen = false;
  app.newProviderName.clear();
  app.newProviderURL.clear();
  app.newProviderKey.clear();
  app.newModelID.clear();
  abandonFetch(app);
  if (!reloadFailed(app)) app.providerNotice.clear();
}

// The store goes first: if the delete fails, the lanes still name a model that exists.
void removeProviderModel(App& app, std::string_view providerID, std::string_view modelID) {
  if (failed(app, store::DeleteProviderModel(app.root, providerID, modelID))) return;
  const store::ModelRef ref{std::string(providerID), std::string(modelID)};
  // Drops matching entries from the three lanes and keeps the order of the rest: a/x, b/y, a/x
  // without a/x leaves b/y.
  for (auto* lane : {&app.lanes.Text, &app.lanes.Image, &app.lanes.Video})
    lane->erase(std::remove(lane->begin(), lane->end(), ref), lane->end());
  app.lanes.Set = true;
  if (!app.persistSettings()) {
    app.providerNotice = std::string(kWriteFailedText);
    return;
  }
  app.providerNotice.clear();
  reloadFailed(app);
}

void deleteProvider(App& app) {
  const std::string pid = app.providerPick;
  auto s = store::DeleteProvider(app.root, pid);
  if (!s) {
    app.providerNotice = s.error().message;
  } else {
    app.lanes = app.lanes.WithoutProvider(pid);
    app.lanes.Set = true;
    // The result is kept for later instead of returning, because the provider is already gone from
    // the store and the page must be reset and reloaded either way.
    const bool wrote = bool(app.persistSettings());
    app.providerPick.clear();
    app.providerEditor.clear();
    app.providerEditFor.clear();
    app.providerAdding = false;
    app.providerKeyOpen = false;
    abandonFetch(app);
    const bool reloaded = bool(reloadProviders(app));
    if (!wrote || !reloaded) {
      app.providerNotice = std::string(kWriteFailedText);
    } else {
      app.providerNotice.clear();
    }
  }
  // The dialog closes on failure too; the reason stays in providerNotice.
  app.closeDialog();
}

}  // namespace workbench

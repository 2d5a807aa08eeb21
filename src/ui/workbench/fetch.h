#pragma once
// The model-list fetch of the provider forms: a job on a task of its own that lists a provider's
// models with the base URL and key typed in the open form, handed back through a one-slot result
// under a lock and a generation counter, so that a late result for a form that is no longer open
// is dropped. Also the capability rule of a listed or typed model, the search over the listed
// models, and the small state functions the provider page uses to choose a provider, fill its
// edit fields and reload the provider records.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "model/list.h"
#include "workbench/app.h"

namespace workbench {

// How soon the next frame comes while a fetch runs.
inline std::chrono::milliseconds fetchRedraw{100};

// Where the open form's fetch goes: base URL, key and tag, or instead an error text.
struct fetchTarget {
  std::string baseURL, key, tag, err;
};
fetchTarget computeFetchTarget(const App& app);
// The open editor or setup card belongs to a preset with a keyed mode: listed models become picks.
bool pickingModels(const App& app);

void startModelFetch(App& app);
// Every frame (a job of tick): takes a finished result and applies it.
void takeModelFetch(App& app);
// Forgets the running job (its result is dropped) and the listed models.
void abandonFetch(App& app);
void applyModelFetch(App& app, const modelFetch& result);

bool modelSearchHit(std::string_view id, std::string_view search);
// (id, usable): the search typed as a model id that can be added directly.
std::pair<std::string, bool> offeredModelID(std::string_view search);
// (id, message): the message is empty when the text is a usable model id.
std::pair<std::string, std::string> cleanEnteredModelID(std::string_view text);

// A click on a listed (or typed) model in a custom provider's editor: saves it at once.
void adoptFetched(App& app, const model::UpstreamModel& m);
// The typed id as a ticked pick.
void includeSearchedPick(App& app, std::string_view id);

std::vector<std::string> capsForFetched(const App& app, std::string_view provider, std::string_view modelID,
                                        bool vision, const model::ModelOutput& out, bool existing);
std::vector<std::string> capsFor(const App& app, std::string_view provider, std::string_view modelID, bool vision);
bool modelHasVision(const App& app, std::string_view provider, std::string_view modelID);

// Reads providers.json and the model catalog again; an error changes nothing.
base::Status reloadProviders(App& app);
void syncProviderEdit(App& app);
void selectProvider(App& app, std::string_view id);

}  // namespace workbench

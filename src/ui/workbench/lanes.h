#pragma once
// The model lanes (text, image, video): the only writers of app.lanes besides the provider
// deletions, the rules that put a saved model on the lanes its outputs call for, and the
// once-per-run refresh that lists every keyed provider's models in the background and brings the
// saved models' context labels, capabilities and lane places up to date.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "model/list.h"
#include "store/providers.h"
#include "workbench/app.h"

namespace workbench {

// "The reference is already in the lane, or nothing changed": not a failure for most callers.
inline constexpr std::string_view kAlreadyInLaneText = "已经在这个顺序里。";
base::Error errAlreadyInLane();
bool isAlreadyInLane(const base::Error& e);

// How soon the next frame comes while the refresh runs.
inline std::chrono::milliseconds outputRedraw{200};

// The lane's kind: "image" and "video" name those lanes, anything else the text lane.
std::vector<store::ModelRef>& laneOf(store::Lanes& lanes, std::string_view kind);

// The lane becomes refs, the lanes count as arranged, and settings.json is written; a failed
// write is "没能写入配置目录。" (app.lanes keeps the new lane).
base::Status writeLane(App& app, std::string_view kind, std::vector<store::ModelRef> refs);
base::Status appendToLane(App& app, std::string_view kind, std::string_view provider, std::string_view model);
// (removed, error); nothing is written when nothing was removed.
std::pair<bool, base::Status> removeFromLane(App& app, std::string_view kind, std::string_view provider,
                                             std::string_view model);
// The dragged rows moved to just before the row that stood at target (past the end: to the end);
// always writes, even when the order stays. A failed write shows in providerNotice.
void reorderLane(App& app, std::string_view kind, const std::vector<int>& indices, int target);

// Puts the model on the lanes its outputs call for and takes it off the others; errAlreadyInLane
// when no lane changed.
base::Status appendModelLanes(App& app, std::string_view provider, std::string_view model,
                              const model::ModelOutput& out);
// (belongs, decided) for the "image" or "video" lane.
std::pair<bool, bool> outputsOnLane(const App& app, std::string_view provider, std::string_view model,
                                    std::string_view kind, const model::ModelOutput& out);
base::Status syncOutputLane(App& app, std::string_view kind, std::string_view provider, std::string_view model,
                            const model::ModelOutput& out, bool& changed);

// Every frame, on the interface thread: starts the refresh on the first call of the run, takes
// its result when it is there and applies it.
void syncSavedOutputs(App& app);
void startOutputRefresh(App& app);
void applyOutputRefresh(App& app, const std::vector<outputBatch>& batches);
bool capsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The stored provider of an id.
std::pair<store::ProviderInfo, bool> providerByID(const App& app, std::string_view id);
// The stored model of a provider, or null.
const store::ProviderModelInfo* storedModel(const App& app, std::string_view provider, std::string_view model);

}  // namespace workbench

/*
 * Keeps the ordered text, image and video model lists in step with settings.json and with what
 * providers report about their models. Edits are made on a copy of a lane and go through
 * writeLane, which puts the copy into app.lanes and then saves. The refresh runs in two halves: a
 * background task lists the models and leaves batches in a slot guarded by outputMu, and a later
 * syncSavedOutputs call takes them and places the models through appendModelLanes. The task works
 * on copies and the slot, so app itself is changed only by the calling thread.
 */
#include "workbench/lanes.h"

#include <algorithm>
#include <map>

#include "base/utf8.h"
#include "store/lanes.h"
#include "workbench/fetch.h"

namespace workbench {

base::Error errAlreadyInLane() { return base::Error(std::string(kAlreadyInLaneText), base::ErrorKind::Exists); }
// Told apart by its text, not its kind, so callers let this one pass and still report other
// errors. Rewording or wrapping the message on the way would turn a harmless repeat into a
// failure.
bool isAlreadyInLane(const base::Error& e) { return e.message == kAlreadyInLaneText; }

std::vector<store::ModelRef>& laneOf(store::Lanes& lanes, std::string_view kind) {
  if (kind == "image") return lanes.Image;
  if (kind == "video") return lanes.Video;
  return lanes.Text;
}

std::pair<store::ProviderInfo, bool> providerByID(const App& app, std::string_view id) {
  for (const auto& p : app.providers)
    if (p.ID == id) return {p, true};
  return {store::ProviderInfo{}, false};
}

// The pointer reaches into app.providers, so it must not be kept across a change to that list;
// providerByID hands out a copy instead.
const store::ProviderModelInfo* storedModel(const App& app, std::string_view provider, std::string_view model) {
  for (const auto& p : app.providers) {
    if (p.ID != provider) continue;
    for (const auto& m : p.Models)
      if (m.ID == model) return &m;
  }
  return nullptr;
}

base::Status writeLane(App& app, std::string_view kind, std::vector<store::ModelRef> refs) {
  laneOf(app.lanes, kind) = std::move(refs);
  // Marked before the save so that the file records the lanes as arranged together with the new
  // order.
  app.lanes.Set = true;
  if (!app.persistSettings()) return base::Fail(std::string(kWriteFailedText), base::ErrorKind::Io);
  return base::Ok();
}

base::Status appendToLane(App& app, std::string_view kind, std::string_view provider, std::string_view model) {
  const store::ModelRef ref{std::string(provider), std::string(model)};
  std::vector<store::ModelRef> lane = laneOf(app.lanes, kind);
  // Provider and model are compared together, so the same model id may stand in a lane once for
  // each provider.
  if (std::find(lane.begin(), lane.end(), ref) != lane.end()) return tl::unexpected(errAlreadyInLane());
  lane.push_back(ref);
  return writeLane(app, kind, std::move(lane));
}

std::pair<bool, base::Status> removeFromLane(App& app, std::string_view kind, std::string_view provider,
                                             std::string_view model) {
  const store::ModelRef ref{std::string(provider), std::string(model)};
  std::vector<store::ModelRef> lane = laneOf(app.lanes, kind);
  const size_t before = lane.size();
  lane.erase(std::remove(lane.begin(), lane.end(), ref), lane.end());
  if (lane.size() == before) return {false, base::Ok()};
  return {true, writeLane(app, kind, std::move(lane))};
}

void reorderLane(App& app, std::string_view kind, const std::vector<int>& indices, int target) {
  std::vector<store::ModelRef> moved = store::MoveRefs(laneOf(app.lanes, kind), indices, target);
  if (!writeLane(app, kind, std::move(moved))) {
    app.providerNotice = std::string(kWriteFailedText);
  } else {
    app.providerNotice.clear();
  }
}

// Reported outputs win over stored capabilities; with neither, the answer is undecided and the
// lane is left alone. A stored {"chat", "video"} with unknown outputs gives (true, true) for
// "video" and (false, true) for "image". Kinds other than "image" are judged as video, so "text"
// must not be passed.
std::pair<bool, bool> outputsOnLane(const App& app, std::string_view provider, std::string_view model,
                                    std::string_view kind, const model::ModelOutput& out) {
  const bool image = kind == "image";
  if (out.Known) return {image ? out.Image : out.Video, true};
  if (const store::ProviderModelInfo* m = storedModel(app, provider, model))
    return {store::HasCapability(m->Capabilities, image ? store::kCapImage : store::kCapVideo), true};
  return {false, false};
}

// changed is only ever raised, never cleared, so one flag can gather the result over several
// lanes.
base::Status syncOutputLane(App& app, std::string_view kind, std::string_view provider, std::string_view model,
                            const model::ModelOutput& out, bool& changed) {
  auto [belongs, decided] = outputsOnLane(app, provider, model, kind, out);
  if (!decided) return base::Ok();
  if (belongs) {
    auto s = appendToLane(app, kind, provider, model);
    if (s) {
      changed = true;
    } else if (!isAlreadyInLane(s.error())) {
      return s;
    }
    return base::Ok();
  }
  auto [removed, s] = removeFromLane(app, kind, provider, model);
  if (!s) return s;
  if (removed) changed = true;
  return base::Ok();
}

base::Status appendModelLanes(App& app, std::string_view provider, std::string_view model,
                              const model::ModelOutput& out) {
  bool changed = false;
  // The text lane is left only when the outputs are known, lack text and include image or video;
  // unknown outputs keep or gain a text place. Known image-only output thus removes the model from
  // text, adds it to image and removes it from video.
  if (out.Known && !out.Text && (out.Image || out.Video)) {
    auto [removed, s] = removeFromLane(app, "text", provider, model);
    if (!s) return s;
    if (removed) changed = true;
  } else {
    auto s = appendToLane(app, "text", provider, model);
    if (s) {
      changed = true;
    } else if (!isAlreadyInLane(s.error())) {
      return s;
    }
  }
  for (std::string_view kind : {"image", "video"}) {
    if (auto s = syncOutputLane(app, kind, provider, model, out, changed); !s) return s;
  }
  if (!changed) return tl::unexpected(errAlreadyInLane());
  return base::Ok();
}

bool capsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> na = store::NormalizeCapabilities(a), nb = store::NormalizeCapabilities(b);
  std::sort(na.begin(), na.end());
  na.erase(std::unique(na.begin(), na.end()), na.end());
  // The loop below only looks for b's words in a, so without this check {"chat", "image"} would
  // equal {"chat"}.
  if (nb.size() != na.size()) return false;
  for (const auto& w : nb)
    if (std::find(na.begin(), na.end(), w) == na.end()) return false;
  return true;
}

// ---- The once-per-run refresh ---------------------------------------------------------------------

void startOutputRefresh(App& app) {
  std::vector<store::ProviderInfo> chosen;
  for (const auto& p : app.providers) {
    if (!p.HasKey || !store::DirectProvider(p.Mode)) continue;
    if (base::utf8::TrimSpace(p.BaseURL).empty() || p.Models.empty()) continue;
    chosen.push_back(p);
  }
  if (chosen.empty() || app.root.empty()) return;
  auto slot = app.outputJob;
  {
    std::lock_guard lock(slot->outputMu);
    // Raised before the task starts: a quick task could otherwise clear the flag first, and it
    // would then stay up for good.
    slot->outputPending = true;
  }
  const bool started = app.tasks.Start([slot, chosen, root = app.root](const base::Context& ctx) {
    std::vector<outputBatch> batches;
    for (const auto& p : chosen) {
      // Cancelling stops further listing, but the batches gathered so far are still handed over
      // below.
      if (ctx.Done()) break;
      auto key = store::ProviderKey(root, p.ID);
      if (!key || base::utf8::TrimSpace(*key).empty()) continue;
      auto listed = model::ListUpstream(ctx, p.BaseURL, *key);
      if (!listed) continue;
      batches.push_back(outputBatch{p.ID, std::move(*listed)});
    }
    // Locked only once the network calls are over, so a frame checking the slot doesn't wait for a
    // provider.
    std::lock_guard lock(slot->outputMu);
    slot->outputReady = std::move(batches);
    slot->outputPending = false;
  });
  // No task will lower the flag in this case, and left up it would ask for a new frame every 200
  // ms.
  if (!started) {
    std::lock_guard lock(slot->outputMu);
    slot->outputPending = false;
  }
}

void syncSavedOutputs(App& app) {
  if (!app.outputOnce) {
    app.outputOnce = true;
    startOutputRefresh(app);
  }
  bool pending = false;
  std::vector<outputBatch> taken;
  {
    // Results are moved out under the lock and applied after it is released, since applying them
    // writes files.
    std::lock_guard lock(app.outputJob->outputMu);
    pending = app.outputJob->outputPending;
    if (!app.outputJob->outputReady.empty()) {
      taken = std::move(app.outputJob->outputReady);
      app.outputJob->outputReady.clear();
      app.outputJob->outputPending = false;
    }
  }
  if (!taken.empty()) applyOutputRefresh(app, taken);
  // Asking again while the task runs makes sure a frame comes to collect the result, even when the
  // user does nothing.
  if (pending && app.frame) app.frame->RequestFrame(outputRedraw);
}

void applyOutputRefresh(App& app, const std::vector<outputBatch>& batches) {
  bool changed = false;
  for (const auto& batch : batches) {
    std::map<std::string, const model::UpstreamModel*> listed;
    for (const auto& m : batch.models)
      if (!m.ID.empty()) listed[m.ID] = &m;
    // Looked up afresh because the provider may have been deleted while the listing ran.
    auto [provider, found] = providerByID(app, batch.providerID);
    if (!found) continue;
    for (const auto& saved : provider.Models) {
      auto it = listed.find(saved.ID);
      if (it == listed.end()) continue;
      const model::UpstreamModel& m = *it->second;
      // An empty reported context leaves the saved label as it is. If saving a new one fails, the
      // model's capabilities and lanes are skipped too.
      if (!m.Context.empty() && m.Context != saved.Context) {
        if (!store::SetModelWindow(app.root, provider.ID, saved.ID, m.Context, m.Tokens)) continue;
        changed = true;
      }
      if (!m.Output.Known) continue;
      auto caps = capsForFetched(app, provider.ID, saved.ID, m.Vision, m.Output, true);
      if (!capsEqual(caps, saved.Capabilities)) {
        // Capabilities are saved before the lanes change, and a failure skips the lanes, so they
        // don't move ahead of the stored capabilities.
        if (!store::SetModelCapabilities(app.root, provider.ID, saved.ID, caps)) continue;
        changed = true;
      }
      if (appendModelLanes(app, provider.ID, saved.ID, m.Output)) changed = true;
    }
  }
  // One reload serves all batches, and none happens when the listings brought nothing new.
  if (changed) (void)reloadProviders(app);
}

}  // namespace workbench

/*
 * Runs the model listing behind the provider forms and turns its outcome into picks, a filled
 * field or a notice. startModelFetch reads the open form, sends the request on a task and notes a
 * generation; the task leaves its result in the slot shared through app.fetchJob, and
 * takeModelFetch, run from the frame tick, moves it out and hands it to applyModelFetch. Slot
 * fields and app.fetching change under fetchMu, and a raised generation or a changed form tag
 * makes an old result fall away. The rest works out model capabilities, saves an adopted model and
 * keeps the provider records and edit fields in step.
 */
#include "workbench/fetch.h"

#include <algorithm>

#include "base/utf8.h"
#include "model/open.h"
#include "workbench/lanes.h"
#include "workbench/providers.h"

namespace workbench {
namespace {

std::string trim(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

}  // namespace

// Chooses one of three sources and a tag that names the form, such as "preset:deepseek", "add" or
// the picked provider's id. applyModelFetch calls this again later and compares tags, so two forms
// that must not share results need different tags.
fetchTarget computeFetchTarget(const App& app) {
  fetchTarget t;
  if (app.providerAdding) {
    const providerPreset* pre = presetByID(app.providerEditor);
    // An editor id without a preset, or a preset whose mode takes no direct key, falls through to
    // the new-provider fields.
    if (pre != nullptr && store::DirectProvider(pre->mode)) {
      t.baseURL = pre->baseURL;
      t.key = trim(app.editProviderKey);
      t.tag = "preset:" + pre->id;
      if (t.key.empty()) t.err = std::string(kNeedKeyText);
      return t;
    }
    t.baseURL = app.newProviderURL;
    t.key = app.newProviderKey;
    t.tag = "add";
    return t;
  }
  t.baseURL = app.editProviderURL;
  t.key = app.editProviderKey;
  t.tag = app.providerPick;
  return t;
}

bool pickingModels(const App& app) {
  const providerPreset* pre = presetByID(app.providerEditor);
  return pre != nullptr && store::DirectProvider(pre->mode);
}

// Refusals (no key for a preset, blank URL) end before the slot is touched, so no generation is
// spent and fetching stays false.
void startModelFetch(App& app) {
  if (app.fetching) return;
  fetchTarget t = computeFetchTarget(app);
  if (!t.err.empty()) {
    app.providerNotice = t.err;
    app.fetchNotice.clear();
    return;
  }
  if (trim(t.baseURL).empty()) {
    app.providerNotice = std::string(kNeedURLText);
    app.fetchNotice.clear();
    return;
  }
  app.providerNotice.clear();
  app.fetchNotice.clear();
  if (!app.fetchTaken) {
    // The result is taken by the per-frame pump, whatever page is drawn then.
    app.fetchTaken = true;
    // The tick job keeps a plain pointer, so the App has to stay at this address for as long as
    // its tick jobs can run. fetchTaken keeps the job from being queued twice.
    App* self = &app;
    app.tickJobs.push_back([self](base::Time) { takeModelFetch(*self); });
  }
  // The task captures the slot and copies of the target, not the App, so it touches no interface
  // state from its own thread.
  auto slot = app.fetchJob;
  const base::Context job = base::Context::Background().WithCancel();
  int64_t gen = 0;
  std::optional<base::Context> previous;
  {
    std::lock_guard lock(slot->fetchMu);
    // The number ties the task to this start. If run 1 is abandoned the counter becomes 2 and the
    // next start gets 3, so run 1 finds 1 != 3 and drops its answer.
    gen = ++slot->fetchGen;
    app.fetching = true;
    previous = std::move(slot->job);
    slot->job = job;
  }
  // Cancelled after the lock is released, so that whatever the cancellation sets off does not run
  // while fetchMu is held.
  if (previous) previous->Cancel();
  const bool started = app.tasks.Start([slot, gen, job, t](const base::Context& ctx) {
    const base::Context mine = ctx.WithCancel();
    // Derived from the task's context and hooked to job as well, so the request stops when either
    // one is cancelled. The hook is removed once the listing has returned.
    const uint64_t hook = job.OnCancel([mine] { mine.Cancel(); });
    auto listed = model::ListUpstream(mine, t.baseURL, t.key);
    job.RemoveCallback(hook);
    std::lock_guard lock(slot->fetchMu);
    if (gen != slot->fetchGen) return;  // abandoned or superseded: nobody waits for it
    modelFetch r;
    r.ready = true;
    r.target = t.tag;
    if (listed) {
      r.models = std::move(*listed);
    } else {
      r.err = listed.error().message;
      // applyModelFetch takes an empty err for success, so a failure without a message must be
      // given a text.
      if (r.err.empty()) r.err = model::kUnreadableListText;
    }
    slot->fetchResult = std::move(r);
  });
  if (!started) {
    std::lock_guard lock(slot->fetchMu);
    // With no task there will be no result to clear the flag, and a flag left set would block
    // every later start.
    app.fetching = false;
  }
}

// Moves the result out under the lock and applies it after release, so the task is not held up
// while the form state is updated.
void takeModelFetch(App& app) {
  modelFetch taken;
  bool running = false;
  {
    std::lock_guard lock(app.fetchJob->fetchMu);
    if (app.fetchJob->fetchResult.ready) {
      taken = std::move(app.fetchJob->fetchResult);
      // Moving the struct out does not clear a plain flag, so without this reset the same result
      // could be taken again on the next frame.
      app.fetchJob->fetchResult = modelFetch{};
      app.fetchJob->job.reset();
      app.fetching = false;
    }
    running = app.fetching;
  }
  if (taken.ready) applyModelFetch(app, taken);
  // Asks for another frame while the job runs, so polling goes on without user input. The frame
  // that takes the result sees running as false and asks for none.
  if (running && app.frame) app.frame->RequestFrame(fetchRedraw);
}

// The generation rises even when nothing runs. A task already past its request then fails the
// generation check instead of filling the slot.
void abandonFetch(App& app) {
  std::optional<base::Context> job;
  {
    std::lock_guard lock(app.fetchJob->fetchMu);
    ++app.fetchJob->fetchGen;
    app.fetchJob->fetchResult = modelFetch{};
    job = std::move(app.fetchJob->job);
    // A moved-from optional still holds a value, so it is emptied explicitly.
    app.fetchJob->job.reset();
    app.fetching = false;
  }
  // The request itself stops too: nobody will read its answer.
  if (job) job->Cancel();
  app.fetchedModels.clear();
  app.modelPicks.clear();
  app.modelSearch.clear();
  app.fetchNotice.clear();
}

void applyModelFetch(App& app, const modelFetch& result) {
  fetchTarget t = computeFetchTarget(app);
  // The tag alone is compared: editing the URL or key within the same form keeps the result, while
  // another form or an empty provider pick drops it.
  if (t.tag.empty() || t.tag != result.target) return;
  // On an error the earlier listing and the search text stay as they were.
  if (!result.err.empty()) {
    app.providerNotice = result.err;
    app.fetchNotice.clear();
    return;
  }
  app.modelSearch.clear();
  if (pickingModels(app)) {
    app.fetchedModels.clear();
    app.modelPicks.clear();
    for (const auto& m : result.models) {
      // Entries without an id are skipped, and the notice counts the picks rather than the raw
      // listing.
      if (m.ID.empty()) continue;
      app.modelPicks.push_back(modelPick{m.ID, false, m.Thinking, m.Vision, m.Video, m.Output, m.Context, m.Tokens});
    }
    app.fetchNotice = app.modelPicks.empty()
                          ? std::string("没有拉到模型。")
                          : "拉到 " + std::to_string(app.modelPicks.size()) + " 个模型，勾选要加入的。";
    return;
  }
  app.fetchedModels = result.models;
  const size_t n = result.models.size();
  if (app.providerAdding) {
    if (n == 1) {
      const std::string& id = result.models.front().ID;
      // A sole model fills the field if it is blank; an id the user has typed is kept.
      if (trim(app.newModelID).empty()) app.newModelID = id;
      app.fetchNotice = "已填入 " + id + "。";
    } else if (n >= 2) {
      app.fetchNotice = "拉到 " + std::to_string(n) + " 个模型，点一个填入。";
    } else {
      app.fetchNotice = "没有拉到模型。";
    }
    return;
  }
  app.fetchNotice = n >= 1 ? "拉到 " + std::to_string(n) + " 个模型，点一个加入当前顺序。" : std::string("没有拉到模型。");
}

// ---- Search and typed ids ------------------------------------------------------------------------

bool modelSearchHit(std::string_view id, std::string_view search) {
  // Both sides are lowered and the search is trimmed: "  4o " becomes "4o" and hits "gpt-4o". A
  // blank search hits everything.
  const std::string q = base::utf8::ToLower(base::utf8::TrimSpace(search));
  if (q.empty()) return true;
  return base::utf8::ToLower(id).find(q) != std::string::npos;
}

std::pair<std::string, std::string> cleanEnteredModelID(std::string_view text) {
  const std::string_view trimmed = base::utf8::TrimSpace(text);
  if (trimmed.empty()) return {"", "请填写模型 id。"};
  // Text with outer spaces is refused, not repaired: " gpt" has 4 bytes against 3 trimmed, so the
  // sizes differ.
  if (trimmed.size() != text.size() || text.find_first_of(" \t\n") != std::string_view::npos)
    return {"", "模型 id 不能包含空格或换行。"};
  return {std::string(text), ""};
}

std::pair<std::string, bool> offeredModelID(std::string_view search) {
  auto [id, msg] = cleanEnteredModelID(search);
  if (!msg.empty() || id != search || base::utf8::Count(search) > 200) return {"", false};
  return {id, true};
}

// An id already listed is ticked in place and keeps its listed details; otherwise a new pick with
// default details is appended, so no duplicate arises.
void includeSearchedPick(App& app, std::string_view id) {
  for (auto& p : app.modelPicks) {
    if (p.ID == id) {
      p.On = true;
      return;
    }
  }
  modelPick p;
  p.ID = std::string(id);
  p.On = true;
  app.modelPicks.push_back(std::move(p));
}

// ---- Capabilities --------------------------------------------------------------------------------

bool modelHasVision(const App& app, std::string_view provider, std::string_view modelID) {
  for (const auto& m : app.models)
    if (m.ProviderID == provider && m.ModelID == modelID) return store::HasCapability(m.Capabilities, store::kCapVision);
  return false;
}

// Builds on the stored record: a model saved without chat does not gain it, while an unknown model
// gets chat. Stored vision is not read here, so a caller that wants to keep it must pass it in
// through vision.
std::vector<std::string> capsFor(const App& app, std::string_view provider, std::string_view modelID, bool vision) {
  const store::ProviderModelInfo* saved = storedModel(app, provider, modelID);
  std::vector<std::string> caps;
  if (saved == nullptr || store::HasCapability(saved->Capabilities, store::kCapChat)) {
    caps.emplace_back(store::kCapChat);
    if (vision) caps.emplace_back(store::kCapVision);
  } else if (vision) {
    caps.emplace_back(store::kCapVision);
  }
  if (saved != nullptr) {
    if (store::HasCapability(saved->Capabilities, store::kCapImage)) caps.emplace_back(store::kCapImage);
    if (store::HasCapability(saved->Capabilities, store::kCapVideo)) caps.emplace_back(store::kCapVideo);
  }
  return store::NormalizeCapabilities(caps);
}

std::vector<std::string> capsForFetched(const App& app, std::string_view provider, std::string_view modelID,
                                        bool vision, const model::ModelOutput& out, bool existing) {
  std::vector<std::string> caps;
  if (out.Known) {
    // Known outputs replace stored chat, image and video. A model reported with none of the three
    // outputs still counts as chat.
    if (out.Text || (!out.Image && !out.Video)) caps.emplace_back(store::kCapChat);
    if (vision || (existing && modelHasVision(app, provider, modelID))) caps.emplace_back(store::kCapVision);
    if (out.Image) caps.emplace_back(store::kCapImage);
    if (out.Video) caps.emplace_back(store::kCapVideo);
    return store::NormalizeCapabilities(caps);
  }
  // Unreported outputs say nothing about a stored model, so its saved capabilities are carried
  // over.
  if (existing) return capsFor(app, provider, modelID, vision || modelHasVision(app, provider, modelID));
  caps.emplace_back(store::kCapChat);
  if (vision) caps.emplace_back(store::kCapVision);
  return store::NormalizeCapabilities(caps);
}

// ---- Adopting a listed model ---------------------------------------------------------------------

void adoptFetched(App& app, const model::UpstreamModel& m) {
  auto [provider, found] = providerByID(app, app.providerPick);
  if (!found || !store::DirectProvider(provider.Mode)) {
    app.providerNotice = "先选一个可以直接填写密钥的供应商。";
    return;
  }
  const std::string pid = provider.ID;
  const bool existing = storedModel(app, pid, m.ID) != nullptr;
  const auto caps = capsForFetched(app, pid, m.ID, m.Vision, m.Output, existing);
  auto fail = [&](const base::Error& e) { app.providerNotice = e.message; };
  if (!existing) {
    if (auto s = store::AddProviderModelWithWindow(app.root, pid, m.ID, m.ID, caps, m.Context, m.Tokens); !s)
      return fail(s.error());
  } else if (auto s = store::SetModelWindow(app.root, pid, m.ID, m.Context, m.Tokens); !s) {
    return fail(s.error());
  }
  // Runs after the record exists. A refusal here leaves the new window saved but skips the steps
  // below.
  if (auto s = appendModelLanes(app, pid, m.ID, m.Output); !s) return fail(s.error());
  if (existing) {
    if (auto s = store::SetModelCapabilities(app.root, pid, m.ID, caps); !s) return fail(s.error());
  }
  if (auto s = store::SetModelThinking(app.root, pid, m.ID, m.Thinking); !s) return fail(s.error());
  if (auto s = store::SetModelVideo(app.root, pid, m.ID, m.Video); !s) return fail(s.error());
  // Clearing the marker makes the next syncProviderEdit refill the fields from the reloaded
  // record.
  app.providerEditFor.clear();
  if (!reloadProviders(app)) {
    app.providerNotice = std::string(kWriteFailedText);
  } else {
    app.providerNotice.clear();
  }
  app.fetchNotice = "已加入 " + m.ID + "。";
}

// ---- Provider state ------------------------------------------------------------------------------

base::Status reloadProviders(App& app) {
  if (app.root.empty()) return base::Ok();
  // Both reads finish before any member is assigned, so a failure leaves the old state whole.
  auto listed = store::ListProviders(app.root);
  if (!listed) return base::Fail(listed.error());
  auto catalog = model::Open(app.root.string());
  if (!catalog) return base::Fail(catalog.error());
  app.catalog = std::move(*catalog);
  app.providers = std::move(listed->Providers);
  if (listed->Exists) {
    app.models = modelsFromProviders(app.providers);
  } else if (app.models.empty()) {
    app.models = fallbackModels();
  }
  const bool listedPick = std::any_of(app.providers.begin(), app.providers.end(),
                                      [&](const store::ProviderInfo& p) { return p.ID == app.providerPick; });
  // A pick that is gone moves to the first provider, or to empty when there is none.
  if (!listedPick) {
    app.providerPick = app.providers.empty() ? std::string() : app.providers.front().ID;
    app.providerEditFor.clear();
  }
  return base::Ok();
}

void syncProviderEdit(App& app) {
  // providerEditFor names the provider the fields were filled for, so repeated calls do not
  // overwrite what the user is typing.
  if (app.providerAdding || app.providerEditFor == app.providerPick) return;
  app.providerEditFor = app.providerPick;
  app.editProviderName.clear();
  app.editProviderURL.clear();
  app.editProviderKey.clear();
  app.providerKeyOpen = false;
  auto [p, found] = providerByID(app, app.providerPick);
  if (!found) return;
  app.editProviderName = p.Name;
  app.editProviderURL = p.BaseURL;
  if (!store::DirectProvider(p.Mode)) return;
  auto key = store::ProviderKey(app.root, p.ID);
  if (key) {
    app.editProviderKey = std::move(*key);
  } else {
    app.providerNotice = key.error().message;
  }
}

void selectProvider(App& app, std::string_view id) {
  // Choosing the current provider again does nothing, unless the add form is open and has to
  // close.
  if (id == app.providerPick && !app.providerAdding) return;
  if (id != app.providerPick) {
    app.providerEditFor.clear();
    app.providerKeyOpen = false;
  }
  app.providerPick = std::string(id);
  app.providerAdding = false;
  app.providerNotice.clear();
  abandonFetch(app);
}

}  // namespace workbench

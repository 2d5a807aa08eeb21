// Bot configuration drafts: the detail panel edits a draft; each commit writes one part of it.
//
// Every commit goes through commitPart: under the bot's writer lock it reads bot.json afresh,
// applies only the part being committed, and writes the result, so a change a running turn wrote
// to another part of the same file meanwhile is kept rather than replaced by a stale copy.
#include <algorithm>
#include <map>
#include <set>

#include "base/utf8.h"
#include "store/task.h"
#include "workbench/app.h"

namespace workbench {

namespace u8 = base::utf8;

// Counted in characters after trimming outer whitespace. The comparison is strict, so exactly
// 20000 characters still pass and 20001 are refused.
inline constexpr size_t kInstructionsLimit = 20000;
// Also serves as a marker: the commit methods compare configNotice with this text to tell a
// refused role text, whose notice must outlive commits of other parts, from a notice they may
// clear.
inline constexpr std::string_view kTooLongText = "角色说明太长。";

botConfig cloneConfig(const botConfig& c) { return c; }

// Order matters: the same tasks in another sequence count as different. A field missing from this
// comparison would make an edit to it look like no edit, and followCommitted would then overwrite
// that edit.
bool sameTasks(const std::vector<store::Task>& a, const std::vector<store::Task>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto &x = a[i], &y = b[i];
    if (x.id != y.id || x.title != y.title || x.at != y.at || x.repeat != y.repeat || x.enabled != y.enabled ||
        x.lastRun != y.lastRun || x.lastSkipped != y.lastSkipped || x.created != y.created ||
        x.weekdays != y.weekdays)
      return false;
  }
  return true;
}

bool sameConfig(const botConfig& a, const botConfig& b) {
  return a.Instructions == b.Instructions && a.Summary == b.Summary && a.ModelID == b.ModelID &&
         a.ProviderID == b.ProviderID && a.Chat.Provider == b.Chat.Provider && a.Chat.Model == b.Chat.Model &&
         a.Skills == b.Skills && a.MCP == b.MCP && a.Extensions == b.Extensions && a.Allowed == b.Allowed &&
         sameTasks(a.Tasks, b.Tasks) && a.Permissions == b.Permissions && a.Roles == b.Roles;
}

// The draft is created on first access, even when the caller only reads, and later calls return
// that same entry. A bot without a committed config gets a default one. The result refers to the
// stored draft, so writing through it is how the panel edits.
botConfig& App::draftConfig(std::string_view botID) {
  std::string id(botID);
  auto it = configDrafts.find(id);
  if (it != configDrafts.end()) return it->second;
  auto c = configs.find(id);
  return configDrafts[id] = c == configs.end() ? botConfig{} : cloneConfig(c->second);
}

namespace {

// Overwrites each part listed here, not just the committed one. That keeps the other parts intact
// only because commitPart fills the config from this same record, under the lock, right before the
// change.
void applyConfig(store::Bot& b, const botConfig& c) {
  b.Description = c.Summary;
  b.Instructions = c.Instructions;
  b.Provider = c.ProviderID;
  b.Model = c.ModelID;
  b.Chat = c.Chat;
  b.Allowed = c.Allowed;
  b.Skills = c.Skills;
  b.MCP = c.MCP;
  b.Extensions = c.Extensions;
  b.Tasks = c.Tasks;
  b.Permissions = c.Permissions;
  // An empty command permission is stored as an explicit "off".
  if (b.Permissions.Commands.empty()) b.Permissions.Commands = "off";
  b.Roles = c.Roles;
}

// The committed config went from `before` to `after` (a commit read bot.json afresh, so it may
// carry what a running turn's tool wrote meanwhile). Each part of the draft the user had left as
// it was follows; a part the user changed and has not committed yet stays.
void followCommitted(botConfig& d, const botConfig& before, const botConfig& after) {
  // A three-way merge per part. With was = {a} and now = {b}, a draft of {a} becomes {b}, while a
  // draft of {c} stays. Permissions count as one part, so a draft that differs only in the browser
  // switch keeps its other permissions too.
  auto follow = [](auto& part, const auto& was, const auto& now) {
    if (part == was) part = now;
  };
  follow(d.Instructions, before.Instructions, after.Instructions);
  follow(d.Summary, before.Summary, after.Summary);
  follow(d.ModelID, before.ModelID, after.ModelID);
  follow(d.ProviderID, before.ProviderID, after.ProviderID);
  follow(d.Chat, before.Chat, after.Chat);
  follow(d.Skills, before.Skills, after.Skills);
  follow(d.MCP, before.MCP, after.MCP);
  follow(d.Extensions, before.Extensions, after.Extensions);
  follow(d.Allowed, before.Allowed, after.Allowed);
  if (sameTasks(d.Tasks, before.Tasks)) d.Tasks = after.Tasks;
  follow(d.Permissions, before.Permissions, after.Permissions);
  follow(d.Roles, before.Roles, after.Roles);
}

}  // namespace

// Writes the whole config given, unlike commitPart. The committed copy changes only after the
// write succeeded, so on failure configs still holds the previous one.
bool App::storeBotConfig(std::string_view botID, const botConfig& cfg) {
  std::string name = memberName(botID);
  if (!writeBot(botID, name, memberColor(botID), cfg)) {
    configNotice = std::string(kWriteFailedText);
    configNoticeBot = std::string(botID);
    return false;
  }
  configs[std::string(botID)] = cfg;
  if (configNotice != kTooLongText) configNotice.clear();
  return true;
}

// `change` must touch only the part being committed, since whatever it alters is written. On
// failure it returns false with the reason in *noticeField, and both the committed config and the
// draft stay as they were.
bool App::commitPart(std::string_view botID, const std::function<void(botConfig&)>& change, std::string* noticeField) {
  const std::string id(botID);
  // A copy, because configs[id] is replaced before followCommitted needs the old state to tell
  // which draft parts the user had changed.
  const botConfig before = configs.count(id) ? configs[id] : botConfig{};
  botConfig written = before;
  // Without a root folder there is no file to update, so the change is applied to the committed
  // copy in memory.
  if (root.empty()) {
    change(written);
  } else {
    auto saved = store::BotWriter::Update(root, id, [&](store::Bot& b) {
      // Replaces the cached starting point with the record just read; `written` therefore also
      // carries changes to other parts out of the callback.
      written = configFromBot(b);
      change(written);
      applyConfig(b, written);
      return base::Ok();
    });
    if (!saved) {
      *noticeField = std::string(kWriteFailedText);
      // configNotice is tied to a bot, so the bot is recorded with it. Other notice fields are
      // left to their caller.
      if (noticeField == &configNotice) configNoticeBot = id;
      return false;
    }
  }
  configs[id] = written;
  // Uses find so that a commit does not create a draft for a bot that has none.
  if (auto d = configDrafts.find(id); d != configDrafts.end()) followCommitted(d->second, before, written);
  return true;
}

// The limit is checked on the trimmed text, but the text is stored as typed, outer whitespace
// included. A refused text stays in the draft.
bool App::commitInstructions(std::string_view botID) {
  botConfig& draft = draftConfig(botID);
  if (u8::Count(u8::TrimSpace(draft.Instructions)) > kInstructionsLimit) {
    configNotice = std::string(kTooLongText);
    configNoticeBot = std::string(botID);
    return false;
  }
  auto it = configs.find(std::string(botID));
  const std::string committed = it == configs.end() ? "" : it->second.Instructions;
  // Unchanged text causes no write. It may be the user going back from a too-long text, so that
  // notice ends here.
  if (draft.Instructions == committed) {
    if (configNotice == kTooLongText) configNotice.clear();
    return true;
  }
  std::string text = draft.Instructions;
  if (!commitPart(botID, [&](botConfig& c) { c.Instructions = text; }, &configNotice)) return false;
  configNotice.clear();
  return true;
}

void App::flushPrompt(bool fieldFocused) {
  if (promptFocusBot.empty() || !promptLatched || fieldFocused) return;
  // A copy, since promptFocusBot is cleared below before the name is compared with promptEdit.
  std::string bot = promptFocusBot;
  // On refusal the focus and latch stay set, so a later call tries the commit again.
  if (!commitInstructions(bot)) return;
  promptFocusBot.clear();
  promptLatched = false;
  if (promptEdit && promptEdit->botID == bot) promptEdit.reset();
}

// The label is also the key that textRefFromLabel resolves back to a model. A catalogued model
// reads "provider name · model ID"; one outside the catalog shows its bare model ID.
std::string App::textModelLabel(std::string_view provider, std::string_view model) const {
  store::ModelRef ref{std::string(provider), std::string(model)};
  if (ref.Empty()) return std::string(kFollowLaneText);
  for (const auto& row : models)
    if (row.ProviderID == provider && row.ModelID == model) return row.ProviderName + " · " + row.ModelID;
  return std::string(model);
}

// Reads the committed config, not the draft, so the choice shown changes only once a commit
// succeeded.
std::string App::chatChoice(std::string_view botID) const {
  auto it = configs.find(std::string(botID));
  if (it == configs.end() || it->second.Chat.Empty()) return std::string(kFollowLaneText);
  return textModelLabel(it->second.Chat.Provider, it->second.Chat.Model);
}

// Candidates are the lane's chat-capable catalog models, then the bot's pinned model. They are
// deduplicated by label, given a group name, and listed group by group after the row for following
// the lane.
std::vector<App::chatMenuEntry> App::chatMenu(std::string_view botID) const {
  std::vector<chatMenuEntry> rows{{std::string(kFollowLaneText), std::string(kFollowLaneText), ""}};
  std::vector<store::ModelRef> candidates;
  for (const auto& ref : lanes.Text) {
    if (ref.Empty()) continue;
    bool known = std::any_of(models.begin(), models.end(), [&](const catalogModel& row) {
      return row.ProviderID == ref.Provider && row.ModelID == ref.Model &&
             store::HasCapability(row.Capabilities, store::kCapChat);
    });
    if (known) candidates.push_back(ref);
  }
  auto it = configs.find(std::string(botID));
  // The pinned model skips the catalog check, so the bot's current choice stays listed after the
  // model leaves the lane or catalog.
  if (it != configs.end() && !it->second.Chat.Empty()) candidates.push_back(it->second.Chat);

  struct cand {
    store::ModelRef ref;
    std::string label, group;
  };
  std::vector<cand> kept;
  // Seeded with the first row's label so that no candidate can repeat it.
  std::set<std::string> labels{std::string(kFollowLaneText)};
  for (auto& ref : candidates) {
    std::string label = textModelLabel(ref.Provider, ref.Model);
    // The first occurrence wins: a pinned model that is also in the lane keeps its lane position.
    if (!labels.insert(label).second) continue;
    std::string group;
    // The group name falls back step by step: a catalog row of the same provider, the provider's
    // record, the provider ID, and last a fixed text, so it is empty only if the provider record's
    // name and ID both are.
    for (const auto& row : models)
      if (row.ProviderID == ref.Provider && !row.ProviderName.empty()) {
        group = row.ProviderName;
        break;
      }
    if (group.empty())
      for (const auto& p : providers)
        if (p.ID == ref.Provider) {
          group = p.Name;
          break;
        }
    if (group.empty()) group = ref.Provider;
    if (group.empty()) group = "未选择";
    kept.push_back({ref, std::move(label), std::move(group)});
  }
  // Model IDs shared by several kept rows need the full label to be told apart. If m1 occurs under
  // two providers, both rows show the provider name; an m2 that occurs once shows just "m2".
  std::map<std::string, int> idCount;
  for (const auto& c : kept) ++idCount[c.ref.Model];
  // Groups keep the order of first appearance, so candidates from p1, p2, p1 are listed as p1, p1,
  // p2.
  std::vector<std::string> groups;
  for (const auto& c : kept)
    if (std::find(groups.begin(), groups.end(), c.group) == groups.end()) groups.push_back(c.group);
  for (const auto& g : groups)
    for (const auto& c : kept)
      if (c.group == g) rows.push_back({c.label, idCount[c.ref.Model] > 1 ? c.label : c.ref.Model, g});
  return rows;
}

// Maps a menu value to its shorter display text. A value not in the menu is returned unchanged.
std::string App::chatMenuText(std::string_view botID, std::string_view value) const {
  if (value.empty() || value == kFollowLaneText) return std::string(kFollowLaneText);
  for (const auto& row : chatMenu(botID))
    if (row.value == value) return row.text;
  return std::string(value);
}

// The bool says whether the label was resolved: an empty reference with true means following the
// lane, with false an unknown label.
std::pair<store::ModelRef, bool> App::textRefFromLabel(std::string_view label) const {
  if (label == kFollowLaneText) return {{}, true};
  const store::ModelRef* only = nullptr;
  int hits = 0;
  for (const auto& ref : lanes.Text)
    if (!ref.Empty() && textModelLabel(ref.Provider, ref.Model) == label) {
      if (!only) only = &ref;
      ++hits;
    }
  // A single lane match wins, which also resolves models outside the catalog. With none or
  // several, the first catalog row with that label decides.
  if (hits == 1) return {*only, true};
  for (const auto& row : models)
    if (textModelLabel(row.ProviderID, row.ModelID) == label) return {{row.ProviderID, row.ModelID}, true};
  return {{}, false};
}

bool App::commitChatModel(std::string_view botID, std::string_view label) {
  auto choice = textRefFromLabel(label);
  if (!choice.second) return false;
  const store::ModelRef& ref = choice.first;
  auto it = configs.find(std::string(botID));
  store::ModelRef committed = it == configs.end() ? store::ModelRef{} : it->second.Chat;
  if (!(ref == committed)) {
    if (!commitPart(botID, [&](botConfig& c) { c.Chat = ref; }, &configNotice)) return false;
    if (configNotice != kTooLongText) configNotice.clear();
  }
  // Set even when nothing was written, because the draft may differ from the committed choice;
  // followCommitted would leave such a draft value alone.
  draftConfig(botID).Chat = ref;
  return true;
}

bool App::commitBrowser(std::string_view botID) {
  bool on = draftConfig(botID).Permissions.Browser;
  if (!commitPart(botID, [on](botConfig& c) { c.Permissions.Browser = on; }, &configNotice)) return false;
  if (configNotice != kTooLongText) configNotice.clear();
  return true;
}

// The three lists are committed in one write, so they are stored together or not at all.
bool App::commitCatalog(std::string_view botID) {
  const botConfig& d = draftConfig(botID);
  auto skills = d.Skills, mcp = d.MCP, exts = d.Extensions;
  if (!commitPart(botID,
                  [&](botConfig& c) {
                    c.Skills = skills;
                    c.MCP = mcp;
                    c.Extensions = exts;
                  },
                  &configNotice))
    return false;
  if (configNotice != kTooLongText) configNotice.clear();
  return true;
}

// Tasks are validated before anything is written; a rejected list leaves the file alone and puts
// the reason in panelNotice.
bool App::commitTasks(std::string_view botID) {
  botConfig& d = draftConfig(botID);
  auto normalized = store::NormalizeTasks(d.Tasks);
  if (!normalized) {
    panelNotice = normalized.error().message;
    return false;
  }
  // The draft takes the normalized list before the write, so it matches what is stored afterwards,
  // and it keeps that form if the write fails.
  d.Tasks = *normalized;
  auto tasks = *normalized;
  if (!commitPart(botID, [&](botConfig& c) { c.Tasks = tasks; }, &panelNotice)) return false;
  panelNotice.clear();
  return true;
}

// A switch or a delete in the task list is one operation on the tasks as they are on disk (a
// turn's update_config may have added one since the draft was copied); the draft's tasks then
// show what was written.
void App::setTaskEnabled(std::string_view botID, std::string_view taskID, bool on) {
  botConfig& d = draftConfig(botID);
  auto it = std::find_if(d.Tasks.begin(), d.Tasks.end(), [&](const store::Task& t) { return t.id == taskID; });
  if (it == d.Tasks.end()) return;
  it->enabled = on;  // the switch keeps the user's position even when the write is refused
  auto set = [&](botConfig& c) {
    for (auto& t : c.Tasks)
      if (t.id == taskID) t.enabled = on;
  };
  if (!commitPart(botID, set, &panelNotice)) return;
  panelNotice.clear();
  // Needed because the draft's list was changed above: followCommitted sees it differ from the old
  // committed list and leaves it, so tasks added on disk would not show up.
  draftConfig(botID).Tasks = configs[std::string(botID)].Tasks;
}

void App::deleteTask(std::string_view botID, std::string_view taskID) {
  botConfig& d = draftConfig(botID);
  bool known = std::any_of(d.Tasks.begin(), d.Tasks.end(), [&](const store::Task& t) { return t.id == taskID; });
  if (known) {
    auto drop = [&](botConfig& c) { std::erase_if(c.Tasks, [&](const store::Task& t) { return t.id == taskID; }); };
    // A local string keeps the error out of panelNotice; it is shown in the dialog through
    // formError, and the early return leaves the dialog open.
    std::string failure;
    if (!commitPart(botID, drop, &failure)) {
      formError = failure;
      return;
    }
    draftConfig(botID).Tasks = configs[std::string(botID)].Tasks;
  }
  closeDialog();
}

void App::askRoutineEdit(std::string_view title) {
  fillComposer("编辑例行任务：" + std::string(u8::TrimSpace(title)));
}

// Replaces a blank draft, appends to one that lacks the text, and otherwise leaves it alone.
// Repeating a request therefore adds nothing but still moves the caret to the end and asks for
// focus.
void App::fillComposer(std::string_view text) {
  conversation* conv = active();
  if (!conv || text.empty()) return;
  if (u8::TrimSpace(conv->Draft).empty()) {
    conv->Draft = std::string(text);
  } else if (conv->Draft.find(text) == std::string::npos) {
    // Trailing newlines are dropped so that exactly one separates old and new text: "a\n\n" plus
    // "b" gives "a\nb".
    std::string d = conv->Draft;
    while (!d.empty() && d.back() == '\n') d.pop_back();
    conv->Draft = d + "\n" + std::string(text);
  }
  conv->stash();
  // The caret is a character position, not a byte offset; the two differ for Chinese text.
  composerCaret = int(u8::Count(conv->Draft));
  composerFocus = true;
}

}  // namespace workbench

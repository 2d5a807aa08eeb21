// Building the state from the data folder, and the writers that turn it back into records.
#include <algorithm>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/utf8.h"
#include "browser/session.h"
#include "pause/store.h"
#include "store/chat.h"
#include "store/mcp.h"
#include "store/prepare.h"
#include "base/log.h"
#include "workbench/app.h"

namespace workbench {

namespace fs = std::filesystem;

// ---- App lifetime --------------------------------------------------------------------------------

App::App() {
  badgeSetter = [this](int total) {
    // Without the shell's sink the desktop is not ready: the total is offered again later.
    if (!badgeSink_) return false;
    return badgeSink_->Paint(total);
  };
}

App::~App() { Close(); }

void App::Close() {
  // Quitting ends the field without a blur: the typed role text is committed (or, when refused,
  // kept nowhere) here, the last point where the workbench still runs.
  flushPrompt(false);
  if (turnCancel) turnCancel();
  tasks.CancelAndJoin();
  settleReadMigration(true);
}

void App::SetDockBadgePainter(std::shared_ptr<BadgeSink> sink) { badgeSink_ = std::move(sink); }

base::Time App::now() const { return frame ? frame->Now() : base::Time::Now(); }

// ---- Free helpers ----------------------------------------------------------------------------------

botConfig configFromBot(const store::Bot& b) {
  botConfig c;
  c.Instructions = b.Instructions;
  c.Summary = b.Description;
  c.ModelID = b.Model;
  c.ProviderID = b.Provider;
  c.Chat = b.Chat;
  c.Skills = b.Skills;
  c.MCP = b.MCP;
  c.Extensions = b.Extensions;
  c.Allowed = b.Allowed;
  c.Tasks = b.Tasks;  // a value copy: every task's weekday list is its own
  c.Permissions = b.Permissions;
  c.Roles = b.Roles;
  return c;
}

std::vector<catalogModel> modelsFromProviders(const std::vector<store::ProviderInfo>& providers) {
  std::vector<catalogModel> out;
  for (const auto& p : providers) {
    if (!store::DirectProvider(p.Mode)) continue;
    for (const auto& m : p.Models) {
      catalogModel row;
      row.ProviderID = p.ID;
      row.ProviderName = p.Name.empty() ? p.ID : p.Name;
      row.ModelID = m.ID;
      row.ModelName = m.ID;
      row.UpstreamID = m.UpstreamID.empty() ? m.ID : m.UpstreamID;
      row.Capabilities = m.Capabilities;
      row.Context = m.Context;
      out.push_back(std::move(row));
    }
  }
  return out;
}

std::vector<catalogModel> fallbackModels() {
  auto builtin = store::BuiltinProviders();
  if (!builtin) return {};
  return modelsFromProviders(*builtin);
}

static bool sameRefs(const std::vector<store::ModelRef>& a, const std::vector<store::ModelRef>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].Provider != b[i].Provider || a[i].Model != b[i].Model) return false;
  return true;
}

bool lanesEqual(const store::Lanes& a, const store::Lanes& b) {
  return a.Set == b.Set && sameRefs(a.Text, b.Text) && sameRefs(a.Image, b.Image) && sameRefs(a.Video, b.Video);
}

std::string normalizeAppearance(std::string_view s) {
  if (s == "dark" || s == "light") return std::string(s);
  return "system";
}

base::Time parseUpdateChecked(std::string_view s) {
  if (s.empty()) return {};
  auto t = base::ParseRFC3339(s);
  if (!t) return {};
  return *t;
}

std::string formatUpdateChecked(const base::Time& t) {
  if (t.IsZero()) return "";
  return base::FormatRFC3339(t);
}

// ---- Writers ---------------------------------------------------------------------------------------

base::Status App::persistSettings() {
  if (root.empty()) return base::Ok();
  store::Settings s;
  s.PreventSleep = preventSleep;
  s.ActiveThread = activeID;
  s.Roles = roles;
  s.Lanes = lanes;
  s.Appearance = appearance;
  s.UpdateChannel = updateChannel;
  s.UpdateChecked = formatUpdateChecked(updateChecked);
  return store::SaveSettings(root, s);
}

base::Status App::writeBot(std::string_view id, std::string_view name, std::string_view color, const botConfig& cfg) {
  if (root.empty()) return base::Ok();
  store::Bot b;
  b.ID = std::string(id);
  b.Name = name.empty() ? std::string(id) : std::string(name);
  b.Description = cfg.Summary;
  b.Color = std::string(color);
  b.Instructions = cfg.Instructions;
  b.Provider = cfg.ProviderID;
  b.Model = cfg.ModelID;
  b.Chat = cfg.Chat;
  b.Allowed = cfg.Allowed;
  b.Skills = cfg.Skills;
  b.MCP = cfg.MCP;
  b.Extensions = cfg.Extensions;
  b.Tasks = cfg.Tasks;
  b.Permissions = cfg.Permissions;
  if (b.Permissions.Commands.empty()) b.Permissions.Commands = "off";
  b.Roles = cfg.Roles;
  return store::BotWriter::Save(root, b);
}

base::Status App::writeThread(const conversation* conv) {
  if (root.empty() || !conv) return base::Ok();
  store::Thread t;
  t.ID = conv->ID;
  t.Title = conv->Name;
  t.Kind = conv->Kind;
  t.Members = conv->MemberIDs;
  t.OpenedAt = conv->OpenedAt;
  t.Dir = conv->SharedDir;
  t.ActiveChat = conv->ActiveChat;
  return store::SaveThread(root, t);
}

base::Status App::settleLanes() {
  if (lanes.Set) {
    store::Lanes next = store::MirrorMediaLanes(store::NormalizeLanes(lanes, providers), providers);
    bool same = lanesEqual(next, lanes);
    lanes = std::move(next);
    if (same) return base::Ok();
    return persistSettings();
  }
  lanes = store::DeriveLanes(providers, roles);
  lanes.Set = true;
  return persistSettings();
}

conversation* App::conversationByID(std::string_view id) {
  if (id.empty()) return nullptr;
  auto at = [&]() -> conversation* {
    auto it = byID_.find(id);
    if (it == byID_.end() || it->second >= conversations.size() || conversations[it->second].ID != id) return nullptr;
    return &conversations[it->second];
  };
  if (conversation* c = at()) return c;
  byID_.clear();
  for (size_t i = 0; i < conversations.size(); ++i) byID_.emplace(conversations[i].ID, i);
  return at();
}

std::string App::memberName(std::string_view id) const {
  auto it = members.find(std::string(id));
  return it == members.end() ? std::string(id) : it->second.Name;
}

std::string App::memberColor(std::string_view id) const {
  auto it = members.find(std::string(id));
  return it == members.end() ? std::string() : it->second.Color;
}

// ---- Holds ----------------------------------------------------------------------------------------

base::Status FromJSON(const base::Json& j, userHold& h) {
  base::ObjectReader r(j);
  for (auto s : {r.Get("id", h.ID), r.Get("botId", h.BotID), r.Get("taskId", h.TaskID), r.Get("convId", h.ConvID),
                 r.Get("chatId", h.ChatID), r.Get("address", h.Address), r.Get("card", h.Card),
                 r.Get("since", h.Since), r.Get("status", h.Status), r.Get("ready", h.Ready),
                 r.Get("allow", h.Allow), r.Get("answer", h.Answer), r.Get("unattended", h.Unattended),
                 r.Get("traceLine", h.TraceLine)})
    if (!s) return s;
  // A reserved line beyond the line-id range would make the id counter wrap.
  if (h.TraceLine > store::kMaxLineID) return base::Fail("traceLine out of range", base::ErrorKind::Invalid);
  return base::Ok();
}

bool idCounter::raise(int64_t used) {
  if (used > store::kMaxLineID) return false;
  last_ = std::max(last_, used);
  return true;
}

void App::loadHolds() {
  if (root.empty()) return;
  holds.load(holdsPath());
  settleLoadedHolds();
}

// ---- Open ------------------------------------------------------------------------------------------

namespace {

// The conversation of one loaded thread, without its lines yet (see moveLines).
conversation conversationFromThread(store::Thread& t) {
  conversation c;
  c.ID = std::move(t.ID);
  c.Kind = std::move(t.Kind);
  c.Name = std::move(t.Title);
  c.MemberIDs = std::move(t.Members);
  c.ActiveChat = std::move(t.ActiveChat);
  c.OpenedAt = t.OpenedAt;
  c.SharedDir = std::move(t.Dir);
  if (c.Kind == kKindDirect)
    for (const auto& m : c.MemberIDs)
      if (m != kYou) {
        c.BotID = m;
        break;
      }
  // The thread's copy of its active chat's lines is not needed: the chat records hold them.
  std::vector<store::Line>().swap(t.Lines);
  c.Chats.reserve(t.Chats.size());
  for (auto& sc : t.Chats) {
    roomChat rc;
    rc.ID = std::move(sc.ID);
    rc.Title = sc.Title.empty() ? std::string(store::kNewChatTitle) : std::move(sc.Title);
    rc.OpenedAt = sc.OpenedAt;
    rc.UpdatedAt = sc.UpdatedAt;
    if (sc.Read) {
      rc.Read = *sc.Read;
      rc.ReadKnown = true;
      // Candidates only: recountUnread keeps those that name a line of the bot's.
      rc.lateUnread = std::move(sc.LateUnread);
    }
    c.Chats.push_back(std::move(rc));
  }
  for (auto& n : t.Memories) c.Notes.push_back({n.ID, "", std::move(n.Content)});
  return c;
}

// The whole conversation of one loaded thread, its lines moved into the chats' messages (their
// texts move, they are not copied). Runs on the worker that read the thread, while its lines are
// fresh there: the stored lines are freed into that worker's memory as each chat is converted, and
// the next thread it reads reuses the room, so the folder is never held twice.
conversation conversationFromLoaded(store::Thread& t) {
  conversation c = conversationFromThread(t);
  for (size_t j = 0; j < t.Chats.size(); ++j) {
    roomChat& chat = c.Chats[j];
    chat.Messages = MessageList::FromLines(std::move(t.Chats[j].Lines));
    // A chat without a stored position counts as read up to its last line (written by migrateRead).
    if (!chat.ReadKnown) chat.Read = lastMessageID(chat.Messages);
    recountUnread(chat);
  }
  c.bindActive();
  return c;
}

}  // namespace

base::Result<std::unique_ptr<App>> Open(const fs::path& root, std::shared_ptr<FrameServices> frame) {
  // Conversations are built on the loading workers, each in its folder-order slot.
  std::mutex madeMu;
  std::vector<std::optional<conversation>> made;
  store::LoadOptions options;
  options.threadLoaded = [&](size_t i, store::Thread& t) {
    conversation c = conversationFromLoaded(t);
    std::lock_guard lock(madeMu);
    if (made.size() <= i) made.resize(i + 1);
    made[i] = std::move(c);
  };
  auto loaded = store::Load(root, options);
  if (!loaded) return base::Fail(loaded.error());
  store::FolderState& st = *loaded;

  auto app = std::make_unique<App>();
  app->frame = std::move(frame);
  app->root = root;
  app->detailOpen = true;
  app->watching = true;
  app->preventSleep = st.Settings.PreventSleep;
  app->roles = st.Settings.Roles;
  app->lanes = st.Settings.Lanes;
  app->appearance = normalizeAppearance(st.Settings.Appearance);
  app->updateChannel = "stable";
  app->updateChecked = parseUpdateChecked(st.Settings.UpdateChecked);
  app->ids.raise(st.LastID);
  app->models = fallbackModels();

  auto listed = store::ListProviders(root);
  if (!listed) return base::Fail(listed.error());
  app->providers = std::move(listed->Providers);
  if (listed->Exists) app->models = modelsFromProviders(app->providers);
  if (!app->providers.empty()) app->providerPick = app->providers.front().ID;

  auto catalog = model::Open(root.string());
  if (!catalog) return base::Fail(catalog.error());
  app->catalog = std::move(*catalog);

  app->members[std::string(kYou)] = member{std::string(kYou), std::string(kYouName), "", "human"};
  for (auto& b : st.Bots) {
    app->members[b.ID] = member{b.ID, b.Name.empty() ? b.ID : b.Name, b.Color, "bot"};
    botConfig cfg = configFromBot(b);
    app->configDrafts[b.ID] = cloneConfig(cfg);
    app->configs[b.ID] = std::move(cfg);
    for (auto& n : b.Memories) app->memories.push_back({n.ID, b.ID, std::move(n.Content)});
  }
  std::vector<store::Bot>().swap(st.Bots);

  app->conversations.reserve(st.Threads.size());
  for (size_t i = 0; i < st.Threads.size(); ++i) {
    if (i >= made.size() || !made[i]) return base::Fail("internal: conversation " + std::to_string(i) + " was not built");
    app->conversations.push_back(std::move(*made[i]));
  }
  std::vector<std::optional<conversation>>().swap(made);
  std::vector<store::Thread>().swap(st.Threads);
  app->recountUnreadTotal();

  // After the conversations: a hold that was resuming is settled against its stored reply.
  app->loadHolds();

  if (app->conversationByID(st.Settings.ActiveThread))
    app->activeID = st.Settings.ActiveThread;
  else
    app->activeID = app->fallbackRoom();

  auto skills = store::ListSkills(root);
  if (!skills) return base::Fail(skills.error());
  app->skillIDs = std::move(*skills);
  auto services = store::ListMCP(root);
  if (!services) return base::Fail(services.error());
  app->serviceIDs = std::move(*services);

  app->migrateRead();

  auto exts = connectors::ReadExtensions(root);
  if (!exts) return base::Fail(exts.error());
  app->installedExts = std::move(*exts);

  if (auto s = app->settleLanes(); !s) return base::Fail(s.error());
  return app;
}

}  // namespace workbench

#include "store/bots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>

#include "base/beneath.h"
#include "base/log.h"
#include "base/random.h"
#include "store/chat.h"
#include "store/disk.h"
#include "store/in_order.h"
#include "store/settings.h"
#include "store/workspace.h"

namespace store {

using base::Fail;
using base::Json;
using base::Ok;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kLegacyFiles[] = {"prompt.md", "model.json", "skills.json", "mcp.json", "permissions.json"};

std::string botRel(std::string_view id) { return "bots/" + std::string(id); }
std::string botFileRel(std::string_view id) { return botRel(id) + "/" + std::string(kBotFile); }

// bots/<id>/ opened below the data folder with no symbolic link on the way (the data folder's own
// path may hold links: it is where the user put it). Opened for reading, so that it can be flushed.
Result<base::Fd> openBotDir(const fs::path& root, std::string_view id) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(base::ErrnoError("open", root.string(), errno));
  base::Fd rootFd(fd);
  return base::OpenBeneath(rootFd.Get(), botRel(id), O_RDONLY | O_DIRECTORY, 0, base::Links::Refuse);
}

// An entry that stands where a record or its folder should be and is not one (a link, a folder
// for the file, a file for the folder) makes the record unusable: the store's read error, never a
// system message with an absolute path.
bool notARecord(const base::Error& e) { return base::IsEscape(e) || e.code == ENOTDIR || e.code == EISDIR; }

void offWhenEmpty(Permissions& p) {
  if (p.Commands.empty()) p.Commands = "off";
}

Json stringList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// lstat: whether any entry of that name exists. A missing entry is no error.
Result<bool> entryExists(const fs::path& p, bool followLinks) {
  struct stat st;
  int rc = followLinks ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(base::ErrnoError(followLinks ? "stat" : "lstat", p.string(), errno));
}

// The older readers ask for the file's status first: a missing file is simply absent.
template <class F>
Result<bool> readLegacy(const fs::path& path, std::string_view rel, F&& read) {
  auto exists = entryExists(path, true);
  if (!exists) return Fail(exists.error());
  if (!*exists) return false;
  if (auto s = read(); !s) return Fail(broken(rel));
  return true;
}

struct legacyIDs {
  std::vector<std::string> ids;
};
Status FromJSON(const Json& j, legacyIDs& r) { return base::ObjectReader(j).Get("ids", r.ids); }

Status renamePath(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(base::ErrnoError("rename", from.string(), errno));
  return Ok();
}

// Moves an entry aside under a hidden name in the same folder; listings skip it from then on and
// renaming it back undoes the move.
Result<fs::path> stageAside(const fs::path& p) {
  auto suffix = base::RandomHex(6);
  if (!suffix) return Fail(suffix.error());
  fs::path staged = p.parent_path() / (std::string(kRemovingPrefix) + p.filename().string() + "-" + *suffix);
  if (auto s = base::Rename(p, staged); !s) return Fail(s.error());
  return staged;
}

// Undo steps run in reverse order when a later step fails.
class undoLog {
 public:
  void add(std::function<Status()> step) { steps_.push_back(std::move(step)); }
  void rollback() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it)
      if (auto s = (*it)(); !s) base::LogCause("删除机器人时没能复原", s.error().message);
    steps_.clear();
  }

 private:
  std::vector<std::function<Status()>> steps_;
};

}  // namespace

// ---- Records -------------------------------------------------------------------------------

Status FromJSON(const Json& j, legacyModel& m) {
  base::ObjectReader o(j);
  if (auto s = o.Get("provider", m.Provider); !s) return s;
  if (auto s = o.Get("model", m.Model); !s) return s;
  return o.Get("allowed", m.Allowed);
}


Permissions DefaultPermissions() { return Permissions{"", false, "off", false}; }

Status FromJSON(const Json& j, Permissions& p) {
  base::ObjectReader o(j);
  if (auto s = o.Get("workspace", p.Workspace); !s) return s;
  if (auto s = o.Get("browser", p.Browser); !s) return s;
  if (auto s = o.Get("commands", p.Commands); !s) return s;
  return o.Get("network", p.Network);
}

Json ToJSON(const Permissions& p) {
  Json j = Json::object();
  j["workspace"] = p.Workspace;
  j["browser"] = p.Browser;
  j["commands"] = p.Commands;
  j["network"] = p.Network;
  return j;
}

// ---- Older per-bot files -------------------------------------------------------------------

std::vector<std::string> legacyBotFiles(const fs::path& botDir) {
  std::vector<std::string> found;
  for (auto name : kLegacyFiles) {
    auto e = entryExists(botDir / name, false);
    if (e && *e) found.emplace_back(name);
  }
  return found;
}

Status removeLegacyBotFiles(const fs::path& botDir) {
  for (auto name : kLegacyFiles) {
    fs::path p = botDir / name;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(base::ErrnoError("remove", p.string(), errno));
  }
  return Ok();
}

Result<bool> readLegacyText(const fs::path& path, std::string_view rel, std::string& out) {
  return readLegacy(path, rel, [&]() -> Status {
    auto t = readText(path);
    if (!t) return Fail(t.error());
    out = std::move(*t);
    return Ok();
  });
}

Result<bool> readLegacyModel(const fs::path& path, std::string_view rel, legacyModel& out) {
  return readLegacy(path, rel, [&] { return readJSON(path, out); });
}

Result<bool> readLegacyPermissions(const fs::path& path, std::string_view rel, Permissions& out) {
  Permissions p;
  auto r = readLegacy(path, rel, [&] { return readJSON(path, p); });
  if (r && *r) {
    offWhenEmpty(p);
    out = p;
  }
  return r;
}

Result<bool> readIDs(const fs::path& path, std::string_view rel, std::vector<std::string>& out) {
  legacyIDs ids;
  auto r = readLegacy(path, rel, [&] { return readJSON(path, ids); });
  if (r && *r) out = std::move(ids.ids);
  return r;
}

// ---- Reading and writing -------------------------------------------------------------------

Result<Bot> loadBot(const fs::path& root, std::string_view id) {
  const std::string rel = botRel(id);
  const fs::path dir = root / "bots" / std::string(id);
  const std::string fileRel = botFileRel(id);
  auto dirFd = openBotDir(root, id);
  if (!dirFd) return Fail(broken(fileRel));
  // O_NONBLOCK: a FIFO in place of the record must not hang the reader.
  auto file = base::OpenBeneath(dirFd->Get(), kBotFile, O_RDONLY | O_NONBLOCK, 0, base::Links::Refuse);
  if (!file) return Fail(broken(fileRel));
  auto text = base::ReadAll(file->Get(), dir / kBotFile);
  if (!text) return Fail(broken(fileRel));
  auto doc = base::ParseJSON(*text);
  if (!doc || !(doc->is_object() || doc->is_null())) return Fail(broken(fileRel));
  base::ObjectReader o(*doc);

  // The whole record decodes first; only then are the older files consulted. An empty value that
  // is present counts as present: only a missing key or null sends the reader to the older file.
  Bot b;
  b.ID = std::string(id);
  ModelRef chat;
  Permissions perms{};
  const bool hasPrompt = o.Has("prompt"), hasModel = o.Has("provider") || o.Has("model"),
             hasSkills = o.Has("skills"), hasMCP = o.Has("mcp"), hasPerms = o.Has("permissions");
  for (auto s : {o.Get("name", b.Name), o.Get("description", b.Description), o.Get("color", b.Color),
                 o.Get("prompt", b.Instructions), o.Get("provider", b.Provider), o.Get("model", b.Model),
                 o.Get("allowed", b.Allowed), o.Get("skills", b.Skills), o.Get("mcp", b.MCP),
                 o.Get("extensions", b.Extensions), o.Get("tasks", b.Tasks), o.Get("permissions", perms),
                 o.Get("roles", b.Roles), o.Get("chatModel", chat)})
    if (!s) return Fail(broken(fileRel));

  if (!hasPrompt)
    if (auto r = readLegacyText(dir / "prompt.md", rel + "/prompt.md", b.Instructions); !r) return Fail(r.error());
  if (!hasModel) {
    legacyModel m;
    auto r = readLegacyModel(dir / "model.json", rel + "/model.json", m);
    if (!r) return Fail(r.error());
    if (*r) {
      b.Provider = m.Provider;
      b.Model = m.Model;
      b.Allowed = m.Allowed;
    }
  }
  if (!hasSkills)
    if (auto r = readIDs(dir / "skills.json", rel + "/skills.json", b.Skills); !r) return Fail(r.error());
  if (!hasMCP)
    if (auto r = readIDs(dir / "mcp.json", rel + "/mcp.json", b.MCP); !r) return Fail(r.error());
  if (hasPerms) {
    offWhenEmpty(perms);
    b.Permissions = perms;
  } else if (auto r = readLegacyPermissions(dir / "permissions.json", rel + "/permissions.json", b.Permissions); !r) {
    return Fail(r.error());
  }

  auto notes = loadBotNotes(dir, rel);
  if (!notes) return Fail(notes.error());
  b.Memories = std::move(*notes);

  if (!chat.Empty()) b.Chat = chat;
  return b;
}

Result<Bot> ReadBot(const fs::path& root, std::string_view id) {
  if (auto s = checkRoot(root); !s) return Fail(s.error());
  if (auto s = checkID(id); !s) return Fail(s.error());
  return loadBot(root, id);
}

namespace {
Json botRecord(const Bot& bot, const Permissions& perms, const std::vector<Task>& tasks);
}  // namespace

Status BotWriter::write(const fs::path& root, const Bot& bot) {
  if (auto s = checkRoot(root); !s) return s;
  if (auto s = checkID(bot.ID); !s) return s;
  const fs::path dir = root / "bots" / bot.ID;
  const std::string fileRel = botFileRel(bot.ID);
  Permissions perms = bot.Permissions;
  offWhenEmpty(perms);
  auto tasks = NormalizeTasks(bot.Tasks);

  if (auto s = base::MkdirAll(dir.parent_path(), 0700); !s) return s;
  auto dirFd = openBotDir(root, bot.ID);
  if (!dirFd && dirFd.error().code != ENOENT) {
    if (notARecord(dirFd.error())) return Fail(broken(fileRel));
    return Fail(dirFd.error());
  }

  // A new bot's folder is built under a hidden name with its bot.json and renamed into place, so
  // a crash never leaves a bot folder without its record (which every later start-up would fail
  // on). The workspace follows; start-up ensures it for every bot. Tasks that cannot be saved
  // leave no folder behind for a bot that did not exist.
  if (!dirFd) {
    if (!tasks) return Fail(tasks.error());
    auto suffix = base::RandomHex(4);
    if (!suffix) return Fail(suffix.error());
    const fs::path building = dir.parent_path() / (std::string(kBuildingPrefix) + bot.ID + "-" + *suffix);
    if (auto s = base::MkdirAll(building, 0700); !s) return s;
    if (auto s = writeJSON(building / kBotFile, botRecord(bot, perms, *tasks)); !s) {
      (void)base::RemoveAll(building);
      return s;
    }
    if (auto s = base::Rename(building, dir); !s) {
      (void)base::RemoveAll(building);
      return s;
    }
    if (auto w = EnsureBotWorkspace(root, bot.ID); !w) return Fail(w.error());
    return Ok();
  }

  if (auto w = EnsureBotWorkspace(root, bot.ID); !w) return Fail(w.error());
  if (!tasks) return Fail(tasks.error());
  const int at = dirFd->Get();
  struct stat st;
  if (::fstatat(at, std::string(kBotFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
    return Fail(broken(fileRel));
  std::string bytes = marshalUTF8(botRecord(bot, perms, *tasks), 2);
  bytes.push_back('\n');
  if (auto s = base::WriteAtomicIn(at, kBotFile, bytes, 0644, dir / kBotFile); !s) {
    if (notARecord(s.error())) return Fail(broken(fileRel));
    return s;
  }
  for (auto name : kLegacyFiles)
    if (::unlinkat(at, std::string(name).c_str(), 0) != 0 && errno != ENOENT)
      return Fail(base::ErrnoError("remove", (dir / name).string(), errno));
  return Ok();
}

std::shared_ptr<std::mutex> BotWriter::lockFor(const fs::path& root, std::string_view id) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks;
  // One folder under two spellings ("data" and "./data/") shares its locks.
  std::error_code ec;
  fs::path abs = fs::absolute(root, ec);
  std::string key = (ec ? root : abs).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  key.push_back('\0');
  key += id;
  std::lock_guard lock(mu);
  auto& slot = locks[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

Result<Bot> BotWriter::Update(const fs::path& root, std::string_view id, const std::function<Status(Bot&)>& change) {
  if (auto s = checkRoot(root); !s) return Fail(s.error());
  if (auto s = checkID(id); !s) return Fail(s.error());
  auto mu = lockFor(root, id);
  std::lock_guard lock(*mu);
  auto bot = loadBot(root, id);
  if (!bot) return Fail(bot.error());
  if (auto s = change(*bot); !s) return Fail(s.error());
  if (auto s = write(root, *bot); !s) return Fail(s.error());
  return bot;
}

Status BotWriter::Save(const fs::path& root, const Bot& bot) {
  if (auto s = checkRoot(root); !s) return s;
  if (auto s = checkID(bot.ID); !s) return s;
  auto mu = lockFor(root, bot.ID);
  std::lock_guard lock(*mu);
  return write(root, bot);
}

namespace {
Json botRecord(const Bot& bot, const Permissions& perms, const std::vector<Task>& tasks) {
  Json j = Json::object();
  j["name"] = bot.Name;
  j["description"] = bot.Description;
  j["color"] = bot.Color;
  j["prompt"] = bot.Instructions;
  j["provider"] = bot.Provider;
  j["model"] = bot.Model;
  j["allowed"] = stringList(bot.Allowed);
  j["skills"] = stringList(bot.Skills);
  j["mcp"] = stringList(bot.MCP);
  if (!bot.Extensions.empty()) j["extensions"] = stringList(bot.Extensions);
  Json taskList = Json::array();
  for (const auto& t : tasks) taskList.push_back(ToJSON(t));
  j["tasks"] = std::move(taskList);
  j["permissions"] = ToJSON(perms);
  j["roles"] = ToJSON(bot.Roles);
  if (!bot.Chat.Empty()) j["chatModel"] = ToJSON(bot.Chat);
  return j;
}
}  // namespace

Status MigrateBots(const fs::path& root) {
  if (auto s = checkRoot(root); !s) return s;
  auto ids = listDirs(root / "bots");
  if (!ids) return Fail(ids.error());
  // Each bot's folder on its own, side by side; the first failure in folder order is reported.
  auto migrated = inOrder<bool>(ids->size(), folderWorkers(), [&](size_t i) -> Result<bool> {
    const std::string& id = (*ids)[i];
    const fs::path dir = root / "bots" / id;
    // Reading folds the older files in; the write removes them.
    if (!legacyBotFiles(dir).empty())
      if (auto b = BotWriter::Update(root, id, [](Bot&) { return Ok(); }); !b) return Fail(b.error());
    if (auto s = foldMemory(dir, botRel(id)); !s) return Fail(s.error());
    if (auto w = EnsureBotWorkspace(root, id); !w) return Fail(w.error());
    return true;
  });
  if (!migrated) return Fail(migrated.error());
  return Ok();
}

Status RemoveBot(const fs::path& root, std::string_view id) {
  if (auto s = checkRoot(root); !s) return s;
  if (auto s = checkID(id); !s) return s;
  auto mu = BotWriter::lockFor(root, id);
  std::lock_guard lock(*mu);
  fs::path dir = root / "bots" / std::string(id);
  std::error_code ec;
  fs::remove_all(dir, ec);  // never follows links
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(base::ErrnoError("remove", dir.string(), ec.value()));
  return Ok();
}

// ---- Deleting a bot with its traces --------------------------------------------------------

Status DeleteBot(const fs::path& root, std::string_view id) {
  if (auto s = checkRoot(root); !s) return s;
  if (auto s = checkID(id); !s) return s;
  auto mu = BotWriter::lockFor(root, id);
  std::lock_guard lock(*mu);
  const std::string botID(id);
  const fs::path threadsDir = root / "threads";

  // Planning: every conversation record is read before anything changes.
  auto threadIDs = listDirs(threadsDir);
  if (!threadIDs) return Fail(threadIDs.error());
  struct edit {
    std::string id;
    std::string original;  // thread.json as it was, for undoing
    threadFile record;
  };
  std::vector<std::string> drops;
  std::vector<edit> edits;
  for (const auto& tid : *threadIDs) {
    const std::string rel = "threads/" + tid + "/thread.json";
    auto raw = base::ReadFile(threadsDir / tid / "thread.json");
    if (!raw) return Fail(broken(rel));
    threadFile t;
    if (auto s = base::DecodeText(*raw, t); !s) return Fail(broken(rel));
    bool member = std::find(t.Members.begin(), t.Members.end(), botID) != t.Members.end();
    if (t.Kind == "direct" && (member || tid == "dm-" + botID)) {
      drops.push_back(tid);
    } else if (member) {
      std::erase(t.Members, botID);
      edits.push_back({tid, std::move(*raw), std::move(t)});
    }
  }
  auto settings = readSettings(root);
  if (!settings) return Fail(settings.error());
  const bool clearActive = std::find(drops.begin(), drops.end(), settings->ActiveThread) != drops.end();
  std::string settingsOriginal;
  if (clearActive) {
    auto raw = base::ReadFile(root / kSettingsFile);
    if (!raw) return Fail(raw.error());
    settingsOriginal = std::move(*raw);
  }

  // Carrying out: each step can be undone until the end, where the entries moved aside go.
  undoLog undo;
  std::vector<fs::path> discard;
  auto fail = [&](Error e) -> Status {
    undo.rollback();
    return Fail(std::move(e));
  };
  auto moveAside = [&](const fs::path& p) -> Status {
    auto staged = stageAside(p);
    if (!staged) return Fail(staged.error());
    undo.add([p, s = *staged] { return renamePath(s, p); });
    discard.push_back(*staged);
    return Ok();
  };

  for (const auto& tid : drops)
    if (auto s = moveAside(threadsDir / tid); !s) return fail(s.error());
  for (const auto& e : edits) {
    const fs::path dir = threadsDir / e.id;
    const fs::path file = dir / "thread.json";
    Json rec = ToJSON(e.record);
    if (!rec.contains("members")) rec["members"] = Json::array();
    if (auto s = writeJSON(file, rec); !s) return fail(s.error());
    undo.add([file, original = e.original] { return writeAtomic(file, original, 0644); });
    const fs::path log = dir / "private" / (botID + ".jsonl");
    auto exists = entryExists(log, false);
    if (!exists) return fail(exists.error());
    if (*exists)
      if (auto s = moveAside(log); !s) return fail(s.error());
  }
  if (clearActive) {
    Settings cleared = *settings;
    cleared.ActiveThread.clear();
    if (auto s = SaveSettings(root, cleared); !s) return fail(s.error());
    undo.add([file = root / kSettingsFile, original = settingsOriginal] { return writeAtomic(file, original, 0644); });
  }
  const fs::path botDir = root / "bots" / botID;
  auto botExists = entryExists(botDir, false);
  if (!botExists) return fail(botExists.error());
  if (*botExists)
    if (auto s = moveAside(botDir); !s) return fail(s.error());

  // Done: what was moved aside is hidden from every listing; removing it never follows links.
  for (const auto& p : discard) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) base::LogCause("没能清除删除的机器人留下的文件", ec.message());
  }
  return Ok();
}

}  // namespace store

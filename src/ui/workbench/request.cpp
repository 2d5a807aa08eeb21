// The agent request of a speaking bot: its fields from the bot's settings, the skills and MCP
// servers of its run, and the conversation as model lines with their pictures and media notes.
//
// The lines are built from a copy of the working copy taken once per turn start (lineSnapshot),
// on the run's own task: history can be long, and a routed group turn offers several candidates
// of which only the chosen one's lines are ever needed.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "agent/context.h"
#include "base/log.h"
#include "base/utf8.h"
#include "connect/extensions.h"
#include "connect/mcp_auth.h"
#include "connect/mcp_login.h"
#include "store/chat.h"
#include "store/images.h"
#include "store/mcp.h"
#include "store/workspace.h"
#include "workbench/app.h"
#include "workbench/store_jobs.h"
#include "workbench/turn.h"

namespace workbench {
namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }
bool blank(std::string_view s) { return base::utf8::TrimSpace(s).empty(); }

// Size and modification time of a file; false when it cannot be examined.
bool fileStamp(const fs::path& p, uintmax_t& size, int64_t& mtime) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes, while folders and devices are
  // refused like a missing file.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<uintmax_t>(st.st_size);
  // Seconds and nanoseconds are joined into one count, so 2 s and 5 ns become 2000000005 and two
  // writes within the same second can still differ.
  mtime = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return true;
}

// Ids become single path components in stepsFor. An id with a separator, or "." or "..", would
// lead out of the expected folder, and a NUL would cut the path short when it reaches the system
// call.
bool safeSegment(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

toolStep stepFrom(const store::ToolLog& l) { return toolStep{l.Name, l.Arguments, l.Result, l.Error}; }

// The time of the last line before index with a time; zero when none.
base::Time previousAt(const std::vector<message>& lines, size_t index) {
  // The test runs before the decrement, so index 0 makes no pass and the unsigned counter is not
  // used after wrapping.
  for (size_t i = index; i-- > 0;)
    if (!lines[i].At.IsZero()) return lines[i].At;
  return {};
}

// Tells whether a record made at "at" belongs to the line written at msgAt: after the previous
// line, up to and including this one. With prev 10:00 and msgAt 10:05, a record of 10:00 belongs
// to the earlier line and one of 10:05 to this one. A zero time leaves its side open.
bool inWindow(const base::Time& at, const base::Time& prev, const base::Time& msgAt) {
  if (!prev.IsZero() && !(at > prev)) return false;
  if (!msgAt.IsZero() && at > msgAt) return false;
  return true;
}

// 1 MiB (1048576 bytes). A longer record is not decoded and marks its log broken.
constexpr size_t kMaxLogLine = size_t{1} << 20;

}  // namespace

// ---- caches ------------------------------------------------------------------------------------

std::shared_ptr<const std::string> turnCaches::image(const fs::path& root, std::string_view thread,
                                                     std::string_view chat, std::string_view name) {
  auto path = store::ChatImagePath(root, thread, chat, name);
  if (!path) return nullptr;
  uintmax_t size = 0;
  int64_t mtime = 0;
  // The stamp is taken before the read. If the file changes in between, the entry carries the old
  // stamp, fails the next comparison and is read again.
  if (!fileStamp(*path, size, mtime)) return nullptr;
  std::string key = path->string();
  {
    // The lock covers the lookup but not the file read below, so a slow read does not hold up
    // other users of the caches. Two callers may then read the same picture at once; the later one
    // replaces the entry.
    std::lock_guard lk(mu_);
    auto it = images_.find(key);
    if (it != images_.end() && it->second.size == size && it->second.mtime == mtime) return it->second.bytes;
  }
  auto bytes = store::ReadChatImage(root, thread, chat, name);
  std::lock_guard lk(mu_);
  ++imageReads_;
  // An unreadable or empty picture is not remembered, and an older entry is dropped with it, so
  // the next call tries the file again.
  if (!bytes || bytes->empty()) {
    images_.erase(key);
    return nullptr;
  }
  auto shared = std::make_shared<const std::string>(std::move(*bytes));
  images_[key] = imageEntry{size, mtime, shared};
  return shared;
}

bool turnCaches::imageThere(const fs::path& root, std::string_view thread, std::string_view chat,
                            std::string_view name) const {
  auto path = store::ChatImagePath(root, thread, chat, name);
  uintmax_t size = 0;
  int64_t mtime = 0;
  // An empty file counts as absent, as it does in image(), so a picture is counted the same way
  // whether or not its bytes are read.
  return path && fileStamp(*path, size, mtime) && size > 0;
}

// Brings one log's index up to date by reading only the bytes past ix.offset. It takes no lock
// itself: the caller must hold mu_, since the index and the read counter are shared. False means
// the log cannot be relied on.
bool turnCaches::refresh(logIndex& ix, const fs::path& path) {
  uintmax_t size = 0;
  int64_t mtime = 0;
  if (!fileStamp(path, size, mtime)) {
    // A missing log has no records; anything else that cannot be examined is a read failure.
    std::error_code ec;
    bool missing = !fs::exists(path, ec) && !ec;
    ix = logIndex{};
    ix.broken = !missing;
    return !ix.broken;
  }
  // With offset 500, a size of 300 means the file was cut, and a size of 500 with a new time means
  // it was rewritten at the same length; both start over from zero. A size of 650 means 150
  // appended bytes, and the index is kept.
  if (size < ix.offset || (size == ix.offset && mtime != ix.mtime && size != 0)) ix = logIndex{};  // rewritten
  if (size == ix.offset) {
    ix.mtime = mtime;
    return !ix.broken;
  }
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    ix.broken = true;
    return false;
  }
  ++logReads_;
  std::string buf;
  buf.resize(size - ix.offset);
  std::fseek(f, static_cast<long>(ix.offset), SEEK_SET);
  size_t got = std::fread(buf.data(), 1, buf.size(), f);
  std::fclose(f);
  // A short read leaves fewer bytes than asked for; the rest of the buffer would otherwise be
  // parsed as zero bytes.
  buf.resize(got);
  // Only whole lines are taken; a line still being written is read on the next refresh.
  size_t end = buf.rfind('\n');
  // Without a newline nothing is consumed and the offset stays, so the next refresh reads the same
  // bytes again with whatever follows them.
  if (end == std::string::npos) return !ix.broken;
  // For "a\nb\nc" the last newline is at 3, so the first 4 bytes are taken, the offset grows by 4
  // and "c" waits. As this view ends in a newline, the search inside the loop finds one each time.
  std::string_view done(buf.data(), end + 1);
  for (size_t start = 0; start < done.size();) {
    size_t nl = done.find('\n', start);
    std::string_view text = done.substr(start, nl - start);
    start = nl + 1;
    if (blank(text)) continue;
    store::ToolLog log;
    if (text.size() > kMaxLogLine || !store::decodeToolLog(text, log)) {
      // One bad record marks the whole log broken, yet the scan goes on so that the offset moves
      // past it and later records are indexed. The mark stays until the index is started over.
      ix.broken = true;
      continue;
    }
    size_t i = ix.logs.size();
    ix.logs.push_back(std::move(log));
    const auto& l = ix.logs.back();
    // A record without a tool name keeps its place in logs, so the stored indexes stay right, but
    // no lookup can reach it.
    if (blank(l.Name)) continue;
    if (l.Line > 0)
      ix.byLine[{l.Chat, l.Line}].push_back(i);
    else
      ix.unlined[l.Chat].push_back(i);
  }
  ix.offset += end + 1;
  ix.mtime = mtime;
  return !ix.broken;
}

turnCaches::steps turnCaches::stepsFor(const fs::path& root, std::string_view thread, std::string_view bot,
                                       std::string_view chat, const std::vector<message>& lines, size_t index) {
  steps out;
  if (root.empty() || !safeSegment(thread) || !safeSegment(bot) || index >= lines.size()) {
    // A missing root is a failure, while an id that cannot name a file, or an index past the end,
    // simply has no steps.
    out.ok = !root.empty();
    return out;
  }
  fs::path path = root / "threads" / std::string(thread) / "private" / (std::string(bot) + ".jsonl");
  // Held through the refresh and the building of the list, because another run's refresh could
  // change or reset the same index while it is being walked.
  std::lock_guard lk(mu_);
  logIndex& ix = logs_[path.string()];
  if (!refresh(ix, path)) {
    out.ok = false;
    return out;
  }
  const message& msg = lines[index];
  std::string chatKey(chat);
  // Records that carry this line's number win outright. Matching by time is the fallback for
  // records without a number, and the two are not mixed.
  if (auto it = ix.byLine.find({chatKey, msg.ID}); it != ix.byLine.end() && msg.ID > 0) {
    for (size_t i : it->second) out.list.push_back(stepFrom(ix.logs[i]));
    return out;
  }
  auto un = ix.unlined.find(chatKey);
  if (un == ix.unlined.end()) return out;
  base::Time prev = previousAt(lines, index);
  for (size_t i : un->second)
    if (inWindow(ix.logs[i].At, prev, msg.At)) out.list.push_back(stepFrom(ix.logs[i]));
  return out;
}

size_t turnCaches::imageReads() const {
  std::lock_guard lk(mu_);
  return imageReads_;
}
size_t turnCaches::logReads() const {
  std::lock_guard lk(mu_);
  return logReads_;
}

// ---- media notes ---------------------------------------------------------------------------------

std::string imageMIME(std::string_view name) {
  size_t dot = name.rfind('.');
  // The extension is compared without case, so "a.JPG" is a JPEG. A name without a dot, or with
  // another extension, is reported as PNG.
  std::string ext = dot == std::string_view::npos ? "" : base::utf8::LowerASCII(name.substr(dot + 1));
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  return "image/png";
}

std::vector<std::string> uniqueNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& n : names) {
    std::string t = trimmed(n);
    // Names are compared after trimming and keep the order of first appearance: " a.png", "a.png"
    // and "" give just "a.png".
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Adds one note naming the files below the text. Trailing newlines of the text are dropped first,
// so "hi\n\n" with a.mp4 and b.mp4 gives "hi", one newline, then the note with "a.mp4、b.mp4". No
// names leave the text untouched, and a blank text gives the note alone.
std::string appendMediaNote(std::string_view text, const std::vector<std::string>& names, std::string_view prefix,
                            std::string_view suffix) {
  if (names.empty()) return std::string(text);
  std::string note(prefix);
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) note += "、";
    note += names[i];
  }
  note += suffix;
  if (blank(text)) return note;
  std::string_view t = text;
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  return std::string(t) + "\n" + note;
}

// Builds what the model reads back as its own earlier message: the text, a note for pictures, a
// note for videos, then the results of the media tools. The notes come first because the results
// are checked against them.
std::string withGeneratedMediaNote(std::string_view text, const std::vector<std::string>& images,
                                   const std::vector<std::string>& videos, const std::vector<toolStep>& steps) {
  auto imgs = uniqueNames(images);
  auto vids = uniqueNames(videos);
  std::string out = appendMediaNote(text, imgs, "（这轮画出的图片是 ", "，没有把图片字节放进这条消息。）");
  out = appendMediaNote(out, vids, "（这轮生成的视频是 ", "，没有把视频字节放进这条消息。）");
  std::vector<std::string> results;
  for (const auto& s : steps) {
    std::string r = trimmed(s.Result);
    // A result the text already contains, or one collected before, is left out so the model does
    // not read it twice.
    if (r.empty() || out.find(r) != std::string::npos) continue;
    if (std::find(results.begin(), results.end(), r) != results.end()) continue;
    // A result is kept only when its tool matches media this line really has and its wording names
    // the model or the product. Other tools' results, and media calls on a line without such
    // media, are left out.
    bool image = s.Name == "generate_image" && !imgs.empty() &&
                 (r.find("图像模型") != std::string::npos || r.find("产物") != std::string::npos);
    bool video = s.Name == "generate_video" && !vids.empty() &&
                 (r.find("视频模型") != std::string::npos || r.find("产物") != std::string::npos);
    if (image || video) results.push_back(std::move(r));
  }
  if (results.empty()) return out;
  std::string joined;
  for (size_t i = 0; i < results.size(); ++i) {
    if (i) joined += "\n";
    joined += results[i];
  }
  return blank(out) ? joined : out + "\n" + joined;
}

std::string withVideoMention(std::string_view text, const std::vector<std::string>& videos) {
  return appendMediaNote(text, uniqueNames(videos), "（附有视频 ", "。）");
}

// Finds a line's steps in records the caller already holds, by the same two stages as stepsFor:
// records bound to the line first, then unnumbered ones by time.
std::vector<toolStep> stepsForMessage(const std::vector<message>& lines, int64_t id, std::string_view chat,
                                      const std::vector<store::ToolLog>& logs) {
  std::vector<toolStep> out;
  auto counts = [&](const store::ToolLog& l) { return l.Chat == chat && !blank(l.Name); };
  for (const auto& l : logs)
    if (counts(l) && l.Line == id) out.push_back(stepFrom(l));
  if (!out.empty()) return out;
  size_t index = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].ID == id) {
      index = i;
      break;
    }
  // The time window needs the line's place among its neighbours, so an id that is not among the
  // lines has no steps here.
  if (index == lines.size()) return out;
  base::Time prev = previousAt(lines, index);
  for (const auto& l : logs)
    if (counts(l) && l.Line <= 0 && inWindow(l.At, prev, lines[index].At)) out.push_back(stepFrom(l));
  return out;
}

// ---- lines ---------------------------------------------------------------------------------------

std::vector<agent::Line> linesFor(const lineSnapshot& snap, std::string_view bot, bool withImages,
                                  std::optional<int> window) {
  std::vector<agent::Line> out;
  // snapshotLines leaves the conversation id empty when there is no conversation, which ends here
  // as no lines.
  if (snap.convID.empty()) return out;
  out.reserve(snap.lines.size());
  // Pictures are read only for the lines that fitting to the model's window may keep; the older
  // ones (in a long chat nearly all) are only summarised, where a picture counts but its bytes are
  // never sent. A line's estimate is at least that of the start of its own text (a character cut
  // at the end of that start counts at most three more).
  size_t readFrom = 0;
  if (window) {
    // firstKeepable is given a lower bound for each line. An estimate that is too low only means
    // more pictures are read; one that is too high could let a kept line go out with empty picture
    // bytes.
    readFrom = agent::firstKeepable(snap.lines.size(), *window, [&](size_t i) {
      constexpr size_t kStart = 8000;
      const std::string_view text = snap.lines[i].Content;
      return int64_t(agent::estimateTokens(text.substr(0, kStart))) - 3;
    });
  }
  auto name = [&](const std::string& id) -> std::string {
    auto it = snap.names.find(id);
    return it == snap.names.end() || it->second.empty() ? "成员" : it->second;
  };
  auto images = [&](size_t line, const std::vector<std::string>& names) {
    std::vector<agent::Image> imgs;
    // A model that takes no pictures, or a snapshot without a folder or caches, gets the text
    // alone.
    if (!withImages || snap.root.empty() || names.empty() || !snap.caches) return imgs;
    for (const auto& n : names) {
      if (n.empty()) continue;
      if (line < readFrom) {
        // Counted and noted like a read one, without its bytes.
        if (snap.caches->imageThere(snap.root, snap.convID, snap.chatID, n)) imgs.push_back(agent::Image{imageMIME(n), {}});
      } else if (auto bytes = snap.caches->image(snap.root, snap.convID, snap.chatID, n)) {
        // The bytes are copied out of the shared cache entry, so the line does not depend on the
        // cache. A picture that cannot be read is left out and the line still goes.
        imgs.push_back(agent::Image{imageMIME(n), *bytes});
      }
    }
    return imgs;
  };
  // A line of the speaking bot. Its pictures are named in the text rather than attached, so the
  // image list stays empty.
  auto ownLine = [&](size_t i) {
    const message& m = snap.lines[i];
    std::vector<toolStep> steps;
    // The steps only add the media tools' result lines, so lines without media never need them.
    bool media = !uniqueNames(m.Images).empty() || !uniqueNames(m.Videos).empty();
    // Steps bound to the message are used as they are, even when empty, and the log is not
    // consulted.
    if (m.toolsBound) {
      steps = m.Tools;
    } else if (media && snap.caches && !snap.root.empty() && !bot.empty()) {
      auto found = snap.caches->stepsFor(snap.root, snap.convID, bot, snap.chatID, snap.lines, i);
      // With a broken log the steps stay empty and the line keeps its media notes; history is
      // still sent.
      if (found.ok) steps = std::move(found.list);
    }
    return agent::Line{"assistant", withGeneratedMediaNote(m.Content, m.Images, m.Videos, steps), {}};
  };
  for (size_t i = 0; i < snap.lines.size(); ++i) {
    const message& m = snap.lines[i];
    if (snap.group) {
      // In a group only the speaking bot's own lines are "assistant". Other bots count as "user"
      // like the person does, and the name in front is what tells the speakers apart.
      if (m.AuthorID == bot) {
        out.push_back(ownLine(i));
      } else {
        out.push_back(agent::Line{"user", name(m.AuthorID) + "：" + withVideoMention(m.Content, m.Videos),
                                  images(i, m.Images)});
      }
    } else if (m.AuthorID == kYou) {
      out.push_back(agent::Line{"user", withVideoMention(m.Content, m.Videos), images(i, m.Images)});
    } else {
      // Outside a group, an author other than kYou is taken as the bot, so a line is "assistant"
      // without comparing its author with the bot's id.
      out.push_back(ownLine(i));
    }
  }
  return out;
}

// ---- MCP servers ---------------------------------------------------------------------------------

std::vector<agent::MCPServer> agentServers(const std::vector<store::MCPServer>& servers) {
  std::vector<agent::MCPServer> out;
  for (const auto& s : servers)
    out.push_back(agent::MCPServer{s.ID, s.URL, s.Command, s.Args, s.Env, s.Transport, s.AccessToken,
                                   s.Headers.value_or(std::map<std::string, std::string>{})});
  return out;
}

void bindPreparedMCP(const base::Context& ctx, const preparedMCP& prep, agent::Request& req) {
  // A turn that prepared no servers keeps the request's own MCP fields.
  if (!prep.pending) return;
  // The limit covers fetching tokens for the servers together, so a slow sign-in server cannot
  // hold the run beyond mcpBindLimit.
  base::Context limited = ctx.WithTimeout(mcpBindLimit);
  auto bound = connectors::BindRemoteTokens(&limited, prep.root, prep.servers, prep.selected);
  limited.Cancel();
  req.MCP = bound.Selected;
  req.MCPNeedsLogin = bound.NeedUser;
  req.MCPServers = agentServers(bound.Servers);
  // A call refused for want of scope signs in once more, in the browser, with the wider scope;
  // the sign-in is bounded like one started from the settings.
  auto open = linkOpener;
  auto limit = storeTimeouts.login;
  auto& servers = *req.MCPServers;
  for (size_t i = 0; i < bound.Servers.size() && i < servers.size(); ++i) {
    // StepUp widens an existing sign-in, so a server without a URL or without a token gets none.
    if (trimmed(bound.Servers[i].URL).empty() || trimmed(bound.Servers[i].AccessToken).empty()) continue;
    // The callback runs later, during the run, when prep and bound may be gone, so it holds
    // copies. Its time limit starts from the context of the call that needs the scope, not from
    // the binding's, which is cancelled by then.
    servers[i].StepUp = [root = prep.root, server = bound.Servers[i], open, limit](
                            const base::Context& ctx, const std::string& scope) -> std::optional<std::string> {
      base::Context signIn = ctx.WithTimeout(limit);
      auto token = connectors::StepUpRemote(signIn, root, open, server, scope);
      signIn.Cancel();
      if (!token) {
        // A failed sign-in is logged and reported as no token; the error text itself does not go
        // back to the agent.
        base::LogCause("MCP 登录没有完成", token.error().message);
        return std::nullopt;
      }
      return *token;
    };
  }
}

// ---- App -----------------------------------------------------------------------------------------

std::string App::publicSummary(std::string_view botID) const {
  // A summary of only spaces counts as none and falls through to the sentence made from the name,
  // then to the general one.
  if (auto it = configs.find(std::string(botID)); it != configs.end()) {
    std::string s = trimmed(it->second.Summary);
    if (!s.empty()) return s;
  }
  if (auto it = members.find(std::string(botID)); it != members.end() && !it->second.Name.empty())
    return it->second.Name + "，没有公开简介。";
  return "没有公开简介。";
}

std::vector<std::string> App::workspacePaths(std::string_view botID, const conversation* conv) {
  std::vector<std::string> out;
  if (!root.empty() && !botID.empty()) {
    // The bot's own folder is created if needed and comes first. If that fails it is left out, and
    // a shared folder can still be offered.
    if (auto p = store::EnsureBotWorkspace(root, botID)) out.push_back(p->string());
  }
  if (conv) {
    std::string shared = trimmed(conv->SharedDir);
    // A shared folder equal to the bot's own is not listed twice. The paths are compared as text.
    if (!shared.empty() && std::find(out.begin(), out.end(), shared) == out.end()) out.push_back(shared);
  }
  return out;
}

std::shared_ptr<const lineSnapshot> App::snapshotLines(const conversation* conv) const {
  auto snap = std::make_shared<lineSnapshot>();
  snap->root = root;
  snap->caches = caches;
  if (!conv) return snap;
  snap->convID = conv->ID;
  snap->chatID = conv->ActiveChat;
  snap->group = conv->Kind == kKindGroup;
  // The lines and names are copied because the run reads them on its own task while the app may go
  // on changing the conversation and its members.
  snap->lines = conv->Messages.Copy();
  for (const auto& [id, m] : members) snap->names.emplace(id, m.Name);
  return snap;
}

agent::Request App::requestFor(std::string_view botID, const conversation* conv) {
  agent::Request req;
  std::string id(botID);
  auto mem = members.find(id);
  std::string name = mem == members.end() ? "" : trimmed(mem->second.Name);
  // Trimming only decides whether there is a name; a usable one is passed on as stored.
  req.Name = name.empty() ? "bot" : mem->second.Name;
  req.Description = publicSummary(botID);
  botConfig cfg;
  if (auto it = configs.find(id); it != configs.end()) cfg = it->second;
  req.Instructions = cfg.Instructions;
  // The head of the text lane overrides the model in the bot's own settings, which counts only
  // while the lane is empty.
  req.ModelID = !lanes.Text.empty() ? lanes.Text.front().Model : cfg.ModelID;
  req.Skills = cfg.Skills;
  req.MCP = cfg.MCP;
  req.Extensions = cfg.Extensions;
  for (const auto& n : memories)
    if (n.BotID == botID) req.Memories.push_back(n.Content);
  if (conv && conv->Kind == kKindGroup) {
    req.InGroup = true;
    for (const auto& n : conv->Notes)
      if (!blank(n.Content)) req.GroupMemories.push_back(n.Content);
    for (const auto& mid : conv->MemberIDs) {
      // The speaking bot and the person are not its peers. Members that are unknown, not bots or
      // without a name are skipped as well, since a peer is given by name alone.
      if (mid == botID || mid == kYou) continue;
      auto m = members.find(mid);
      if (m == members.end() || m->second.Kind != "bot" || blank(m->second.Name)) continue;
      req.Peers.push_back(m->second.Name);
    }
  }
  req.Now = agent::ZonedTime::Local(base::Time::Now());
  req.Workspaces = workspacePaths(botID, conv);
  req.Browser = cfg.Permissions.Browser;
  return req;
}

void App::prepareTurn(agent::Request* req, std::string_view providerID, preparedMCP* mcp) {
  // Without a stored folder or a live provider the request stays as requestFor built it, and a
  // preparedMCP passed in is left unchanged.
  if (!req || root.empty() || !catalog.Live(std::string(providerID))) return;
  req->SkillDir = (root / "skills").string();
  std::vector<store::MCPServer> global;
  // Servers that cannot be read count as none, and an extension that fails to load is skipped
  // below, so neither stops the turn.
  if (auto g = store::ReadMCPServers(root)) global = std::move(*g);
  std::vector<store::MCPServer> fromExtensions;
  for (const auto& ext : req->Extensions) {
    if (auto skills = connectors::ExtensionSkills(root, ext))
      for (const auto& s : *skills) req->ExtraSkills.push_back(agent::SkillSource{s.Model, s.Dir});
    if (auto servers = connectors::ExtensionServers(root, ext))
      fromExtensions.insert(fromExtensions.end(), servers->begin(), servers->end());
  }
  // The stored servers and those from extensions become one list, with the ids the bot selected
  // worked out against it.
  auto [servers, selected] = connectors::MergeServers(global, req->MCP, fromExtensions);
  preparedMCP prep{true, root, std::move(servers), std::move(selected)};
  if (mcp) {
    // Sign-in tokens may need a refresh over the network: that happens on the run's task.
    req->MCP = prep.selected;
    // The server list stays unset until bindPreparedMCP fills it from prep. The selection above is
    // copied first because prep is moved away next.
    req->MCPServers.reset();
    *mcp = std::move(prep);
    return;
  }
  // A caller that passes no preparedMCP gets the tokens bound at once, so this call may wait on
  // the network for up to mcpBindLimit.
  bindPreparedMCP(base::Context::Background(), prep, *req);
}

}  // namespace workbench

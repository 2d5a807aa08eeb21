// update_config: a bot reads and changes its own instructions, skills, MCP servers and tasks in
// bot.json. The change goes through the bot record writer, so a change the panel commits
// meanwhile is neither lost nor overwritten; success is answered only after the save.
#include <optional>
#include <set>

#include "base/utf8.h"
#include "store/lanes.h"
#include "store/load.h"
#include "store/mcp.h"
#include "store/providers.h"
#include "store/settings.h"
#include "workbench/tools/tools.h"

namespace workbench::tools {

namespace {

namespace u8 = base::utf8;
std::string trimmed(std::string_view s) { return std::string(u8::TrimSpace(s)); }

constexpr std::string_view kNoRootText = "还没有配置目录。";
constexpr std::string_view kReadBotText = "没能读到这位 Bot 的配置。";
constexpr std::string_view kWriteBotText = "没能写入这位 Bot 的配置。";

// Digits are put in front one by one, so the most significant ends up first: 1000 is 27 * 36 + 28
// and gives "rs". Zero needs its own case because the loop would produce an empty string.
std::string base36(uint64_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  }
  return out;
}

}  // namespace

// Only reads the arguments; the checks are left to applyConfig and its helpers.
configInput parseConfigInput(const base::Json& j) {
  configInput in;
  in.action = argText(j, "action");
  in.model = argText(j, "model");
  in.prompt = argText(j, "prompt");
  in.skills = argTexts(j, "skills");
  in.mcp = argTexts(j, "mcp");
  // A missing or non-array "tasks" leaves the edit list empty, and set_tasks then means a list
  // with no tasks.
  if (auto it = j.find("tasks"); it != j.end() && it->is_array())
    for (const auto& t : *it) {
      taskEdit e;
      e.title = argText(t, "title");
      e.at = argText(t, "at");
      e.repeat = argText(t, "repeat");
      e.weekdays = argTexts(t, "weekdays");
      e.enabled = argFlag(t, "enabled");
      in.tasks.push_back(std::move(e));
    }
  return in;
}

// Blank entries are skipped, so {" a ", "", "b"} gives "a、b" and a list of blanks gives the same
// "无" as an empty one.
std::string joinOrEmpty(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) {
    std::string t = trimmed(s);
    if (t.empty()) continue;
    if (!out.empty()) out += "、";
    out += t;
  }
  return out.empty() ? "无" : out;
}

// Compares trimmed names, drops blanks and repeats, and keeps the order of first mention. It stops
// at the first unknown name: {"a", "x", "y"} against {"a"} fails with the prefix and "x". The list
// is then only partly filled, so callers must look at failure first.
knownResult knownIDs(const std::vector<std::string>& wanted, const std::vector<std::string>& known,
                     std::string_view prefix) {
  knownResult r;
  std::set<std::string> taken;
  std::set<std::string> knownSet(known.begin(), known.end());
  for (const auto& w : wanted) {
    std::string name = trimmed(w);
    if (name.empty() || taken.count(name)) continue;
    if (!knownSet.count(name)) {
      r.failure = std::string(prefix) + name;
      return r;
    }
    taken.insert(name);
    r.list.push_back(name);
  }
  return r;
}

// The edits are the complete new list, in their order: a current task no edit repeats is dropped.
// An edit with the same title and time as a current task continues that task; changing either one
// makes a new task.
base::Result<std::vector<store::Task>> applyTaskEdits(const std::vector<store::Task>& current,
                                                       const std::vector<taskEdit>& edits, base::Time now) {
  std::vector<store::Task> out;
  std::set<std::string> claimed;
  // Read once for the whole call, so new tasks share this part of their id and differ by the
  // position added to it.
  const uint64_t nanos = static_cast<uint64_t>(now.UnixNanos());
  for (size_t i = 0; i < edits.size(); ++i) {
    const taskEdit& e = edits[i];
    std::string title = trimmed(e.title), at = trimmed(e.at);
    store::Task t;
    bool kept = false;
    for (const auto& c : current) {
      // A current task can be claimed once. Of two edits with the same title and time, the second
      // takes another matching task or becomes a new one, so they don't end up with one id.
      if (claimed.count(c.id) || c.title != title || c.at != at) continue;
      // Copying the whole record carries over what an edit can't express, such as the id, the
      // creation time and the last run.
      t = c;
      claimed.insert(c.id);
      kept = true;
      break;
    }
    if (!kept) {
      t.id = "task-" + base36(nanos) + "-" + std::to_string(i);
      t.created = store::FormatTaskCreated(now);
    }
    t.title = title;
    t.at = at;
    // These fields come from the edit for kept tasks too, so an edit that leaves out enabled
    // switches a running task off.
    t.repeat = trimmed(e.repeat);
    t.weekdays = e.weekdays;
    t.enabled = e.enabled;
    out.push_back(std::move(t));
  }
  // The store checks the list as a whole; one invalid task makes the entire result a failure and
  // none of the edits is applied.
  return store::NormalizeTasks(out);
}

// Lets through only the known sentences about tasks, compared word for word. Anything else, such
// as a disk error, gives an empty string and the caller answers with its general sentence. A
// sentence reworded in the store has to be changed here as well.
std::string taskSaveError(const base::Error* e) {
  if (!e) return {};
  static const std::set<std::string, std::less<>> kTaskMessages = {
      "任务编号重复。", "任务要有标题。", "任务还没有编号。", "每周要选择至少一天。", "执行时间写成 09:00 这样。",
      "任务的创建时间无法读取。", "任务的跳过日期无法读取。", "任务的上次执行日期无法读取。",
      "重复方式是 daily、weekdays 或 weekly。", "任务标题最多 80 个字符，不能换行。",
      "周几用 mon、tue、wed、thu、fri、sat、sun。"};
  return kTaskMessages.count(e->message) ? e->message : std::string();
}

std::string textLaneLabel(const std::filesystem::path& root) {
  const std::string plain = "跟随文本顺序";
  auto settings = store::readSettings(root);
  if (!settings) return plain;
  store::Lanes lanes = settings->Lanes;
  // Set tells lanes that were chosen, even as an empty list, from lanes never chosen. Only the
  // latter are derived; if the providers can't be listed, the derivation runs on an empty list.
  if (!lanes.Set) {
    std::vector<store::ProviderInfo> providers;
    if (auto l = store::ListProviders(root)) providers = l->Providers;
    lanes = store::DeriveLanes(providers, settings->Roles);
  }
  if (lanes.Text.empty()) return plain;
  return plain + "（" + lanes.Text.front().Model + "）";
}

// Serves both the read action and the answer after a change. Instructions of nothing but
// whitespace show as the default; otherwise they are printed untrimmed and may span several lines.
std::string describeConfig(const std::filesystem::path& root, const store::Bot& bot) {
  std::string out = "模型：" + (!bot.Chat.Empty() ? bot.Chat.Model : textLaneLabel(root));
  out += "\n角色说明：" + (u8::TrimSpace(bot.Instructions).empty() ? std::string("（默认）") : bot.Instructions);
  out += "\n技能：" + joinOrEmpty(bot.Skills);
  out += "\nMCP：" + joinOrEmpty(bot.MCP);
  out += "\n扩展：" + joinOrEmpty(bot.Extensions);
  out += "\n定时任务：";
  if (bot.Tasks.empty()) return out + "无";
  for (const auto& t : bot.Tasks)
    out += "\n- " + t.title + " " + t.at + " " + store::RepeatLabel(t) + " " + (t.enabled ? "开" : "关");
  return out;
}

// The action must match exactly, without trimming or change of case. A read takes its own path and
// never enters the writer.
std::string applyConfig(const std::filesystem::path& root, std::string_view botID, const configInput& in) {
  if (root.empty()) return std::string(kNoRootText);
  const std::string& a = in.action;
  if (a == "read") {
    auto bot = store::ReadBot(root, botID);
    if (!bot) return std::string(kReadBotText);
    return describeConfig(root, *bot);
  }
  // The change is applied to the record as it is on disk, under the bot's lock; what it answers
  // is decided inside, and only a saved change answers that it was written.
  std::optional<std::string> answer;
  // Set when the callback runs, which tells a record that could not be loaded from one that could
  // not be saved.
  bool read = false;
  auto saved = store::BotWriter::Update(root, botID, [&](store::Bot& bot) -> base::Status {
    read = true;
    // Keeps the sentence for the person and returns a failure with it, so the writer saves
    // nothing.
    auto refuse = [&](std::string text) {
      answer = std::move(text);
      return base::Fail(*answer);
    };
    if (a == "set_model") return refuse("模型在配置里选择。可以跟随文本顺序，或固定一位语言模型。这里不能改。");
    if (a == "set_prompt") {
      // size() counts bytes, so a Chinese character uses three of the limit.
      if (in.prompt.size() > kPromptLimit) return refuse("角色说明太长。");
      bot.Instructions = in.prompt;
    } else if (a == "set_skills") {
      auto skills = store::ListSkills(root);
      if (!skills) return refuse("没能读到技能文件夹。");
      auto k = knownIDs(in.skills, *skills, "没有这个技能文件夹：");
      if (!k.failure.empty()) return refuse(k.failure);
      bot.Skills = k.list;
    } else if (a == "set_mcp") {
      auto ids = store::ListMCP(root);
      if (!ids) return refuse("没能读到 mcp.json。");
      auto k = knownIDs(in.mcp, *ids, "没有这个 MCP 服务：");
      if (!k.failure.empty()) return refuse(k.failure);
      bot.MCP = k.list;
    } else if (a == "set_tasks") {
      // bot.Tasks is the record just loaded under the lock, so ids and last runs are matched
      // against the current state and not an earlier copy.
      auto tasks = applyTaskEdits(bot.Tasks, in.tasks, base::Time::Now());
      if (!tasks) return refuse(tasks.error().message);
      bot.Tasks = std::move(*tasks);
    } else {
      return refuse("要说明要做的事。");
    }
    return base::Ok();
  });
  // The order matters. A refusal also makes the save fail, so it has to be looked at first; then
  // comes the callback that never ran, and only then a real save error.
  if (answer) return *answer;
  if (!read) return std::string(kReadBotText);
  if (!saved) {
    std::string t = taskSaveError(&saved.error());
    return t.empty() ? std::string(kWriteBotText) : t;
  }
  // Describes the record the writer handed back, so the summary shows what was saved without a
  // second read.
  return "已写入这位 Bot 的配置。\n" + describeConfig(root, *saved);
}

}  // namespace workbench::tools

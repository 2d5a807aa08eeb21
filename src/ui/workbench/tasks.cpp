// Scheduled tasks: which task is due, recording its run in bot.json before anything else, the
// user's line that names it and its unattended turn; and the status line above the composer.
#include <cstdio>

#include "base/utf8.h"
#include "store/task.h"
#include "workbench/app.h"

namespace workbench {

namespace {

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string dateOf(const base::Time& t) {
  base::Civil c = base::ToCivil(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

std::string clockOf(const base::Time& t) {
  base::Civil c = base::ToCivil(t);
  return two(c.hour) + ":" + two(c.minute);
}

const std::map<std::string_view, std::string_view>& toolLabels() {
  static const std::map<std::string_view, std::string_view> labels = {
      {"skill", "查看技能"},           {"ask_user", "询问你"},          {"artifacts", "查看产物"},
      {"read_file", "读取文件"},       {"write_file", "写入文件"},      {"install_mcp", "安装 MCP"},
      {"run_command", "执行命令"},     {"browser_open", "打开网页"},    {"browser_read", "读取页面"},
      {"browser_type", "输入文字"},    {"browser_click", "点击页面"},   {"browser_screenshot", "截取页面"},
      {"update_config", "修改配置"},   {"mention_member", "点名成员"},  {"search_history", "查找聊天"},
      {"generate_image", "生成图片"},  {"generate_video", "生成视频"},
  };
  return labels;
}

}  // namespace

bool App::putTaskLastRun(std::string_view botID, std::string_view taskID, std::string_view date, bool skipped) {
  const std::string id(botID);
  auto cfg = configs.find(id);
  if (cfg == configs.end() || !members.count(id)) return false;
  bool known = false;
  for (const auto& t : cfg->second.Tasks) known = known || t.id == taskID;
  if (!known) return false;
  auto mark = [&](botConfig& c) {
    for (auto& t : c.Tasks) {
      if (t.id != taskID) continue;
      t.lastRun = std::string(date);
      t.lastSkipped = skipped ? std::string(date) : std::string();
    }
  };
  // Written through the bot's writer lock onto bot.json as it is now, so that what a running
  // turn changed in the file meanwhile stays. A failed write leaves the committed config as it was.
  if (!commitPart(botID, mark, &notice)) return false;
  if (auto d = configDrafts.find(id); d != configDrafts.end()) mark(d->second);
  return true;
}

store::TaskSlot App::dueOf(std::vector<keptDue>& kept, size_t i, const store::Task& task, base::Time now) {
  // A task's slot depends on the task, the second (and whether a fraction of it has passed) and
  // the zone, which the store follows within a second: the same question in the same second has
  // the same answer.
  if (kept.size() <= i) kept.resize(i + 1);
  keptDue& k = kept[i];
  if (k.made && k.sec == now.sec && k.frac == (now.nsec > 0) && k.utc == now.utc && k.task == task) return k.due;
  k.due = store::TaskDue(now, task);
  k.made = true;
  k.sec = now.sec;
  k.frac = now.nsec > 0;
  k.utc = now.utc;
  k.task = task;
  return k.due;
}

bool App::fireDueTask(base::Time now) {
  if (!replyingID.empty() || replyWait) return false;
  // Asked every frame: one pass over the configurations (no look-up per bot, and the answers kept
  // from earlier in the same second) settles that nothing is due, before the bots are taken in
  // their order.
  auto anyDue = [&](const std::string& id, const botConfig& cfg) {
    if (cfg.Tasks.empty()) return false;
    std::vector<keptDue>& kept = taskDues_[id];
    for (size_t i = 0; i < cfg.Tasks.size(); ++i) {
      const store::Task& task = cfg.Tasks[i];
      if (task.enabled && !base::utf8::TrimSpace(task.title).empty() && dueOf(kept, i, task, now).found) return true;
    }
    return false;
  };
  bool due = false;
  for (const auto& [id, cfg] : configs) {
    if ((due = anyDue(id, cfg))) break;
  }
  if (!due) return false;
  for (const member* bot : bots()) {
    auto cfg = configs.find(bot->ID);
    if (cfg == configs.end() || !anyDue(bot->ID, cfg->second)) continue;
    std::vector<keptDue>& kept = taskDues_[bot->ID];
    const std::vector<store::Task> tasks = cfg->second.Tasks;  // the commit below replaces the config
    for (size_t i = 0; i < tasks.size(); ++i) {
      const store::Task& task = tasks[i];
      if (!task.enabled || base::utf8::TrimSpace(task.title).empty()) continue;
      store::TaskSlot due = dueOf(kept, i, task, now);
      if (!due.found) continue;
      bool paused = false;
      for (const auto& h : holds)
        paused = paused || (h.BotID == bot->ID && h.TaskID == task.id && (h.Status == "waiting" || h.Status == "resuming"));
      if (paused) continue;
      conversation* conv = nullptr;
      for (auto& c : conversations)
        if (c.BotID == bot->ID && c.Kind == kKindDirect) conv = &c;
      if (!conv) continue;

      // Recorded first: whatever fails afterwards, the same slot never runs twice.
      if (!putTaskLastRun(bot->ID, task.id, dateOf(due.slot), due.skipped)) return false;
      if (due.skipped) continue;

      std::string line = "（定时任务）" + task.title;
      if (due.late) line += "（补跑，原定 " + clockOf(due.slot) + "）";
      if (!appendNoted(conv, kYou, line, "", "", "", {}, now, false)) {
        notice = std::string(kWriteFailedText);
        return false;
      }
      spoken.emplace();
      turnQueue = {bot->ID};
      notice.clear();
      roomNotices.erase(conv->ID);
      replyLine = 0;
      resetTurnTools();
      dropSkipped(bot->ID, task.id);
      taskLive = liveTask{bot->ID, task.id, newPauseID(task.id, now), std::nullopt};
      beginBrowserRound(true);
      startTurn(conv, now);
      return true;
    }
  }
  return false;
}

App::activityLine App::activityStatus() {
  activityLine out;
  conversation* conv = active();
  if (!conv || replyingID.empty() || conv->ID != replyingID) return out;
  std::string speaker = !shownSpeaker.empty() ? shownSpeaker : speakerID;
  const bool asking = hasBrowserAsk();
  if (conv->Kind == kKindGroup && speaker.empty() && !asking) {
    out.text = "正在决定谁回复";
    return out;
  }
  std::string who = speaker;
  if (who.empty() && conv->Kind == kKindDirect) who = conv->BotID;
  if (auto it = members.find(who); it != members.end()) out.who = &it->second;
  if (asking) {
    out.text = "正在等待确认";
  } else if (shownPhase == "tool") {
    if (shownTool.empty()) {
      out.text = "正在使用工具";
    } else {
      auto it = toolLabels().find(shownTool);
      out.text = "正在调用" + std::string(it == toolLabels().end() ? std::string_view(shownTool) : it->second);
    }
  } else if (shownPhase == "thinking") {
    out.text = "正在思考";
  } else {
    out.text = "正在回复";
  }
  return out;
}

}  // namespace workbench

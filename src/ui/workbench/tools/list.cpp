// The ordered tool list of one turn, the model-facing schemas, the mention tool and the turn's
// artifact folder.
#include <algorithm>
#include <mutex>

#include "base/utf8.h"
#include "store/artifacts.h"
#include "workbench/ask.h"
#include "workbench/tools/tools.h"

namespace workbench::tools {

namespace {

namespace u8 = base::utf8;
using agentkit::SchemaField;
using base::Json;

std::string trimmed(std::string_view s) { return std::string(u8::TrimSpace(s)); }

// Holds only the element type. The field that uses it states "array" itself, as weekdays and
// skills do.
Json strings() { return Json{{"items", Json{{"type", "string"}}}}; }
Json oneOf(std::initializer_list<const char*> values) {
  // Created as an array so that an empty value list still gives "enum": [] and not null.
  Json e = Json::array();
  for (const char* v : values) e.push_back(v);
  return Json{{"enum", e}};
}

constexpr const char* kSearchDesc = "查找这位 Bot 自己参加过的单聊和群聊。看不到别人的单聊，也看不到私有记忆。";
constexpr const char* kConfigDesc =
    "查看或修改这位 Bot 自己的角色说明、技能、MCP 和定时任务。定时任务可以每天、工作日或每周的某几天。"
    "模型跟随设置里的文本顺序，不能单独更换。不能改密钥，也不能改其他 Bot。不能安装新的 MCP。";
constexpr const char* kInstallDesc =
    "安装一个 MCP 并只给这位 Bot 启用。商店里有同名扩展时安装那一份。没有时要给出 https 地址，"
    "或在这台电脑上启动的命令。不要在参数里写令牌或密钥。需要登录时会打开浏览器并等用户同意。"
    "装完或登录完就把结果告诉用户，然后停下来。这一轮还不能调用刚装上的 MCP。";
constexpr const char* kArtifactDesc = "查看或修改这一轮的产物。单聊写在这位 Bot 自己的目录，群聊写在这间群的目录。只能使用文件名。";
constexpr const char* kAskDesc =
    "只在确实需要用户来决定、而你又无法从已有信息判断时才问。能自己做的选择不要问。可以给选项，"
    "单选或多选，也可以再留一句自由输入；或者只要一个输入框。问完这一轮会停住，等用户回答后再继续。";
// Ends with an open colon because builtinTools appends the bot names of the group to it. Text
// added after the colon would land in front of the first name.
constexpr const char* kMentionDesc =
    "只有这件事必须由另一位当前成员接着处理时才点名，让对方在这次发言之后接着说。能自己回答就不要点。"
    "回复里写 @名字 也一样，但不要为了交接、礼貌或确认去写。不要点自己。只能在群聊里用。当前成员：";

Json searchSchema() {
  return agentkit::ObjectSchema({
      {"query", "string", "要查找的词", true},
      {"limit", "integer", "最多几条，默认 8，不超过 20"},
  });
}

// The task object is built first because it becomes the element schema of the tasks array. Only
// action is marked required, since each set_ action reads a different field.
Json configSchema() {
  Json task = agentkit::ObjectSchema({
      {"title", "string", "任务标题"},
      {"at", "string", "执行时间，写成 09:00，用本地时间"},
      {"repeat", "string", "重复。daily 每天，weekdays 周一到周五，weekly 每周。不写则每天",
       false, oneOf({"daily", "weekdays", "weekly"})},
      {"weekdays", "array", "weekly 时要跑的星期，可多选：mon、tue、wed、thu、fri、sat、sun，也接受周一到周日",
       false, strings()},
      {"enabled", "boolean", "是否启用"},
  });
  return agentkit::ObjectSchema({
      {"action", "string",
       "read 查看；set_model 已停用，模型在配置里选择；set_prompt 改角色说明；set_skills 替换技能；set_mcp 替换 "
       "MCP；set_tasks 替换定时任务",
       true, oneOf({"read", "set_model", "set_prompt", "set_skills", "set_mcp", "set_tasks"})},
      {"model", "string", "不再使用。模型跟随设置里的文本顺序"},
      {"prompt", "string", "set_prompt 时的角色说明"},
      {"skills", "array", "set_skills 时的技能文件夹名，空数组会清空", false, strings()},
      {"mcp", "array", "set_mcp 时的服务 id，空数组会清空", false, strings()},
      {"tasks", "array", "set_tasks 时的全部定时任务。会整表替换，不写 repeat 的任务按每天", false,
       Json{{"items", task}}},
  });
}

Json installSchema() {
  return agentkit::ObjectSchema({
      {"name", "string", "扩展商店里的 id 或显示名。商店里没有时，用这个名字新建", true},
      {"url", "string", "商店里没有时的远程地址。公网必须是 https，本机可以用 http://127.0.0.1 或 http://localhost"},
      {"command", "string", "商店里没有、也没有地址时，在这台电脑上启动服务的命令"},
      {"args", "array", "命令的参数", false, strings()},
  });
}

Json artifactSchema() {
  return agentkit::ObjectSchema({
      {"action", "string", "list 列出；read 读取文本；write 写入文本", true, oneOf({"list", "read", "write"})},
      {"name", "string", "文件名，不能是路径"},
      {"content", "string", "write 时的正文"},
  });
}

Json askSchema() {
  return agentkit::ObjectSchema({
      {"question", "string", "要问用户的问题", true},
      {"options", "array", "选项。留空就是一个输入框", false, strings()},
      {"multiple", "boolean", "为真时可以多选。没有选项时忽略"},
      {"allow_text", "boolean", "有选项时是否再留一句自由输入。没有选项时忽略"},
      {"placeholder", "string", "输入框里的提示"},
  });
}

Json mentionSchema() { return agentkit::ObjectSchema({{"name", "string", "要接着发言的成员显示名", true}}); }

// The group's bot members by display name, in member order; the speaker's own name.
std::pair<std::vector<std::string>, std::string> groupNames(const App& app, std::string_view botID,
                                                            const conversation& conv) {
  // Member ids with no entry in app.members, people, and bots with an empty name are left out. The
  // speaker stays in the list and is also returned apart, so own is empty when the speaker is not
  // a named bot of this group.
  std::vector<std::string> names;
  std::string own;
  for (const auto& id : conv.MemberIDs) {
    auto it = app.members.find(id);
    if (it == app.members.end() || it->second.Kind != "bot" || it->second.Name.empty()) continue;
    names.push_back(it->second.Name);
    if (id == botID) own = it->second.Name;
  }
  return {names, own};
}

// The snapshot of the turn whose box it was taken for: routed candidates share it.
struct snapCache {
  std::mutex mu;
  // Weak, so the cache does not keep a finished turn's box alive. It also stops a new box that
  // happens to reuse the old address from passing as the old one.
  std::weak_ptr<mentionBox> box;
  std::shared_ptr<const historySnap> snap;
};

std::shared_ptr<const historySnap> turnSnapshot(App& app, snapCache& cache, const std::shared_ptr<mentionBox>& box) {
  // Held while the snapshot is built too, so two candidates of one turn that arrive together
  // cannot each take their own.
  std::lock_guard lk(cache.mu);
  // Without a box there is no turn to match, so a null box takes a new snapshot on each call. With
  // the same box, the second candidate gets the first one's snapshot even if a line arrived in
  // between.
  if (box && cache.snap && !cache.box.expired() && cache.box.lock() == box) return cache.snap;
  cache.snap = historySnapshot(app);
  cache.box = box;
  return cache.snap;
}

}  // namespace

// ---- Arguments -----------------------------------------------------------------------------------

std::string argText(const Json& j, const char* key) {
  // A missing key, a value that is not a string and "" all come back as empty, so callers cannot
  // tell them apart.
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t argInt(const Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Clamped before the cast, because converting a double outside the int64_t range is undefined
    // behaviour. An argument of 1e300 becomes 1000000000000000.
    if (d > 1e15) return int64_t(1e15);
    if (d < -1e15) return int64_t(-1e15);
    return static_cast<int64_t>(d);
  }
  return 0;
}

// Only a JSON true counts; 1 and "true" read as false.
bool argFlag(const Json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Elements that are not strings are dropped and the rest keep their order: ["a", 3, "b"] gives a,
// b. A missing key and an empty array both give an empty list.
std::vector<std::string> argTexts(const Json& j, const char* key) {
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Wraps fn so that it runs only with a parsed JSON object. The name is copied into info, not
// moved, because the lambda needs it again for its bad-argument replies.
std::shared_ptr<agentkit::Tool> makeTool(std::string name, std::string description, Json schema, jsonBody fn) {
  agentkit::ToolInfo info{name, std::move(description), std::move(schema)};
  return agentkit::NewTool(std::move(info),
                           [fn = std::move(fn), name](agentkit::ToolContext& tc,
                                                      const std::string& args) -> base::Result<std::string> {
                             std::string_view text = args;
                             bool blankArgs = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
                             // Empty or whitespace-only text is read as {}, and a literal null is
                             // turned into {} below, so a call without arguments still reaches fn.
                             // Text such as [1] parses but is refused as not being an object.
                             auto j = base::ParseJSON(blankArgs ? std::string_view("{}") : text);
                             if (!j) return agentkit::BadArgumentsText(name, j.error().message);
                             if (j->is_null()) *j = Json::object();
                             if (!j->is_object()) return agentkit::BadArgumentsText(name, "参数不是对象");
                             return fn(tc, *j);
                           });
}

// ---- Small tools ---------------------------------------------------------------------------------

std::string mentionMember(mentionBox* box, const std::vector<std::string>& members, std::string_view own,
                          std::string_view requested) {
  // Only the outer blanks are forgiven. The match below is exact, so " Beta " finds Beta while
  // "beta" finds nobody.
  std::string name = trimmed(requested);
  if (name.empty()) return "要写成员的名字。";
  // Must come before the member search: groupNames keeps the speaker in the list, so the search
  // would accept the bot's own name.
  if (!own.empty() && name == own) return "不能点自己。";
  if (std::find(members.begin(), members.end(), name) == members.end()) return "群里没有这位成员。";
  // Repeats are not filtered here, so naming Beta twice puts Beta in the box twice. With a null
  // box the reply is the same but nothing is recorded.
  if (box && !name.empty()) box->add(name);
  return "已请" + name + "在你之后发言。";
}

base::Result<std::filesystem::path> turnArtifactDir(const std::filesystem::path& root, std::string_view botID,
                                                    const conversation* conv) {
  // No data folder is not an error: the caller gets an empty path as a success.
  if (root.empty()) return std::filesystem::path();
  // Keyed by the conversation, so every bot of a group works in one folder. A direct chat or a
  // null conv falls through to the bot's own folder.
  if (conv && conv->Kind == kKindGroup) return store::ThreadArtifactDir(root, conv->ID);
  return store::BotArtifactDir(root, botID);
}

std::string workspaceList(const std::vector<std::string>& folders) {
  std::string out;
  for (const auto& f : folders) {
    if (!out.empty()) out += "、";
    out += f;
  }
  return out.empty() ? "还没有工作区" : out;
}

// ---- The list ------------------------------------------------------------------------------------

namespace {

// One cache with a single entry serves all calls. If turns with different boxes alternate, each
// replaces the other's entry, and the next call of the first turn takes a newer snapshot.
snapCache& sharedSnapCache() {
  static snapCache cache;
  return cache;
}

}  // namespace

// The order is part of the contract: the tests compare names, order and schemas. A direct chat
// without the browser gives 10 tools; the browser adds 5 and a group adds 1, for 16 at most. A
// failure in the artifact folder or the browser tools fails the whole list.
base::Result<toolList> builtinTools(App& app, std::string_view botID, const conversation* conv,
                                    std::shared_ptr<mentionBox> box) {
  snapCache& cache = sharedSnapCache();
  toolList out;
  // An owned copy, because the tool lambdas run after this call returns, when the view behind
  // botID may be gone.
  const std::string bot(botID);
  const std::filesystem::path root = app.root;
  // A round that began without a gate gets an attended one here; run_command and the browser
  // tools share it with the rest of the round.
  if (!app.roundGate) app.beginBrowserRound(false);
  std::shared_ptr<sensitiveGate> gate = app.roundGate;

  // 1. search_history over this turn's snapshot.
  auto snap = turnSnapshot(app, cache, box);
  // The lambda shares ownership of the snapshot, so a search sees history as it stood when the
  // list was built. A missing limit arrives as 0, which searchHistory treats as its default of 8.
  out.push_back(makeTool("search_history", kSearchDesc, searchSchema(),
                         [snap, bot](agentkit::ToolContext&, const Json& j) -> base::Result<std::string> {
                           return searchHistory(snap->of(bot), argText(j, "query"), argInt(j, "limit"));
                         }));

  // 2. update_config.
  out.push_back(makeTool("update_config", kConfigDesc, configSchema(),
                         [root, bot](agentkit::ToolContext&, const Json& j) -> base::Result<std::string> {
                           return applyConfig(root, bot, parseConfigInput(j));
                         }));

  // 3. install_mcp.
  out.push_back(makeInstallTool(app, bot, installSchema(), kInstallDesc));

  // 4. artifacts.
  auto dir = turnArtifactDir(root, botID, conv);
  // A bot id such as "../escape" ends here, before any tool that uses the folder is made.
  if (!dir) return base::Fail(dir.error());
  std::filesystem::path artifacts = *dir;
  out.push_back(makeTool("artifacts", kArtifactDesc, artifactSchema(),
                         [artifacts](agentkit::ToolContext&, const Json& j) -> base::Result<std::string> {
                           return applyArtifact(artifacts, argText(j, "action"), argText(j, "name"),
                                                argText(j, "content"));
                         }));

  // 5. read_file, write_file, run_command.
  bool unasked = false;
  // Looked up with find so that an unknown bot does not gain a config entry; it keeps unasked at
  // false.
  if (auto it = app.configs.find(bot); it != app.configs.end()) unasked = commandsUnasked(it->second.Permissions.Commands);
  for (auto& t : fileTools(root, app.workspacePaths(botID, conv), unasked, gate)) out.push_back(std::move(t));

  // 6. ask_user.
  out.push_back(makeTool("ask_user", kAskDesc, askSchema(),
                         [](agentkit::ToolContext& tc, const Json& j) -> base::Result<std::string> {
                           // runAskUser takes text, so the checked object is written out again.
                           // Blank arguments therefore reach it as {}.
                           return runAskUser(tc, base::MarshalUTF8(j));
                         }));

  // 7. generate_image, generate_video.
  for (auto& t : mediaTools(app, conv, artifacts)) out.push_back(std::move(t));

  // 8. the browser.
  auto cfg = app.configs.find(bot);
  // Read while the list is built, so a changed permission shows up in the next list and not in
  // this one.
  if (cfg != app.configs.end() && cfg->second.Permissions.Browser) {
    auto b = browserTools(app, botID, conv);
    if (!b) return base::Fail(b.error());
    for (auto& t : *b) out.push_back(std::move(t));
  }

  // 9. mention_member in a group.
  if (conv && conv->Kind == kKindGroup) {
    // The names are fixed at this point for both the description and the check in mentionMember,
    // so the model is offered the same names that the tool accepts, apart from its own.
    auto [names, own] = groupNames(app, botID, *conv);
    std::string desc = kMentionDesc;
    for (size_t i = 0; i < names.size(); ++i) desc += (i ? "、" : "") + names[i];
    out.push_back(makeTool("mention_member", desc, mentionSchema(),
                           [box, names = names, own = own](agentkit::ToolContext&,
                                                           const Json& j) -> base::Result<std::string> {
                             return mentionMember(box.get(), names, own, argText(j, "name"));
                           }));
  }
  return out;
}

// Both hooks keep a raw pointer to app and are stored inside it, so app must stay at the same
// address for as long as they can be called. A moved or copied App would still call into the old
// object.
void install(App& app) {
  App* a = &app;
  app.builtinTools = [a](std::string_view botID, const conversation* conv, std::shared_ptr<mentionBox> box) {
    return builtinTools(*a, botID, conv, std::move(box));
  };
  app.dropBotBrowser = [a](std::string_view botID) { dropBotBrowser(*a, botID); };
}

}  // namespace workbench::tools

// artifacts, read_file, write_file and run_command. The file work is the record store's; these
// bind it to the turn's folders and relay its sentences. A command runs only after the person
// allowed it (or the bot's stored permission says commands run unasked), and never sees the
// program's own secret settings.
#include <algorithm>

#include "base/utf8.h"
#include "store/artifacts.h"
#include "store/workspace.h"
#include "workbench/tools/tools.h"

// POSIX leaves this declaration to the program. It stands outside the namespace so that it names
// the C library's variable.
extern char** environ;

namespace workbench::tools {

namespace {

namespace u8 = base::utf8;
using base::Json;

constexpr const char* kReadDescHead = "读取这位 Bot 工作区里的文本，或列出一层目录。相对路径从这里算起：";
constexpr const char* kReadDescTail = "。不能读取配置、其他 Bot、密钥和浏览器配置。";
constexpr const char* kWriteDescHead = "把文本写入这位 Bot 的工作区，会覆盖已有内容，并创建缺少的子目录。当前目录：";
constexpr const char* kWriteDescTail = "。不能写入配置、其他 Bot、密钥和浏览器配置。";
constexpr const char* kRunDescHead = "在这位 Bot 的工作区里执行一条命令，并返回输出。当前目录：";

// The program's settings that are secrets, or lead to one, by name.
bool secretSetting(std::string_view name) {
  // The name must start with KOLVANE_ and contain one of the words below anywhere, in capitals.
  // KOLVANE_CHROME, for one, matches none of them and is kept.
  if (name.rfind("KOLVANE_", 0) != 0) return false;
  for (std::string_view word : {"SECRET", "TOKEN", "KEY", "PASSWORD", "CLIENT"})
    if (name.find(word) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// Failures come back as plain sentences like successes do, so the model reads either one as the
// tool's answer.
std::string applyArtifact(const std::filesystem::path& folder, std::string_view action, std::string_view name,
                          std::string_view content) {
  if (folder.empty()) return "还没有产物目录。";
  if (action == "list") {
    auto list = store::ListArtifacts(folder);
    if (!list) return "没能列出产物。";
    if (list->empty()) return "还没有产物。";
    std::string out;
    for (const auto& a : *list) {
      if (!out.empty()) out += "\n";
      out += a.Name + " · " + a.Kind;
    }
    return out;
  }
  if (action == "read") {
    auto text = store::ReadArtifact(folder, name);
    return text ? *text : text.error().message;
  }
  if (action == "write") {
    // The store's own sentence is relayed, and the success line is reached only after the write
    // went through.
    if (auto s = store::WriteArtifact(folder, name, content); !s) return s.error().message;
    return "已写入 " + std::string(name) + "。";
  }
  return "要说明要做的事。";
}

// Builds a filtered copy of the "NAME=value" entries for the child process; the program's own
// environment stays as it is.
std::vector<std::string> commandEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // For an entry without '=', find gives npos and the whole entry is taken as the name.
    std::string_view name = kv.substr(0, kv.find('='));
    if (secretSetting(name)) continue;
    out.emplace_back(kv);
  }
  return out;
}

// Blank and "off" mean the person is asked; any other stored word means commands run unasked. The
// value is trimmed first, so " off " still counts as "off".
bool commandsUnasked(std::string_view permission) {
  std::string p(u8::TrimSpace(permission));
  return !p.empty() && p != "off";
}

// A blank command is answered before anyone is asked. Refusals and most failures are returned as
// text the model can read; a failed result is kept for an error from the gate or a turn that has
// ended.
base::Result<std::string> runCommand(agentkit::ToolContext& tc, const std::filesystem::path& root,
                                     const std::vector<std::string>& folders, std::string_view command,
                                     int64_t timeoutSeconds, bool unasked, const std::shared_ptr<sensitiveGate>& gate) {
  std::string cmd(u8::TrimSpace(command));
  if (cmd.empty()) return std::string(store::kNoCommandText);
  if (!unasked) {
    // Without a gate there is nobody to ask, so the command is turned down instead of run.
    if (!gate) return std::string(kGateUnattendedText);
    auto v = gate->confirm(tc, commandAction(cmd));
    if (!v) return base::Fail(v.error());
    // A refusal is a normal answer, so the turn goes on and the model learns of it.
    if (!v->allowed) return v->refusal;
  }
  // The store applies the default and the ceiling; a value past any sane range is the ceiling.
  int64_t secs = std::clamp<int64_t>(timeoutSeconds, -1, 1'000'000);
  std::vector<std::string> env = commandEnvironment();
  auto out = store::RunWorkspace(tc.ctx(), root, folders, cmd, std::chrono::seconds(secs), &env);
  // Once the turn's context is done the error is passed up as one, since no further answer is
  // wanted. Other failures become text below, so the model can try something else.
  if (!out && tc.ctx().Done()) return base::Fail(out.error());
  return out ? *out : out.error().message;
}

// The handlers outlive this call, so they capture copies of the root, the folders and the gate
// pointer. The permission is copied as well: a later change takes effect only in a list built
// after it.
toolList fileTools(const std::filesystem::path& root, const std::vector<std::string>& folders, bool unasked,
                   std::shared_ptr<sensitiveGate> gate) {
  std::string where = workspaceList(folders);
  toolList out;
  out.push_back(makeTool(
      "read_file", kReadDescHead + where + kReadDescTail,
      agentkit::ObjectSchema({
          {"path", "string", "这位 Bot 工作区里的路径。相对路径从 bots/<id>/workspace 算起", true},
          {"offset", "integer", "从第几行开始读，默认 1"},
          {"limit", "integer", "最多读几行，默认 400，不超过 800"},
      }),
      [root, folders](agentkit::ToolContext&, const Json& j) -> base::Result<std::string> {
        // Limits the value before it is narrowed to int. 5000000000 becomes 1000000000 here, where
        // a bare cast would wrap it to 705032704.
        auto clampInt = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, -1, 1'000'000'000)); };
        auto text = store::ReadWorkspace(root, folders, argText(j, "path"), clampInt(argInt(j, "offset")),
                                         clampInt(argInt(j, "limit")));
        return text ? *text : text.error().message;
      }));
  out.push_back(makeTool(
      "write_file", kWriteDescHead + where + kWriteDescTail,
      agentkit::ObjectSchema({
          {"path", "string", "这位 Bot 工作区里的文件路径。相对路径从 bots/<id>/workspace 算起", true},
          {"content", "string", "要写入的全文，会覆盖已有文件", true},
      }),
      [root, folders](agentkit::ToolContext&, const Json& j) -> base::Result<std::string> {
        std::string path = argText(j, "path");
        // The store gets the path as it was sent; trimming is only for the sentence that reports
        // it.
        if (auto s = store::WriteWorkspace(root, folders, path, argText(j, "content")); !s) return s.error().message;
        return "已写入 " + std::string(u8::TrimSpace(path)) + "。";
      }));
  out.push_back(makeTool(
      "run_command", kRunDescHead + where + "。",
      agentkit::ObjectSchema({
          {"command", "string", "在这位 Bot 的工作区里执行的命令", true},
          {"timeout", "integer", "最多等几秒，默认 30，不超过 120"},
      }),
      [root, folders, unasked, gate](agentkit::ToolContext& tc, const Json& j) -> base::Result<std::string> {
        return runCommand(tc, root, folders, argText(j, "command"), argInt(j, "timeout"), unasked, gate);
      }));
  return out;
}

}  // namespace workbench::tools

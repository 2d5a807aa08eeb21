#pragma once
// What one bot turn is given: the Request and its parts, and the records the turn hands back
// through its callbacks.
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentkit/agent.h"
#include "agentkit/tool.h"
#include "base/context.h"
#include "base/time.h"

namespace agent {

// One picture on a line. An empty MIME means "image/png"; an image without data is not sent.
struct Image {
  std::string MIME{};
  std::string Data{};  // raw bytes
};

// One conversation line handed to the agent.
struct Line {
  std::string Role{};  // "user" or "assistant" in a turn; a speaker's name in group routing
  std::string Content{};
  std::vector<Image> Images{};
};

// A further skill location: the skill's name for the model and the folder that holds SKILL.md.
struct SkillSource {
  std::string Name{};
  std::string Dir{};

  bool operator==(const SkillSource&) const = default;
};

// One MCP server as a turn connects it.
struct MCPServer {
  std::string ID{};
  std::string URL{};
  std::string Command{};
  std::vector<std::string> Args{};
  std::map<std::string, std::string> Env{};
  std::string Transport{};
  std::string AccessToken{};
  std::map<std::string, std::string> Headers{};
  // Signs in once more with a wider scope when a call is refused for want of it (the scope the
  // server named); gives the new access token, nullopt when that did not work. May be empty.
  std::function<std::optional<std::string>(const base::Context&, const std::string& scope)> StepUp{};
};

// A time together with the zone it is shown in: the zone's name ("Local" for the process's
// zone), the abbreviation in effect at that instant, and the offset (in time.offset).
struct ZonedTime {
  base::Time time{};
  std::string zone{};    // empty or "Local" reads as the local zone's name
  std::string abbrev{};  // e.g. "CST"; may be empty

  bool IsZero() const { return time.IsZero(); }
  // The instant in the process's local zone (TZ), with its abbreviation.
  static ZonedTime Local(const base::Time& t);
  static ZonedTime UTC(const base::Time& t);
  // The instant in a named zone of the time-zone database; an unknown name is an error.
  static base::Result<ZonedTime> In(const base::Time& t, const std::string& zone);
  // A fixed offset with a name (possibly empty) and no abbreviation.
  static ZonedTime Fixed(const base::Time& t, std::string name, int32_t offset_seconds);
};

// What continues a paused run.
struct Resume {
  std::string Address{};
  std::any Data{};
};

// One tool call as reported to OnTool.
struct ToolRecord {
  std::string Name{};
  std::string Arguments{};
  std::string Result{};
  std::string Err{};
};

struct Request {
  std::string Name{};
  std::string Description{};
  std::string Instructions{};
  std::string ModelID{};
  std::vector<std::string> Skills{};
  std::vector<std::string> MCP{};
  std::string SkillDir{};
  std::vector<SkillSource> ExtraSkills{};
  std::vector<std::string> Extensions{};
  std::optional<std::vector<MCPServer>> MCPServers{};  // absent and present-but-empty differ
  bool SkillsReady = false;
  bool MCPReady = false;
  std::vector<std::string> MCPSkipped{};
  std::vector<std::string> MCPNeedsLogin{};
  std::vector<std::string> Memories{};
  std::vector<std::string> GroupMemories{};
  std::vector<std::string> Peers{};
  bool InGroup = false;
  ZonedTime Now{};
  std::vector<std::string> Workspaces{};
  bool Browser = false;
  std::vector<Line> Messages{};
  std::vector<std::shared_ptr<agentkit::Tool>> Tools{};
  int ContextTokens = 0;
  std::shared_ptr<agentkit::CheckpointStore> CheckPointStore{};
  std::string CheckPointID{};
  std::optional<agent::Resume> Resume{};
  std::function<void(const std::string&)> OnText{};
  std::function<void(const std::string&)> OnAside{};
  std::function<void(const std::string&)> OnReasoning{};
  std::function<void(const std::string& kind, const std::string& name)> OnPhase{};
  std::function<void(const ToolRecord&)> OnTool{};
  std::string* Reasoning = nullptr;
  // Rewrites a tool call's arguments before OnTool records them (a caller hides what a bot typed
  // into a password field, say); none records them as the model sent them.
  std::function<std::string(const std::string& tool, const std::string& arguments)> RedactArguments{};
};

}  // namespace agent

#pragma once
// Skills of a turn: folders holding a SKILL.md (optional YAML front matter with a description,
// then a body of instructions). The turn loads the bot's own skills from the skills folder and
// the extension skills handed in as extra sources into a library, and offers them through the
// framework's skills middleware.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/request.h"
#include "agentkit/agent.h"
#include "agentkit/skill.h"

namespace agent {

inline constexpr int kSkillDescriptionRunes = 160;
inline constexpr const char* kSkillFile = "SKILL.md";

// A name usable as a skill id: not empty, ".", "..", no white space at either end, no "/",
// "\" or NUL.
bool validSkillID(std::string_view name);

// The front matter's description (trimmed; empty when there is none or it does not decode) and
// the trimmed body.
std::pair<std::string, std::string> splitSkill(std::string_view text);

// The first line that is not blank, trimmed.
std::string firstContentLine(std::string_view text);

agentkit::Skill parseSkillMarkdown(const std::string& name, const std::string& folder, std::string_view text);

// The extension store's reading of a SKILL.md description: the front matter's description, else
// the first non-blank line after it that does not begin with "#"; never cut.
std::string SkillFront(std::string_view text);

// The text of skillMissing.
std::string skillMissingText(const std::string& name);

class skillBackend : public agentkit::SkillLibrary {
 public:
  base::Result<std::vector<agentkit::SkillFrontMatter>> List(const base::Context& ctx) override;
  base::Result<agentkit::Skill> Get(const base::Context& ctx, const std::string& name) override;

  void Add(agentkit::Skill s);
  bool Has(const std::string& name) const;
  size_t size() const { return skills_.size(); }

 private:
  std::vector<agentkit::Skill> skills_;  // load order
};

struct LoadedSkills {
  std::shared_ptr<skillBackend> backend;  // none when no skill loaded
  std::vector<SkillSource> extras;        // the extra sources that loaded, trimmed
  bool any = false;
};

LoadedSkills newSkillBackend(const std::string& skillDir, const std::vector<std::string>& names,
                             const std::vector<SkillSource>& extras);

struct SkillSetup {
  std::shared_ptr<agentkit::AgentHooks> middleware;  // none when skills are off
  std::vector<SkillSource> extras;                   // empty when skills are off
  bool on = false;
};

// The skills middleware of a turn (SkillDir trimmed, Skills, ExtraSkills of the request).
SkillSetup skillHandler(const base::Context& ctx, const Request& req);

}  // namespace agent

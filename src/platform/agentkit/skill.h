#pragma once
// The skills middleware: it tells the model which skills exist and gives it one tool (by
// default "skill") that returns the body of a skill by name. Skills come from a SkillLibrary.
#include <memory>
#include <string>
#include <vector>

#include "agentkit/agent.h"
#include "base/context.h"
#include "base/error.h"

namespace agentkit {

struct SkillFrontMatter {
  std::string name;
  std::string description;
};

struct Skill {
  SkillFrontMatter front;
  std::string content;   // the body of instructions
  std::string base_dir;  // the skill's folder (absolute when it could be made so)
};

class SkillLibrary {
 public:
  virtual ~SkillLibrary() = default;
  virtual base::Result<std::vector<SkillFrontMatter>> List(const base::Context& ctx) = 0;
  virtual base::Result<Skill> Get(const base::Context& ctx, const std::string& name) = 0;
};

struct SkillsConfig {
  std::shared_ptr<SkillLibrary> library;
  bool chinese = false;            // Chinese instruction and tool texts
  std::string tool_name = "skill";
};

// Fails without a library or with a blank tool name.
base::Result<std::shared_ptr<AgentHooks>> NewSkillsMiddleware(SkillsConfig cfg);

}  // namespace agentkit

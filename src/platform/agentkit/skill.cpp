/*
 * Announces the skills when an agent is set up and adds one tool that hands out a skill's body on
 * request. NewSkillsMiddleware rejects a null library first, so BeforeAgent can use it without a
 * test. BeforeAgent puts just names and descriptions into the instruction; the tool's handler
 * fetches a body when the model asks. A failed listing ends the setup with an error, while a
 * failed fetch comes back as result text.
 */
#include "agentkit/skill.h"

#include "base/utf8.h"

namespace agentkit {

namespace {

struct SkillArgs {
  std::string name;
  static base::Json Schema() {
    return ObjectSchema({SchemaField{.name = "name", .type = "string", .description = "", .required = true}});
  }
};

base::Status FromJSON(const base::Json& j, SkillArgs& a) { return base::ObjectReader(j).Get("name", a.name); }

struct Texts {
  const char* instruction_head;
  const char* tool_description;
  const char* name_description;
  const char* loaded;  // followed by the name
  const char* base_dir;
  const char* empty_name;
};

constexpr Texts kChinese{
    "\n\n技能：下面列出的技能各有一份操作说明。任务用得上某个技能时，先用 {tool} 工具按名字读取它的正文，再照着做。不要凭名字猜测技能的内容。\n",
    "按名字读取一个技能的正文。",
    "技能的名字，必须是列表里的一个。",
    "技能「",
    "」的基础目录：",
    "没有给出技能的名字。",
};

constexpr Texts kEnglish{
    "\n\nSkills: each skill below comes with instructions. When a task needs one, first load its body with the {tool} tool by name, then follow it. Do not guess a skill's content from its name.\n",
    "Loads the body of a skill by name.",
    "The skill's name; one of the listed skills.",
    "Skill \"",
    "\" base directory: ",
    "No skill name was given.",
};

// Replaces the first {tool} only, which suffices because both instruction texts hold exactly one;
// a text without it comes back unchanged.
std::string ReplaceTool(std::string s, const std::string& tool) {
  auto p = s.find("{tool}");
  if (p != std::string::npos) s.replace(p, 6, tool);
  return s;
}

class SkillsMiddleware : public AgentHooks {
 public:
  // cfg_ is declared before t_ and so is already filled when its flag picks the texts; swapping
  // the members would read an unset flag.
  explicit SkillsMiddleware(SkillsConfig cfg) : cfg_(std::move(cfg)), t_(cfg_.chinese ? kChinese : kEnglish) {}

  base::Status BeforeAgent(const base::Context& ctx, AgentSetup& setup) override {
    auto list = cfg_.library->List(ctx);
    if (!list) return base::Fail(list.error());
    std::string text = ReplaceTool(t_.instruction_head, cfg_.tool_name);
    for (const auto& f : *list) {
      text += "- " + f.name;
      if (!f.description.empty()) text += (cfg_.chinese ? "：" : ": ") + f.description;
      text += "\n";
    }
    setup.instruction += text;
    // The handler captures the library pointer and the texts by value instead of this, so the tool
    // keeps working if it outlives the middleware.
    auto lib = cfg_.library;
    Texts t = t_;
    base::Json schema = SkillArgs::Schema();
    // Schema() is static and knows no language, so the description is filled in here.
    schema["properties"]["name"]["description"] = t.name_description;
    ToolInfo info{cfg_.tool_name, t.tool_description, schema};
    setup.tools.push_back(NewTool(std::move(info), [lib, t](ToolContext& tc, const std::string& args) -> base::Result<std::string> {
      SkillArgs a;
      auto j = base::ParseJSON(args.empty() ? std::string_view("{}") : std::string_view(args));
      if (!j) return BadArgumentsText("skill", j.error().message);
      // JSON that is valid but not an object, such as 5, leaves the name empty and gets the
      // empty_name text below.
      if (j->is_object())
        if (auto s = FromJSON(*j, a); !s) return BadArgumentsText("skill", s.error().message);
      std::string name(base::utf8::TrimSpace(a.name));
      if (name.empty()) return std::string(t.empty_name);
      auto sk = lib->Get(tc.ctx(), name);
      // A skill that cannot be had is the tool's failure, told to the model.
      if (!sk) return sk.error().message;
      std::string out = t.loaded + sk->front.name + t.base_dir + sk->base_dir + "\n\n" + sk->content;
      return out;
    }));
    return base::Ok();
  }

 private:
  SkillsConfig cfg_;
  Texts t_;
};

}  // namespace

base::Result<std::shared_ptr<AgentHooks>> NewSkillsMiddleware(SkillsConfig cfg) {
  if (!cfg.library) return base::Fail("技能中间件没有技能库。", base::ErrorKind::Invalid);
  if (base::utf8::TrimSpace(cfg.tool_name).empty()) return base::Fail("技能工具没有名字。", base::ErrorKind::Invalid);
  return std::shared_ptr<AgentHooks>(std::make_shared<SkillsMiddleware>(std::move(cfg)));
}

}  // namespace agentkit

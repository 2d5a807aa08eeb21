/*
 * Loads SKILL.md folders into an in-memory library and gives it to the skills middleware.
 * skillHandler starts the load, newSkillBackend filters the names and reads the files, and
 * parseSkillMarkdown turns each text into a skill. The library is filled completely before it is
 * shared, and the first skill to take a name keeps it.
 */
#include "agent/skill.h"

#include <filesystem>
#include <optional>

#include "agentkit/skill_front.h"
#include "base/files.h"
#include "base/utf8.h"
#include "browser/snapshot.h"

namespace agent {

namespace u = base::utf8;
namespace fs = std::filesystem;

bool validSkillID(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (u::TrimSpace(name).size() != name.size()) return false;
  // The explicit length 3 keeps the NUL in the searched set; a view built from the bare literal
  // would end before it, and "a\0b" would pass.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Without a usable description the front matter is not stripped: the whole normalized text becomes
// the body.
std::pair<std::string, std::string> splitSkill(std::string_view raw) {
  std::string text = agentkit::normalizeSkillText(raw);
  agentkit::SkillFrontBlock f = agentkit::findSkillFront(text);
  if (f.found) {
    if (auto d = agentkit::frontDescription(f.matter))
      return {std::string(u::TrimSpace(*d)), std::string(u::TrimSpace(f.after))};
  }
  return {std::string(), std::string(u::TrimSpace(text))};
}

std::string firstContentLine(std::string_view text) {
  size_t start = 0;
  // The bound includes size() because text ending in a newline leaves start there. For "\n", start
  // becomes 1, the view is empty, no further newline is found and the loop ends.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view t = u::TrimSpace(line);
    if (!t.empty()) return std::string(t);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::string();
}

agentkit::Skill parseSkillMarkdown(const std::string& name, const std::string& folder, std::string_view text) {
  auto [desc, body] = splitSkill(text);
  if (desc.empty()) desc = firstContentLine(body);
  if (desc.empty()) desc = name;
  // Clipping follows the fallbacks, so a long first line or name is cut as well.
  desc = browser::clipRunes(desc, kSkillDescriptionRunes);
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  agentkit::Skill s;
  s.front = {name, desc};
  s.content = body;
  // If the absolute path can't be formed, the folder is kept as given. Otherwise "." and ".." are
  // folded textually, without resolving symlinks.
  s.base_dir = ec ? folder : abs.lexically_normal().string();
  return s;
}

std::string SkillFront(std::string_view text) { return agentkit::SkillFront(text); }

std::string skillMissingText(const std::string& name) { return "没有这个技能：" + name; }

base::Result<std::vector<agentkit::SkillFrontMatter>> skillBackend::List(const base::Context&) {
  std::vector<agentkit::SkillFrontMatter> out;
  out.reserve(skills_.size());
  for (const auto& s : skills_) out.push_back(s.front);
  return out;
}

base::Result<agentkit::Skill> skillBackend::Get(const base::Context&, const std::string& name) {
  for (const auto& s : skills_)
    if (s.front.name == name) return s;
  return base::Fail(skillMissingText(name), base::ErrorKind::NotFound);
}

void skillBackend::Add(agentkit::Skill s) { skills_.push_back(std::move(s)); }

bool skillBackend::Has(const std::string& name) const {
  for (const auto& s : skills_)
    if (s.front.name == name) return true;
  return false;
}

LoadedSkills newSkillBackend(const std::string& skillDir, const std::vector<std::string>& names,
                             const std::vector<SkillSource>& extras) {
  LoadedSkills out;
  auto b = std::make_shared<skillBackend>();
  if (!skillDir.empty()) {
    for (const auto& raw : names) {
      std::string name(u::TrimSpace(raw));
      // A repeated name is dropped here, so after " pdf " a second "pdf" adds nothing.
      if (name.empty() || !validSkillID(name) || b->Has(name)) continue;
      fs::path folder = fs::path(skillDir) / name;
      auto text = base::ReadFile(folder / kSkillFile);
      // An unreadable skill leaves its name free, so an extra source below can still supply it.
      if (!text) continue;
      b->Add(parseSkillMarkdown(name, folder.string(), *text));
    }
  }
  // Extras come second, which lets the bot's own skills win a shared name.
  for (const auto& src : extras) {
    std::string name(u::TrimSpace(src.Name));
    std::string dir(u::TrimSpace(src.Dir));
    if (name.empty() || dir.empty() || !validSkillID(name) || b->Has(name)) continue;
    auto text = base::ReadFile(fs::path(dir) / kSkillFile);
    if (!text) continue;
    b->Add(parseSkillMarkdown(name, dir, *text));
    out.extras.push_back(SkillSource{name, dir});
  }
  if (b->size() == 0) {
    out.extras.clear();
    return out;
  }
  out.backend = std::move(b);
  out.any = true;
  return out;
}

SkillSetup skillHandler(const base::Context&, const Request& req) {
  SkillSetup out;
  auto loaded = newSkillBackend(std::string(u::TrimSpace(req.SkillDir)), req.Skills, req.ExtraSkills);
  if (!loaded.any) return out;
  agentkit::SkillsConfig cfg;
  cfg.library = loaded.backend;
  cfg.chinese = true;
  auto mw = agentkit::NewSkillsMiddleware(std::move(cfg));
  // A middleware that can't be built leaves the result off, with no extras listed, although skills
  // had loaded.
  if (!mw) return out;
  out.middleware = std::move(*mw);
  out.extras = std::move(loaded.extras);
  out.on = true;
  return out;
}

}  // namespace agent

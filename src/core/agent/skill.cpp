#include "agent/skill.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <optional>

#include "base/files.h"
#include "base/utf8.h"
#include "browser/snapshot.h"

namespace agent {

namespace u = base::utf8;
namespace fs = std::filesystem;

bool validSkillID(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (u::TrimSpace(name).size() != name.size()) return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

namespace {

// BOM dropped, CR LF turned into LF.
std::string normalize(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// The description of a front matter; empty optional when it does not decode as a record with a
// text "description".
std::optional<std::string> frontDescription(const std::string& yaml) {
  try {
    YAML::Node n = YAML::Load(yaml);
    if (n.IsNull()) return std::string();
    if (!n.IsMap()) return std::nullopt;
    YAML::Node d = n["description"];
    if (!d || d.IsNull()) return std::string();
    if (!d.IsScalar()) return std::nullopt;
    return d.as<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct Front {
  bool found = false;        // an opening line and a closing "\n---"
  std::string matter;        // between them
  std::string after;         // everything after the closing "\n---"
};

Front findFront(const std::string& text) {
  Front f;
  if (text.rfind("---\n", 0) != 0) return f;
  std::string_view rest = std::string_view(text).substr(4);
  auto end = rest.find("\n---");
  if (end == std::string_view::npos) return f;
  f.found = true;
  f.matter = std::string(rest.substr(0, end));
  f.after = std::string(rest.substr(end + 4));
  return f;
}

}  // namespace

std::pair<std::string, std::string> splitSkill(std::string_view raw) {
  std::string text = normalize(raw);
  Front f = findFront(text);
  if (f.found) {
    if (auto d = frontDescription(f.matter))
      return {std::string(u::TrimSpace(*d)), std::string(u::TrimSpace(f.after))};
  }
  return {std::string(), std::string(u::TrimSpace(text))};
}

std::string firstContentLine(std::string_view text) {
  size_t start = 0;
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
  desc = browser::clipRunes(desc, kSkillDescriptionRunes);
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  agentkit::Skill s;
  s.front = {name, desc};
  s.content = body;
  s.base_dir = ec ? folder : abs.lexically_normal().string();
  return s;
}

std::string SkillFront(std::string_view raw) {
  std::string text = normalize(raw);
  std::string_view scan = text;
  Front f = findFront(text);
  if (f.found) {
    auto d = frontDescription(f.matter);
    if (d) {
      std::string_view t = u::TrimSpace(*d);
      if (!t.empty()) return std::string(t);
    }
    scan = f.after;
  }
  size_t start = 0;
  while (start <= scan.size()) {
    size_t nl = scan.find('\n', start);
    std::string_view line = u::TrimSpace(scan.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty() && line[0] != '#') return std::string(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::string();
}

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
      if (name.empty() || !validSkillID(name) || b->Has(name)) continue;
      fs::path folder = fs::path(skillDir) / name;
      auto text = base::ReadFile(folder / kSkillFile);
      if (!text) continue;
      b->Add(parseSkillMarkdown(name, folder.string(), *text));
    }
  }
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
  if (!mw) return out;
  out.middleware = std::move(*mw);
  out.extras = std::move(loaded.extras);
  out.on = true;
  return out;
}

}  // namespace agent

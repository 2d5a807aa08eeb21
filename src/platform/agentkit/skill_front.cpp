/*
 * Extracts a one-line or longer description from the text of a skill. SkillFront normalises the
 * line ends first, because findSkillFront matches only LF; it then prefers the description in the
 * front matter and falls back to the body. Malformed matter is not an error here, it merely leads
 * to that fallback.
 */
#include "agentkit/skill_front.h"

#include <yaml-cpp/yaml.h>

#include "base/utf8.h"

namespace agentkit {

namespace u = base::utf8;

std::string normalizeSkillText(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    // Only a CR directly before LF is dropped; a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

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

SkillFrontBlock findSkillFront(const std::string& text) {
  SkillFrontBlock f;
  if (text.rfind("---\n", 0) != 0) return f;
  std::string_view rest = std::string_view(text).substr(4);
  auto end = rest.find("\n---");
  // For "---\nname: a\n---\nBody" this gives the matter "name: a" and, 4 characters past the
  // match, the rest "\nBody".
  if (end == std::string_view::npos) return f;
  f.found = true;
  f.matter = std::string(rest.substr(0, end));
  f.after = std::string(rest.substr(end + 4));
  return f;
}

std::string SkillFront(std::string_view raw) {
  std::string text = normalizeSkillText(raw);
  std::string_view scan = text;
  SkillFrontBlock f = findSkillFront(text);
  if (f.found) {
    if (auto d = frontDescription(f.matter)) {
      std::string_view t = u::TrimSpace(*d);
      if (!t.empty()) return std::string(t);
    }
    // scan now views f.after, so f must live as long as the loop below.
    scan = f.after;
  }
  size_t start = 0;
  // start may equal the size after a trailing newline; that last empty line finds no further
  // newline and ends the loop.
  while (start <= scan.size()) {
    size_t nl = scan.find('\n', start);
    std::string_view line = u::TrimSpace(scan.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty() && line[0] != '#') return std::string(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::string();
}

}  // namespace agentkit

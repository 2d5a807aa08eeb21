#pragma once
// The SKILL.md format: optional YAML front matter between "---" lines, then the body. Shared by
// the turn's skill loader and the extension store, which both read descriptions from it.
#include <optional>
#include <string>
#include <string_view>

namespace agentkit {

// Byte-order mark dropped, CR LF turned into LF.
std::string normalizeSkillText(std::string_view text);

struct SkillFrontBlock {
  bool found = false;  // an opening "---\n" and a closing "\n---"
  std::string matter;  // between them
  std::string after;   // everything after the closing "\n---"
};
// Of a normalised text.
SkillFrontBlock findSkillFront(const std::string& text);

// The front matter's description (untrimmed); empty for none; nullopt when the matter does not
// decode as a record with a text description.
std::optional<std::string> frontDescription(const std::string& yaml);

// The store's description of a SKILL.md: the front matter's trimmed description, else the first
// non-blank line after it that does not begin with "#", trimmed; never cut.
std::string SkillFront(std::string_view text);

}  // namespace agentkit

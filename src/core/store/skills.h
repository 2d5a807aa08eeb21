#pragma once
// Links the skill folders the user keeps for other agent tools (under the home folder) into the
// data folder's skills/, without copying them. Only links that point directly into one of the
// roots are ours ("managed"): those are replaced when their skill moves to another root and
// removed when it is gone; everything else in skills/ belongs to the user and is left alone.
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace store {

namespace fs = std::filesystem;

// A managed link is replaced through a link of this name plus the skill's name, renamed over it.
inline constexpr std::string_view kSkillLinkTempPrefix = ".kolvane-link-";

using SkillRootsFunc = std::function<base::Result<std::vector<fs::path>>()>;

// The roots every preparation of the data folder links from; tests replace it.
extern SkillRootsFunc skillRoots;
// .agents, .claude, .codex, .cursor and .grok skills folders under the home folder, in this order.
base::Result<std::vector<fs::path>> defaultSkillRoots();

// Brings the managed links of <root>/skills up to date with the skills found in roots. A root that
// does not exist has no skills; a root that is not a folder or cannot be read is logged and left
// out (its links are then neither replaced nor removed) so that another tool's folder never stops
// the start-up.
base::Status linkSkills(const fs::path& root, const std::vector<fs::path>& roots);

// ---- Building blocks ---------------------------------------------------------------------------

struct skillLink {
  std::string name;  // the skill folder's name, also the link's name
  fs::path target;   // absolute and clean, not resolved through links

  bool operator==(const skillLink&) const = default;
};

// Absolute and lexically clean, without a trailing "/".
base::Result<fs::path> absClean(const fs::path& p);
// absClean, or just cleaned when the path cannot be made absolute.
fs::path absPath(const fs::path& p);
// path is base or lies below it (lexically, after cleaning).
bool within(const fs::path& base, const fs::path& path);

// The skills found in roots, first root winning per name. roots is narrowed to the roots that
// could be read (missing ones stay: they simply hold no skills).
base::Result<std::vector<skillLink>> discoverSkills(const fs::path& skillsDir, std::vector<fs::path>& roots);
// A folder (links followed) holding a SKILL.md that is not a folder.
bool dirWithSkill(const fs::path& path);
base::Status ensureSkillLink(const fs::path& skillsDir, const std::vector<fs::path>& roots, std::string_view name,
                             const fs::path& target);
base::Status removeStaleSkillLinks(const fs::path& skillsDir, const std::vector<fs::path>& roots,
                                   const std::set<std::string>& discovered);
// Points the link at target in one rename, through the temporary link name.
base::Status replaceLink(const fs::path& link, const fs::path& target);
base::Result<bool> sameLinkTarget(const fs::path& link, const fs::path& target);
base::Result<bool> linkIsManaged(const fs::path& link, const std::vector<fs::path>& roots);
// The link's target, a relative one joined to the link's folder, cleaned.
base::Result<fs::path> linkTarget(const fs::path& link);

}  // namespace store

// SKILL.md files come from the user's folders and from downloaded plugins: both readers must
// take any bytes without crashing, and the turn's description never exceeds its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/skill.h"
#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto skill = agent::parseSkillMarkdown("s", "/tmp/s", text);
  if (base::utf8::Count(skill.front.description) > agent::kSkillDescriptionRunes + 1) std::abort();
  if (skill.front.description.empty()) std::abort();
  (void)agent::SkillFront(text);
  return 0;
}

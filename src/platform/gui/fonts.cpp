#include "gui/fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui.h>
#include <imgui_freetype.h>

#include <mutex>
#include <unordered_map>

#include "base/files.h"
#include "gui/emoji.h"

namespace gui {
namespace {

constexpr const char* kCJKDir = "/usr/share/fonts/opentype/noto/";
constexpr const char* kEmojiFile = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";
constexpr int kSimplifiedChineseFace = 2;  // faces of the .ttc: JP, KR, SC, TC, HK, then the same in Mono
constexpr int kMonoSimplifiedChineseFace = 7;

// Font files are read once per process and shared by every atlas (tests open many windows).
const std::string* FileBytes(const std::string& path) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::string> cache;
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(path);
  if (it != cache.end()) return &it->second;
  auto bytes = base::ReadFile(path);
  if (!bytes) return nullptr;
  return &cache.emplace(path, std::move(*bytes)).first->second;
}

float EmToPixels(const std::string& bytes) {
  FT_Library lib;
  if (FT_Init_FreeType(&lib) != 0) return 1.448f;
  float out = 1.448f;
  FT_Face face;
  if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(bytes.data()), FT_Long(bytes.size()),
                         kSimplifiedChineseFace, &face) == 0) {
    if (face->units_per_EM > 0) out = float(face->ascender - face->descender) / float(face->units_per_EM);
    FT_Done_Face(face);
  }
  FT_Done_FreeType(lib);
  return out;
}

ImFont* AddFace(ImFontAtlas* atlas, const std::string& bytes, const std::string* emoji, const char* name,
                int face = kSimplifiedChineseFace) {
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;
  cfg.FontNo = face;
  snprintf(cfg.Name, sizeof(cfg.Name), "%s", name);
  ImFont* font = atlas->AddFontFromMemoryTTF(const_cast<char*>(bytes.data()), int(bytes.size()), 0.0f, &cfg);
  if (font != nullptr && emoji != nullptr) {
    ImFontConfig ecfg;
    ecfg.FontDataOwnedByAtlas = false;
    ecfg.MergeMode = true;
    ecfg.FontLoader = EmojiLoader();
    snprintf(ecfg.Name, sizeof(ecfg.Name), "Noto Color Emoji");
    atlas->AddFontFromMemoryTTF(const_cast<char*>(emoji->data()), int(emoji->size()), 0.0f, &ecfg);
  }
  return font;
}

}  // namespace

base::Result<FontSet> LoadFonts(ImFontAtlas* atlas) {
  const std::string dir = kCJKDir;
  const std::string* regular = FileBytes(dir + "NotoSansCJK-Regular.ttc");
  if (regular == nullptr) return base::Fail("找不到界面字体 Noto Sans CJK（fonts-noto-cjk）。", base::ErrorKind::NotFound);
  const std::string* medium = base::FileExists(dir + "NotoSansCJK-Medium.ttc") ? FileBytes(dir + "NotoSansCJK-Medium.ttc") : nullptr;
  const std::string* bold = FileBytes(dir + "NotoSansCJK-Bold.ttc");
  const std::string* emoji = FileBytes(kEmojiFile);

  atlas->SetFontLoader(ImGuiFreeType::GetFontLoader());
  FontSet set;
  set.emoji = emoji != nullptr;
  set.emToPixels = EmToPixels(*regular);
  SetEmojiTextScale(set.emToPixels);
  set.regular = AddFace(atlas, *regular, emoji, "Noto Sans CJK SC");
  if (set.regular == nullptr) return base::Fail("界面字体无法读取。", base::ErrorKind::Invalid);
  set.medium = medium ? AddFace(atlas, *medium, emoji, "Noto Sans CJK SC Medium") : nullptr;
  set.bold = bold ? AddFace(atlas, *bold, emoji, "Noto Sans CJK SC Bold") : nullptr;
  set.mono = AddFace(atlas, *regular, emoji, "Noto Sans Mono CJK SC", kMonoSimplifiedChineseFace);
  if (set.medium == nullptr) set.medium = set.regular;
  if (set.bold == nullptr) set.bold = set.medium;
  return set;
}

ImFont* FontFor(const FontSet& fonts, int weight) {
  if (weight >= 600) return fonts.bold;
  if (weight >= 500) return fonts.medium;
  return fonts.regular;
}

}  // namespace gui

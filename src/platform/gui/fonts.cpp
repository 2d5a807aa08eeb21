#include "gui/fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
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

// A font file mapped read-only, once per process and shared by every atlas (tests open many
// windows): only the pages of the glyphs drawn are ever read.
struct FontFile {
  const char* data = nullptr;
  size_t size = 0;
};

const FontFile* MapFile(const std::string& path) {
  static std::mutex mu;
  static std::unordered_map<std::string, FontFile> cache;
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(path);
  if (it != cache.end()) return &it->second;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* p = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return nullptr;
  return &cache.emplace(path, FontFile{static_cast<const char*>(p), size_t(st.st_size)}).first->second;
}

// Dear ImGui copies the data of every font source it is given, even when told it does not own it.
// It is given this small note instead, and the loader swaps in the mapped file before the face
// is opened: each file stays in memory once, however many faces and merges use it.
struct FontNote {
  char magic[8] = {'k', 'v', '-', 'f', 'o', 'n', 't', 0};
  const char* data = nullptr;
  size_t size = 0;
  char pad[104] = {};  // the toolkit refuses font data of 100 bytes or less
};

void TakeNote(ImFontConfig* src) {
  const FontNote probe;
  FontNote note;
  if (src->FontData == nullptr || src->FontDataSize != int(sizeof note)) return;
  std::memcpy(&note, src->FontData, sizeof note);
  if (std::memcmp(note.magic, probe.magic, sizeof probe.magic) != 0) return;
  if (src->FontDataOwnedByAtlas) IM_FREE(src->FontData);
  src->FontData = const_cast<char*>(note.data);
  src->FontDataSize = int(note.size);
  src->FontDataOwnedByAtlas = false;
}

// The FreeType loader (the atlas's) and the emoji loader (merged sources'), each opening the
// mapped file a note names.
const ImFontLoader* FreeTypeLoader() {
  static const ImFontLoader loader = [] {
    ImFontLoader l = *ImGuiFreeType::GetFontLoader();
    l.FontSrcInit = [](ImFontAtlas* atlas, ImFontConfig* src) {
      TakeNote(src);
      return ImGuiFreeType::GetFontLoader()->FontSrcInit(atlas, src);
    };
    return l;
  }();
  return &loader;
}

const ImFontLoader* MappedEmojiLoader() {
  static const ImFontLoader loader = [] {
    ImFontLoader l = *EmojiLoader();
    l.FontSrcInit = [](ImFontAtlas* atlas, ImFontConfig* src) {
      TakeNote(src);
      return EmojiLoader()->FontSrcInit(atlas, src);
    };
    return l;
  }();
  return &loader;
}

float EmToPixels(const FontFile& file) {
  FT_Library lib;
  if (FT_Init_FreeType(&lib) != 0) return 1.448f;
  float out = 1.448f;
  FT_Face face;
  if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(file.data), FT_Long(file.size), kSimplifiedChineseFace,
                         &face) == 0) {
    if (face->units_per_EM > 0) out = float(face->ascender - face->descender) / float(face->units_per_EM);
    FT_Done_Face(face);
  }
  FT_Done_FreeType(lib);
  return out;
}

ImFont* AddFace(ImFontAtlas* atlas, const FontFile& file, const FontFile* emoji, const char* name,
                int face = kSimplifiedChineseFace) {
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;
  cfg.FontNo = face;
  snprintf(cfg.Name, sizeof(cfg.Name), "%s", name);
  FontNote note;
  note.data = file.data;
  note.size = file.size;
  ImFont* font = atlas->AddFontFromMemoryTTF(&note, int(sizeof note), 0.0f, &cfg);
  if (font != nullptr && emoji != nullptr) {
    ImFontConfig ecfg;
    ecfg.FontDataOwnedByAtlas = false;
    ecfg.MergeMode = true;
    ecfg.FontLoader = MappedEmojiLoader();
    snprintf(ecfg.Name, sizeof(ecfg.Name), "Noto Color Emoji");
    FontNote enote;
    enote.data = emoji->data;
    enote.size = emoji->size;
    atlas->AddFontFromMemoryTTF(&enote, int(sizeof enote), 0.0f, &ecfg);
  }
  return font;
}

}  // namespace

base::Result<FontSet> LoadFonts(ImFontAtlas* atlas) {
  const std::string dir = kCJKDir;
  const FontFile* regular = MapFile(dir + "NotoSansCJK-Regular.ttc");
  if (regular == nullptr) return base::Fail("找不到界面字体 Noto Sans CJK（fonts-noto-cjk）。", base::ErrorKind::NotFound);
  const FontFile* medium = base::FileExists(dir + "NotoSansCJK-Medium.ttc") ? MapFile(dir + "NotoSansCJK-Medium.ttc") : nullptr;
  const FontFile* bold = MapFile(dir + "NotoSansCJK-Bold.ttc");
  const FontFile* emoji = MapFile(kEmojiFile);

  atlas->SetFontLoader(FreeTypeLoader());
  // Room from the start for the glyphs of a window full of Chinese text: the atlas is not grown
  // and repacked again and again in the first frames.
  atlas->TexMinWidth = 1024;
  atlas->TexMinHeight = 1024;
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

/*
 * Rasterises glyphs of a colour bitmap font for Dear ImGui through FreeType. SrcInit opens one
 * face per font source and leaves it in the source's FontLoaderData, where ContainsGlyph and
 * LoadGlyph find it until SrcDestroy releases it. LoadGlyph scales the stored bitmap to the
 * requested size and puts it into the atlas. The ratio given to SetEmojiTextScale is copied when a
 * source is initialised, so it has to be set before that.
 */
#include "gui/emoji.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace gui {
namespace {

std::atomic<float> g_emToPixels{1.448f};

struct SrcData {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  float strikePx = 0;  // the bitmaps' em height
  float emToPixels = 1.448f;
};

// FreeType reads a memory face from FontData in place, so that memory has to stay valid until
// SrcDestroy. FontLoaderData is set on success alone; each failure path frees what was opened so
// far.
bool SrcInit(ImFontAtlas*, ImFontConfig* src) {
  auto* d = IM_NEW(SrcData)();
  if (FT_Init_FreeType(&d->lib) != 0) {
    IM_DELETE(d);
    return false;
  }
  if (FT_New_Memory_Face(d->lib, static_cast<const FT_Byte*>(src->FontData), FT_Long(src->FontDataSize), 0, &d->face) != 0 ||
      d->face->num_fixed_sizes < 1 || FT_Select_Size(d->face, 0) != 0) {
    if (d->face) FT_Done_Face(d->face);
    FT_Done_FreeType(d->lib);
    IM_DELETE(d);
    return false;
  }
  d->strikePx = float(d->face->size->metrics.y_ppem);
  d->emToPixels = g_emToPixels.load();
  src->FontLoaderData = d;
  return true;
}

void SrcDestroy(ImFontAtlas*, ImFontConfig* src) {
  auto* d = static_cast<SrcData*>(src->FontLoaderData);
  if (d == nullptr) return;
  FT_Done_Face(d->face);
  FT_Done_FreeType(d->lib);
  IM_DELETE(d);
  src->FontLoaderData = nullptr;
}

bool ContainsGlyph(ImFontAtlas*, ImFontConfig* src, ImWchar c) {
  auto* d = static_cast<SrcData*>(src->FontLoaderData);
  return FT_Get_Char_Index(d->face, c) != 0;
}

bool BakedInit(ImFontAtlas*, ImFontConfig*, ImFontBaked*, void*) { return true; }
void BakedDestroy(ImFontAtlas*, ImFontConfig*, ImFontBaked*, void*) {}

bool LoadGlyph(ImFontAtlas* atlas, ImFontConfig* src, ImFontBaked* baked, void*, ImWchar c, ImFontGlyph* out,
               float* outAdvance) {
  auto* d = static_cast<SrcData*>(src->FontLoaderData);
  const FT_UInt index = FT_Get_Char_Index(d->face, c);
  if (index == 0 || FT_Load_Glyph(d->face, index, FT_LOAD_COLOR) != 0) return false;
  FT_GlyphSlot slot = d->face->glyph;
  if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return false;
  const float density = src->RasterizerDensity * baked->RasterizerDensity;
  // Size counts ascent plus descent, so it is divided back to an em: with a ratio of 1.448 a Size
  // of 23.168 gives an em of 16, and a strike of 109 px is then scaled by 16 * 1.12 / 109, about
  // 0.164.
  const float em = baked->Size / d->emToPixels;
  const float scale = em * kEmojiScale / d->strikePx;  // logical units per bitmap pixel
  const float advance = slot->advance.x / 64.0f * scale;
  // When the caller asks for an advance, that is all the call delivers: no bitmap is checked,
  // packed or written to out.
  if (outAdvance != nullptr) {
    *outAdvance = advance;
    return true;
  }
  const FT_Bitmap& bm = slot->bitmap;
  if (bm.pixel_mode != FT_PIXEL_MODE_BGRA || bm.width == 0 || bm.rows == 0) return false;
  const float px = scale * density;  // texture pixels per bitmap pixel
  const int w = std::max(1, int(std::lround(bm.width * px))), h = std::max(1, int(std::lround(bm.rows * px)));
  // Area filter over premultiplied colour, then straight alpha for the atlas.
  std::vector<float> acc(size_t(w) * h * 4, 0.0f), weight(size_t(w) * h, 0.0f);
  for (unsigned y = 0; y < bm.rows; ++y) {
    // FreeType's pitch is signed (negative when rows run upwards), hence the signed row offset.
    const unsigned char* row = bm.buffer + ptrdiff_t(y) * bm.pitch;
    const int ty = std::min(h - 1, int(y * px));
    for (unsigned x = 0; x < bm.width; ++x) {
      const int tx = std::min(w - 1, int(x * px));
      float* a = &acc[(size_t(ty) * w + tx) * 4];
      a[0] += row[x * 4 + 2];
      a[1] += row[x * 4 + 1];
      a[2] += row[x * 4 + 0];
      a[3] += row[x * 4 + 3];
      weight[size_t(ty) * w + tx] += 1;
    }
  }
  std::vector<uint32_t> pixels(size_t(w) * h);
  for (size_t i = 0; i < pixels.size(); ++i) {
    const float n = std::max(1.0f, weight[i]);
    const float alpha = acc[i * 4 + 3] / n;
    uint32_t r = 0, g = 0, b = 0;
    if (alpha > 0) {
      // Undoes the premultiplication: averages of 64 for red and 128 for alpha give 64 * 255 / 128
      // = 127.5, stored as 127. The clamp catches rounding that would pass 255.
      r = uint32_t(std::clamp(acc[i * 4 + 0] / n * 255.0f / alpha, 0.0f, 255.0f));
      g = uint32_t(std::clamp(acc[i * 4 + 1] / n * 255.0f / alpha, 0.0f, 255.0f));
      b = uint32_t(std::clamp(acc[i * 4 + 2] / n * 255.0f / alpha, 0.0f, 255.0f));
    }
    pixels[i] = r | g << 8 | b << 16 | uint32_t(std::lround(alpha)) << 24;
  }
  ImFontAtlasRectId id = ImFontAtlasPackAddRect(atlas, w, h);
  if (id == ImFontAtlasRectId_Invalid) return false;
  ImTextureRect* r = ImFontAtlasPackGetRect(atlas, id);
  // Centred where ideographs have their middle: 0.38 em above the baseline.
  const float top = baked->Ascent - 0.38f * em - h / density / 2;
  out->Codepoint = c;
  out->AdvanceX = advance;
  out->X0 = slot->bitmap_left * scale;
  out->Y0 = std::round(top);
  out->X1 = out->X0 + w / density;
  out->Y1 = out->Y0 + h / density;
  out->Visible = true;
  out->Colored = true;
  out->PackId = id;
  ImFontAtlasBakedSetFontGlyphBitmap(atlas, baked, src, out, r, reinterpret_cast<const unsigned char*>(pixels.data()),
                                     ImTextureFormat_RGBA32, w * 4);
  return true;
}

}  // namespace

void SetEmojiTextScale(float emToPixels) { g_emToPixels = emToPixels; }

const ImFontLoader* EmojiLoader() {
  // Built once, on the first call; the pointer stays valid for the rest of the process. The loader
  // keeps no data per baked size, hence the size of 0 and the empty baked callbacks.
  static ImFontLoader loader = [] {
    ImFontLoader l;
    l.Name = "emoji";
    l.FontSrcInit = SrcInit;
    l.FontSrcDestroy = SrcDestroy;
    l.FontSrcContainsGlyph = ContainsGlyph;
    l.FontBakedInit = BakedInit;
    l.FontBakedDestroy = BakedDestroy;
    l.FontBakedLoadGlyph = LoadGlyph;
    l.FontBakedSrcLoaderDataSize = 0;
    return l;
  }();
  return &loader;
}

}  // namespace gui

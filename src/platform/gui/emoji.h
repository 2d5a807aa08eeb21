#pragma once
// A glyph loader for the colour emoji font. Noto Color Emoji holds bitmaps of one size only
// (109 px), which the stock FreeType loader cannot size; this one loads the bitmap and scales it
// to the text size with an area filter, so emoji sit on the text's baseline at any size.
struct ImFontLoader;

namespace gui {

const ImFontLoader* EmojiLoader();
// The text font's pixel size per em, so emoji match the text they sit in.
void SetEmojiTextScale(float emToPixels);

// Emoji height relative to the text's em size.
inline constexpr float kEmojiScale = 1.12f;

}  // namespace gui

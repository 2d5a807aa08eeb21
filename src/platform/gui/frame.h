#pragma once
// One frame of the window: the views build their element tree through it, read the theme, the
// frame's wall-clock time and the system's preferences, ask for further frames, and hand the
// root element to Render, which lays the tree out over the window and draws it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "gui/element.h"
#include "gui/fonts.h"
#include "gui/theme.h"

namespace gui {

using TextureId = uint64_t;
using Clock = std::chrono::system_clock;

// One labelled element of the last drawn frame, as assistive tools and tests see it.
struct A11yEntry {
  std::string label;
  std::string role;
  Rect box;
  bool enabled = true;
  bool selected = false;
};

struct SystemPrefs {
  bool dark = false;
  bool reduceMotion = false;
  friend bool operator==(const SystemPrefs&, const SystemPrefs&) = default;
};

// What the host hands a frame and takes back from it.
struct FrameEnv {
  const FontSet* fonts = nullptr;
  SystemPrefs prefs;
  Vec2 windowSize;
  float titleBarHeight = 0;  // 0: the window manager does not tell
  Clock::time_point now;
  // Out: the earliest time another frame is wanted (time_point::max(): none).
  Clock::time_point nextFrame = Clock::time_point::max();
  std::vector<A11yEntry> a11y;
  std::vector<Rect> dragRects, controlRects;
  Color clearColor;
  bool rendered = false;
};

class Frame {
 public:
  explicit Frame(FrameEnv& env);
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // Elements, owned by the frame.
  Element& Row();
  Element& Column();
  Element& Stack();
  Element& Spacer();  // takes the free space of its row or column
  Element& Text(std::string text);
  Element& Icon(const Svg& svg, float w, float h);
  Element& Image(TextureId texture, float w, float h);
  // A text field editing *value in place (UTF-8, kept byte for byte where not edited); the key
  // keeps its focus and caret from frame to frame.
  Element& Input(std::string* value, std::string key);
  Element& Paint(PaintFn fn);

  // Whether the desktop prefers the dark appearance: the stock theme the frame began with.
  bool SystemDark() const { return env_.prefs.dark; }

  // The theme installed on the window for this frame: the stock theme of the system's
  // appearance until SetTheme replaces it.
  const Theme& theme() const { return theme_; }
  void SetTheme(const Theme& t);

  Clock::time_point Now() const { return env_.now; }
  const SystemPrefs& Prefs() const { return env_.prefs; }
  float TitleBarHeight() const { return env_.titleBarHeight; }
  Vec2 WindowSize() const { return env_.windowSize; }

  // Another frame as soon as the display allows (animation), or after a delay.
  void RequestFrame();
  void RequestFrameAfter(std::chrono::milliseconds delay);

  // Size of a text at an em size and weight; wrapped at wrapWidth when it is above 0.
  Vec2 MeasureText(std::string_view text, float size, int weight, float wrapWidth = 0) const;
  // The advance of one character (the toolkit does not kern: a line's width is their sum).
  float CharAdvance(uint32_t c, float size, int weight) const;

  // Lays the tree out over the whole window and draws it. Once per frame.
  void Render(Element& root);

 private:
  friend class Layout;
  Element& Make(Element::Kind kind);
  FrameEnv& env_;
  Theme theme_;
  std::deque<Element> arena_;
};

// The text broken into lines no wider than maxWidth: at newlines, after blanks, and between
// ideographs or emoji (never before closing punctuation such as "，" or "。"); a word wider than
// the line is cut between characters. Lines are views into text, blanks at a break dropped.
std::vector<std::string_view> WrapText(const Frame& frame, std::string_view text, float size, int weight, float maxWidth);

// The text cut to fit maxWidth, with "…" appended when cut (whole code points only).
std::string CutToWidth(const Frame& frame, std::string_view text, float size, int weight, float maxWidth);

}  // namespace gui

#pragma once
// One frame of the window: the views build their element tree through it, read the theme, the
// frame's wall-clock time and the system's preferences, ask for further frames, and hand the
// root element to Render, which lays the tree out over the window and draws it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gui/element.h"
#include "gui/fonts.h"
#include "gui/interaction.h"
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

// Measures of texts kept by the host across frames, by text, font size, weight, width and scale:
// a text shown frame after frame is measured, wrapped and cut once. Forgotten all at once when it
// holds too many.
struct TextMeasures {
  static constexpr size_t kMaxEntries = 50'000;
  std::unordered_map<uint64_t, Vec2> sizes;
  std::unordered_map<uint64_t, std::vector<std::pair<uint32_t, uint32_t>>> wraps;  // lines: start, length
  std::unordered_map<uint64_t, size_t> cuts;  // bytes kept before the mark; SIZE_MAX: the whole text fits
  void Trim() {
    if (sizes.size() + wraps.size() + cuts.size() <= kMaxEntries) return;
    sizes.clear();
    wraps.clear();
    cuts.clear();
  }
};

// Shapes drawn frame after frame (icons, rounded boxes, their borders and shadows, kept
// paintings), tessellated once and copied into later frames moved to where they are drawn.
// Forgotten when the toolkit's drawing setup changes (atlas, edge smoothing) or when they grow too
// many or too large (a long list can show thousands of different paintings).
struct DrawnShapes {
  static constexpr size_t kMaxShapes = 4'000;
  static constexpr size_t kMaxBytes = size_t{8} << 20;
  size_t bytes = 0;  // of the shapes' vertices and indices
  struct Vertex {
    float x, y, u, v;
    uint32_t col;
  };
  struct Shape {
    std::vector<Vertex> vtx;
    std::vector<uint16_t> idx;
  };
  uint64_t setup = 0;  // the drawing setup the shapes were made with
  std::unordered_map<uint64_t, Shape> map;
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
  // Out: the plain and rich texts drawn, as the user reads them (tests look for what is shown).
  std::vector<A11yEntry> texts;
  std::vector<Rect> dragRects, controlRects;
  Color clearColor;
  bool rendered = false;
  // Kept by the host across frames, and this frame's input.
  UiState* ui = nullptr;
  FrameInput* input = nullptr;
  // Out: what clicks and edits asked for, run by the host once the frame is drawn.
  std::vector<std::function<void()>> intents;
  // Out: text for the clipboard.
  std::optional<std::string> copyText;
  // Opens an address a link element was clicked on (checked already).
  std::function<void(const std::string&)> openLink;
  float scale = 1;  // device pixels per layout unit
  class Clipboard* clipboard = nullptr;
  class TextureCache* textures = nullptr;  // the host's (see gui/images.h); null without a host
  TextMeasures* measures = nullptr;        // the host's; null: every text is measured anew
  DrawnShapes* shapes = nullptr;           // the host's; null: every shape is tessellated anew
};

// A list of rows of which only those in view are built. Row heights are measured once and kept
// by row key, so rows may differ in height; the list follows its end while it is there.
struct ListSpec {
  size_t count = 0;
  std::function<std::string(size_t)> rowKey;
  std::function<Element&(size_t)> build;
  float estimate = 48;   // height of a row never measured
  float gap = 0;
  bool followEnd = true; // start at the end and stay there while rows arrive
  float overscan = 60;   // built beyond the view at each end
  bool kept = false;     // the scroll place and heights outlive any time out of view
};

// One virtual list of this frame: which rows were built.
struct ListBuild {
  ListState* state = nullptr;
  ListSpec spec;
  size_t first = 0;
  std::vector<Element*> rows;  // rows first, first + 1, ...
};

enum class Placement { Below, Above, Right, BelowEnd };

// An element drawn above the window's content: a popover at an element, a menu at a point, or a
// modal dialog over a dimmed backdrop. Presses outside it (except on its anchor, which toggles
// it) and Escape dismiss it; input never reaches what lies beneath.
struct OverlaySpec {
  std::string key;
  const Element* anchor = nullptr;
  std::optional<Vec2> point;
  Placement placement = Placement::Below;
  float gap = 4;
  bool modal = false;
  Color backdrop{0, 0, 0, 90};
  bool dismissOnOutside = true;
  std::function<void()> onDismiss;
  // The element the overlay belongs to (a menu opened on a row of a list). When no part of it is
  // in view in this frame (scrolled out of its list or scroll area, though still built there as
  // overscan, or not laid out at all), the overlay is dismissed and not drawn.
  const Element* owner = nullptr;
};

// A text editor's state as views see it.
struct EditorInfo {
  bool focused = false;
  int caret = 0, anchor = 0;  // code points
  bool composing = false;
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
  // A painting that depends only on its box's size and on key (never on where the box is, the
  // time or anything else): drawn once for each key and size, then its vertices are reused.
  Element& Paint(uint64_t key, PaintFn fn);
  // A column that scrolls when its content is taller than its box; the offset is kept by key.
  Element& Scroll(std::string key);
  // A virtual list of spec.count rows (see ListSpec).
  Element& List(std::string key, ListSpec spec);
  // A text editor over text (the model): one line unless Lines() allows more; wraps; caret and
  // selection in code points; shows the input method's composing text at the caret. Changes
  // reach the view through OnEdit after the frame.
  Element& Editor(std::string key, const std::string& text);
  EditorInfo EditorStatus(std::string_view key);
  void SetCaret(std::string_view key, int caret, int anchor = -1);
  void Focus(std::string key);
  // Rich text of spans that wrap as one paragraph; links hover and click; text selects and copies.
  Element& Rich(std::shared_ptr<RichContent> content);
  Element& Rich(std::vector<Span> spans);

  // Overlays, drawn after the root in the order given.
  void Overlay(Element& content, OverlaySpec spec);
  // Popovers and menus whose open flag the toolkit keeps (see Element::Toggles and OpensMenu).
  bool IsOpen(std::string_view key) const;
  void Open(const std::string& key);
  void Close(const std::string& key);
  void Popover(const std::string& key, const Element& anchor, Element& content, Placement p = Placement::Below);
  void Menu(const std::string& key, Element& content);
  // A modal dialog centred over a dimmed backdrop.
  void Modal(Element& content, std::function<void()> onDismiss, std::string key = "modal");

  // Runs fn once this frame is drawn (clicks and edits do so themselves).
  void Later(std::function<void()> fn);
  // While a list builds one of its rows: the part of that row the list will show, from the row's
  // own top (overscan included, as far as the rows' known heights tell), so that a very tall row
  // can build only what lies there. Empty outside a list's row builder.
  struct Span1D {
    double top = 0, bottom = 0;
  };
  std::optional<Span1D> RowInView() const { return rowInView_; }
  // Whether the keyed element was under the pointer in the last frame: known while building.
  bool Hovered(std::string_view key) const;
  // The keyed element's box in the last frame.
  std::optional<Rect> LastBox(std::string_view key) const;
  const FrameInput& Input() const { return *env_.input; }
  UiState& State() { return *env_.ui; }
  void CopyText(std::string text) { env_.copyText = std::move(text); }
  // Pictures and file lists on the clipboard (see gui/clipboard.h).
  class Clipboard& Clip() { return *env_.clipboard; }
  // The host's texture cache for pictures (null when the frame has no host).
  class TextureCache* Textures() { return env_.textures; }
  float Scale() const { return env_.scale; }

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
  // Size of rich text on one line (its spans' own fonts and sizes), at an em size and weight.
  Vec2 MeasureRich(const RichContent& rc, float size, int weight) const;
  // The advance of one character (the toolkit does not kern: a line's width is their sum).
  float CharAdvance(uint32_t c, float size, int weight) const;

  // Lays the tree out over the whole window and draws it. Once per frame.
  void Render(Element& root);

 private:
  friend class Layout;
  friend std::vector<std::string_view> WrapText(const Frame&, std::string_view, float, int, float);
  friend std::string CutToWidth(const Frame&, std::string_view, float, int, float);
  Element& Make(Element::Kind kind);
  // The frame's elements, made in blocks (an element is large: one allocation each cost more
  // than building it); they stay where they were made until the frame ends.
  class Arena {
   public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena();
    Element& Make();

   private:
    static constexpr size_t kBlock = 64;
    struct Block {
      alignas(Element) unsigned char bytes[kBlock * sizeof(Element)];
    };
    std::vector<std::unique_ptr<Block>> blocks_;
    size_t used_ = kBlock;  // elements made in the last block
  };
  FrameEnv& env_;
  Theme theme_;
  Arena arena_;
  std::deque<ListBuild> lists_;
  std::vector<std::pair<Element*, OverlaySpec>> overlays_;
  std::optional<Span1D> rowInView_;
};

// The text broken into lines no wider than maxWidth: at newlines, after blanks, and between
// ideographs or emoji (never before closing punctuation such as "，" or "。"); a word wider than
// the line is cut between characters. Lines are views into text, blanks at a break dropped.
std::vector<std::string_view> WrapText(const Frame& frame, std::string_view text, float size, int weight, float maxWidth);

// The text cut to fit maxWidth, with "…" appended when cut (whole code points only).
std::string CutToWidth(const Frame& frame, std::string_view text, float size, int weight, float maxWidth);

}  // namespace gui

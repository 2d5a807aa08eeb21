#pragma once
// The declarative widget layer: every frame the views build a tree of elements (columns, rows,
// stacks, text, icons, images, text fields, painted boxes); the frame lays it out like a small
// flexbox and draws it. Elements live in the frame's arena and are discarded after the frame.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gui/color.h"
#include "gui/svg.h"

struct ImDrawList;

namespace gui {

class Frame;
struct ListBuild;

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  bool Contains(Vec2 p) const { return p.x >= x && p.y >= y && p.x < x + w && p.y < y + h; }
  Vec2 Center() const { return Vec2{x + w / 2, y + h / 2}; }
};

struct Insets {
  float top = 0, right = 0, bottom = 0, left = 0;
};

// A size along one axis: the content's, a fixed one, or a share of the free space (along the
// parent's main axis, by weight) or all of it (across).
struct Length {
  enum Kind { Auto, Fixed, Grow } kind = Auto;
  float value = 0;
  static Length Px(float v) { return Length{Fixed, v}; }
  static Length Share(float weight = 1) { return Length{Grow, weight}; }
};

enum class Align { Start, Center, End, Stretch };
enum class Justify { Start, Center, End, SpaceBetween };

struct Shadow {
  float dx = 0, dy = 2, blur = 8;
  Color color{0, 0, 0, 40};
};

using PaintFn = std::function<void(ImDrawList* list, const Rect& box)>;

// A piece of rich text in one style. Zero and false fields take the element's style.
struct Span {
  std::string text;
  int weight = 0;
  float size = 0;
  bool italic = false, strike = false, mono = false;
  bool code = false;     // monospace on a tinted background
  bool hasColor = false;
  Color color;
  std::string link;      // an address: hovered and clicked as a link
};

struct RichLayout;  // the lines of a rich text at one width (frame.cpp)

// Modifier keys a key handler asks for.
inline constexpr int kModCtrl = 1, kModShift = 2, kModAlt = 4;

// A rich text's spans with the layouts made of them, shared by the frames that draw it again
// (the Markdown renderer keeps these per message).
struct RichContent {
  std::vector<Span> spans;
  bool selectable = true;
  // Layouts at the last few widths asked for, most recent first, reused while the style stays: a
  // frame may measure a text at its natural width before it lays it out at the width it gets.
  std::array<std::shared_ptr<RichLayout>, 4> layouts;
};

class Element {
 public:
  enum class Kind { Row, Column, Stack, Text, Icon, Image, Input, Paint, Scroll, List, Editor, Rich };

  // Size.
  Element& Width(float w) { width_ = Length::Px(w); return *this; }
  Element& Height(float h) { height_ = Length::Px(h); return *this; }
  Element& Size(float w, float h) { return Width(w).Height(h); }
  Element& Width(Length l) { width_ = l; return *this; }
  Element& Height(Length l) { height_ = l; return *this; }
  Element& Grow(float weight = 1);    // share of the parent's main axis
  Element& MinWidth(float w) { minW_ = w; return *this; }
  Element& MinHeight(float h) { minH_ = h; return *this; }
  Element& NoShrink() { shrink_ = false; return *this; }
  // Placed at (x, y) from the parent's top-left corner, outside the flow.
  Element& Absolute(float x, float y) { absolute_ = true; ax_ = x; ay_ = y; return *this; }

  // Box.
  Element& Padding(float all) { return Padding(all, all, all, all); }
  Element& Padding(float vertical, float horizontal) { return Padding(vertical, horizontal, vertical, horizontal); }
  Element& Padding(float t, float r, float b, float l) { pad_ = Insets{t, r, b, l}; return *this; }
  Element& Gap(float g) { gap_ = g; return *this; }
  Element& AlignItems(Align a) { align_ = a; return *this; }
  Element& JustifyContent(Justify j) { justify_ = j; return *this; }
  Element& Radius(float r) { radius_ = r; return *this; }
  // Which corners the radius rounds (kCorner* bits; all by default).
  static constexpr uint8_t kCornerTopLeft = 1, kCornerTopRight = 2, kCornerBottomLeft = 4, kCornerBottomRight = 8;
  Element& RoundCorners(uint8_t corners) { corners_ = corners; return *this; }
  Element& Fill(Color c) { fill_ = c; hasFill_ = true; return *this; }
  Element& Border(float width, Color c) { borderW_ = width; border_ = c; return *this; }
  Element& WithShadow(Shadow s) { shadow_ = s; hasShadow_ = true; return *this; }
  Element& Clip() { clip_ = true; return *this; }

  // Content style, inherited by descendants.
  Element& Foreground(Color c) { fg_ = c; hasFg_ = true; return *this; }
  Element& FontSize(float s) { fontSize_ = s; return *this; }
  Element& Weight(int w) { weight_ = w; return *this; }

  // Text.
  Element& SingleLine() { singleLine_ = true; return *this; }  // cut with "…" when too long
  Element& TextAlign(Align a) { textAlign_ = a; return *this; }
  // Text fields.
  Element& Placeholder(std::string text) { placeholder_ = std::move(text); return *this; }
  Element& Lines(int min, int max) { minLines_ = min; maxLines_ = max < min ? min : max; return *this; }
  Element& OnChange(std::function<void()> fn) { onChange_ = std::move(fn); return *this; }
  // Editors: the new text after the user changed it (runs after the frame).
  Element& OnEdit(std::function<void(const std::string&)> fn) { onEdit_ = std::move(fn); return *this; }
  // Enter without Shift: the view's action instead of a new line (never while composing).
  Element& OnSubmit(std::function<void()> fn) { onSubmit_ = std::move(fn); return *this; }
  // Escape: the view decides; the text is never reverted by the toolkit.
  Element& OnEscape(std::function<void()> fn) { onEscape_ = std::move(fn); return *this; }
  // A key the view takes from the editor (up and down in a mention list, say), only while
  // exactly these modifiers are held (kModCtrl | kModShift | kModAlt; 0: none).
  Element& OnKey(int key, std::function<void()> fn, int mods = 0) {
    keyFns_.push_back(KeyFn{key, mods, std::move(fn)});
    return *this;
  }
  Element& Masked(bool m = true) { masked_ = m; return *this; }
  Element& OnFocusLost(std::function<void()> fn) { onBlur_ = std::move(fn); return *this; }

  // Behaviour.
  Element& Key(std::string key) { key_ = std::move(key); return *this; }
  Element& Label(std::string label, std::string role = "button");  // accessibility
  Element& OnClick(std::function<void()> fn) { onClick_ = std::move(fn); interactive_ = true; return *this; }
  // The context-menu gesture: a right press, with the pointer's position.
  Element& OnRightPress(std::function<void(Vec2)> fn) { onRight_ = std::move(fn); interactive_ = true; return *this; }
  Element& OnDoubleClick(std::function<void()> fn) { onDouble_ = std::move(fn); interactive_ = true; return *this; }
  // A click opens or closes the popover of that key; a right press opens the menu of that key at the pointer.
  Element& Toggles(std::string layerKey) { toggles_ = std::move(layerKey); interactive_ = true; return *this; }
  Element& OpensMenu(std::string layerKey) { menu_ = std::move(layerKey); interactive_ = true; return *this; }
  // Shown near the pointer after it rested on the element for a moment.
  Element& Tooltip(std::string text) { tooltip_ = std::move(text); return *this; }
  // Takes the pointer even without an action, so nothing beneath it sees presses.
  Element& BlocksInput() { blocks_ = true; return *this; }
  // The rich texts inside select as one text: a drag goes from one into the next, and copying
  // takes each one's part on a line of its own.
  Element& SelectsTextAsOne() { selectsText_ = true; return *this; }
  // Files dropped on the window while the pointer is over the element (paths, in order).
  Element& OnDropFiles(std::function<void(const std::vector<std::string>&)> fn) { onDrop_ = std::move(fn); return *this; }
  Element& Disabled(bool d = true) { disabled_ = d; return *this; }
  Element& Selected(bool s = true) { selected_ = s; return *this; }
  // Background by state: pressed wins over hovered, hovered over rest.
  Element& FillStates(Color rest, Color hover, Color pressed);
  Element& DragsWindow() { dragsWindow_ = true; interactive_ = true; return *this; }
  // Drawn above the element's content and children.
  Element& PaintOver(PaintFn fn) { over_ = std::move(fn); return *this; }

  // Children.
  Element& Add(Element& child);
  Element& Add(Element* child) { return child ? Add(*child) : *this; }

  // Rich text: its spans and the layout cache that goes with them.
  Element& Content(std::shared_ptr<RichContent> c) { rich_ = std::move(c); return *this; }
  const RichContent* rich() const { return rich_.get(); }

  // State from the toolkit during drawing (valid once the element has been drawn).
  bool Hovered() const { return hovered_; }
  bool Pressed() const { return pressed_; }
  // The background drawn in this frame (transparent when none).
  Color DrawnFill() const { return drawnFill_; }
  const Rect& Box() const { return box_; }
  const std::vector<Element*>& Children() const { return children_; }
  Kind kind() const { return kind_; }
  const std::string& label() const { return label_; }
  const std::string& key() const { return key_; }

 private:
  friend class Frame;
  friend class Layout;
  Kind kind_ = Kind::Column;
  Length width_, height_;
  float minW_ = 0, minH_ = 0;
  bool shrink_ = true, absolute_ = false, growMain_ = false;
  float growWeight_ = 0, ax_ = 0, ay_ = 0;
  Insets pad_;
  float gap_ = 0;
  Align align_ = Align::Stretch;  // as in CSS: children fill the cross axis unless sized
  Justify justify_ = Justify::Start;
  float radius_ = 0;
  uint8_t corners_ = 15;
  Color fill_, border_, fg_;
  bool hasFill_ = false, hasFg_ = false, hasShadow_ = false, clip_ = false;
  float borderW_ = 0;
  Shadow shadow_;
  float fontSize_ = 0;  // 0: inherited
  int weight_ = 0;      // 0: inherited
  bool singleLine_ = false;
  Align textAlign_ = Align::Start;
  std::string text_;
  const Svg* svg_ = nullptr;
  uint64_t texture_ = 0;
  std::string* value_ = nullptr;
  std::string placeholder_;
  int minLines_ = 1, maxLines_ = 1;
  PaintFn paint_, over_;
  uint64_t paintKey_ = 0;  // non-zero: paint_ is kept by this key and the box's size
  std::string key_, label_, role_;
  std::function<void()> onClick_, onChange_, onDouble_, onSubmit_, onEscape_, onBlur_;
  std::function<void(Vec2)> onRight_;
  std::function<void(const std::string&)> onEdit_;
  std::function<void(const std::vector<std::string>&)> onDrop_;
  struct KeyFn {
    int key = 0, mods = 0;
    std::function<void()> fn;
  };
  std::vector<KeyFn> keyFns_;
  std::string toggles_, menu_, tooltip_, model_;
  bool blocks_ = false, masked_ = false, selectsText_ = false;
  std::shared_ptr<RichContent> rich_;
  ListBuild* list_ = nullptr;
  uint64_t id_ = 0;
  // Style resolved from the ancestors before layout.
  Color rfg_;
  float rsize_ = 14;
  int rweight_ = 400;
  bool interactive_ = false, disabled_ = false, selected_ = false, dragsWindow_ = false;
  bool states_ = false;
  Color rest_, hover_, pressedFill_;
  std::vector<Element*> children_;
  // Layout and drawing results.
  Rect box_;
  float measuredFor_ = -1;
  Vec2 measured_;
  bool hovered_ = false, pressed_ = false;
  Color drawnFill_ = kTransparent;
  Element* parent_ = nullptr;
};

}  // namespace gui

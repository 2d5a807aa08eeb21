/*
 * Runs one frame of a user interface over Dear ImGui's draw lists. The Frame factories build an
 * element tree in an arena; Render then hands the root and the queued overlays to Layout, which
 * resolves inherited styles, measures, arranges, collects hit targets, reacts to input and draws,
 * in that order, each step reading what the one before left in the elements. Elements last for one
 * frame; what has to outlive it (focus, scroll places, editor text, open layers) sits in UiState
 * under the element's key or id. View handlers are not called during the pass but queued in
 * env_.intents. Text sizes, wraps and tessellated shapes are kept in caches the host may supply.
 */
#include "gui/frame.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.h"
#include "gui/open.h"
#include "gui/text_edit.h"

namespace gui {
namespace {

ImVec2 V(float x, float y) { return ImVec2(x, y); }

// Turns an em size into the toolkit's font size, rounded so that lines stack on whole pixels: 14 *
// 1.448 = 20.27 becomes 20. The same value picks the baked font and spaces the lines, so measuring
// and drawing agree as long as both go through here.
float LineHeight(const FontSet& fonts, float size) { return std::round(size * fonts.emToPixels); }

// Reads the code point at byte i, which must lie inside s, and sets next to the byte after it.
// Next moves on by at least one byte whatever the decoder returns, so loops that walk a text with
// it end on malformed bytes too.
uint32_t Decode(std::string_view s, size_t i, size_t* next) {
  unsigned int c = 0;
  const int n = ImTextCharFromUtf8(&c, s.data() + i, s.data() + s.size());
  *next = i + size_t(std::max(1, n));
  return c;
}

// Ideographs, kana, Hangul, full-width forms and emoji: a line may break next to each.
bool Breakable(uint32_t c) {
  // The first and fourth ranges also hold punctuation such as 0x3001 and 0xFF0C, so a yes from
  // here is not enough to break: both line breakers ask Closing and Opening as well.
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x20000 && c <= 0x3FFFF);
}

// Marks that must not begin a line.
bool Closing(uint32_t c) {
  switch (c) {
    case 0x3001: case 0x3002: case 0xFF0C: case 0xFF0E: case 0xFF01: case 0xFF1F: case 0xFF1B: case 0xFF1A:
    case 0x300D: case 0x300F: case 0xFF09: case 0x3009: case 0x300B: case 0x3011: case 0x2026: case 0x201D:
    case 0x2019: case 0x3015: case 0x3017: case ',': case '.': case '!': case '?': case ';': case ':': case ')':
    case ']': case '}':
      return true;
    default:
      return false;
  }
}

// Marks that must not end a line.
bool Opening(uint32_t c) {
  switch (c) {
    case 0x300C: case 0x300E: case 0xFF08: case 0x3008: case 0x300A: case 0x3010: case 0x201C: case 0x2018:
    case 0x3014: case 0x3016: case '(': case '[': case '{':
      return true;
    default:
      return false;
  }
}

// Both line breakers skip the overflow test on a blank, so blanks hang over the end of a line
// instead of starting a new one.
bool Blank(uint32_t c) { return c == ' ' || c == '\t' || c == 0x3000; }


// How far one wheel notch scrolls, and how long the pointer rests before a tool tip shows.
constexpr float kWheelStep = 48;
// How strongly a disabled text field shows its text and placeholder.
constexpr double kDisabledFade = 0.45;
constexpr auto kTooltipDelay = std::chrono::milliseconds(500);
constexpr float kEditorPadding = 4;  // above and below the lines of a multi-line editor
constexpr float kItalicSlant = 0.2f;

// Folds v into a running hash. The result depends on the order of the calls, so two places that
// must arrive at the same id or key have to mix the same values in the same order.
uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

// The exact bits, not a rounded value: sizes that differ in the last bit get different cache keys.
uint64_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// An FNV-1a hash; the multiplication wraps around on purpose. The loop variable is unsigned so
// that bytes above 127 enter as 128 to 255 and are not sign-extended.
uint64_t HashText(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Boxes that do not meet give a width or height of 0, never a negative one: spans 0 to 10 and 20
// to 30 give x0 = 20, x1 = 10 and a width of 0. Callers therefore test w > 0 and h > 0.
Rect Intersect(const Rect& a, const Rect& b) {
  const float x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const float x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  return Rect{x0, y0, std::max(0.0f, x1 - x0), std::max(0.0f, y1 - y0)};
}

// Slants the glyphs drawn since vertex `from` about the baseline (the interface fonts have no italic).
void Slant(ImDrawList* dl, int from, float baseline) {
  for (int i = from; i < dl->VtxBuffer.Size; ++i) {
    ImDrawVert& v = dl->VtxBuffer[i];
    // y grows downwards, so a vertex 10 px above the baseline moves 2 px to the right and one
    // below it moves to the left.
    v.pos.x += (baseline - v.pos.y) * kItalicSlant;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Rich text layout: spans broken into lines as one paragraph.

struct RichGlyph {
  // An index into RichContent::spans, not a pointer, so a layout stays usable with the content it
  // was made from.
  uint32_t span;
  uint32_t begin, end;  // bytes in the span's text
  uint32_t c;
  // x counts from the start of the glyph's line, before the alignment offset that AlignOffset adds
  // when drawing.
  float x, advance;
};

// The range includes the line feed that ends the line, and trailing blanks; width leaves both out.
// y counts from the top of the layout.
struct RichLine {
  size_t first = 0, last = 0;  // glyphs [first, last)
  float y = 0, height = 0, width = 0, ascent = 0;
};

// width, size, weight and styleKey together say what the layout was made for, and RichFor compares
// all four before it reuses one. LayOutRich fills the first three; RichFor adds styleKey.
struct RichLayout {
  float width = -1, size = 0;
  int weight = 0;
  uint64_t styleKey = 0;
  std::vector<RichGlyph> glyphs;
  std::vector<RichLine> lines;
  Vec2 measured;
};

namespace {

ImFont* SpanFont(const FontSet& fonts, const Span& s, int weight) {
  if ((s.mono || s.code) && fonts.mono != nullptr) return fonts.mono;
  return FontFor(fonts, weight);
}

// A span's own weight counts, but a base above 400 acts as its floor: 600 in a 400 text gives 600,
// 500 in a 700 text gives 700, and 300 in a 400 text stays 300. A weight of 0 takes the base.
int SpanWeight(const Span& s, int base) { return s.weight > 0 ? std::max(s.weight, base > 400 ? base : 0) : base; }

// Works in three passes: every code point becomes a glyph with its advance, the glyphs are cut
// greedily into lines, and the lines are stacked. With a width of 0 or less nothing wraps and only
// line feeds end a line.
std::shared_ptr<RichLayout> LayOutRich(const FontSet& fonts, const RichContent& rc, float width, float size, int weight) {
  auto out = std::make_shared<RichLayout>();
  out->width = width;
  out->size = size;
  out->weight = weight;
  std::vector<RichGlyph>& g = out->glyphs;
  // One glyph per code point: sized once, not grown (a long message has tens of thousands).
  size_t points = 0;
  for (const Span& sp : rc.spans) points += size_t(CodePointCount(sp.text));
  g.reserve(points);
  for (uint32_t si = 0; si < rc.spans.size(); ++si) {
    const Span& sp = rc.spans[si];
    // A size set on the span wins; otherwise code and mono text is 2 smaller than its surroundings
    // but at least 11, so 14 gives 12 and 12 gives 11. lineOf below and DrawRich repeat this
    // formula: change all three together, or the text is drawn at another size than it was
    // measured.
    const float ssize = sp.size > 0 ? sp.size : (sp.code || sp.mono ? std::max(11.0f, size - 2) : size);
    ImFont* font = SpanFont(fonts, sp, SpanWeight(sp, weight));
    ImFontBaked* baked = font->GetFontBaked(LineHeight(fonts, ssize));
    for (size_t i = 0; i < sp.text.size();) {
      size_t next;
      const uint32_t c = Decode(sp.text, i, &next);
      // A line feed stays in the list as a glyph of no width, so that selections can span it and
      // copied text keeps it.
      g.push_back(RichGlyph{si, uint32_t(i), uint32_t(next), c, 0, c == '\n' ? 0 : baked->GetCharAdvance(ImWchar(c))});
      i = next;
    }
  }
  // Closes the line of glyphs [a, b): places each glyph from the line's left edge, works out the
  // width without its trailing blanks, and takes the height of the tallest span in it.
  auto lineOf = [&](size_t a, size_t b) {
    RichLine l;
    l.first = a;
    l.last = b;
    float x = 0, h = 0;
    for (size_t i = a; i < b; ++i) {
      g[i].x = x;
      if (g[i].c != '\n') x += g[i].advance;
    }
    // Blanks at the end of a broken line take no room.
    float w = x;
    for (size_t i = b; i > a && (Blank(g[i - 1].c) || g[i - 1].c == '\n'); --i) w -= g[i - 1].advance;
    l.width = w;
    for (size_t i = a; i < b; ++i) {
      const Span& sp = rc.spans[g[i].span];
      const float ssize = sp.size > 0 ? sp.size : (sp.code || sp.mono ? std::max(11.0f, size - 2) : size);
      h = std::max(h, LineHeight(fonts, ssize));
    }
    // A line without glyphs, as after a final line feed, has no span to take its height from and
    // gets the base text's.
    if (a == b) h = LineHeight(fonts, size);
    l.height = h;
    out->lines.push_back(l);
  };
  // breakAt is the last glyph of the current line before which a break is allowed; SIZE_MAX means
  // there is none yet.
  size_t start = 0, breakAt = SIZE_MAX;
  float lineWidth = 0;
  uint32_t prev = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    const uint32_t c = g[i].c;
    if (c == '\n') {
      // The line feed belongs to the line it ends, so the next one starts after it. Clearing prev
      // keeps the rules for character pairs from reaching across lines.
      lineOf(start, i + 1);
      start = i + 1;
      breakAt = SIZE_MAX;
      lineWidth = 0;
      prev = 0;
      continue;
    }
    lineWidth += g[i].advance;
    // A break may come before glyph i after a blank or next to an ideograph, unless i must not
    // begin a line or the one before must not end it. The blank thus stays at the end of the upper
    // line.
    if (i > start && !Blank(c) && !Closing(c) && !Opening(prev) && (Blank(prev) || Breakable(c) || Breakable(prev))) {
      breakAt = i;
    }
    // i > start leaves at least one glyph on each line, so a width narrower than a single glyph
    // still moves forward.
    if (width > 0 && !Blank(c) && i > start && lineWidth > width) {
      // With no allowed break on the line, the word itself is cut before the glyph that
      // overflowed.
      const size_t cut = breakAt != SIZE_MAX && breakAt > start ? breakAt : i;
      lineOf(start, cut);
      start = cut;
      breakAt = SIZE_MAX;
      lineWidth = 0;
      // The glyphs between the cut and i move to the new line and their widths are counted again.
      // With glyphs of 10 and a width of 50, "aaa bbb" overflows at the second b (60): the cut
      // goes before the first b, and the new line begins with a width of 20.
      for (size_t k = start; k <= i; ++k) lineWidth += g[k].advance;
    }
    prev = c;
  }
  // Empty content still gets one line, and a text that ends in a line feed gets an empty last one,
  // so both have a height.
  if (start < g.size() || g.empty() || (g.back().c == '\n')) lineOf(start, g.size());
  float y = 0, w = 0;
  for (RichLine& l : out->lines) {
    l.y = y;
    y += l.height;
    w = std::max(w, l.width);
  }
  // Rounded up so that laying the text out again at its own measured width does not wrap a line
  // that just fitted.
  out->measured = Vec2{std::ceil(w), y};
  return out;
}

// The glyph index nearest to a point in a rich layout (the caret position before it).
size_t RichIndexAt(const RichLayout& lay, float x, float y) {
  if (lay.lines.empty()) return 0;
  size_t li = 0;
  while (li + 1 < lay.lines.size() && y >= lay.lines[li + 1].y) ++li;
  const RichLine& l = lay.lines[li];
  for (size_t i = l.first; i < l.last; ++i) {
    // Stops before the line feed: an index after it would belong to the next line.
    if (lay.glyphs[i].c == '\n') return i;
    if (x < lay.glyphs[i].x + lay.glyphs[i].advance / 2) return i;
  }
  return l.last;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Measures, places, hit-tests and draws one element tree with its overlays.

class Layout {
 public:
  explicit Layout(Frame& f) : f_(f), fonts_(*f.env_.fonts), ui_(*f.env_.ui), in_(*f.env_.input) {}

  // Hands colour, size and weight down the tree by value; an element that sets one overrides it
  // for itself and its descendants. It has to run before Measure, which reads rsize_ and rweight_,
  // and before anything that compares ids.
  void Resolve(Element& e, Color fg, float size, int weight, uint64_t parentId, size_t index) {
    if (e.hasFg_) fg = e.fg_;
    if (e.fontSize_ > 0) size = e.fontSize_;
    if (e.weight_ > 0) weight = e.weight_;
    e.rfg_ = fg;
    e.rsize_ = size;
    e.rweight_ = weight;
    // With a key, the id comes from the key alone and survives a move in the tree; without one it
    // comes from the parent's id and the place among its siblings, so a sibling inserted before it
    // changes it. Frame::Editor builds the id of a field with the same constant: keep the two
    // alike, or focus by key finds nothing.
    e.id_ = e.key_.empty() ? Mix(parentId, index + 1) : Mix(0x51ED, HashText(e.key_));
    for (size_t i = 0; i < e.children_.size(); ++i) Resolve(*e.children_[i], fg, size, weight, e.id_, i);
  }

  // ------------------------------------------------------------------ measuring
  Vec2 Measure(Element& e, float availW) {
    // Remembers the result for the last width asked for, and just that one. Asking at another
    // width replaces it, and changes made to the element after a measurement at this width go
    // unnoticed.
    if (e.measuredFor_ == availW) return e.measured_;
    const float padW = e.pad_.left + e.pad_.right, padH = e.pad_.top + e.pad_.bottom;
    const bool fixedW = e.width_.kind == Length::Fixed, fixedH = e.height_.kind == Length::Fixed;
    // Widths are outer ones, padding included: a fixed width of 200 with 10 on either side leaves
    // 180 for the content.
    const float outerW = fixedW ? e.width_.value : availW;
    const float inner = std::max(0.0f, outerW - padW);
    Vec2 content;
    switch (e.kind_) {
      case Element::Kind::Text: {
        const float wrap = e.singleLine_ ? 0 : inner;
        content = f_.MeasureText(e.text_, e.rsize_, e.rweight_, wrap);
        // A single line reports no more than the room it has, because DrawText cuts it there with
        // an ellipsis.
        if (e.singleLine_) content.x = std::min(content.x, inner);
        break;
      }
      case Element::Kind::Rich:
        if (e.rich_) content = RichFor(e, inner).measured;
        break;
      case Element::Kind::Input:
      case Element::Kind::Editor: {
        const float line = LineHeight(fonts_, e.rsize_);
        const bool multi = e.maxLines_ > 1;
        int lines = 1;
        if (multi) lines = int(EditorLines(e, inner).size());
        // The upper bound is raised to minLines_ where needed, since std::clamp requires low <=
        // high. With limits 1 and 6, a text of 9 lines is given 6 and scrolls inside them.
        lines = std::clamp(lines, e.minLines_, std::max(e.minLines_, e.maxLines_));
        content = Vec2{inner, line * float(lines) + (multi ? 2 * kEditorPadding : 0.0f)};
        break;
      }
      case Element::Kind::List:
        // The total mixes measured heights with guessed ones for rows not yet built, so it can
        // change as the user scrolls.
        if (e.list_ != nullptr) content = Vec2{inner, float(e.list_->state->Total())};
        break;
      // These have no size of their own: they get one from a fixed length, a minimum or a parent
      // that stretches them.
      case Element::Kind::Icon:
      case Element::Kind::Image:
      case Element::Kind::Paint:
        break;
      case Element::Kind::Row:
      case Element::Kind::Column:
      case Element::Kind::Stack:
      case Element::Kind::Scroll: {
        const bool row = e.kind_ == Element::Kind::Row;
        const bool col = e.kind_ == Element::Kind::Column || e.kind_ == Element::Kind::Scroll;
        int n = 0;
        std::vector<Element*> flow;
        std::vector<Vec2> natural;
        for (Element* c : e.children_) {
          Vec2 s = Measure(*c, inner);
          // Absolute children widen the content box to reach them but take no place in the flow
          // and no gap.
          if (c->absolute_) {
            content.x = std::max(content.x, c->ax_ + s.x);
            content.y = std::max(content.y, c->ay_ + s.y);
            continue;
          }
          if (row) {
            flow.push_back(c);
            natural.push_back(s);
            // The gap goes before every child but the first.
            content.x += s.x + (n > 0 ? e.gap_ : 0);
            content.y = std::max(content.y, s.y);
          } else if (col) {
            // A child that the column places at its own width, narrower than the column's, is as
            // tall as it is at that width: a table sized to its content wraps its cells there.
            if (c->kind_ != Element::Kind::Text && c->kind_ != Element::Kind::Rich && c->width_.kind != Length::Fixed &&
                s.x + 0.5f < inner) {
              const float w = ColumnChildWidth(e, *c, inner);
              if (w + 0.5f < inner) s.y = Measure(*c, w).y;
            }
            content.y += s.y + (n > 0 ? e.gap_ : 0);
            content.x = std::max(content.x, s.x);
          } else {
            content.x = std::max(content.x, s.x);
            content.y = std::max(content.y, s.y);
          }
          ++n;
        }
        if (row && !flow.empty()) {
          // A row is as tall as its children at the widths it will give them: a child squeezed
          // below its natural width (a table's cell sharing the width) wraps to more lines.
          std::vector<float> widths(flow.size());
          MainSizes(e, flow, true, inner, [&](size_t i) { return natural[i].x; }, widths);
          float tallest = 0;
          for (size_t i = 0; i < flow.size(); ++i) {
            // Half a pixel of slack keeps rounding noise from counting as a squeeze and causing a
            // second measurement.
            const bool squeezed = widths[i] + 0.5f < natural[i].x;
            tallest = std::max(tallest, squeezed ? Measure(*flow[i], widths[i]).y : natural[i].y);
          }
          content.y = tallest;
        }
        break;
      }
    }
    Vec2 out{content.x + padW, content.y + padH};
    if (fixedW) out.x = e.width_.value;
    if (fixedH) out.y = e.height_.value;
    // Minimums are applied last, so they win over a fixed size too.
    out.x = std::max(out.x, e.minW_);
    out.y = std::max(out.y, e.minH_);
    e.measuredFor_ = availW;
    e.measured_ = out;
    return out;
  }

  // The width a column gives a child of its flow: a fixed one's own, the column's when the child
  // grows or the column stretches its children, else the child's natural width within it.
  float ColumnChildWidth(Element& col, Element& c, float width) {
    if (c.width_.kind == Length::Fixed) return c.width_.value;
    if (c.width_.kind == Length::Grow || col.align_ == Align::Stretch) return width;
    // A child may measure wider than it was offered, for instance through a fixed or minimum
    // width, hence the cap.
    return std::min(Measure(c, width).x, width);
  }

  // ------------------------------------------------------------------ arranging
  void Arrange(Element& e, Rect r) {
    // Boxes are in window coordinates and include the padding; the children are placed in what
    // remains inside it.
    e.box_ = r;
    const Rect in{r.x + e.pad_.left, r.y + e.pad_.top, std::max(0.0f, r.w - e.pad_.left - e.pad_.right),
                  std::max(0.0f, r.h - e.pad_.top - e.pad_.bottom)};
    if (e.kind_ == Element::Kind::List) {
      ArrangeList(e, in);
      return;
    }
    if (e.kind_ == Element::Kind::Scroll) {
      ScrollState& st = ui_.Get<ScrollState>(e.key_);
      // max(1, n) keeps the unsigned subtraction from wrapping round when there are no children.
      float content = e.gap_ * float(std::max<size_t>(1, e.children_.size()) - 1);
      for (Element* c : e.children_) {
        if (!c->absolute_) content += Measure(*c, in.w).y;
      }
      st.content = content;
      st.view = in.h;
      // The content may have become shorter since the last frame; without the clamp the view would
      // rest past its end.
      st.offset = std::clamp(st.offset, 0.0f, std::max(0.0f, content - in.h));
      // The children get a rectangle moved up by the scroll offset and at least as tall as their
      // content. That height is why MainSizes finds nothing lacking and does not shrink them to
      // the view.
      ArrangeChildren(e, Rect{in.x, in.y - st.offset, in.w, std::max(in.h, content)}, Element::Kind::Column);
      return;
    }
    ArrangeChildren(e, in, e.kind_);
  }

  void ArrangeChildren(Element& e, const Rect& in, Element::Kind kind) {
    if (e.children_.empty()) return;
    const Rect& r = e.box_;
    const bool row = kind == Element::Kind::Row, col = kind == Element::Kind::Column;
    std::vector<Element*> flow;
    for (Element* c : e.children_) {
      if (c->absolute_) {
        Vec2 s = Measure(*c, in.w);
        // Placed from the element's outer corner, not from inside its padding, at their natural
        // size, and left out of the sharing of space below.
        Arrange(*c, Rect{r.x + c->ax_, r.y + c->ay_, s.x, s.y});
      } else {
        flow.push_back(c);
      }
    }
    if (flow.empty()) return;
    if (!row && !col) {
      // Every other kind lays its children over one another in the same rectangle. Each one fills
      // an axis or is aligned on it, and e.align_ serves for both axes.
      for (Element* c : flow) {
        Vec2 s = Measure(*c, in.w);
        const bool fillW = c->width_.kind != Length::Fixed &&
                           (c->width_.kind == Length::Grow || c->growMain_ || e.align_ == Align::Stretch);
        const bool fillH = c->height_.kind != Length::Fixed &&
                           (c->height_.kind == Length::Grow || c->growMain_ || e.align_ == Align::Stretch);
        const float w = fillW ? in.w : std::min(s.x, in.w), h = fillH ? in.h : s.y;
        Arrange(*c, Rect{in.x + Offset(e.align_, in.w - w), in.y + Offset(e.align_, in.h - h), w, h});
      }
      return;
    }
    const float mainSize = row ? in.w : in.h, crossSize = row ? in.h : in.w;
    const size_t n = flow.size();
    std::vector<float> basis(n), cross(n);
    if (!row) {  // a column decides widths first: heights depend on them
      for (size_t i = 0; i < n; ++i) cross[i] = ColumnChildWidth(e, *flow[i], crossSize);
    }
    // The leftover is above 0 only when no child grows, so justify_ has an effect only then. For a
    // column, heights are taken at the widths chosen just above.
    float free = MainSizes(
        e, flow, row, mainSize, [&](size_t i) { return row ? Measure(*flow[i], in.w).x : Measure(*flow[i], cross[i]).y; },
        basis);
    float pos = 0, extraGap = 0;
    if (free > 0) {
      switch (e.justify_) {
        case Justify::Center: pos = free / 2; break;
        case Justify::End: pos = free; break;
        // Three children with 30 left over get 15 more in each of the two gaps; a single child
        // stays at the start.
        case Justify::SpaceBetween: extraGap = n > 1 ? free / float(n - 1) : 0; break;
        case Justify::Start: break;
      }
    }
    for (size_t i = 0; i < n; ++i) {
      Element& c = *flow[i];
      if (row) {
        const Length& crossLen = c.height_;
        float h;
        if (crossLen.kind == Length::Fixed) {
          h = crossLen.value;
        } else if (crossLen.kind == Length::Grow || e.align_ == Align::Stretch) {
          h = crossSize;
        } else {
          // Measured at the width the row really gives, since a narrower text wraps to more lines
          // than its natural size shows.
          h = Measure(c, basis[i]).y;
        }
        Arrange(c, Rect{in.x + pos, in.y + Offset(e.align_, crossSize - h), basis[i], h});
      } else {
        Arrange(c, Rect{in.x + Offset(e.align_, crossSize - cross[i]), in.y + pos, cross[i], basis[i]});
      }
      pos += basis[i] + e.gap_ + extraGap;
    }
  }

  // The main sizes of a row's or column's flowing children within mainSize: fixed sizes and
  // natural ones (natural(i)), then the free space shared among those that grow, or the lack of
  // it taken from those that shrink. Returns the space left over.
  template <typename Natural>
  float MainSizes(Element& e, const std::vector<Element*>& flow, bool row, float mainSize, const Natural& natural,
                  std::vector<float>& basis) {
    const size_t n = flow.size();
    // flow must not be empty, as n - 1 would wrap round. Both callers check that first.
    float total = e.gap_ * float(n - 1), growSum = 0;
    for (size_t i = 0; i < n; ++i) {
      Element& c = *flow[i];
      const Length& mainLen = row ? c.width_ : c.height_;
      const bool grows = c.growMain_ || mainLen.kind == Length::Grow;
      if (mainLen.kind == Length::Fixed) {
        basis[i] = mainLen.value;
      } else if (grows) {
        // A growing child starts from its minimum, not from its natural size, so its content does
        // not tilt the shares.
        basis[i] = row ? c.minW_ : c.minH_;
        // The weight is growWeight_ or the value of the length, with 1 in place of 0 or less. The
        // sharing loop repeats this expression: the two have to match for the shares to add up to
        // the free space.
        growSum += c.growMain_ ? (c.growWeight_ > 0 ? c.growWeight_ : 1) : (mainLen.value > 0 ? mainLen.value : 1);
      } else {
        basis[i] = natural(i);
      }
      total += basis[i];
    }
    float free = mainSize - total;
    if (free > 0 && growSum > 0) {
      for (size_t i = 0; i < n; ++i) {
        Element& c = *flow[i];
        const Length& mainLen = row ? c.width_ : c.height_;
        if (c.growMain_ || mainLen.kind == Length::Grow) {
          const float w = c.growMain_ ? (c.growWeight_ > 0 ? c.growWeight_ : 1) : (mainLen.value > 0 ? mainLen.value : 1);
          // In 320 with two gaps of 10, a fixed child of 90 and two growing ones of weights 1 and
          // 2 without minimums, 210 is free: they get 70 and 140.
          basis[i] += free * w / growSum;
        }
      }
      free = 0;
    } else if (free < 0) {
      float shrinkable = 0;
      for (size_t i = 0; i < n; ++i) {
        const Length& mainLen = row ? flow[i]->width_ : flow[i]->height_;
        if (flow[i]->shrink_ && mainLen.kind != Length::Fixed) shrinkable += basis[i];
      }
      if (shrinkable > 0) {
        const float over = std::min(-free, shrinkable);
        for (size_t i = 0; i < n; ++i) {
          Element& c = *flow[i];
          const Length& mainLen = row ? c.width_ : c.height_;
          if (c.shrink_ && mainLen.kind != Length::Fixed) {
            // Each gives in proportion to its size: with 30 lacking, children of 100 and 50 go to
            // 80 and 40. What a minimum withholds is not taken from the others, so the children
            // can still run past the end.
            basis[i] = std::max(row ? c.minW_ : c.minH_, basis[i] - over * basis[i] / shrinkable);
          }
        }
      }
      // A lack is never returned as a negative number, so the callers begin at the start edge when
      // the children overflow.
      free = 0;
    }
    return free;
  }

  // Rows are measured at the list's width; their heights go into the cache, then the view is
  // placed: at the end while following, else so that the row at the top stays where it was.
  void ArrangeList(Element& e, const Rect& in) {
    ListBuild& lb = *e.list_;
    ListState& st = *lb.state;
    // Another width may wrap the rows differently. The old heights stay as guesses and just lose
    // their measured mark, which keeps the scroll place roughly right until the rows are built
    // again. A width of -1 means that nothing was measured yet.
    if (st.width != in.w) {
      if (st.width >= 0) std::fill(st.measured.begin(), st.measured.end(), 0);
      st.width = in.w;
    }
    st.viewHeight = in.h;
    for (size_t k = 0; k < lb.rows.size(); ++k) {
      const size_t i = lb.first + k;
      // The cached height includes the gap after the row; it is taken off again when the row is
      // placed.
      const float h = Measure(*lb.rows[k], in.w).y + lb.spec.gap;
      st.SetHeight(i, h);
      st.measured[i] = 1;
    }
    // Frame::List placed the view with the heights known then. The measurements above may have
    // moved every row after them, so it is placed again before the rows get their boxes.
    PlaceList(st, in.h, lb.spec.followEnd);
    for (size_t k = 0; k < lb.rows.size(); ++k) {
      const size_t i = lb.first + k;
      // Computed in double and narrowed only once the scroll place is subtracted: far down a long
      // list a float cannot hold the position to the pixel.
      const float y = float(double(in.y) + st.Prefix(i) - st.scroll);
      Arrange(*lb.rows[k], Rect{in.x, y, in.w, st.heights[i] - lb.spec.gap});
    }
    // Rows measured taller or shorter than guessed can leave part of the view unbuilt.
    const double top = st.scroll, bottom = std::min(st.Total(), st.scroll + in.h);
    const double builtTop = st.Prefix(lb.first), builtBottom = st.Prefix(lb.first + lb.rows.size());
    // The tree of this frame is already built, so a stretch without rows can only be filled by
    // another frame, which picks its rows with the corrected heights.
    if (st.heights.size() > 0 && (builtTop > top + 0.5 || builtBottom + 0.5 < bottom)) f_.RequestFrame();
  }

  static void PlaceList(ListState& st, float viewH, bool followEnd) {
    // Runs twice a frame, before the rows are chosen and after they are measured. Either way it
    // works from following, atTop or the anchor row rather than from the old pixel offset. The
    // range is 0 when all rows fit the view.
    const double maxScroll = std::max(0.0, st.Total() - viewH);
    if (st.following) {
      st.scroll = maxScroll;
    } else if (st.atTop) {
      // A view at the top shows the first rows, whatever moved to the front (a conversation
      // that just had a message goes first in the sidebar): the old first row is not kept in
      // its place.
      st.scroll = 0;
    } else {
      // The anchor row is almost always where it was: looked for there first, not by a walk
      // over every row each frame.
      size_t idx = st.keys.size();
      if (st.anchorIndex < st.keys.size() && st.keys[st.anchorIndex] == st.anchorKey) {
        idx = st.anchorIndex;
      } else {
        for (size_t i = 0; i < st.keys.size(); ++i) {
          if (st.keys[i] == st.anchorKey) {
            idx = i;
            break;
          }
        }
      }
      // If the anchor row is gone, the old scroll place is kept, cut to the new range.
      if (idx < st.keys.size()) st.scroll = st.Prefix(idx) + st.anchorOffset;
      st.scroll = std::clamp(st.scroll, 0.0, maxScroll);
    }
    // A view that ends up at the end without being scrolled there (its rows now fit it, or rows
    // went from below its place) is at the end all the same: it follows again.
    if (followEnd && !st.following && st.scroll >= maxScroll - 0.5) {
      st.following = true;
      st.scroll = maxScroll;
    }
    SetAnchor(st);
  }

  static void SetAnchor(ListState& st) {
    if (st.keys.empty()) return;
    // IndexAt answers with the number of rows when the place is at or past the end, hence the cap.
    const size_t a = std::min(st.IndexAt(st.scroll), st.keys.size() - 1);
    st.anchorKey = st.keys[a];
    st.anchorIndex = a;
    // Stores how far into the anchor row the view starts. With rows of 50 and a scroll of 130 that
    // is row 2 and 30; when a row of 40 is added above, PlaceList arrives at 170 and the same line
    // stays on top.
    st.anchorOffset = st.scroll - st.Prefix(a);
    st.atTop = st.scroll <= 0.5;
  }

  // ------------------------------------------------------------------ hit testing and input
  struct Target {
    Element* e;
    Rect clip;         // the part of the box that can be hit
    bool bar = false;  // the scrollbar of a scroll area or list, not its content
  };

  void Collect(Element& e, const Rect& clip, bool disabled) {
    // An element without a size is skipped only if it has no children: absolute ones may lie
    // outside its box.
    if (e.box_.w <= 0 && e.box_.h <= 0 && e.children_.empty()) return;
    // Disabling an element disables everything in it. The flag is written into the descendants, so
    // later steps look at an element alone and need not climb to its ancestors.
    disabled = disabled || e.disabled_;
    if (disabled) e.disabled_ = true;
    const bool target = e.interactive_ || e.blocks_ || !e.label_.empty() || e.kind_ == Element::Kind::Editor ||
                        e.kind_ == Element::Kind::Input || e.kind_ == Element::Kind::Scroll ||
                        e.kind_ == Element::Kind::List || (e.kind_ == Element::Kind::Rich && e.rich_);
    const Rect vis = Intersect(e.box_, clip);
    // Parents go in before their children, and the lists keep drawing order; whatever searches
    // them from the back finds the topmost first.
    if (target && vis.w > 0 && vis.h > 0) targets_.push_back(Target{&e, vis});
    if (!e.tooltip_.empty() && vis.w > 0 && vis.h > 0) tips_.push_back(Target{&e, vis});
    if (e.onDrop_ && vis.w > 0 && vis.h > 0) drops_.push_back(Target{&e, vis});
    // Kept for Frame::LastBox, which a view can ask while it builds the next frame. The box is the
    // full one, not cut to what shows.
    if (!e.key_.empty()) ui_.boxes[e.key_] = e.box_;
    const bool clips = e.clip_ || e.kind_ == Element::Kind::Scroll || e.kind_ == Element::Kind::List;
    const Rect inner = clips ? Intersect(clip, e.box_) : clip;
    for (Element* c : e.children_) Collect(*c, inner, disabled);
    // The scrollbar is drawn over the content: it takes the pointer before the rows beneath it.
    if (target && vis.w > 0 && vis.h > 0 && (e.kind_ == Element::Kind::Scroll || e.kind_ == Element::Kind::List)) {
      if (const auto bar = ScrollbarOf(e)) {
        const Rect hit = Intersect(bar->hit, vis);
        if (hit.w > 0 && hit.h > 0) targets_.push_back(Target{&e, hit, true});
      }
    }
  }

  Element* HitAt(Vec2 p, bool* onBar = nullptr) {
    // From the back: the target added last is drawn on top.
    for (size_t i = targets_.size(); i-- > 0;) {
      if (targets_[i].clip.Contains(p)) {
        if (onBar != nullptr) *onBar = targets_[i].bar;
        return targets_[i].e;
      }
    }
    if (onBar != nullptr) *onBar = false;
    return nullptr;
  }

  // How far a scroll area or list is scrolled, over how much content, in a view of what height.
  struct ScrollPlace {
    double offset = 0, content = 0, view = 0;
  };

  ScrollPlace PlaceOf(Element& e) {
    if (e.kind_ == Element::Kind::Scroll) {
      const ScrollState& st = ui_.Get<ScrollState>(e.key_);
      return ScrollPlace{st.offset, st.content, st.view};
    }
    if (e.kind_ == Element::Kind::List && e.list_ != nullptr) {
      const ListState& st = *e.list_->state;
      return ScrollPlace{st.scroll, st.Total(), st.viewHeight};
    }
    // For an element that does not scroll the view is 0, which ScrollbarOf reads as no scrollbar.
    return ScrollPlace{};
  }

  // Moves a scroll area or list to offset, kept within its content. A list follows its end again
  // only when moved to the very end, and keeps the row at the top of its view as rows change.
  void ScrollTo(Element& e, double offset) {
    const ScrollPlace p = PlaceOf(e);
    const double maxScroll = std::max(0.0, p.content - p.view);
    offset = std::clamp(offset, 0.0, maxScroll);
    if (e.kind_ == Element::Kind::Scroll) {
      ScrollState& st = ui_.Get<ScrollState>(e.key_);
      // Nothing moved, so no further frame is asked for.
      if (st.offset == float(offset)) return;
      st.offset = float(offset);
    } else if (e.kind_ == Element::Kind::List && e.list_ != nullptr) {
      ListState& st = *e.list_->state;
      const bool following = offset >= maxScroll - 0.5;
      if (st.scroll == offset && st.following == following) return;
      st.scroll = offset;
      st.following = following;
      // Without a new anchor, PlaceList would put the view back on the old row in the next frame.
      SetAnchor(st);
    } else {
      return;
    }
    f_.RequestFrame();
  }

  // A scroll area's or list's scrollbar, for drawing and for the pointer alike: a thumb as much of
  // the box's height as the view is of the content (24 at the least), placed as the view is in
  // it, and a hit area of the theme's scrollbar width at the box's right edge, wider than the
  // thumb drawn at rest. None while everything fits the view.
  struct Scrollbar {
    ScrollPlace place;
    Rect hit;
    float thumbY = 0, thumbH = 0;
    // The offset that puts the thumb's top at y.
    double OffsetAt(float y) const {
      // The inverse of thumbY in ScrollbarOf. With a bar of 400, a thumb of 100, a view of 400 and
      // a content of 1600, a thumb top 150 below the bar's top gives 150 / 300 * 1200 = 600. A
      // thumb that fills its bar cannot move, so the offset stays. The result may lie out of
      // range; ScrollTo cuts it.
      const float travel = hit.h - thumbH;
      if (travel <= 0) return place.offset;
      return double(y - hit.y) / travel * (place.content - place.view);
    }
  };

  std::optional<Scrollbar> ScrollbarOf(Element& e) {
    const ScrollPlace p = PlaceOf(e);
    // Half a pixel of slack, so that rounding does not bring up a scrollbar with nothing to
    // scroll.
    if (p.content <= p.view + 0.5 || p.view <= 0) return std::nullopt;
    const Rect& b = e.box_;
    const float width = std::min(b.w, f_.theme().scrollbarWidth);
    Scrollbar bar;
    bar.place = p;
    bar.hit = Rect{b.x + b.w - width, b.y, width, b.h};
    bar.thumbH = std::max(24.0f, float(p.view / p.content * b.h));
    bar.thumbY = b.y + float(p.offset / std::max(1.0, p.content - p.view)) * (b.h - bar.thumbH);
    return bar;
  }

  // A press on the track pages by one view towards the press; one on the thumb holds it, to be
  // dragged while the button stays down.
  void ScrollbarPress(Element& e) {
    const auto bar = ScrollbarOf(e);
    if (!bar) return;
    const float y = in_.pointer.y;
    if (y < bar->thumbY) {
      ScrollTo(e, bar->place.offset - bar->place.view);
    } else if (y >= bar->thumbY + bar->thumbH) {
      ScrollTo(e, bar->place.offset + bar->place.view);
    } else {
      ui_.scrollbarHeld = e.id_;
      // Where on the thumb it was caught. Subtracting it during the drag keeps the thumb from
      // jumping its top edge to the pointer.
      ui_.scrollbarGrab = y - bar->thumbY;
    }
  }

  // content may be swapped for a scrolling box by Place, so use this pointer rather than the one
  // given to Frame::Overlay. backdrop is set for modal layers and stays null for others.
  struct Layer {
    Element* content;
    OverlaySpec spec;
    Element* backdrop = nullptr;
  };

  void PlaceLayers(std::vector<Layer>& layers) {
    const Vec2 win = f_.env_.windowSize;
    // In order, so that a popover may anchor to an element of a layer below it (a menu in a
    // modal dialog). An overlay whose anchor was not drawn has nothing to point at: it closes.
    std::vector<Layer> placed;
    placed.reserve(layers.size());
    for (Layer& l : layers) {
      // A box of no size means the anchor was built but never arranged, or has nothing to show. An
      // owner that is scrolled out of sight closes its overlay too.
      if ((l.spec.anchor != nullptr && l.spec.anchor->box_.w <= 0 && l.spec.anchor->box_.h <= 0) ||
          (l.spec.owner != nullptr && !InView(*l.spec.owner, win))) {
        if (l.spec.onDismiss) f_.env_.intents.push_back(l.spec.onDismiss);
        continue;
      }
      Place(l, win);
      // Dropped layers do not reach Collect, Interact or Draw in this frame, even before their
      // dismissal has run.
      placed.push_back(std::move(l));
    }
    layers = std::move(placed);
  }

  // Whether some of the element shows: its box cut by every clipping element above it (lists,
  // scroll areas, clipped boxes) and by the window.
  static bool InView(const Element& e, const Vec2 win) {
    Rect r = Intersect(e.box_, Rect{0, 0, win.x, win.y});
    for (const Element* a = e.parent_; a != nullptr && r.w > 0 && r.h > 0; a = a->parent_) {
      if (a->clip_ || a->kind_ == Element::Kind::Scroll || a->kind_ == Element::Kind::List) r = Intersect(r, a->box_);
    }
    return r.w > 0 && r.h > 0;
  }

  void Place(Layer& l, const Vec2 win) {
    {
      Element& c = *l.content;
      // An overlay starts from the theme's text style, not from that of its anchor, and its ids
      // grow from its own key, so they do not depend on its place among the overlays.
      Resolve(c, f_.theme().text, f_.theme().fontSize, 400, Mix(0x1A7E4, HashText(l.spec.key)), 0);
      // Makes the whole box of the overlay a target, so that a press between its controls does not
      // reach what lies beneath.
      c.blocks_ = true;
      if (l.spec.modal) {
        Element& back = f_.Make(Element::Kind::Stack);
        back.fill_ = l.spec.backdrop;
        back.hasFill_ = true;
        back.blocks_ = true;
        back.key_ = "##backdrop:" + l.spec.key;
        // The backdrop goes through neither Resolve nor Arrange; its id and box are set by hand
        // here.
        back.id_ = Mix(0xBAC, HashText(back.key_));
        back.box_ = Rect{0, 0, win.x, win.y};
        l.backdrop = &back;
        // Leaves 16 free on either side of the dialog.
        const Vec2 s = Measure(c, std::max(0.0f, win.x - 32));
        const float w = std::min(s.x, win.x);
        if (s.y > win.y && win.y > 0) {
          // Taller than the window: the dialog keeps its own sizes and scrolls in a box of the
          // window's height, rather than squeezing its fields and rows until they overlap.
          Element& box = f_.Make(Element::Kind::Scroll);
          // The key gives the box a scroll state that lasts from frame to frame.
          box.key_ = "##modal:" + l.spec.key;
          box.id_ = Mix(0x5C011, HashText(box.key_));
          box.blocks_ = true;
          box.Add(c);
          l.content = &box;
          Arrange(box, Rect{std::round((win.x - w) / 2), 0, w, win.y});
          return;
        }
        const float h = s.y;
        Arrange(c, Rect{std::round((win.x - w) / 2), std::round((win.y - h) / 2), w, h});
        return;
      }
      const Vec2 s = Measure(c, win.x);
      const float w = std::min(s.x, win.x), h = std::min(s.y, win.y);
      float x = 0, y = 0;
      if (l.spec.anchor != nullptr) {
        const Rect& a = l.spec.anchor->box_;
        switch (l.spec.placement) {
          case Placement::Below:
          case Placement::BelowEnd:
            x = l.spec.placement == Placement::Below ? a.x : a.x + a.w - w;
            y = a.y + a.h + l.spec.gap;
            // Opens upwards only if it fits there; otherwise it stays below and the clamp at the
            // end pulls it into the window. In a window 600 high, with an anchor at 560 of height
            // 24, a gap of 4 and a content of 200, 588 would run over, so it goes to 356.
            if (y + h > win.y && a.y - l.spec.gap - h >= 0) y = a.y - l.spec.gap - h;
            break;
          case Placement::Above:
            x = a.x;
            y = a.y - l.spec.gap - h;
            // Turns to the other side without testing the room there; the final clamp takes care
            // of that.
            if (y < 0) y = a.y + a.h + l.spec.gap;
            break;
          case Placement::Right:
            x = a.x + a.w + l.spec.gap;
            y = a.y;
            if (x + w > win.x) x = a.x - l.spec.gap - w;
            break;
        }
      } else if (l.spec.point) {
        x = l.spec.point->x;
        y = l.spec.point->y;
        // A menu that would run over the right or bottom edge opens to the other side of the
        // point.
        if (x + w > win.x) x = x - w;
        if (y + h > win.y) y = y - h;
      }
      // The inner max keeps the clamp's range valid when the content is as large as the window.
      x = std::clamp(x, 0.0f, std::max(0.0f, win.x - w));
      y = std::clamp(y, 0.0f, std::max(0.0f, win.y - h));
      Arrange(c, Rect{std::round(x), std::round(y), w, h});
    }
  }

  // The keyboard's place in an open menu: the index of the highlighted item (-1: none) and the
  // item the pointer was over, so that only a move of the pointer takes the highlight.
  struct MenuHighlight {
    int index = -1;
    ElementId pointed = 0;
  };

  // Gathers the enabled clickable elements in drawing order. The search stops at each one it
  // finds, so a button nested in an item does not count as another item.
  void CollectItems(Element& e, std::vector<Element*>& out) {
    if (e.onClick_ && !e.disabled_) {
      out.push_back(&e);
      return;
    }
    for (Element* c : e.children_) CollectItems(*c, out);
  }

  // Up and Down move a highlight through the enabled items of the topmost menu, round the ends,
  // from the item the pointer came to; Enter chooses the highlighted item as its click would.
  // While the menu is open these keys are its own, also when a field behind it has the focus
  // (Enter would send or submit what the user is not looking at); a field inside it keeps them.
  void MenuKeys(std::vector<Layer>& layers, Element* hot) {
    if (layers.empty() || layers.back().content->role_ != "menu") return;
    Layer& l = layers.back();
    // A field inside the menu, such as a search box, keeps the arrows and Enter for itself.
    if (ui_.focus != 0 && FindById(*l.content, ui_.focus) != nullptr) return;
    std::vector<Element*> items;
    CollectItems(*l.content, items);
    MenuHighlight& h = ui_.Get<MenuHighlight>("##menukeys:" + l.spec.key);
    const int n = int(items.size());
    if (n == 0) return;
    const auto pointed = std::find(items.begin(), items.end(), hot);
    const ElementId pointedId = pointed != items.end() ? hot->id_ : 0;
    // Compared with the item of the last frame: a pointer at rest does not take the highlight back
    // from the keys, and one that leaves the items does not clear it.
    if (pointedId != h.pointed) {
      h.pointed = pointedId;
      if (pointedId != 0) h.index = int(pointed - items.begin());
    }
    // The menu may have fewer items than in the last frame.
    if (h.index >= n) h.index = -1;
    for (KeyPress& k : in_.keys) {
      if (k.ctrl || k.alt) continue;
      if (k.key == ImGuiKey_DownArrow) {
        // Steps round the ends: with 3 items, Down from 2 goes to 0 and Up from 0 gives (0 + 2) %
        // 3 = 2. From no highlight, Down starts at the first and Up at the last.
        h.index = h.index < 0 ? 0 : (h.index + 1) % n;
      } else if (k.key == ImGuiKey_UpArrow) {
        h.index = h.index < 0 ? n - 1 : (h.index + n - 1) % n;
      } else if (k.key == ImGuiKey_Enter && h.index >= 0) {
        f_.env_.intents.push_back(items[size_t(h.index)]->onClick_);
      } else {
        continue;
      }
      // A key set to 0 counts as used, and the editors skip it later in the pass.
      k.key = 0;
      f_.RequestFrame();
    }
    if (h.index < 0) return;
    // Overwrites the pointer's hover on all items, so that just one is shown lit.
    for (int i = 0; i < n; ++i) items[size_t(i)]->hovered_ = i == h.index;
  }

  static bool IsAncestorOrSelf(const Element* a, const Element* e) {
    for (; e != nullptr; e = e->parent_) {
      if (e == a) return true;
    }
    return false;
  }

  // Pointer and keys against this frame's layout; everything they ask for becomes an intent.
  void Interact(Element& root, std::vector<Layer>& layers) {
    auto& intents = f_.env_.intents;
    const bool press = in_.pressed[0] || in_.pressed[1];
    // Outside presses and Escape dismiss overlays, top first.
    bool consumed = false, modalDismissed = false;
    if (press && in_.hasPointer) {
      // Walks from the top layer down and stops at the first one that the press belongs to: those
      // beneath it stay open.
      for (size_t i = layers.size(); i-- > 0;) {
        Layer& l = layers[i];
        if (l.content->box_.Contains(in_.pointer)) break;
        // A press on the anchor does not dismiss. Otherwise the layer would close on the press,
        // and the toggle that runs on release would open it again.
        if (l.spec.anchor != nullptr && l.spec.anchor->box_.Contains(in_.pointer)) break;
        // A modal that stays open shields the layers under it as well. The next line lets the
        // press go on past a layer that is neither modal nor closes by itself.
        if (l.spec.modal && !l.spec.dismissOnOutside) break;
        if (!l.spec.dismissOnOutside) continue;
        if (l.spec.onDismiss) intents.push_back(l.spec.onDismiss);
        consumed = true;
        if (l.spec.modal) {
          modalDismissed = true;
          break;
        }
      }
    }
    // A right press that closes a menu or popover still opens the menu of what it lands on, as
    // opening one menu closes the others; a left press outside only closes.
    const bool rightThrough = consumed && !modalDismissed && in_.pressed[1] && !in_.pressed[0];
    // Escape closes the topmost layer that closes at all: one that nothing dismisses (a strip laid
    // over the window) lets it through, a modal does not.
    if (!layers.empty()) {
      for (const KeyPress& k : in_.keys) {
        if (k.key == ImGuiKey_Escape) {
          for (size_t i = layers.size(); i-- > 0;) {
            const Layer& l = layers[i];
            if (l.spec.onDismiss) intents.push_back(l.spec.onDismiss);
            if (l.spec.onDismiss || l.spec.modal) break;
          }
          // Used up here, so that a focused editor does not run its own Escape handler for the
          // same press.
          in_.Take(ImGuiKey_Escape);
          break;
        }
      }
    }

    bool onBar = false;
    Element* hot = in_.hasPointer ? HitAt(in_.pointer, &onBar) : nullptr;
    // The press that closes an overlay does nothing else, so nothing under the pointer counts as
    // hot for the rest of this pass.
    if (consumed && !rightThrough) hot = nullptr;
    onBar = onBar && hot != nullptr;
    barHot_ = onBar ? hot->id_ : 0;
    // A labelled picture or text inside a control is part of it: the pointer is the control's.
    if (hot != nullptr && !hot->interactive_ && !hot->blocks_ && hot->kind_ != Element::Kind::Editor &&
        hot->kind_ != Element::Kind::Input && hot->kind_ != Element::Kind::Scroll &&
        hot->kind_ != Element::Kind::List && hot->kind_ != Element::Kind::Rich) {
      for (Element* a = hot->parent_; a != nullptr; a = a->parent_) {
        if (a->interactive_) {
          hot = a;
          break;
        }
      }
    }
    ui_.hotKeys.clear();
    // The keys of the ancestors go in too, so a row counts as hovered while the pointer is on a
    // button inside it. Frame::Hovered reads this set when the next frame is built.
    for (Element* a = hot; a != nullptr; a = a->parent_) {
      if (!a->key_.empty()) ui_.hotKeys.insert(a->key_);
    }
    const ElementId hotId = hot != nullptr ? hot->id_ : 0;
    ui_.hot = hotId;
    if (hotId != ui_.hoverId) {
      ui_.hoverId = hotId;
      ui_.hoverSince = f_.env_.now;
    }
    if (hot != nullptr && !hot->disabled_) {
      // Set after the hit test and read when drawing, so the hover colour shows in the same frame.
      hot->hovered_ = true;
      if (hot->kind_ == Element::Kind::Editor || hot->kind_ == Element::Kind::Input) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
      } else if (hot->onClick_ || !hot->toggles_.empty()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      }
    }
    // After the hover flags are set, because it replaces them for the items of an open menu.
    if (!consumed) MenuKeys(layers, hot);

    // The focused editor as this frame built it: a press elsewhere ends its edit through its
    // focus-lost handler.
    focused_ = nullptr;
    if (ui_.focus != 0) {
      FindFocused(root);
      for (Layer& l : layers) FindFocused(*l.content);
    }
    // Taken from the element built in this frame, before a press below may move the focus: Blur
    // has just this copy to go by.
    blurFn_ = focused_ != nullptr ? focused_->onBlur_ : nullptr;
    // A press on a scrollbar is the scrollbar's alone: no row beneath it is pressed, no text
    // selection starts, and the focus stays where it was.
    if (in_.pressed[0] && !consumed && onBar) {
      // No element is active, so letting go of the button does not count as a click on the list or
      // area.
      ui_.active = 0;
      ScrollbarPress(*hot);
    }
    // The held thumb follows the pointer wherever it goes until the button is released.
    if (ui_.scrollbarHeld != 0) {
      // Found again by id, as the elements of the last frame are gone. The frame of the press
      // itself is left out below: the thumb has not been moved yet.
      Element* held = FindInLayers(root, layers, ui_.scrollbarHeld);
      if (held != nullptr && in_.hasPointer && !in_.pressed[0]) {
        if (const auto bar = ScrollbarOf(*held)) ScrollTo(*held, bar->OffsetAt(in_.pointer.y - ui_.scrollbarGrab));
      }
      // Also let go when the element was not built any more, or when the button was released
      // unseen.
      if (held == nullptr || !in_.down[0]) ui_.scrollbarHeld = 0;
    }
    // Left button: press makes active (and focuses editors), release over the same element clicks.
    if (in_.pressed[0] && !consumed && !onBar) {
      // Remembers the id, not the element: the release usually comes some frames later and is
      // compared with a newly built tree.
      ui_.active = (hot != nullptr && !hot->disabled_) ? hotId : 0;
      const bool editor = hot != nullptr && (hot->kind_ == Element::Kind::Editor || hot->kind_ == Element::Kind::Input);
      if (!editor && ui_.focus != 0) Blur();
      if (editor && !hot->disabled_) {
        // Blur goes first: it clears the focus, so the new one has to be written after it. A
        // second press in the same field does not end its edit.
        if (ui_.focus != hotId) Blur();
        ui_.focus = hotId;
        ui_.focusKey = hot->key_;
        EditorPress(*hot, in_.shift);
      }
      ui_.selectingText = false;
      auto& sel = ui_.Get<RichSelection>("##richsel");
      // Each new press drops the old selection, wherever it lands.
      sel = RichSelection{};
      // A press on a link is left for the click and does not begin a selection.
      if (hot != nullptr && hot->kind_ == Element::Kind::Rich && hot->rich_ && hot->rich_->selectable &&
          LinkAt(*hot, in_.pointer).empty()) {
        Element& group = SelectGroup(*hot);
        std::vector<Element*> texts;
        RichTexts(group, texts);
        const auto at = std::find(texts.begin(), texts.end(), hot);
        if (at != texts.end()) {
          sel.group = group.id_;
          // Both ends start at the same glyph, so the selection is empty until a drag moves the
          // caret end.
          sel.anchorText = sel.caretText = size_t(at - texts.begin());
          sel.anchor = sel.caret = RichIndexAt(PlacedRich(*hot), in_.pointer.x - hot->box_.x - hot->pad_.left,
                                               in_.pointer.y - hot->box_.y - hot->pad_.top);
          ui_.selectingText = true;
        }
      }
    }
    // Not in the frame of the press, where EditorPress has already set the caret and, on a double
    // click, selected everything.
    if (in_.down[0] && ui_.active != 0 && hot != nullptr && hot->id_ == ui_.active &&
        (hot->kind_ == Element::Kind::Editor || hot->kind_ == Element::Kind::Input) && !in_.pressed[0]) {
      EditorDrag(*hot);
    }
    // A drag that selects follows the pointer wherever it goes, also outside the text it started
    // in: into the next text of its group, or to the start or end of the nearest one.
    if (in_.down[0] && ui_.selectingText && !in_.pressed[0] && in_.hasPointer) {
      auto& sel = ui_.Get<RichSelection>("##richsel");
      // Looked up anew each frame, since the selection stores an id and indexes into a tree that
      // is rebuilt.
      const std::vector<Element*> texts = GroupTexts(root, layers, sel.group);
      if (!texts.empty()) {
        const auto [text, glyph] = SelectPoint(texts, in_.pointer);
        sel.caretText = text;
        sel.caret = glyph;
      }
    }
    if (in_.released[0]) {
      // A click needs the press and the release on the same element; sliding off before letting go
      // cancels it.
      if (hot != nullptr && hotId == ui_.active && !hot->disabled_) {
        Element& e = *hot;
        if (e.onClick_) intents.push_back(e.onClick_);
        if (!e.toggles_.empty()) {
          UiState* ui = &ui_;
          std::string key = e.toggles_;
          // Captures the state and the key by value. A captured element pointer could outlive the
          // arena it points into.
          intents.push_back([ui, key] {
            // erase returns 0 when the layer was not open, and then it is opened: one handler
            // serves both ways.
            if (ui->open.erase(key) == 0) ui->open[key] = OpenLayer{};
          });
        }
        if (e.kind_ == Element::Kind::Rich) {
          std::string link = LinkAt(e, in_.pointer);
          auto& sel = ui_.Get<RichSelection>("##richsel");
          link = WebAddress(link);  // a view's span may carry anything: only web addresses open
          // Requires an empty selection, so that a drag which ends on a link selects text and does
          // not open it.
          if (!link.empty() && f_.env_.openLink && sel.Empty()) {
            auto open = f_.env_.openLink;
            intents.push_back([open, link] { open(link); });
          }
        }
      }
      // Cleared on every release, also one that hits nothing.
      ui_.active = 0;
      ui_.selectingText = false;
    }
    if (in_.doubleClick && hot != nullptr && !hot->disabled_ && hot->onDouble_ && !consumed) {
      intents.push_back(hot->onDouble_);
    }
    // Right press: the innermost element with a context menu gesture.
    if (in_.pressed[1] && (!consumed || rightThrough)) {
      for (Element* a = hot; a != nullptr; a = a->parent_) {
        // A disabled element ends the climb, so a right press on it does not open the menu of what
        // holds it.
        if (a->disabled_) break;
        if (a->onRight_ || !a->menu_.empty()) {
          const Vec2 p = in_.pointer;
          if (a->onRight_) {
            auto fn = a->onRight_;
            intents.push_back([fn, p] { fn(p); });
          }
          if (!a->menu_.empty()) {
            UiState* ui = &ui_;
            std::string key = a->menu_;
            // The point is stored with the open layer, and Frame::Menu places the menu there in
            // the frames that follow.
            intents.push_back([ui, key, p] { ui->open[key] = OpenLayer{true, p}; });
          }
          break;
        }
      }
    }
    // The wheel scrolls the innermost scrolling element under the pointer.
    if (in_.wheel != 0) {
      for (Element* a = hot; a != nullptr; a = a->parent_) {
        if (a->kind_ == Element::Kind::Scroll || (a->kind_ == Element::Kind::List && a->list_ != nullptr)) {
          // A positive wheel moves towards the start: one notch up takes 48 off the offset.
          ScrollTo(*a, PlaceOf(*a).offset - double(in_.wheel) * kWheelStep);
          f_.RequestFrame();
          // Stops at the innermost one even if it is already at its end, so the wheel does not
          // pass on to what surrounds it.
          break;
        }
      }
    }
    // Dropped files go to the innermost element under the pointer that takes them, else to the
    // only one that does (the window manager does not always move the pointer during a drag).
    if (!in_.dropped.empty()) {
      Element* to = nullptr;
      // Searched from the back, like the hit targets, so the innermost and topmost comes first.
      for (size_t i = drops_.size(); i-- > 0 && in_.hasPointer && to == nullptr;) {
        Element* d = drops_[i].e;
        if (drops_[i].clip.Contains(in_.pointer) && !d->disabled_ &&
            (hot == nullptr || IsAncestorOrSelf(d, hot) || IsAncestorOrSelf(hot, d))) {
          to = d;
        }
      }
      if (to == nullptr && drops_.size() == 1 && !drops_[0].e->disabled_) to = drops_[0].e;
      if (to != nullptr) {
        auto fn = to->onDrop_;
        // Copies of handler and files go into the intent, which runs after the element may be
        // gone.
        auto files = in_.dropped;
        intents.push_back([fn, files] { fn(files); });
      }
    }
    // Tool tips after the pointer rested: the innermost element with one under the pointer, in
    // the same overlay as what the pointer is on.
    Element* tipEl = nullptr;
    for (size_t i = tips_.size(); i-- > 0 && in_.hasPointer;) {
      Element* t = tips_[i].e;
      if (tips_[i].clip.Contains(in_.pointer) && (hot == nullptr || IsAncestorOrSelf(t, hot) || IsAncestorOrSelf(hot, t))) {
        tipEl = t;
        break;
      }
    }
    const ElementId tipId = tipEl != nullptr ? tipEl->id_ : 0;
    // The waiting time starts again whenever the pointer comes to another element with a tool tip,
    // or to none.
    if (tipId != ui_.tipId) {
      ui_.tipId = tipId;
      ui_.tipSince = f_.env_.now;
    }
    // No tool tip shows while a button press or a scrollbar drag is under way.
    if (tipEl != nullptr && ui_.active == 0 && ui_.scrollbarHeld == 0) {
      const auto due = ui_.tipSince + kTooltipDelay;
      if (f_.env_.now >= due) {
        tooltip_ = tipEl;
      } else {
        // Without input there might be no frame at the moment the tip is due, so one is asked for.
        // The cast cuts fractions of a millisecond, and the extra one keeps the frame from coming
        // just too early.
        f_.RequestFrameAfter(std::chrono::duration_cast<std::chrono::milliseconds>(due - f_.env_.now) +
                             std::chrono::milliseconds(1));
      }
    }
    // Keys go to the focused editor.
    focused_ = nullptr;
    if (ui_.focus != 0) {
      FindFocused(root);
      for (Layer& l : layers) FindFocused(*l.content);
      if (focused_ == nullptr) {
        // An editor disabled for a while keeps the focus (it takes no keys meanwhile): the
        // composer while a reply runs has the keys again when the reply ends.
        Element* parked = FindById(root, ui_.focus);
        for (Layer& l : layers) {
          if (parked == nullptr) parked = FindById(*l.content, ui_.focus);
        }
        const bool editor = parked != nullptr && (parked->kind_ == Element::Kind::Editor || parked->kind_ == Element::Kind::Input);
        // The focus is given up when its element is gone, is no editor any more or is enabled yet
        // was not found as the focused one.
        if (!editor || !parked->disabled_) {
          ui_.focus = 0;
          ui_.focusKey.clear();
        }
      } else {
        // Before EditorKeys, because it may put another field into focused_; the remaining keys
        // and the typed text of this frame then go to that field.
        TabFocus(root, layers);
        EditorKeys(*focused_);
      }
    } else {
      // Nothing has the keys: Tab starts at the first field (shift+Tab at the last).
      TabFocus(root, layers);
      if (focused_ != nullptr) EditorKeys(*focused_);
    }
    // Copying a rich text selection.
    for (const KeyPress& k : in_.keys) {
      if (k.ctrl && k.key == ImGuiKey_C && focused_ == nullptr) {
        // A selection with nothing in it leaves copyText as it was.
        if (auto copied = SelectedText(root, layers)) f_.env_.copyText = std::move(*copied);
      }
    }
  }

  void FindFocused(Element& e) {
    // Stops at the first match, so focused_ has to be reset to null before a new search.
    if (focused_ != nullptr) return;
    if ((e.kind_ == Element::Kind::Editor || e.kind_ == Element::Kind::Input) && e.id_ == ui_.focus && !e.disabled_) {
      focused_ = &e;
      return;
    }
    for (Element* c : e.children_) FindFocused(*c);
  }

  // Tab and Shift+Tab hand the keys to the next or previous enabled field in drawing order, round
  // the end; under a modal dialog only the fields of the dialog and of what lies above it count.
  // Tab never types. A view's own handler for the key and a composing input method come first.
  void TabFocus(Element& root, std::vector<Layer>& layers) {
    if (!ui_.preedit.empty()) return;
    for (KeyPress& k : in_.keys) {
      if (k.key != ImGuiKey_Tab || k.ctrl || k.alt) continue;
      const int mods = k.shift ? kModShift : 0;
      const bool viewTakes = focused_ != nullptr &&
                             std::any_of(focused_->keyFns_.begin(), focused_->keyFns_.end(),
                                         [&](const Element::KeyFn& kf) { return kf.key == k.key && kf.mods == mods; });
      // Left in the list for EditorKeys, which calls the view's handler for it.
      if (viewTakes) continue;
      k.key = 0;
      std::vector<Element*> fields;
      size_t fromLayer = 0;
      bool modal = false;
      // Finds the topmost modal layer; the root and the layers beneath it are then left out of the
      // round.
      for (size_t i = layers.size(); i-- > 0 && !modal;) {
        if (layers[i].spec.modal) {
          modal = true;
          fromLayer = i;
        }
      }
      if (!modal) CollectFields(root, fields);
      for (size_t i = fromLayer; i < layers.size(); ++i) CollectFields(*layers[i].content, fields);
      Element* to = nullptr;
      const auto at = std::find(fields.begin(), fields.end(), focused_);
      if (at == fields.end()) {
        if (!fields.empty()) to = k.shift ? fields.back() : fields.front();
      } else {
        const size_t n = fields.size(), i = size_t(at - fields.begin());
        // Adding n - 1 steps back without going below 0: with 3 fields, Shift+Tab from 0 gives (0
        // + 2) % 3 = 2.
        to = fields[(i + (k.shift ? n - 1 : 1)) % n];
      }
      if (to == nullptr || to == focused_) continue;
      // What is typed after the move is a step of its own, in either field.
      if (focused_ != nullptr) {
        ui_.Get<EditorState>(focused_->key_).history.EndRun();
        // Set for the field being left. With two Tabs in one frame, the second would otherwise run
        // the handler of the first field again.
        blurFn_ = focused_->onBlur_;
        Blur();
      }
      ui_.Get<EditorState>(to->key_).history.EndRun();
      ui_.focus = to->id_;
      ui_.focusKey = to->key_;
      focused_ = to;
      ScrollIntoView(*to);
      // The boxes of this frame are already arranged, so the scrolled place shows in the next one.
      f_.RequestFrame();
    }
  }

  // Each scrolling element that holds e moves just enough to show it, with a little room around
  // it (its top when it is taller than the view), the innermost first.
  void ScrollIntoView(const Element& e) {
    constexpr float kRoom = 8;
    // The edges of e, kept up to date as each area scrolls, so that the outer ones reckon with
    // where it ends up.
    float top = e.box_.y, bottom = e.box_.y + e.box_.h;
    for (const Element* a = e.parent_; a != nullptr; a = a->parent_) {
      if (a->kind_ != Element::Kind::Scroll) continue;
      ScrollState& st = ui_.Get<ScrollState>(a->key_);
      const float viewTop = a->box_.y + a->pad_.top, viewBottom = viewTop + st.view;
      float shift = 0;
      if (bottom > viewBottom) shift = bottom - viewBottom + kRoom;
      // Comes second so that the top wins for a field taller than the view. With a view from 100
      // to 300 and a field from 290 to 330, the shift is 330 - 300 + 8 = 38.
      if (top - shift < viewTop) shift = top - viewTop - kRoom;
      const float offset = std::clamp(st.offset + shift, 0.0f, std::max(0.0f, st.content - st.view));
      // The move that really happened after the clamp, which can be smaller than the one wanted.
      shift = offset - st.offset;
      st.offset = offset;
      top -= shift;
      bottom -= shift;
    }
  }

  void CollectFields(Element& e, std::vector<Element*>& out) {
    if ((e.kind_ == Element::Kind::Editor || e.kind_ == Element::Kind::Input) && !e.disabled_) out.push_back(&e);
    for (Element* c : e.children_) CollectFields(*c, out);
  }

  // Searches in drawing order and returns null if no element of this frame has the id, for example
  // a list row that was not built.
  Element* FindById(Element& e, ElementId id) {
    if (e.id_ == id) return &e;
    for (Element* c : e.children_) {
      if (Element* r = FindById(*c, id)) return r;
    }
    return nullptr;
  }

  // Queues the handler in blurFn_, which has to belong to the field that still has the focus. It
  // also leaves no field focused, so a caller that moves the focus sets the new one afterwards.
  void Blur() {
    if (blurFn_) f_.env_.intents.push_back(blurFn_);
    ui_.focus = 0;
    ui_.focusKey.clear();
  }

  // ------------------------------------------------------------------ editors
  std::string EditorDisplay(const Element& e, const EditorState& st, bool focused, int* caretByte) const {
    // Builds the text as shown: what is stored, with the composed text put in at the caret, and
    // bullets in place of characters when masked. Stored positions count code points, while
    // caretByte is a byte offset into the returned string.
    std::string text = st.text;
    size_t caret = ByteOfCodePoint(text, st.caret);
    if (focused && !ui_.preedit.empty()) {
      text.insert(caret, ui_.preedit);
      caret += ByteOfCodePoint(ui_.preedit, ui_.preeditCaret);
    }
    if (e.masked_ && !st.reveal) {
      // Counted before the text is replaced. A bullet is 3 bytes in UTF-8, so a caret after 2
      // characters goes to byte 6 whatever the real ones took up.
      const int before = CodePointOfByte(text, caret);
      const int n = CodePointCount(text);
      text.clear();
      for (int i = 0; i < n; ++i) text += "•";
      caret = ByteOfCodePoint(text, before);
    }
    if (caretByte != nullptr) *caretByte = int(caret);
    return text;
  }

  std::vector<std::string_view> WrapEditor(const Element& e, const std::string& text, float width) const {
    // The views point into text, which has to stay alive and unchanged while they are in use. A
    // one-line field is not wrapped; it scrolls sideways.
    if (e.maxLines_ <= 1) return {std::string_view(text)};
    return WrapText(f_, text, e.rsize_, e.rweight_, std::max(1.0f, width));
  }

  std::vector<std::string> EditorLines(const Element& e, float width) {
    EditorState& st = ui_.Get<EditorState>(e.key_);
    const std::string text = EditorDisplay(e, st, e.id_ == ui_.focus, nullptr);
    std::vector<std::string> out;
    // Copied to strings, because the text that the views point into ends with this function.
    for (std::string_view l : WrapEditor(e, text, width)) out.emplace_back(l);
    return out;
  }

  // Line of a byte offset among wrapped lines (views into text).
  static size_t LineOfByte(const std::vector<std::string_view>& lines, const std::string& text, size_t b) {
    // The last line that starts at or before b. A byte at a wrap thus counts to the lower line,
    // and one in the blanks dropped at the wrap to the upper line.
    size_t li = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (size_t(lines[i].data() - text.data()) <= b) li = i;
    }
    return li;
  }

  Rect EditorInner(const Element& e) const {
    const Rect& b = e.box_;
    const bool multi = e.maxLines_ > 1;
    return Rect{b.x + e.pad_.left, b.y + e.pad_.top + (multi ? kEditorPadding : 0), std::max(0.0f, b.w - e.pad_.left - e.pad_.right),
                std::max(0.0f, b.h - e.pad_.top - e.pad_.bottom - (multi ? 2 * kEditorPadding : 0))};
  }

  // The inverse of CaretPos. It works on the text without the composed part, so the result is a
  // position in the stored text; a masked field has one bullet for each code point, so it holds
  // there too.
  int EditorIndexAt(const Element& e, Vec2 p) {
    EditorState& st = ui_.Get<EditorState>(e.key_);
    const std::string text = EditorDisplay(e, st, false, nullptr);
    const Rect in = EditorInner(e);
    const auto lines = WrapEditor(e, text, in.w);
    const float lh = LineHeight(fonts_, e.rsize_);
    const bool multi = e.maxLines_ > 1;
    // This has to be the same origin as in CaretPos and DrawEditor, or a press lands beside the
    // letter it was aimed at.
    const float top = multi ? in.y - st.scroll : in.y + (in.h - lh) / 2;
    // Points above the first line or below the last count as on that line.
    const int li = std::clamp(int(std::floor((p.y - top) / lh)), 0, int(lines.size()) - 1);
    const std::string_view line = lines[size_t(li)];
    float x = multi ? in.x : in.x - st.scroll;
    size_t i = 0;
    while (i < line.size()) {
      size_t next;
      const uint32_t c = Decode(line, i, &next);
      const float adv = f_.CharAdvance(c, e.rsize_, e.rweight_);
      // Past the middle of a character the caret goes behind it.
      if (p.x < x + adv / 2) break;
      x += adv;
      i = next;
    }
    return CodePointOfByte(text, size_t(line.data() - text.data()) + i);
  }

  void EditorPress(Element& e, bool extend) {
    EditorState& st = ui_.Get<EditorState>(e.key_);
    // While the input method composes, its text sits at the caret; moving the caret would tear it
    // from its place.
    if (!ui_.preedit.empty()) return;
    st.caret = EditorIndexAt(e, in_.pointer);
    // With Shift the anchor stays, so the selection reaches from it to the press.
    if (!extend) st.anchor = st.caret;
    st.history.EndRun();
    st.wantX = -1;
    if (in_.doubleClick) {
      // A double click selects the whole field.
      st.anchor = 0;
      st.caret = CodePointCount(st.text);
    }
  }

  // Only the caret end moves; the anchor set by the press stays and the text between them is the
  // selection.
  void EditorDrag(Element& e) {
    EditorState& st = ui_.Get<EditorState>(e.key_);
    st.caret = EditorIndexAt(e, in_.pointer);
  }

  // Applies the keys of this frame, then its typed text, to the stored text. View handlers get the
  // key first, composing blocks the rest, and each edit is recorded for undo. The view hears once
  // about the outcome, however many keys there were.
  void EditorKeys(Element& e) {
    EditorState& st = ui_.Get<EditorState>(e.key_);
    blurFn_ = e.onBlur_;
    auto& intents = f_.env_.intents;
    const int len = CodePointCount(st.text);
    // The view may have supplied a shorter text since the caret was last set.
    st.caret = std::clamp(st.caret, 0, len);
    st.anchor = std::clamp(st.anchor, 0, len);
    const bool multi = e.maxLines_ > 1;
    const bool composing = !ui_.preedit.empty();
    const std::string before = st.text;
    auto selFrom = [&] { return std::min(st.caret, st.anchor); };
    auto selTo = [&] { return std::max(st.caret, st.anchor); };
    // Replaces the selection and leaves the caret after the new text. With an empty string it
    // deletes the selection, with an empty selection it just inserts.
    auto insert = [&](std::string_view s) {
      ReplaceRange(st.text, selFrom(), selTo(), s, &st.caret);
      st.anchor = st.caret;
      st.wantX = -1;
    };
    for (const KeyPress& k : in_.keys) {
      if (k.key == 0) continue;  // taken above
      bool taken = false;
      const int mods = (k.ctrl ? kModCtrl : 0) | (k.shift ? kModShift : 0) | (k.alt ? kModAlt : 0);
      for (const Element::KeyFn& kf : e.keyFns_) {
        // The modifiers have to match exactly: a handler for Enter does not see Ctrl+Enter.
        if (kf.key == k.key && kf.mods == mods && !composing) {
          intents.push_back(kf.fn);
          taken = true;
          break;
        }
      }
      if (taken) continue;
      // While the input method composes, it owns the keys that would edit or send.
      if (composing) continue;
      const int n = CodePointCount(st.text);
      // What the key edits is remembered for undo with the state before it.
      EditSnapshot prior{st.text, st.caret, st.anchor};
      EditHistory::Kind kind = EditHistory::Kind::Other;
      bool travelled = false;  // undone or redone: nothing new to remember
      // Word moves: a masked field shows no words, so they go to either end of it.
      auto wordStart = [&] { return e.masked_ ? 0 : WordStartBefore(st.text, st.caret); };
      auto wordEnd = [&] { return e.masked_ ? n : WordEndAfter(st.text, st.caret); };
      switch (k.key) {
        case ImGuiKey_Enter:
        case ImGuiKey_KeypadEnter:
          // With a submit handler, Shift+Enter is what makes a new line in a multi-line editor; a
          // one-line field ignores it.
          if (!k.shift && e.onSubmit_) {
            intents.push_back(e.onSubmit_);
          } else if (multi) {
            insert("\n");
            kind = EditHistory::Kind::Typing;
          }
          break;
        case ImGuiKey_Escape:
          if (e.onEscape_) intents.push_back(e.onEscape_);
          break;
        case ImGuiKey_Backspace:
          if (st.caret != st.anchor) {
            insert("");
          } else if (k.ctrl) {
            ReplaceRange(st.text, wordStart(), st.caret, "", &st.caret);
            st.anchor = st.caret;
          } else if (st.caret > 0) {
            // Deletes one code point, not one byte. The kind tells the history that this is a step
            // of continued deleting; the larger deletions above keep Other.
            ReplaceRange(st.text, st.caret - 1, st.caret, "", &st.caret);
            st.anchor = st.caret;
            kind = EditHistory::Kind::DeleteBack;
          }
          break;
        case ImGuiKey_Delete:
          if (st.caret != st.anchor) {
            insert("");
          } else if (k.ctrl) {
            ReplaceRange(st.text, st.caret, wordEnd(), "", &st.caret);
            st.anchor = st.caret;
          } else if (st.caret < n) {
            ReplaceRange(st.text, st.caret, st.caret + 1, "", &st.caret);
            st.anchor = st.caret;
            kind = EditHistory::Kind::DeleteForward;
          }
          break;
        case ImGuiKey_LeftArrow:
        case ImGuiKey_RightArrow: {
          const bool left = k.key == ImGuiKey_LeftArrow;
          if (k.ctrl) {
            st.caret = left ? wordStart() : wordEnd();
          } else if (st.caret != st.anchor && !k.shift) {
            // Without Shift, an arrow first drops the selection to its near edge and moves no
            // further.
            st.caret = left ? selFrom() : selTo();
          } else {
            st.caret = std::clamp(st.caret + (left ? -1 : 1), 0, n);
          }
          // Without Shift the anchor follows the caret, so no selection is left.
          if (!k.shift) st.anchor = st.caret;
          st.wantX = -1;
          break;
        }
        case ImGuiKey_Z:
        case ImGuiKey_Y:
          // Ctrl+Z undoes; Ctrl+Shift+Z and Ctrl+Y redo.
          if (k.ctrl && !k.alt && !(k.key == ImGuiKey_Y && k.shift)) {
            EditSnapshot now{st.text, st.caret, st.anchor};
            const bool redo = k.key == ImGuiKey_Y || k.shift;
            // now goes in as the present state and comes back as the one to restore. If the
            // history has nothing to give, the text stays untouched.
            if (redo ? st.history.Redo(now) : st.history.Undo(now)) {
              st.text = std::move(now.text);
              const int count = CodePointCount(st.text);
              st.caret = std::clamp(now.caret, 0, count);
              st.anchor = std::clamp(now.anchor, 0, count);
              st.wantX = -1;
              travelled = true;
            }
          }
          break;
        case ImGuiKey_UpArrow:
        case ImGuiKey_DownArrow:
        case ImGuiKey_Home:
        case ImGuiKey_End:
          MoveByLine(e, st, k);
          break;
        case ImGuiKey_A:
          if (k.ctrl) {
            st.anchor = 0;
            st.caret = n;
          }
          break;
        case ImGuiKey_C:
        case ImGuiKey_X:
          // A masked field gives nothing to the clipboard, neither by copying nor by cutting.
          if (k.ctrl && st.caret != st.anchor && !e.masked_) {
            const size_t a = ByteOfCodePoint(st.text, selFrom()), b = ByteOfCodePoint(st.text, selTo());
            f_.env_.copyText = st.text.substr(a, b - a);
            if (k.key == ImGuiKey_X) insert("");
          }
          break;
        case ImGuiKey_V:
          if (k.ctrl) {
            const char* clip = ImGui::GetClipboardText();
            // The text passes through CleanTyped, like typed text, with the same flag for
            // multi-line editors.
            if (clip != nullptr) insert(CleanTyped(clip, multi));
          }
          break;
        default:
          break;
      }
      // An undo changes the text too; recording it would turn it into an edit of its own.
      if (travelled) continue;
      if (st.text != prior.text) {
        st.history.Record(std::move(prior), kind, st.caret);
      } else if (st.caret != prior.caret || st.anchor != prior.anchor) {
        // Moving the caret without an edit ends the current run, so what is typed next becomes an
        // undo step of its own.
        st.history.EndRun();
      }
    }
    // Typed text comes after the keys and is recorded as one edit for the frame.
    if (!in_.typed.empty()) {
      EditSnapshot prior{st.text, st.caret, st.anchor};
      insert(CleanTyped(in_.typed, multi));
      if (st.text != prior.text) st.history.Record(std::move(prior), EditHistory::Kind::Typing, st.caret);
    }
    // Compared with the text at the start, so an edit and its reversal within one frame report
    // nothing. onChange_ runs after onEdit_ and only together with it.
    if (st.text != before && e.onEdit_) {
      auto fn = e.onEdit_;
      std::string text = st.text;
      intents.push_back([fn, text] { fn(text); });
      if (e.onChange_) intents.push_back(e.onChange_);
      f_.RequestFrame();
    }
    // Where the input method shows its candidates.
    ImGuiContext& g = *ImGui::GetCurrentContext();
    g.PlatformImeData.WantVisible = true;
    g.PlatformImeData.WantTextInput = true;
    const Vec2 c = CaretPos(e, st, nullptr);
    // The top left corner of the caret, in window coordinates, with the height of a line so that
    // the candidates do not cover the text.
    g.PlatformImeData.InputPos = ImVec2(c.x, c.y);
    g.PlatformImeData.InputLineHeight = LineHeight(fonts_, e.rsize_);
    g.PlatformImeData.ViewportId = ImGui::GetMainViewport()->ID;
  }

  // Works on the wrapped lines as they are shown, not on the lines of the stored text, so Up,
  // Down, Home and End go by what the user sees. With Ctrl, Home and End go to the ends of the
  // text.
  void MoveByLine(const Element& e, EditorState& st, const KeyPress& k) {
    const std::string text = e.masked_ ? EditorDisplay(e, st, false, nullptr) : st.text;
    const Rect in = EditorInner(e);
    const auto lines = WrapEditor(e, text, in.w);
    const size_t cb = ByteOfCodePoint(text, st.caret);
    const size_t li = LineOfByte(lines, text, cb);
    const auto lineStart = [&](size_t i) { return size_t(lines[i].data() - text.data()); };
    int target = st.caret;
    if (k.key == ImGuiKey_Home) {
      target = k.ctrl ? 0 : CodePointOfByte(text, lineStart(li));
    } else if (k.key == ImGuiKey_End) {
      target = k.ctrl ? CodePointCount(text) : CodePointOfByte(text, lineStart(li) + lines[li].size());
    } else {
      const bool up = k.key == ImGuiKey_UpArrow;
      // Up on the first line goes to the start of the text and Down on the last to its end.
      if ((up && li == 0) || (!up && li + 1 >= lines.size())) {
        target = up ? 0 : CodePointCount(text);
      } else {
        const size_t to = up ? li - 1 : li + 1;
        // The column is kept while moving up and down, so crossing a short line does not lose it.
        // A negative wantX means that it has to be measured from the caret.
        const float x = st.wantX >= 0 ? st.wantX
                                       : f_.MeasureText(text.substr(lineStart(li), cb - lineStart(li)), e.rsize_, e.rweight_).x;
        st.wantX = x;
        const std::string_view l = lines[to];
        float w = 0;
        size_t i = 0;
        while (i < l.size()) {
          size_t next;
          const uint32_t c = Decode(l, i, &next);
          const float adv = f_.CharAdvance(c, e.rsize_, e.rweight_);
          if (x < w + adv / 2) break;
          w += adv;
          i = next;
        }
        target = CodePointOfByte(text, lineStart(to) + i);
        st.caret = target;
        if (!k.shift) st.anchor = st.caret;
        // Returns here to skip the reset of wantX below; the other moves forget the column.
        return;
      }
    }
    st.caret = target;
    if (!k.shift) st.anchor = st.caret;
    st.wantX = -1;
  }

  // The caret's top-left corner on screen.
  Vec2 CaretPos(const Element& e, const EditorState& st, int* lineOut) {
    int cb = 0;
    const bool focused = e.id_ == ui_.focus;
    const std::string text = EditorDisplay(e, st, focused, &cb);
    const Rect in = EditorInner(e);
    const auto lines = WrapEditor(e, text, in.w);
    const size_t li = LineOfByte(lines, text, size_t(cb));
    const size_t start = size_t(lines[li].data() - text.data());
    const float lh = LineHeight(fonts_, e.rsize_);
    // Cut at the end of the line: a caret among the blanks dropped at a wrap stands behind the
    // last character shown.
    const float x = f_.MeasureText(std::string_view(text).substr(start, std::min(size_t(cb), start + lines[li].size()) - start),
                                   e.rsize_, e.rweight_)
                        .x;
    if (lineOut != nullptr) *lineOut = int(li);
    const bool multi = e.maxLines_ > 1;
    if (multi) return Vec2{in.x + x, in.y + float(li) * lh - st.scroll};
    return Vec2{in.x + x - st.scroll, in.y + (in.h - lh) / 2};
  }

  void DrawEditor(Element& e, ImDrawList* dl) {
    const Rect& b = e.box_;
    if (b.w <= 0 || b.h <= 0) return;
    EditorState& st = ui_.Get<EditorState>(e.key_);
    const Theme& t = f_.theme();
    const bool focused = e.id_ == ui_.focus && !e.disabled_;
    const bool multi = e.maxLines_ > 1;
    ImFont* font = FontFor(fonts_, e.rweight_);
    const float px = LineHeight(fonts_, e.rsize_);
    const Rect in = EditorInner(e);
    int cb = 0;
    const std::string text = EditorDisplay(e, st, focused, &cb);
    const auto lines = WrapEditor(e, text, in.w);
    // Keep the caret in view.
    int caretLine = 0;
    // Computed with the scroll place of the last frame, adjusted below, and then computed again.
    Vec2 caret = CaretPos(e, st, &caretLine);
    if (focused) {
      if (multi) {
        const float top = float(caretLine) * px;
        if (top < st.scroll) st.scroll = top;
        if (top + px > st.scroll + in.h) st.scroll = top + px - in.h;
        st.scroll = std::clamp(st.scroll, 0.0f, std::max(0.0f, float(lines.size()) * px - in.h));
      } else {
        // Adding the scroll back gives the caret's place in the text, independent of how far it is
        // scrolled.
        const float x = caret.x + st.scroll - in.x;
        if (x < st.scroll) st.scroll = x;
        // Leaves 2 px at the right edge for the caret line itself.
        if (x > st.scroll + in.w - 2) st.scroll = x - in.w + 2;
        st.scroll = std::max(0.0f, st.scroll);
      }
      caret = CaretPos(e, st, &caretLine);
    } else if (!multi) {
      // Without the focus a one-line field shows its beginning.
      st.scroll = 0;
    }
    // A multi-line editor shows its lines only between its paddings: the lines scrolled out of
    // view do not peek into them.
    if (multi) {
      dl->PushClipRect(V(b.x, in.y), V(b.x + b.w, in.y + in.h), true);
    } else {
      dl->PushClipRect(V(b.x, b.y), V(b.x + b.w, b.y + b.h), true);
    }
    // A disabled field takes no keys: it shows so, its text and placeholder faded.
    const double fade = e.disabled_ ? kDisabledFade : 1.0;
    const ImU32 ink = WithAlpha(e.rfg_, fade).Packed();
    if (text.empty()) {
      if (!e.placeholder_.empty()) {
        dl->AddText(font, px, V(in.x, multi ? in.y : in.y + (in.h - px) / 2), WithAlpha(t.mutedText, fade).Packed(),
                    e.placeholder_.c_str());
      }
    }
    const float top0 = multi ? in.y - st.scroll : in.y + (in.h - px) / 2;
    const float x0 = multi ? in.x : in.x - st.scroll;
    // Selection, then text, then the composing underline and the caret.
    const int selA = std::min(st.caret, st.anchor), selB = std::max(st.caret, st.anchor);
    const bool composing = focused && !ui_.preedit.empty();
    size_t selByteA = 0, selByteB = 0, preA = 0, preB = 0;
    if (selA != selB) {
      std::string shown = e.masked_ && !st.reveal ? EditorDisplay(e, st, false, nullptr) : st.text;
      selByteA = ByteOfCodePoint(shown, selA);
      selByteB = ByteOfCodePoint(shown, selB);
      if (composing) {
        const size_t c = ByteOfCodePoint(st.text, st.caret);
        // The selection is stored without the composed text, which is inserted at the caret;
        // offsets from there on move by its length. In "abcd" with the caret at 2, the anchor at 4
        // and 3 composed bytes, 2 to 4 becomes 5 to 7, which is still "cd".
        if (selByteA >= c) selByteA += ui_.preedit.size();
        if (selByteB >= c) selByteB += ui_.preedit.size();
      }
    }
    if (composing) {
      preA = ByteOfCodePoint(text, st.caret);
      // In a masked field the composed text is shown as bullets, so its length is taken from those
      // bullets.
      preB = preA + (e.masked_ && !st.reveal ? ByteOfCodePoint(text.substr(preA), CodePointCount(ui_.preedit)) : ui_.preedit.size());
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string_view l = lines[i];
      const float y = top0 + float(i) * px;
      // Lines wholly outside the box are skipped before anything in them is measured.
      if (y + px < b.y || y > b.y + b.h) continue;
      const size_t ls = size_t(l.data() - text.data()), le = ls + l.size();
      auto xAt = [&](size_t byte) {
        // Cut to this line, so that a selection over several lines paints each one from edge to
        // edge of its own text.
        byte = std::clamp(byte, ls, le);
        return x0 + f_.MeasureText(std::string_view(text).substr(ls, byte - ls), e.rsize_, e.rweight_).x;
      };
      if (selA != selB && selByteA < le + 1 && selByteB > ls) {
        // A selection that goes on past the line's end gets at least 4 px, so that an empty line
        // in it shows as selected.
        dl->AddRectFilled(V(xAt(selByteA), y), V(std::max(xAt(selByteB), xAt(selByteA) + (selByteB > le ? 4.0f : 0.0f)), y + px),
                          t.selection.Packed());
      }
      dl->AddText(font, px, V(std::round(x0), std::round(y)), ink, l.data(), l.data() + l.size());
      if (composing && preA < le + 1 && preB > ls) {
        dl->AddLine(V(xAt(preA), y + px - 1), V(xAt(preB), y + px - 1), e.rfg_.Packed(), 1);
      }
    }
    if (focused) dl->AddLine(V(std::round(caret.x), caret.y), V(std::round(caret.x), caret.y + px), t.text.Packed(), 1);
    dl->PopClipRect();
  }

  // ------------------------------------------------------------------ rich text
  // A selection over the rich texts of one group (an element whose texts select as one, or a
  // lone rich text): where it began and where it ends now, each as the text's place among the
  // group's texts in drawing order and a glyph in it.
  struct RichSelection {
    // A group of 0 means no selection. Nothing in here points to an element, so it can be kept
    // between frames.
    ElementId group = 0;
    size_t anchorText = 0, anchor = 0;
    size_t caretText = 0, caret = 0;
    bool Empty() const { return group == 0 || (anchorText == caretText && anchor == caret); }
  };

  // The nearest ancestor, or the text itself, that is marked to select as one; without any, the
  // text forms its own group.
  static Element& SelectGroup(Element& text) {
    for (Element* a = &text; a != nullptr; a = a->parent_) {
      if (a->selectsText_) return *a;
    }
    return text;
  }

  // The order found here defines the text numbers in RichSelection, so everything that reads a
  // selection has to collect the texts this way.
  static void RichTexts(Element& e, std::vector<Element*>& out) {
    if (e.kind_ == Element::Kind::Rich && e.rich_ && e.rich_->selectable) out.push_back(&e);
    for (Element* c : e.children_) RichTexts(*c, out);
  }

  Element* FindInLayers(Element& root, std::vector<Layer>& layers, ElementId id) {
    // 0 stands for no element and must not match one that has no id yet.
    if (id == 0) return nullptr;
    Element* found = FindById(root, id);
    for (Layer& l : layers) {
      if (found == nullptr) found = FindById(*l.content, id);
    }
    return found;
  }

  // The rich texts of a selection group as this frame built it (none when it is gone).
  std::vector<Element*> GroupTexts(Element& root, std::vector<Layer>& layers, ElementId group) {
    std::vector<Element*> texts;
    if (Element* g = FindInLayers(root, layers, group)) RichTexts(*g, texts);
    return texts;
  }

  // Where a point falls among a group's texts: in the text whose lines span its height (of texts
  // side by side, the nearest across); above them all, the first text's start; below one, that
  // text's end.
  std::pair<size_t, size_t> SelectPoint(const std::vector<Element*>& texts, Vec2 p) {
    size_t best = texts.size();
    float bestDx = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
      const Rect& b = texts[i]->box_;
      if (p.y < b.y || p.y >= b.y + b.h) continue;
      // The distance across, 0 when the point is within the text's width; on a tie the earlier
      // text stays.
      const float dx = p.x < b.x ? b.x - p.x : p.x > b.x + b.w ? p.x - b.x - b.w : 0;
      if (best == texts.size() || dx < bestDx) {
        best = i;
        bestDx = dx;
      }
    }
    if (best < texts.size()) {
      Element& e = *texts[best];
      return {best, RichIndexAt(PlacedRich(e), p.x - e.box_.x - e.pad_.left, p.y - e.box_.y - e.pad_.top)};
    }
    size_t above = texts.size();
    for (size_t i = 0; i < texts.size(); ++i) {
      const Rect& b = texts[i]->box_;
      // Of the texts that end above the point, the one that reaches lowest.
      if (b.y + b.h <= p.y && (above == texts.size() || b.y + b.h >= texts[above]->box_.y + texts[above]->box_.h)) above = i;
    }
    if (above == texts.size()) return {0, 0};
    return {above, PlacedRich(*texts[above]).glyphs.size()};
  }

  // The glyph ranges the selection covers in each text of its group, by element, for drawing;
  // the group's texts in order beside them.
  void PrepareSelection(Element& root, std::vector<Layer>& layers) {
    selected_.clear();
    selTexts_.clear();
    auto& sel = ui_.Get<RichSelection>("##richsel");
    if (sel.Empty()) return;
    selTexts_ = GroupTexts(root, layers, sel.group);
    const std::vector<Element*>& texts = selTexts_;
    // Pairs compare by text first and then by glyph, so the swap puts the ends in reading order,
    // also for a drag upwards.
    auto a = std::make_pair(sel.anchorText, sel.anchor), b = std::make_pair(sel.caretText, sel.caret);
    if (b < a) std::swap(a, b);
    for (size_t i = a.first; i <= b.first && i < texts.size(); ++i) {
      const size_t n = PlacedRich(*texts[i]).glyphs.size();
      // The first text counts from its starting glyph, the last up to its ending one, those
      // between in full. The ends are cut to n because a text may have become shorter since.
      const size_t from = i == a.first ? std::min(a.second, n) : 0, to = i == b.first ? std::min(b.second, n) : n;
      if (to > from) selected_[texts[i]->id_] = {from, to};
    }
  }

  // The selected text: each text's part, a line apiece.
  std::optional<std::string> SelectedText(Element& root, std::vector<Layer>& layers) {
    // Prepared afresh, since a drag or a press may have changed the selection in this very pass.
    PrepareSelection(root, layers);
    if (selected_.empty()) return std::nullopt;
    std::string out;
    bool first = true;
    for (Element* t : selTexts_) {
      auto it = selected_.find(t->id_);
      if (it == selected_.end()) continue;
      if (!first) out += '\n';
      first = false;
      out += RichSelected(*t, it->second.first, it->second.second);
    }
    return out;
  }

  uint64_t StyleKey() const {
    const Theme& t = f_.theme();
    // A change of theme colours or of the font's em ratio makes every kept layout of this kind
    // count as outdated.
    return Mix(Mix(t.text.Packed(), t.background.Packed()), uint64_t(fonts_.emToPixels * 1000));
  }

  // Keeps a few layouts with the content, the most recently used first, since one frame may
  // measure a text at several widths and then place it at one of them. The reference holds only
  // until enough other layouts of the same content push this one out.
  const RichLayout& RichFor(Element& e, float width) {
    RichContent& rc = *e.rich_;
    const uint64_t key = StyleKey();
    auto& ls = rc.layouts;
    size_t at = 0;
    // Slots fill from the front, so the first empty one ends the search.
    while (at < ls.size() && ls[at] && !(ls[at]->width == width && ls[at]->size == e.rsize_ &&
                                          ls[at]->weight == e.rweight_ && ls[at]->styleKey == key)) {
      ++at;
    }
    std::shared_ptr<RichLayout> found;
    if (at < ls.size() && ls[at]) {
      found = std::move(ls[at]);
    } else {
      // A miss takes the last slot, whose layout, the one unused for longest, is dropped as the
      // others move back by one.
      at = ls.size() - 1;
      found = LayOutRich(fonts_, rc, width, e.rsize_, e.rweight_);
      found->styleKey = key;
    }
    for (size_t i = at; i > 0; --i) ls[i] = std::move(ls[i - 1]);
    ls[0] = std::move(found);
    return *ls[0];
  }

  // Draws a shape through the host's kept shapes: draw(list, origin) draws it at origin, and key
  // tells it apart from every other shape (size, colour, kind), wherever it is drawn.
  template <typename Draw>
  void DrawShape(ImDrawList* dl, uint64_t key, ImVec2 origin, const Draw& draw) {
    DrawnShapes* kept = f_.env_.shapes;
    if (kept == nullptr) {
      draw(dl, origin);
      return;
    }
    const ImDrawListSharedData& shared = *dl->_Data;
    // Kept vertices hold texture coordinates and the results of the list's anti-aliasing and curve
    // settings. All of that goes into setup, and a change of any part empties the store.
    uint64_t setup = Mix(FloatBits(shared.TexUvWhitePixel.x), FloatBits(shared.TexUvWhitePixel.y));
    setup = Mix(setup, reinterpret_cast<uintptr_t>(shared.TexUvLines));
    if (shared.TexUvLines != nullptr) setup = Mix(Mix(setup, FloatBits(shared.TexUvLines[1].x)), FloatBits(shared.TexUvLines[1].w));
    setup = Mix(Mix(setup, FloatBits(dl->_FringeScale)), uint64_t(dl->Flags));
    setup = Mix(setup, FloatBits(shared.CircleSegmentMaxError));
    // A full store is emptied as a whole; the shapes still in use come back as they are drawn.
    if (setup != kept->setup || kept->map.size() >= DrawnShapes::kMaxShapes || kept->bytes >= DrawnShapes::kMaxBytes) {
      kept->map.clear();
      kept->bytes = 0;
      kept->setup = setup;
    }
    auto it = kept->map.find(key);
    if (it == kept->map.end()) {
      ImDrawList scratch(dl->_Data);
      scratch._ResetForNewFrame();
      scratch._FringeScale = dl->_FringeScale;
      scratch.Flags = dl->Flags;
      // Drawn once at the origin into a list of its own, so that later uses just add their
      // position.
      draw(&scratch, ImVec2(0, 0));
      // A shape is kept only if it is a single draw command, as the copy below carries no clip or
      // texture changes, and if its vertices can be numbered with 16 bits.
      if (scratch.CmdBuffer.Size != 1 || scratch.VtxBuffer.Size > 0xFFFF) {
        draw(dl, origin);  // too big to keep
        return;
      }
      DrawnShapes::Shape shape;
      shape.vtx.reserve(size_t(scratch.VtxBuffer.Size));
      for (const ImDrawVert& v : scratch.VtxBuffer) shape.vtx.push_back({v.pos.x, v.pos.y, v.uv.x, v.uv.y, v.col});
      shape.idx.assign(scratch.IdxBuffer.begin(), scratch.IdxBuffer.end());
      kept->bytes += shape.vtx.capacity() * sizeof(DrawnShapes::Vertex) + shape.idx.capacity() * sizeof(uint16_t);
      it = kept->map.emplace(key, std::move(shape)).first;
    }
    const DrawnShapes::Shape& shape = it->second;
    // An empty result is kept as well, so a shape that draws nothing is not drawn anew each time.
    if (shape.idx.empty()) return;
    // Reserves exactly what the two loops below write through the raw pointers; the counts have to
    // agree.
    dl->PrimReserve(int(shape.idx.size()), int(shape.vtx.size()));
    // The kept indices start at 0 and are moved to where this list's vertices now begin.
    const ImDrawIdx base = ImDrawIdx(dl->_VtxCurrentIdx);
    for (const DrawnShapes::Vertex& v : shape.vtx) {
      dl->_VtxWritePtr->pos = ImVec2(v.x + origin.x, v.y + origin.y);
      dl->_VtxWritePtr->uv = ImVec2(v.u, v.v);
      dl->_VtxWritePtr->col = v.col;
      ++dl->_VtxWritePtr;
    }
    for (uint16_t i : shape.idx) *dl->_IdxWritePtr++ = ImDrawIdx(base + i);
    // PrimReserve does not advance this counter. Without the line, the next shape would reuse
    // these vertex numbers.
    dl->_VtxCurrentIdx += unsigned(shape.vtx.size());
  }

  // The layout at the element's placed width, the one drawn and hit-tested.
  const RichLayout& PlacedRich(Element& e) { return RichFor(e, std::max(0.0f, e.box_.w - e.pad_.left - e.pad_.right)); }

  // Unlike RichIndexAt it needs a real hit: a point beside the line or between texts gives an
  // empty string, as does a glyph of a span without a link.
  std::string LinkAt(Element& e, Vec2 p) {
    if (!e.rich_) return {};
    const RichLayout& lay = PlacedRich(e);
    const float x = p.x - e.box_.x - e.pad_.left, y = p.y - e.box_.y - e.pad_.top;
    for (const RichLine& l : lay.lines) {
      if (y < l.y || y >= l.y + l.height) continue;
      const float off = AlignOffset(e, l);
      for (size_t i = l.first; i < l.last; ++i) {
        const RichGlyph& g = lay.glyphs[i];
        if (x >= off + g.x && x < off + g.x + g.advance) return e.rich_->spans[g.span].link;
      }
    }
    return {};
  }

  float AlignOffset(const Element& e, const RichLine& l) const {
    const float inner = e.box_.w - e.pad_.left - e.pad_.right;
    // Based on the width without trailing blanks, so a wrapped line is centred or set to the right
    // by what can be seen.
    return Offset(e.textAlign_, inner - l.width);
  }

  std::string RichSelected(Element& e, size_t from, size_t to) {
    if (!e.rich_) return {};
    const RichLayout& lay = PlacedRich(e);
    const size_t a = from, b = std::min(to, lay.glyphs.size());
    std::string out;
    for (size_t i = a; i < b; ++i) {
      const RichGlyph& g = lay.glyphs[i];
      // Copies the bytes of the source text, so line feeds are kept while wraps made by the layout
      // leave no trace.
      out.append(e.rich_->spans[g.span].text, g.begin, g.end - g.begin);
    }
    return out;
  }

  void DrawRich(Element& e, ImDrawList* dl) {
    if (!e.rich_) return;
    const RichLayout& lay = PlacedRich(e);
    const RichContent& rc = *e.rich_;
    const Theme& t = f_.theme();
    const float ox = e.box_.x + e.pad_.left, oy = e.box_.y + e.pad_.top;
    std::string hoverLink;
    if (e.hovered_ && in_.hasPointer) hoverLink = LinkAt(e, in_.pointer);
    if (!hoverLink.empty()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const auto range = selected_.find(e.id_);
    const bool selected = range != selected_.end();
    const size_t sa = selected ? range->second.first : 0, sb = selected ? range->second.second : 0;
    // Links show up for assistive tools as one entry per link and line, like a link element.
    std::vector<A11yEntry> links;
    const Span* lastLink = nullptr;
    for (const RichLine& l : lay.lines) {
      const float ly = oy + l.y;
      lastLink = nullptr;
      // Skips lines outside the clip. They make no entries for assistive tools either, which list
      // what shows.
      if (ly > clipBottom_ || ly + l.height < clipTop_) continue;
      const float lx = ox + AlignOffset(e, l);
      size_t i = l.first;
      while (i < l.last) {
        // One run: consecutive glyphs of one span.
        size_t j = i;
        while (j < l.last && lay.glyphs[j].span == lay.glyphs[i].span) ++j;
        const RichGlyph& g0 = lay.glyphs[i];
        const Span& sp = rc.spans[g0.span];
        // Line feeds at the run's end draw nothing.
        size_t runEnd = j;
        while (runEnd > i && lay.glyphs[runEnd - 1].c == '\n') --runEnd;
        if (runEnd == i) {
          i = j;
          continue;
        }
        const size_t endByte = lay.glyphs[runEnd - 1].end;
        const float ssize = sp.size > 0 ? sp.size : (sp.code || sp.mono ? std::max(11.0f, e.rsize_ - 2) : e.rsize_);
        const float spx = LineHeight(fonts_, ssize);
        ImFont* font = SpanFont(fonts_, sp, SpanWeight(sp, e.rweight_));
        const float x = lx + g0.x;
        const float w = lay.glyphs[runEnd - 1].x + lay.glyphs[runEnd - 1].advance - g0.x;
        const float y = ly + (l.height - spx);  // bottoms line up
        if (sp.code) {
          // Outlined too: on a quiet fill (a reply's bubble) the background alone hardly shows.
          dl->AddRectFilled(V(x - 2, y), V(x + w + 2, y + spx), t.background.Packed(), 3);
          dl->AddRect(V(x - 2, y), V(x + w + 2, y + spx), t.border.Packed(), 3, 0, 1);
        }
        if (selected && sb > i && sa < runEnd) {
          // The part of the selection inside this run; the next run paints its own.
          const size_t a = std::max(sa, i), b = std::min(sb, runEnd);
          dl->AddRectFilled(V(lx + lay.glyphs[a].x, ly), V(lx + lay.glyphs[b - 1].x + lay.glyphs[b - 1].advance, ly + l.height),
                            t.selection.Packed());
        }
        // A colour set on the span wins over the link colour, and that over the inherited one.
        Color c = sp.hasColor ? sp.color : (!sp.link.empty() ? t.accent : e.rfg_);
        // Marks where the run's vertices begin, so that Slant leaves everything drawn earlier
        // upright.
        const int from = dl->VtxBuffer.Size;
        dl->AddText(font, spx, V(std::round(x), std::round(y)), c.Packed(), sp.text.data() + g0.begin, sp.text.data() + endByte);
        // The baseline is taken at 0.8 of the line height.
        if (sp.italic) Slant(dl, from, y + spx * 0.8f);
        if (sp.strike) dl->AddLine(V(x, y + spx * 0.55f), V(x + w, y + spx * 0.55f), c.Packed(), 1);
        if (!sp.link.empty()) {
          // Underlined always: the accent colour alone hardly differs from the text's; thicker under the pointer.
          dl->AddLine(V(x, y + spx - 1), V(x + w, y + spx - 1), c.Packed(), sp.link == hoverLink ? 1.5f : 1.0f);
          const std::string_view text(sp.text.data() + g0.begin, endByte - g0.begin);
          // A link made of several spans, such as one with a bold word, is one entry: the box and
          // the label grow while the same link goes on along the line.
          if (lastLink != nullptr && lastLink->link == sp.link && !links.empty()) {
            A11yEntry& a = links.back();
            a.label += text;
            a.box.w = x + w - a.box.x;
            a.box.h = std::max(a.box.h, y + spx - a.box.y);
          } else {
            links.push_back(A11yEntry{std::string(text), "link", Rect{x, y, w, spx}});
          }
          lastLink = &sp;
        } else {
          lastLink = nullptr;
        }
        i = j;
      }
    }
    for (A11yEntry& a : links) f_.env_.a11y.push_back(std::move(a));
  }

  // ------------------------------------------------------------------ drawing
  void Draw(Element& e, ImDrawList* dl) {
    const Rect& b = e.box_;
    // Absolute elements are exempt from the test, but their parent is not: when it is skipped,
    // they are too.
    if (!(b.x > clipRight_ || b.y > clipBottom_ || b.x + b.w < clipLeft_ || b.y + b.h < clipTop_) || e.absolute_) {
      DrawSelf(e, dl);
    } else {
      return;  // outside the visible area: nor its children
    }
  }

  void DrawSelf(Element& e, ImDrawList* dl) {
    const Rect& b = e.box_;
    const ImVec2 p0 = V(b.x, b.y), p1 = V(b.x + b.w, b.y + b.h);
    const bool sized = b.w > 0 && b.h > 0;
    // The flags used for drawing are settled here, after Interact, so that disabled elements show
    // neither hover nor press.
    if (e.disabled_) e.hovered_ = false;
    e.pressed_ = !e.disabled_ && ui_.active == e.id_ && e.id_ != 0 && in_.down[0];
    if (sized && (e.interactive_ || !e.label_.empty() || e.kind_ == Element::Kind::Editor ||
                  e.kind_ == Element::Kind::Input)) {
      // Tells the host which parts drag the window and which are controls. They are added in
      // drawing order, before those of the children.
      if (e.dragsWindow_) {
        f_.env_.dragRects.push_back(b);
      } else {
        f_.env_.controlRects.push_back(b);
      }
    }
    if (e.hasShadow_ && sized) {
      const Shadow& s = e.shadow_;
      // The shadow is four rectangles laid over each other, each with a quarter of the colour's
      // alpha: with a blur of 16 they reach 8, 6, 4 and 2 beyond the box, so it darkens towards
      // the inside.
      constexpr int kLayers = 4;
      const ImVec2 size(p1.x - p0.x, p1.y - p0.y);
      const float radius = e.radius_;
      // Everything the drawing below depends on goes into the key, apart from the position. A
      // value left out here would show the shape of another element.
      uint64_t key = Mix(Mix(Mix(0x5AD0, FloatBits(size.x)), FloatBits(size.y)), FloatBits(radius));
      key = Mix(Mix(Mix(Mix(key, FloatBits(s.blur)), FloatBits(s.dx)), FloatBits(s.dy)), s.color.Packed());
      DrawShape(dl, key, p0, [&](ImDrawList* to, ImVec2 o) {
        for (int i = kLayers; i >= 1; --i) {
          const float grow = s.blur * float(i) / kLayers / 2;
          Color c = s.color;
          c.a = uint8_t(std::lround(s.color.a / double(kLayers)));
          to->AddRectFilled(V(o.x + s.dx - grow, o.y + s.dy - grow), V(o.x + size.x + s.dx + grow, o.y + size.y + s.dy + grow),
                            c.Packed(), radius + grow);
        }
      });
    }
    Color fill = e.fill_;
    bool hasFill = e.hasFill_;
    // An element with state colours takes its fill from them and ignores fill_.
    if (e.states_) {
      fill = e.pressed_ ? e.pressedFill_ : e.hovered_ ? e.hover_ : e.rest_;
      hasFill = true;
    }
    if (hasFill) e.drawnFill_ = fill;
    ImDrawFlags corners = 0;
    if (e.corners_ != 15) {
      corners = (e.corners_ & Element::kCornerTopLeft ? ImDrawFlags_RoundCornersTopLeft : 0) |
                (e.corners_ & Element::kCornerTopRight ? ImDrawFlags_RoundCornersTopRight : 0) |
                (e.corners_ & Element::kCornerBottomLeft ? ImDrawFlags_RoundCornersBottomLeft : 0) |
                (e.corners_ & Element::kCornerBottomRight ? ImDrawFlags_RoundCornersBottomRight : 0);
      // To the toolkit, flags of 0 mean all corners rounded, so the case of none has to be spelled
      // out.
      if (corners == 0) corners = ImDrawFlags_RoundCornersNone;
    }
    const ImVec2 size(p1.x - p0.x, p1.y - p0.y);
    const uint64_t boxKey = Mix(Mix(Mix(Mix(0xB0C5, FloatBits(size.x)), FloatBits(size.y)), FloatBits(e.radius_)), uint64_t(corners));
    if (hasFill && fill.a > 0 && sized) {
      if (e.radius_ > 0) {
        DrawShape(dl, Mix(Mix(boxKey, 1), fill.Packed()), p0, [&](ImDrawList* to, ImVec2 o) {
          to->AddRectFilled(o, V(o.x + size.x, o.y + size.y), fill.Packed(), e.radius_, corners);
        });
      } else {
        // A square box is a plain rectangle, not worth an entry in the store.
        dl->AddRectFilled(p0, p1, fill.Packed(), e.radius_, corners);
      }
    }
    if (e.borderW_ > 0 && e.border_.a > 0 && sized) {
      // The stroke is centred on its path; moving it in by half its width keeps the border inside
      // the box.
      const float h = e.borderW_ / 2;
      DrawShape(dl, Mix(Mix(Mix(boxKey, 2), e.border_.Packed()), FloatBits(e.borderW_)), p0, [&](ImDrawList* to, ImVec2 o) {
        to->AddRect(V(o.x + h, o.y + h), V(o.x + size.x - h, o.y + size.y - h), e.border_.Packed(),
                    std::max(0.0f, e.radius_ - h), corners, e.borderW_);
      });
    }
    switch (e.kind_) {
      case Element::Kind::Text: DrawText(e, dl); break;
      case Element::Kind::Rich: DrawRich(e, dl); break;
      case Element::Kind::Icon:
        // A source of 0 gives no key to keep the picture under, so it is drawn directly each time.
        if (e.svg_ != nullptr && e.svg_->source != 0) {
          const uint64_t key = Mix(Mix(Mix(Mix(0x5A6, e.svg_->source), FloatBits(b.w)), FloatBits(b.h)), e.rfg_.Packed());
          DrawShape(dl, key, V(b.x, b.y), [&](ImDrawList* to, ImVec2 o) { DrawSvg(to, *e.svg_, o.x, o.y, b.w, b.h, e.rfg_); });
        } else if (e.svg_ != nullptr) {
          DrawSvg(dl, *e.svg_, b.x, b.y, b.w, b.h, e.rfg_);
        }
        break;
      case Element::Kind::Image:
        if (e.texture_ != 0) {
          dl->AddImageRounded(ImTextureRef(ImTextureID(e.texture_)), p0, p1, V(0, 0), V(1, 1), IM_COL32_WHITE, e.radius_);
        }
        break;
      case Element::Kind::Input:
      case Element::Kind::Editor: DrawEditor(e, dl); break;
      case Element::Kind::Paint:
        // With a key, the painter runs once and its result is reused, so it must depend on nothing
        // but the key and the size. A key of 0 runs it on each draw.
        if (e.paint_ && e.paintKey_ != 0 && sized) {
          const uint64_t key = Mix(Mix(Mix(0x9A1, e.paintKey_), FloatBits(b.w)), FloatBits(b.h));
          DrawShape(dl, key, p0, [&](ImDrawList* to, ImVec2 o) { e.paint_(to, Rect{o.x, o.y, b.w, b.h}); });
        } else if (e.paint_) {
          e.paint_(dl, b);
        }
        break;
      default: break;
    }
    const bool clips = e.clip_ || e.kind_ == Element::Kind::Scroll || e.kind_ == Element::Kind::List;
    // The four bounds follow the draw list's clip stack, so that Draw and the text loops can leave
    // out what would not show. They have to be restored together with it.
    float saved[4] = {clipLeft_, clipTop_, clipRight_, clipBottom_};
    if (clips) {
      dl->PushClipRect(p0, p1, true);
      clipLeft_ = std::max(clipLeft_, b.x);
      clipTop_ = std::max(clipTop_, b.y);
      clipRight_ = std::min(clipRight_, b.x + b.w);
      clipBottom_ = std::min(clipBottom_, b.y + b.h);
    }
    for (Element* c : e.children_) Draw(*c, dl);
    if (clips) {
      dl->PopClipRect();
      clipLeft_ = saved[0];
      clipTop_ = saved[1];
      clipRight_ = saved[2];
      clipBottom_ = saved[3];
    }
    // After the clip is taken off and over the children, as the scrollbar is also hit before them.
    if (e.kind_ == Element::Kind::Scroll || e.kind_ == Element::Kind::List) DrawScrollbar(e, dl);
    if (e.over_) e.over_(dl, b);
    if (!e.label_.empty()) {
      f_.env_.a11y.push_back(A11yEntry{e.label_, e.role_, b, !e.disabled_, e.selected_});
    } else if (e.kind_ == Element::Kind::Editor || e.kind_ == Element::Kind::Input) {
      f_.env_.a11y.push_back(A11yEntry{e.placeholder_, "text field", b, !e.disabled_, false});
    } else if (e.onClick_ || !e.toggles_.empty() || e.onRight_) {
      // A control without a name still shows up, so that a missing label can be found.
      f_.env_.a11y.push_back(A11yEntry{"", "button", b, !e.disabled_, e.selected_});
    }
    // All text drawn is listed in env_.texts, whether or not it has a label.
    if (e.kind_ == Element::Kind::Text && !e.text_.empty()) {
      f_.env_.texts.push_back(A11yEntry{e.text_, "text", b});
    } else if (e.kind_ == Element::Kind::Rich && e.rich_) {
      std::string all;
      for (const Span& s : e.rich_->spans) all += s.text;
      if (!all.empty()) f_.env_.texts.push_back(A11yEntry{std::move(all), "text", b});
    }
  }

  // The thumb, wider and darker while the pointer is on the scrollbar or drags it. Its hit area
  // is a control to the window manager: a press there never moves the window.
  void DrawScrollbar(Element& e, ImDrawList* dl) {
    const auto bar = ScrollbarOf(e);
    if (!bar) return;
    const bool lit = barHot_ == e.id_ || ui_.scrollbarHeld == e.id_;
    const float sw = f_.theme().scrollbarWidth;
    // With a width of 8 the thumb is drawn 4 wide at rest and 6 while lit.
    const float w = std::max(2.0f, lit ? sw - 2 : sw / 2);
    Color c = f_.theme().scrollbar;
    if (lit) c.a = uint8_t(std::min(255, c.a * 2));
    const float right = bar->hit.x + bar->hit.w - 2;
    dl->AddRectFilled(V(right - w, bar->thumbY), V(right, bar->thumbY + bar->thumbH), c.Packed(), w / 2);
    // Only the part inside the current clip is reported, as only that can be pressed.
    const Rect hit = Intersect(bar->hit, Rect{clipLeft_, clipTop_, clipRight_ - clipLeft_, clipBottom_ - clipTop_});
    if (hit.w > 0 && hit.h > 0) f_.env_.controlRects.push_back(hit);
  }

  // Each layer starts from the whole window, not from bounds left by the one drawn before.
  void ResetClip() {
    clipLeft_ = 0;
    clipTop_ = 0;
    clipRight_ = f_.env_.windowSize.x;
    clipBottom_ = f_.env_.windowSize.y;
  }

  void DrawTooltip(ImDrawList* dl) {
    // The tip is built after Collect and Interact, so it is no target: the pointer goes through
    // it. It has to pass through Resolve, Measure, Arrange and Draw here by itself.
    if (tooltip_ == nullptr) return;
    const Theme& t = f_.theme();
    Element& tip = f_.Make(Element::Kind::Text);
    tip.text_ = tooltip_->tooltip_;
    tip.fontSize_ = 12;
    Element& box = f_.Make(Element::Kind::Stack);
    box.pad_ = Insets{4, 8, 4, 8};
    box.radius_ = 6;
    box.fill_ = t.inverse;
    box.hasFill_ = true;
    box.fg_ = t.inverseText;
    box.hasFg_ = true;
    box.Add(tip);
    box.label_ = tooltip_->tooltip_;
    box.role_ = "tooltip";
    Resolve(box, t.text, t.fontSize, 400, 0x7007, 0);
    const Vec2 win = f_.env_.windowSize;
    const Vec2 s = Measure(box, std::min(320.0f, win.x));
    float x = in_.pointer.x + 12, y = in_.pointer.y + 18;
    if (x + s.x > win.x) x = win.x - s.x;
    // Moves above the pointer rather than up from the bottom edge, so that the pointer does not
    // cover it.
    if (y + s.y > win.y) y = in_.pointer.y - s.y - 4;
    Arrange(box, Rect{std::max(0.0f, x), std::max(0.0f, y), s.x, s.y});
    ResetClip();
    Draw(box, dl);
  }

  // Filled by Collect in drawing order and searched from the back by Interact.
  std::vector<Target> targets_, tips_, drops_;
  Element* tooltip_ = nullptr;
  Element* focused_ = nullptr;
  ElementId barHot_ = 0;  // the scroll area or list whose scrollbar the pointer is on
  std::unordered_map<ElementId, std::pair<size_t, size_t>> selected_;  // glyphs selected, by rich text
  std::vector<Element*> selTexts_;  // the selection's group's texts, in order
  std::function<void()> blurFn_;
  float clipLeft_ = 0, clipTop_ = 0, clipRight_ = 0, clipBottom_ = 0;

 private:
  static float Offset(Align a, float free) {
    // When the content is larger than its room, centring still applies and both sides run over
    // alike, while End falls back to the start: with -10 free, Center gives -5 and End 0.
    if (free <= 0) return a == Align::Center ? free / 2 : 0;
    return a == Align::Center ? free / 2 : a == Align::End ? free : 0;
  }

  void DrawText(Element& e, ImDrawList* dl) {
    if (e.text_.empty()) return;
    ImFont* font = FontFor(fonts_, e.rweight_);
    const float px = LineHeight(fonts_, e.rsize_);
    // The text lies inside the padding, as it was measured.
    const Rect b{e.box_.x + e.pad_.left, e.box_.y + e.pad_.top, std::max(0.0f, e.box_.w - e.pad_.left - e.pad_.right),
                 std::max(0.0f, e.box_.h - e.pad_.top - e.pad_.bottom)};
    if (e.singleLine_) {
      // Cut at the same size and weight as it was measured, so a text that fitted stays whole.
      std::string cut = CutToWidth(f_, e.text_, e.rsize_, e.rweight_, b.w);
      const float w = font->CalcTextSizeA(px, FLT_MAX, 0, cut.data(), cut.data() + cut.size()).x;
      const float x = b.x + Offset(e.textAlign_, b.w - w);
      dl->AddText(font, px, V(std::round(x), std::round(b.y + (b.h - px) / 2)), e.rfg_.Packed(), cut.data(),
                  cut.data() + cut.size());
      return;
    }
    float y = b.y;
    for (std::string_view l : WrapText(f_, e.text_, e.rsize_, e.rweight_, std::max(1.0f, b.w))) {
      if (y + px >= clipTop_ && y <= clipBottom_) {
        const float w = e.textAlign_ == Align::Start ? 0 : font->CalcTextSizeA(px, FLT_MAX, 0, l.data(), l.data() + l.size()).x;
        dl->AddText(font, px, V(std::round(b.x + Offset(e.textAlign_, b.w - w)), std::round(y)), e.rfg_.Packed(), l.data(),
                    l.data() + l.size());
      }
      // Also moves on for lines that were skipped, so that the visible ones keep their place.
      y += px;
    }
  }

  Frame& f_;
  const FontSet& fonts_;
  UiState& ui_;
  FrameInput& in_;
};

// ---------------------------------------------------------------------------------------------
// Host-kept state.

double ListState::Prefix(size_t n) const {
  // The heights are held in a Fenwick tree: tree[i - 1] sums as many rows ending at row i - 1 as
  // the lowest set bit of i says, and i & (~i + 1) is that bit. For n = 6 it adds tree[5] (rows 4
  // and 5) and tree[3] (rows 0 to 3). An n past the end gives the total.
  double s = 0;
  for (size_t i = std::min(n, tree.size()); i > 0; i -= i & (~i + 1)) s += tree[i - 1];
  return s;
}

void ListState::Add(size_t i, double delta) {
  // Visits the entries whose sums include row i: for row 2 of 8, those are tree[2], tree[3] and
  // tree[7].
  for (size_t k = i + 1; k <= tree.size(); k += k & (~k + 1)) tree[k - 1] += delta;
}

// The row that contains the offset y, in logarithmic time. It relies on heights that are not
// negative and returns the number of rows when y is at or past the total, so callers cap it.
size_t ListState::IndexAt(double y) const {
  // Fenwick descent: the largest prefix whose sum stays <= y.
  size_t pos = 0;
  size_t step = 1;
  while (step * 2 <= tree.size()) step *= 2;
  double rest = y;
  for (; step > 0; step /= 2) {
    // With three rows of 10 and y = 25, the step of 2 takes tree[1] = 20 and leaves 5; the step of
    // 1 would need 10 and is refused, so the answer is row 2.
    if (pos + step <= tree.size() && tree[pos + step - 1] <= rest) {
      pos += step;
      rest -= tree[pos - 1];
    }
  }
  return pos;
}

// Builds the tree in one pass: every entry is complete when the loop reaches it and is then added
// to the next one that covers it. Needed whenever the number or the order of rows changes;
// SetHeight is enough for a single height.
void ListState::Rebuild() {
  tree.assign(heights.size(), 0);
  for (size_t i = 0; i < heights.size(); ++i) {
    tree[i] += heights[i];
    const size_t parent = i + ((i + 1) & (~(i + 1) + 1));
    if (parent < tree.size()) tree[parent] += tree[i];
  }
}

void ListState::SetHeight(size_t i, float h) {
  if (i >= heights.size() || heights[i] == h) return;
  // Add needs the difference to the old height, so it has to run before the height is overwritten.
  Add(i, double(h) - heights[i]);
  heights[i] = h;
}

// Takes the first matching key press and sets it to 0, so that later readers in the same pass
// leave it alone.
bool FrameInput::Take(int key, bool ctrl) {
  for (KeyPress& k : keys) {
    if (k.key == key && k.ctrl == ctrl) {
      k.key = 0;
      return true;
    }
  }
  return false;
}

void UiState::Sweep() {
  // The search through all slots runs once in 600 frames, so an unused state can outlive its limit
  // by that much.
  if (frame % 600 != 0) return;
  for (auto it = slots_.begin(); it != slots_.end();) {
    // States marked as kept stay however long they go unused.
    if (!it->second.kept && frame - it->second.used > kStateLifetimeFrames) {
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Frame.

Frame::Frame(FrameEnv& env) : env_(env), theme_(StockTheme(env.prefs.dark)) { env_.clearColor = theme_.background; }

Frame::Arena::~Arena() {
  for (size_t b = 0; b < blocks_.size(); ++b) {
    // Every block but the last is full. The blocks hold raw bytes, so the destructors have to be
    // called by hand, and exactly as many as were constructed.
    const size_t n = b + 1 == blocks_.size() ? used_ : kBlock;
    Element* first = reinterpret_cast<Element*>(blocks_[b]->bytes);
    for (size_t i = 0; i < n; ++i) first[i].~Element();
  }
}

Element& Frame::Arena::Make() {
  // A new block leaves the old ones in place: blocks_ owns them by pointer, so references to
  // elements given out earlier stay valid as the arena grows.
  if (used_ == kBlock) {
    blocks_.push_back(std::make_unique_for_overwrite<Block>());
    used_ = 0;
  }
  Element* e = new (blocks_.back()->bytes + used_ * sizeof(Element)) Element();
  ++used_;
  return *e;
}

Element& Frame::Make(Element::Kind kind) {
  Element& e = arena_.Make();
  e.kind_ = kind;
  return e;
}

Element& Frame::Row() { return Make(Element::Kind::Row); }
Element& Frame::Column() { return Make(Element::Kind::Column); }
Element& Frame::Stack() { return Make(Element::Kind::Stack); }
// An empty column that takes up the free space, pushing its neighbours apart.
Element& Frame::Spacer() { return Make(Element::Kind::Column).Grow(1); }

Element& Frame::Text(std::string text) {
  Element& e = Make(Element::Kind::Text);
  e.text_ = std::move(text);
  return e;
}

Element& Frame::Icon(const Svg& svg, float w, float h) {
  Element& e = Make(Element::Kind::Icon).Size(w, h).NoShrink();
  // Keeps the address, not a copy: the picture has to live until the frame is drawn.
  e.svg_ = &svg;
  return e;
}

Element& Frame::Image(TextureId texture, float w, float h) {
  Element& e = Make(Element::Kind::Image).Size(w, h);
  e.texture_ = texture;
  return e;
}

Element& Frame::Input(std::string* value, std::string key) {
  Element& e = Editor(std::move(key), value != nullptr ? *value : std::string());
  e.kind_ = Element::Kind::Input;
  // The new text reaches *value when the queued intent runs, not while the frame is built, so the
  // pointer has to stay valid until then. A null value gives a field that starts empty and writes
  // nowhere.
  e.OnEdit([value](const std::string& text) {
    if (value != nullptr) *value = text;
  });
  return e;
}

Element& Frame::Editor(std::string key, const std::string& text) {
  Element& e = Make(Element::Kind::Editor).Key(std::move(key));
  EditorState& st = env_.ui->Get<EditorState>(e.key_);
  // Compares with the text the view passed last time, not with the text in the editor. A view that
  // still passes the old value therefore does not undo what the user has typed since.
  if (!st.seeded || text != st.model) {
    // A view that passes back just what was typed leaves caret and undo history alone; any other
    // text replaces the content and clears the history.
    if (text != st.text) {
      st.text = text;
      st.history.Clear();
      const int n = CodePointCount(text);
      // A new field gets its caret at the end. Later the caret keeps its place as far as the new
      // text reaches.
      if (st.caret > n || !st.seeded) st.caret = n;
      st.anchor = std::min(st.anchor, n);
      if (!st.seeded) st.anchor = st.caret;
    }
    st.model = text;
    st.seeded = true;
  }
  // A wish for focus is met when the field is built. The id is worked out here because Resolve has
  // not run yet, and it has to equal the one Resolve gives a keyed element.
  if (env_.ui->wantFocus == e.key_) {
    st.history.EndRun();
    env_.ui->focus = Mix(0x51ED, HashText(e.key_));
    env_.ui->focusKey = e.key_;
    env_.ui->wantFocus.clear();
  }
  return e;
}

EditorInfo Frame::EditorStatus(std::string_view key) {
  EditorInfo info;
  // Find, not Get: asking about a field that does not exist yet creates no state for it.
  gui::EditorState* st = env_.ui->Find<gui::EditorState>(key);
  if (st == nullptr) return info;
  info.focused = env_.ui->focusKey == key && env_.ui->focus != 0;
  info.caret = st->caret;
  info.anchor = st->anchor;
  info.composing = info.focused && !env_.ui->preedit.empty();
  return info;
}

void Frame::SetCaret(std::string_view key, int caret, int anchor) {
  gui::EditorState& st = env_.ui->Get<gui::EditorState>(key);
  const int n = CodePointCount(st.text);
  st.caret = std::clamp(caret, 0, n);
  // A negative anchor means no selection.
  st.anchor = anchor < 0 ? st.caret : std::clamp(anchor, 0, n);
  st.history.EndRun();
}

// Takes effect when a field with this key is next built: in this frame if that is still to come,
// else in a later one.
void Frame::Focus(std::string key) { env_.ui->wantFocus = std::move(key); }

// The content carries its own layouts, so a view that passes the same object in each frame saves
// laying the text out again.
Element& Frame::Rich(std::shared_ptr<RichContent> content) {
  Element& e = Make(Element::Kind::Rich);
  e.rich_ = std::move(content);
  return e;
}

Element& Frame::Rich(std::vector<Span> spans) {
  // Content made on the spot has no kept layouts and is laid out in each frame.
  auto c = std::make_shared<RichContent>();
  c->spans = std::move(spans);
  return Rich(std::move(c));
}

Element& Frame::Paint(PaintFn fn) {
  Element& e = Make(Element::Kind::Paint);
  e.paint_ = std::move(fn);
  return e;
}

// A key other than 0 lets DrawShape keep the result.
Element& Frame::Paint(uint64_t key, PaintFn fn) {
  Element& e = Paint(std::move(fn));
  e.paintKey_ = key;
  return e;
}

Element& Frame::Scroll(std::string key) { return Make(Element::Kind::Scroll).Key(std::move(key)); }

Element& Frame::List(std::string key, ListSpec spec) {
  Element& e = Make(Element::Kind::List).Key(std::move(key));
  ListState& st = env_.ui->Get<ListState>(e.key_);
  if (spec.kept) env_.ui->Keep(e.key_);
  const size_t n = spec.count;
  // Keep the heights of rows already known: appended rows are the common case.
  const size_t old = st.keys.size();
  bool same = old == n;
  // Equal numbers of rows with equal first and last keys are taken as the same rows, so an
  // unchanged list costs two key calls a frame, however long it is.
  if (same && n > 0) same = spec.rowKey(0) == st.keys[0] && spec.rowKey(n - 1) == st.keys[n - 1];
  if (!same) {
    // Rows were appended if the first and the last of the old ones are where they were; just the
    // new ones are asked for their keys then.
    const bool appended = n > old && (old == 0 || (spec.rowKey(old - 1) == st.keys[old - 1] && spec.rowKey(0) == st.keys[0]));
    if (appended) {
      for (size_t i = old; i < n; ++i) {
        st.keys.push_back(spec.rowKey(i));
        st.heights.push_back(spec.estimate + spec.gap);
        st.measured.push_back(0);
      }
    } else {
      std::unordered_map<std::string, std::pair<float, uint8_t>> known;
      known.reserve(old);
      // For a repeated key the first row's height is kept, as emplace does not overwrite.
      for (size_t i = 0; i < old; ++i) known.emplace(st.keys[i], std::make_pair(st.heights[i], st.measured[i]));
      std::vector<std::string> keys(n);
      for (size_t i = 0; i < n; ++i) keys[i] = spec.rowKey(i);
      const std::unordered_set<std::string_view> present(keys.begin(), keys.end());
      st.heights.resize(n);
      st.measured.resize(n);
      for (size_t i = 0; i < n; ++i) {
        auto it = known.find(keys[i]);
        if (it != known.end()) {
          st.heights[i] = it->second.first;
          st.measured[i] = it->second.second;
          continue;
        }
        // A new row in the place of one that went away, between the same neighbours (a streamed
        // reply stored under its own key), is guessed at that row's height until it is measured:
        // the content, and a view kept by its offset in it, does not move by the difference from
        // the estimate.
        const bool replaces =
            i < old && present.count(st.keys[i]) == 0 && (i == 0 || keys[i - 1] == st.keys[i - 1]) &&
            ((i + 1 == n && i + 1 == old) || (i + 1 < n && i + 1 < old && keys[i + 1] == st.keys[i + 1]));
        // The resize left the old heights in their places, so for a replacement heights[i] still
        // holds the height of the row that went away, and doing nothing keeps it.
        if (!replaces) st.heights[i] = spec.estimate + spec.gap;
        st.measured[i] = 0;
      }
      st.keys = std::move(keys);
    }
    // After the lists above changed length or order, the tree no longer matches the heights.
    st.Rebuild();
  }
  if (!st.started) {
    st.started = true;
    st.following = spec.followEnd;
    st.width = -1;
  }
  // The view's height is known from the last frame's arranging; in the first frame the window's
  // height stands in for it and may build some rows too many.
  const float viewH = st.viewHeight > 0 ? st.viewHeight : env_.windowSize.y;
  Layout::PlaceList(st, viewH, spec.followEnd);
  lists_.emplace_back();
  ListBuild& lb = lists_.back();
  lb.state = &st;
  if (n > 0) {
    // Rows a little outside the view are built too, so that a short scroll meets rows that are
    // already measured.
    const double from = std::max(0.0, st.scroll - spec.overscan), to = st.scroll + viewH + spec.overscan;
    const size_t first = std::min(st.IndexAt(from), n - 1);
    size_t last = std::min(st.IndexAt(to), n - 1);
    lb.first = first;
    const std::optional<Span1D> outer = rowInView_;
    for (size_t i = first; i <= last; ++i) {
      const double top = st.Prefix(i);
      // The visible stretch in the row's own coordinates: with the window of rows from 500 to 1500
      // and a row at 400, it is 100 to 1100. It is put back after the row, since a list may be
      // built inside another's row.
      rowInView_ = Span1D{from - top, to - top};
      Element& row = spec.build(i);
      rowInView_ = outer;
      // Without a key of its own, the row's id would come from its place among the built rows and
      // change as the list scrolls.
      if (row.key_.empty()) row.key_ = e.key_ + "/" + st.keys[i];
      lb.rows.push_back(&row);
      e.Add(row);
    }
  }
  // Moved only now, because the loops above still call its functions.
  lb.spec = std::move(spec);
  // The element points into lists_, so entries there must not move when further lists are added.
  e.list_ = &lb;
  return e;
}

void Frame::Overlay(Element& content, OverlaySpec spec) {
  // An anchored overlay without a key is named by its place in the queue, so its ids hold only
  // while the same overlays come before it.
  if (spec.anchor != nullptr && spec.key.empty()) spec.key = "##overlay" + std::to_string(overlays_.size());
  overlays_.emplace_back(&content, std::move(spec));
}

bool Frame::IsOpen(std::string_view key) const { return env_.ui->open.count(std::string(key)) > 0; }
void Frame::Open(const std::string& key) { env_.ui->open[key] = OpenLayer{}; }
void Frame::Close(const std::string& key) { env_.ui->open.erase(key); }

// Shows the content while the key is open. The caller has built it by then either way; when closed
// it is simply not queued. The dismissal is what removes the key.
void Frame::Popover(const std::string& key, const Element& anchor, Element& content, Placement p) {
  if (!IsOpen(key)) return;
  UiState* ui = env_.ui;
  OverlaySpec s;
  s.key = key;
  s.anchor = &anchor;
  s.placement = p;
  s.onDismiss = [ui, key] { ui->open.erase(key); };
  Overlay(content, std::move(s));
}

void Frame::Menu(const std::string& key, Element& content) {
  auto it = env_.ui->open.find(key);
  if (it == env_.ui->open.end()) return;
  UiState* ui = env_.ui;
  OverlaySpec s;
  s.key = key;
  // The point stored when the menu was opened, so it stays put while the pointer moves.
  s.point = it->second.point;
  s.onDismiss = [ui, key] { ui->open.erase(key); };
  Overlay(content, std::move(s));
}

// Not tied to the open map: the dialog shows in every frame in which this is called, and the view
// stops calling it to close it. Without onDismiss, Escape is swallowed and the dialog stays.
void Frame::Modal(Element& content, std::function<void()> onDismiss, std::string key) {
  OverlaySpec s;
  s.key = std::move(key);
  s.modal = true;
  s.onDismiss = std::move(onDismiss);
  Overlay(content, std::move(s));
}

void Frame::Later(std::function<void()> fn) { env_.intents.push_back(std::move(fn)); }

// Answers from the last frame's hit test, since this frame's has not run while the view is being
// built.
bool Frame::Hovered(std::string_view key) const { return env_.ui->hotKeys.count(std::string(key)) > 0; }

// The box from the last frame that was rendered; none if the element was not part of it.
std::optional<Rect> Frame::LastBox(std::string_view key) const {
  auto it = env_.ui->boxes.find(std::string(key));
  if (it == env_.ui->boxes.end()) return std::nullopt;
  return it->second;
}

void Frame::SetTheme(const Theme& t) {
  theme_ = t;
  env_.clearColor = t.background;
}

// The earliest wish wins: several calls, with or without a delay, end up as the soonest of them.
void Frame::RequestFrame() { env_.nextFrame = std::min(env_.nextFrame, env_.now); }

void Frame::RequestFrameAfter(std::chrono::milliseconds delay) {
  env_.nextFrame = std::min(env_.nextFrame, env_.now + delay);
}

namespace {

// A text's key in the host's measures; kind tells sizes, wraps and cuts apart.
uint64_t MeasureKey(const FrameEnv& env, std::string_view text, float size, int weight, float width, uint64_t kind) {
  // Everything that changes the result is mixed in, the window's scale and the font's ratio
  // included, so a change of either simply stops matching the old entries.
  uint64_t h = std::hash<std::string_view>{}(text);
  h = Mix(h, FloatBits(size));
  h = Mix(h, uint64_t(weight));
  h = Mix(h, FloatBits(width));
  h = Mix(h, FloatBits(env.scale));
  h = Mix(h, FloatBits(env.fonts->emToPixels));
  return Mix(h, kind);
}

// A text's width, its lines measured one by one: the toolkit's own measure wraps only at blanks.
float MeasureLines(const FontSet& fonts, std::string_view text, float size, int weight, int* lines = nullptr) {
  ImFont* font = FontFor(fonts, weight);
  const float px = LineHeight(fonts, size);
  float w = 0;
  int n = 0;
  for (size_t a = 0;;) {
    // Without a further line feed, find returns npos and min turns that into the end of the text.
    // A text that ends in a line feed counts one more, empty, line.
    const size_t b = std::min(text.find('\n', a), text.size());
    w = std::max(w, font->CalcTextSizeA(px, FLT_MAX, 0, text.data() + a, text.data() + b).x);
    ++n;
    if (b >= text.size()) break;
    a = b + 1;
  }
  if (lines != nullptr) *lines = n;
  return w;
}

}  // namespace

Vec2 Frame::MeasureRich(const RichContent& rc, float size, int weight) const {
  // A width of 0 asks for no wrapping; the layout is thrown away after its size is read.
  return LayOutRich(*env_.fonts, rc, 0, size, weight)->measured;
}

Vec2 Frame::MeasureText(std::string_view text, float size, int weight, float wrapWidth) const {
  const float line = LineHeight(*env_.fonts, size);
  // An empty text is as tall as one line, so a label does not collapse when its text goes away.
  if (text.empty()) return Vec2{0, line};
  uint64_t key = 0;
  if (env_.measures != nullptr) {
    key = MeasureKey(env_, text, size, weight, wrapWidth, 1);
    if (auto it = env_.measures->sizes.find(key); it != env_.measures->sizes.end()) return it->second;
  }
  Vec2 out;
  // WrapText measures through this function again, but without a wrap width, so the recursion ends
  // there.
  if (wrapWidth > 0) {
    const auto lines = WrapText(*this, text, size, weight, wrapWidth);
    float w = 0;
    for (std::string_view l : lines) w = std::max(w, MeasureText(l, size, weight).x);
    out = Vec2{w, line * float(lines.size())};
  } else {
    int n = 0;
    const float w = MeasureLines(*env_.fonts, text, size, weight, &n);
    // The width is rounded up, so a box of this width does not wrap or cut the text.
    out = Vec2{std::ceil(w), line * float(n)};
  }
  if (env_.measures != nullptr) env_.measures->sizes.emplace(key, out);
  return out;
}

namespace {

// Cuts a text greedily into lines by the same rules as LayOutRich, so plain and rich text wrap
// alike. The lines are views into text with the spaces and tabs at their ends removed.
std::vector<std::string_view> BreakLines(const Frame& frame, std::string_view text, float size, int weight,
                                         float maxWidth) {
  std::vector<std::string_view> lines;
  auto width = [&](size_t a, size_t b) { return frame.MeasureText(text.substr(a, b - a), size, weight).x; };
  auto push = [&](size_t a, size_t b) {
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    lines.push_back(text.substr(a, b - a));
  };
  size_t start = 0, breakAt = std::string_view::npos;
  uint32_t prev = 0;
  float lineWidth = 0;
  for (size_t i = 0; i < text.size();) {
    size_t next;
    const uint32_t c = Decode(text, i, &next);
    if (c == '\n') {
      push(start, i);
      start = next;
      breakAt = std::string_view::npos;
      prev = 0;
      lineWidth = 0;
      i = next;
      continue;
    }
    lineWidth += frame.CharAdvance(c, size, weight);
    // A break may go before c. In "ab cd" that is at c, because the character before it is blank.
    if (i > start && !Blank(c) && !Closing(c) && !Opening(prev) &&
        (Blank(prev) || Breakable(c) || Breakable(prev))) {
      breakAt = i;
    }
    // i > start keeps at least one character on every line, however narrow the width.
    if (!Blank(c) && i > start && lineWidth > maxWidth) {
      const size_t cut = breakAt != std::string_view::npos && breakAt > start ? breakAt : i;
      push(start, cut);
      // Spaces and tabs are dropped at the new line's start; they belong to neither line.
      start = cut;
      while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
      breakAt = std::string_view::npos;
      // The part carried over to the new line, up to and with the current character, is measured
      // afresh.
      lineWidth = start < next ? width(start, next) : 0;
    }
    prev = c;
    i = next;
  }
  // Runs after the loop in any case, so an empty text gives one empty line and a final line feed
  // an empty last one.
  push(start, text.size());
  return lines;
}

}  // namespace

std::vector<std::string_view> WrapText(const Frame& frame, std::string_view text, float size, int weight,
                                       float maxWidth) {
  TextMeasures* kept = frame.env_.measures;
  if (kept == nullptr) return BreakLines(frame, text, size, weight, maxWidth);
  const uint64_t key = MeasureKey(frame.env_, text, size, weight, maxWidth, 2);
  std::vector<std::string_view> lines;
  // Offsets are kept, not views: the same text may lie at another address the next time, and views
  // into the old one would dangle.
  if (auto it = kept->wraps.find(key); it != kept->wraps.end()) {
    lines.reserve(it->second.size());
    for (auto [start, length] : it->second) lines.push_back(text.substr(start, length));
    return lines;
  }
  lines = BreakLines(frame, text, size, weight, maxWidth);
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  spans.reserve(lines.size());
  for (std::string_view l : lines) spans.emplace_back(uint32_t(l.data() - text.data()), uint32_t(l.size()));
  kept->wraps.emplace(key, std::move(spans));
  return lines;
}

float Frame::CharAdvance(uint32_t c, float size, int weight) const {
  return FontFor(*env_.fonts, weight)->GetFontBaked(LineHeight(*env_.fonts, size))->GetCharAdvance(ImWchar(c));
}

// Returns the text as it is when it fits, else its longest beginning that fits together with an
// ellipsis. If not even one character fits, the ellipsis alone is returned, which may still be
// wider than maxWidth.
std::string CutToWidth(const Frame& frame, std::string_view text, float size, int weight, float maxWidth) {
  const std::string ellipsis = "…";
  TextMeasures* kept = frame.env_.measures;
  const uint64_t key = kept != nullptr ? MeasureKey(frame.env_, text, size, weight, maxWidth, 3) : 0;
  if (kept != nullptr) {
    if (auto it = kept->cuts.find(key); it != kept->cuts.end()) {
      // SIZE_MAX stands for a text that fits uncut; any other value is the number of bytes to
      // keep.
      if (it->second == SIZE_MAX) return std::string(text);
      return std::string(text.substr(0, it->second)) + ellipsis;
    }
  }
  auto keep = [&](size_t n) {
    if (kept != nullptr) kept->cuts.emplace(key, n);
  };
  if (frame.MeasureText(text, size, weight).x <= maxWidth) {
    keep(SIZE_MAX);
    return std::string(text);
  }
  // Binary search over code-point boundaries for the longest prefix that fits with the mark.
  std::vector<size_t> cuts{0};
  for (size_t i = 0; i < text.size(); ++i) {
    // A byte of the form 10xxxxxx continues a character, so cutting is allowed only before the
    // others.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && i > 0) cuts.push_back(i);
  }
  size_t lo = 0, hi = cuts.size() - 1;
  std::string candidate;
  while (lo < hi) {
    // Rounded up, because lo = mid would not move forward with hi = lo + 1 if the middle were
    // rounded down.
    const size_t mid = (lo + hi + 1) / 2;
    candidate.assign(text.substr(0, cuts[mid]));
    candidate += ellipsis;
    // Measured directly: the candidates are not worth keeping.
    if (std::ceil(MeasureLines(*frame.env_.fonts, candidate, size, weight)) <= maxWidth) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  keep(cuts[lo]);
  return std::string(text.substr(0, cuts[lo])) + ellipsis;
}

void Frame::Render(Element& root) {
  // Only the first call in a frame counts; later ones return without drawing.
  if (env_.rendered) return;
  env_.rendered = true;
  const Theme& t = theme_;
  ImGuiStyle& style = ImGui::GetStyle();
  // For widgets that the toolkit draws itself, so that they follow the theme.
  style.Colors[ImGuiCol_Text] = ImGui::ColorConvertU32ToFloat4(t.text.Packed());
  style.Colors[ImGuiCol_TextDisabled] = ImGui::ColorConvertU32ToFloat4(t.mutedText.Packed());
  style.Colors[ImGuiCol_TextSelectedBg] = ImGui::ColorConvertU32ToFloat4(t.selection.Packed());
  style.Colors[ImGuiCol_Border] = ImGui::ColorConvertU32ToFloat4(t.border.Packed());
  style.Colors[ImGuiCol_PopupBg] = ImGui::ColorConvertU32ToFloat4(t.surface.Packed());

  // Lay out the window's content, then the overlays over it (they may anchor to its elements).
  Layout layout(*this);
  layout.Resolve(root, t.text, t.fontSize, 400, 0x700, 0);
  layout.Measure(root, env_.windowSize.x);
  layout.Arrange(root, Rect{0, 0, env_.windowSize.x, env_.windowSize.y});
  std::vector<Layout::Layer> layers;
  // Copies the overlay specs: PlaceLayers drops and moves entries without touching the queue.
  for (auto& [content, spec] : overlays_) layers.push_back(Layout::Layer{content, spec});
  layout.PlaceLayers(layers);
  // Emptied here and filled by Collect, so elements that have gone do not keep a box.
  env_.ui->boxes.clear();
  const Rect window{0, 0, env_.windowSize.x, env_.windowSize.y};
  layout.Collect(root, window, false);
  for (Layout::Layer& l : layers) {
    // The backdrop is collected before its content, which puts it behind the dialog and in front
    // of everything below.
    if (l.backdrop != nullptr) layout.Collect(*l.backdrop, window, false);
    layout.Collect(*l.content, window, false);
  }
  layout.Interact(root, layers);
  // After Interact, so that a drag made in this frame is already painted.
  layout.PrepareSelection(root, layers);

  ImGui::SetNextWindowPos(V(0, 0));
  ImGui::SetNextWindowSize(V(env_.windowSize.x, env_.windowSize.y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, V(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  // The toolkit's window only supplies a draw list over the whole area. It takes no input, as
  // Interact has done all hit testing.
  ImGui::Begin("##root", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoInputs);
  ImGui::PushFont(env_.fonts->regular, LineHeight(*env_.fonts, t.fontSize));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  layout.ResetClip();
  layout.Draw(root, dl);
  for (Layout::Layer& l : layers) {
    layout.ResetClip();
    // The same order as in the collecting loop above: what is drawn on top is also hit first.
    if (l.backdrop != nullptr) layout.Draw(*l.backdrop, dl);
    layout.Draw(*l.content, dl);
  }
  layout.DrawTooltip(dl);
  ImGui::PopFont();
  ImGui::End();
  ImGui::PopStyleVar(2);
}

}  // namespace gui

#include "gui/frame.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "base/utf8.h"

namespace gui {
namespace {

ImVec2 V(float x, float y) { return ImVec2(x, y); }

float LineHeight(const FontSet& fonts, float size) { return std::round(size * fonts.emToPixels); }

uint32_t Decode(std::string_view s, size_t i, size_t* next) {
  unsigned int c = 0;
  const int n = ImTextCharFromUtf8(&c, s.data() + i, s.data() + s.size());
  *next = i + size_t(std::max(1, n));
  return c;
}

// Ideographs, kana, Hangul, full-width forms and emoji: a line may break next to each.
bool Breakable(uint32_t c) {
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

bool Blank(uint32_t c) { return c == ' ' || c == '\t' || c == 0x3000; }

}  // namespace

// Measures, places and draws one element tree.
class Layout {
 public:
  explicit Layout(Frame& f) : f_(f), fonts_(*f.env_.fonts) {}

  void Resolve(Element& e, Color fg, float size, int weight) {
    if (e.hasFg_) fg = e.fg_;
    if (e.fontSize_ > 0) size = e.fontSize_;
    if (e.weight_ > 0) weight = e.weight_;
    e.rfg_ = fg;
    e.rsize_ = size;
    e.rweight_ = weight;
    for (Element* c : e.children_) Resolve(*c, fg, size, weight);
  }

  // The element's outer size when given at most availW across.
  Vec2 Measure(Element& e, float availW) {
    if (e.measuredFor_ == availW) return e.measured_;
    const float padW = e.pad_.left + e.pad_.right, padH = e.pad_.top + e.pad_.bottom;
    const bool fixedW = e.width_.kind == Length::Fixed, fixedH = e.height_.kind == Length::Fixed;
    const float outerW = fixedW ? e.width_.value : availW;
    const float inner = std::max(0.0f, outerW - padW);
    Vec2 content;
    switch (e.kind_) {
      case Element::Kind::Text: {
        const float wrap = e.singleLine_ ? 0 : inner;
        content = f_.MeasureText(e.text_, e.rsize_, e.rweight_, wrap);
        if (e.singleLine_) content.x = std::min(content.x, inner);
        break;
      }
      case Element::Kind::Input: {
        const float line = LineHeight(fonts_, e.rsize_);
        int lines = 1;
        if (e.maxLines_ > 1 && e.value_ != nullptr) {
          lines = 1 + int(std::count(e.value_->begin(), e.value_->end(), '\n'));
        }
        lines = std::clamp(lines, e.minLines_, std::max(e.minLines_, e.maxLines_));
        content = Vec2{inner, line * lines + (e.maxLines_ > 1 ? 8.0f : 0.0f)};
        break;
      }
      case Element::Kind::Icon:
      case Element::Kind::Image:
      case Element::Kind::Paint:
        break;
      case Element::Kind::Row:
      case Element::Kind::Column:
      case Element::Kind::Stack: {
        const bool row = e.kind_ == Element::Kind::Row, col = e.kind_ == Element::Kind::Column;
        int n = 0;
        for (Element* c : e.children_) {
          Vec2 s = Measure(*c, inner);
          if (c->absolute_) {
            content.x = std::max(content.x, c->ax_ + s.x);
            content.y = std::max(content.y, c->ay_ + s.y);
            continue;
          }
          if (row) {
            content.x += s.x + (n > 0 ? e.gap_ : 0);
            content.y = std::max(content.y, s.y);
          } else if (col) {
            content.y += s.y + (n > 0 ? e.gap_ : 0);
            content.x = std::max(content.x, s.x);
          } else {
            content.x = std::max(content.x, s.x);
            content.y = std::max(content.y, s.y);
          }
          ++n;
        }
        break;
      }
    }
    Vec2 out{content.x + padW, content.y + padH};
    if (fixedW) out.x = e.width_.value;
    if (fixedH) out.y = e.height_.value;
    out.x = std::max(out.x, e.minW_);
    out.y = std::max(out.y, e.minH_);
    e.measuredFor_ = availW;
    e.measured_ = out;
    return out;
  }

  void Arrange(Element& e, Rect r) {
    e.box_ = r;
    const Rect in{r.x + e.pad_.left, r.y + e.pad_.top, std::max(0.0f, r.w - e.pad_.left - e.pad_.right),
                  std::max(0.0f, r.h - e.pad_.top - e.pad_.bottom)};
    if (e.children_.empty()) return;
    const bool row = e.kind_ == Element::Kind::Row, col = e.kind_ == Element::Kind::Column;
    std::vector<Element*> flow;
    for (Element* c : e.children_) {
      if (c->absolute_) {
        Vec2 s = Measure(*c, in.w);
        Arrange(*c, Rect{r.x + c->ax_, r.y + c->ay_, s.x, s.y});
      } else {
        flow.push_back(c);
      }
    }
    if (flow.empty()) return;
    if (!row && !col) {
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
    float total = e.gap_ * float(n - 1), growSum = 0;
    for (size_t i = 0; i < n; ++i) {
      Element& c = *flow[i];
      const Length& mainLen = row ? c.width_ : c.height_;
      const Length& crossLen = row ? c.height_ : c.width_;
      const bool grows = c.growMain_ || mainLen.kind == Length::Grow;
      if (!row) {  // a column decides widths first: heights depend on them
        if (crossLen.kind == Length::Fixed) {
          cross[i] = crossLen.value;
        } else if (crossLen.kind == Length::Grow || e.align_ == Align::Stretch) {
          cross[i] = crossSize;
        } else {
          cross[i] = std::min(Measure(c, crossSize).x, crossSize);
        }
      }
      if (mainLen.kind == Length::Fixed) {
        basis[i] = mainLen.value;
      } else if (grows) {
        basis[i] = row ? c.minW_ : c.minH_;
        growSum += c.growMain_ ? (c.growWeight_ > 0 ? c.growWeight_ : 1) : (mainLen.value > 0 ? mainLen.value : 1);
      } else {
        basis[i] = row ? Measure(c, in.w).x : Measure(c, cross[i]).y;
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
            basis[i] = std::max(row ? c.minW_ : c.minH_, basis[i] - over * basis[i] / shrinkable);
          }
        }
      }
      free = 0;
    }
    float pos = 0, extraGap = 0;
    if (free > 0) {
      switch (e.justify_) {
        case Justify::Center: pos = free / 2; break;
        case Justify::End: pos = free; break;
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
          h = Measure(c, basis[i]).y;
        }
        Arrange(c, Rect{in.x + pos, in.y + Offset(e.align_, crossSize - h), basis[i], h});
      } else {
        Arrange(c, Rect{in.x + Offset(e.align_, crossSize - cross[i]), in.y + pos, cross[i], basis[i]});
      }
      pos += basis[i] + e.gap_ + extraGap;
    }
  }

  void Draw(Element& e, ImDrawList* dl, int index) {
    if (e.key_.empty()) {
      ImGui::PushID(index);
    } else {
      ImGui::PushID(e.key_.c_str());
    }
    const Rect& b = e.box_;
    const ImVec2 p0 = V(b.x, b.y), p1 = V(b.x + b.w, b.y + b.h);
    const bool sized = b.w > 0 && b.h > 0;
    const bool control = e.kind_ != Element::Kind::Input && (e.interactive_ || !e.label_.empty());
    if (control && sized) {
      ImGui::SetCursorScreenPos(p0);
      ImGui::SetNextItemAllowOverlap();
      const bool clicked = ImGui::InvisibleButton("##el", V(b.w, b.h));
      if (e.disabled_) {
        e.hovered_ = e.pressed_ = false;
      } else {
        e.hovered_ = ImGui::IsItemHovered();
        e.pressed_ = ImGui::IsItemActive();
        if (clicked && e.onClick_) e.onClick_();
      }
      if (e.dragsWindow_) {
        f_.env_.dragRects.push_back(b);
      } else if (e.interactive_) {
        f_.env_.controlRects.push_back(b);
      }
    }
    if (e.hasShadow_ && sized) {
      const Shadow& s = e.shadow_;
      constexpr int kLayers = 4;
      for (int i = kLayers; i >= 1; --i) {
        const float grow = s.blur * float(i) / kLayers / 2;
        Color c = s.color;
        c.a = uint8_t(std::lround(s.color.a / double(kLayers)));
        dl->AddRectFilled(V(p0.x + s.dx - grow, p0.y + s.dy - grow), V(p1.x + s.dx + grow, p1.y + s.dy + grow),
                          c.Packed(), e.radius_ + grow);
      }
    }
    Color fill = e.fill_;
    bool hasFill = e.hasFill_;
    if (e.states_) {
      fill = e.pressed_ ? e.pressedFill_ : e.hovered_ ? e.hover_ : e.rest_;
      hasFill = true;
    }
    if (hasFill) e.drawnFill_ = fill;
    if (hasFill && fill.a > 0 && sized) dl->AddRectFilled(p0, p1, fill.Packed(), e.radius_);
    if (e.borderW_ > 0 && e.border_.a > 0 && sized) {
      const float h = e.borderW_ / 2;
      dl->AddRect(V(p0.x + h, p0.y + h), V(p1.x - h, p1.y - h), e.border_.Packed(), std::max(0.0f, e.radius_ - h), 0,
                  e.borderW_);
    }
    switch (e.kind_) {
      case Element::Kind::Text: DrawText(e, dl); break;
      case Element::Kind::Icon:
        if (e.svg_ != nullptr) DrawSvg(dl, *e.svg_, b.x, b.y, b.w, b.h, e.rfg_);
        break;
      case Element::Kind::Image:
        if (e.texture_ != 0) {
          dl->AddImageRounded(ImTextureRef(ImTextureID(e.texture_)), p0, p1, V(0, 0), V(1, 1), IM_COL32_WHITE, e.radius_);
        }
        break;
      case Element::Kind::Input: DrawInput(e); break;
      case Element::Kind::Paint:
        if (e.paint_) e.paint_(dl, b);
        break;
      default: break;
    }
    if (e.clip_) dl->PushClipRect(p0, p1, true);
    for (size_t i = 0; i < e.children_.size(); ++i) Draw(*e.children_[i], dl, int(i));
    if (e.clip_) dl->PopClipRect();
    if (e.over_) e.over_(dl, b);
    if (!e.label_.empty()) {
      f_.env_.a11y.push_back(A11yEntry{e.label_, e.role_, b, !e.disabled_, e.selected_});
    }
    ImGui::PopID();
  }

 private:
  static float Offset(Align a, float free) {
    if (free <= 0) return a == Align::Center ? free / 2 : 0;
    return a == Align::Center ? free / 2 : a == Align::End ? free : 0;
  }

  void DrawText(Element& e, ImDrawList* dl) {
    if (e.text_.empty()) return;
    ImFont* font = FontFor(fonts_, e.rweight_);
    const float px = LineHeight(fonts_, e.rsize_);
    const Rect& b = e.box_;
    if (e.singleLine_) {
      std::string cut = CutToWidth(f_, e.text_, e.rsize_, e.rweight_, b.w);
      const float w = font->CalcTextSizeA(px, FLT_MAX, 0, cut.data(), cut.data() + cut.size()).x;
      const float x = b.x + Offset(e.textAlign_, b.w - w);
      dl->AddText(font, px, V(std::round(x), std::round(b.y + (b.h - px) / 2)), e.rfg_.Packed(), cut.data(),
                  cut.data() + cut.size());
      return;
    }
    float y = b.y;
    for (std::string_view l : WrapText(f_, e.text_, e.rsize_, e.rweight_, std::max(1.0f, b.w))) {
      const float w = e.textAlign_ == Align::Start ? 0 : font->CalcTextSizeA(px, FLT_MAX, 0, l.data(), l.data() + l.size()).x;
      dl->AddText(font, px, V(std::round(b.x + Offset(e.textAlign_, b.w - w)), std::round(y)), e.rfg_.Packed(), l.data(),
                  l.data() + l.size());
      y += px;
    }
  }

  void DrawInput(Element& e) {
    const Rect& b = e.box_;
    if (b.w <= 0 || b.h <= 0 || e.value_ == nullptr) return;
    const Theme& t = f_.theme();
    ImFont* font = FontFor(fonts_, e.rweight_);
    const float px = LineHeight(fonts_, e.rsize_);
    ImGui::PushFont(font, px);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, 0);
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, 0);
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, 0);
    ImGui::PushStyleColor(ImGuiCol_Text, e.rfg_.Packed());
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, t.mutedText.Packed());
    ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, t.selection.Packed());
    const bool multi = e.maxLines_ > 1;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, V(0, multi ? 4.0f : std::max(0.0f, (b.h - px) / 2)));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    ImGui::SetCursorScreenPos(V(b.x, b.y));
    bool changed;
    if (multi) {
      changed = ImGui::InputTextMultiline("##input", e.value_, V(b.w, b.h), ImGuiInputTextFlags_NoHorizontalScroll);
      if (e.value_->empty() && !ImGui::IsItemActive() && !e.placeholder_.empty()) {
        ImGui::GetWindowDrawList()->AddText(font, px, V(b.x, b.y + 4), t.mutedText.Packed(), e.placeholder_.c_str());
      }
    } else {
      ImGui::SetNextItemWidth(b.w);
      changed = ImGui::InputTextWithHint("##input", e.placeholder_.c_str(), e.value_);
    }
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(6);
    ImGui::PopFont();
    f_.env_.controlRects.push_back(b);
    if (changed && e.onChange_) e.onChange_();
    if (e.label_.empty()) f_.env_.a11y.push_back(A11yEntry{e.placeholder_, "text field", b, true, false});
  }

  Frame& f_;
  const FontSet& fonts_;
};

Frame::Frame(FrameEnv& env) : env_(env), theme_(StockTheme(env.prefs.dark)) { env_.clearColor = theme_.background; }

Element& Frame::Make(Element::Kind kind) {
  arena_.emplace_back();
  Element& e = arena_.back();
  e.kind_ = kind;
  return e;
}

Element& Frame::Row() { return Make(Element::Kind::Row); }
Element& Frame::Column() { return Make(Element::Kind::Column); }
Element& Frame::Stack() { return Make(Element::Kind::Stack); }
Element& Frame::Spacer() { return Make(Element::Kind::Column).Grow(1); }

Element& Frame::Text(std::string text) {
  Element& e = Make(Element::Kind::Text);
  e.text_ = std::move(text);
  return e;
}

Element& Frame::Icon(const Svg& svg, float w, float h) {
  Element& e = Make(Element::Kind::Icon).Size(w, h).NoShrink();
  e.svg_ = &svg;
  return e;
}

Element& Frame::Image(TextureId texture, float w, float h) {
  Element& e = Make(Element::Kind::Image).Size(w, h);
  e.texture_ = texture;
  return e;
}

Element& Frame::Input(std::string* value, std::string key) {
  Element& e = Make(Element::Kind::Input).Key(std::move(key));
  e.value_ = value;
  return e;
}

Element& Frame::Paint(PaintFn fn) {
  Element& e = Make(Element::Kind::Paint);
  e.paint_ = std::move(fn);
  return e;
}

void Frame::SetTheme(const Theme& t) {
  theme_ = t;
  env_.clearColor = t.background;
}

void Frame::RequestFrame() { env_.nextFrame = std::min(env_.nextFrame, env_.now); }

void Frame::RequestFrameAfter(std::chrono::milliseconds delay) {
  env_.nextFrame = std::min(env_.nextFrame, env_.now + delay);
}

Vec2 Frame::MeasureText(std::string_view text, float size, int weight, float wrapWidth) const {
  const float line = LineHeight(*env_.fonts, size);
  if (text.empty()) return Vec2{0, line};
  if (wrapWidth > 0) {
    const auto lines = WrapText(*this, text, size, weight, wrapWidth);
    float w = 0;
    for (std::string_view l : lines) w = std::max(w, MeasureText(l, size, weight).x);
    return Vec2{w, line * float(lines.size())};
  }
  ImFont* font = FontFor(*env_.fonts, weight);
  // Lines are measured one by one: the toolkit's own measure wraps only at blanks.
  float w = 0;
  int n = 0;
  for (size_t a = 0;;) {
    const size_t b = std::min(text.find('\n', a), text.size());
    w = std::max(w, font->CalcTextSizeA(line, FLT_MAX, 0, text.data() + a, text.data() + b).x);
    ++n;
    if (b >= text.size()) break;
    a = b + 1;
  }
  return Vec2{std::ceil(w), line * float(n)};
}

std::vector<std::string_view> WrapText(const Frame& frame, std::string_view text, float size, int weight,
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
    if (i > start && !Blank(c) && !Closing(c) && !Opening(prev) &&
        (Blank(prev) || Breakable(c) || Breakable(prev))) {
      breakAt = i;
    }
    if (!Blank(c) && i > start && lineWidth > maxWidth) {
      const size_t cut = breakAt != std::string_view::npos && breakAt > start ? breakAt : i;
      push(start, cut);
      start = cut;
      while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
      breakAt = std::string_view::npos;
      lineWidth = start < next ? width(start, next) : 0;
    }
    prev = c;
    i = next;
  }
  push(start, text.size());
  return lines;
}

float Frame::CharAdvance(uint32_t c, float size, int weight) const {
  return FontFor(*env_.fonts, weight)->GetFontBaked(LineHeight(*env_.fonts, size))->GetCharAdvance(ImWchar(c));
}

std::string CutToWidth(const Frame& frame, std::string_view text, float size, int weight, float maxWidth) {
  if (frame.MeasureText(text, size, weight).x <= maxWidth) return std::string(text);
  const std::string ellipsis = "…";
  // Binary search over code-point boundaries for the longest prefix that fits with the mark.
  std::vector<size_t> cuts{0};
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && i > 0) cuts.push_back(i);
  }
  size_t lo = 0, hi = cuts.size() - 1;
  while (lo < hi) {
    const size_t mid = (lo + hi + 1) / 2;
    std::string candidate = std::string(text.substr(0, cuts[mid])) + ellipsis;
    if (frame.MeasureText(candidate, size, weight).x <= maxWidth) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return std::string(text.substr(0, cuts[lo])) + ellipsis;
}

void Frame::Render(Element& root) {
  if (env_.rendered) return;
  env_.rendered = true;
  const Theme& t = theme_;
  ImGuiStyle& style = ImGui::GetStyle();
  style.Colors[ImGuiCol_Text] = ImGui::ColorConvertU32ToFloat4(t.text.Packed());
  style.Colors[ImGuiCol_TextDisabled] = ImGui::ColorConvertU32ToFloat4(t.mutedText.Packed());
  style.Colors[ImGuiCol_TextSelectedBg] = ImGui::ColorConvertU32ToFloat4(t.selection.Packed());
  style.Colors[ImGuiCol_NavCursor] = ImGui::ColorConvertU32ToFloat4(t.focusRing.Packed());
  style.Colors[ImGuiCol_Border] = ImGui::ColorConvertU32ToFloat4(t.border.Packed());
  style.Colors[ImGuiCol_PopupBg] = ImGui::ColorConvertU32ToFloat4(t.surface.Packed());
  style.Colors[ImGuiCol_ScrollbarGrab] = ImGui::ColorConvertU32ToFloat4(t.scrollbar.Packed());
  style.Colors[ImGuiCol_InputTextCursor] = ImGui::ColorConvertU32ToFloat4(t.text.Packed());
  style.ScrollbarSize = t.scrollbarWidth;
  style.FrameRounding = t.radius;

  Layout layout(*this);
  layout.Resolve(root, t.text, t.fontSize, 400);
  layout.Measure(root, env_.windowSize.x);
  layout.Arrange(root, Rect{0, 0, env_.windowSize.x, env_.windowSize.y});

  ImGui::SetNextWindowPos(V(0, 0));
  ImGui::SetNextWindowSize(V(env_.windowSize.x, env_.windowSize.y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, V(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin("##root", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PushFont(env_.fonts->regular, LineHeight(*env_.fonts, t.fontSize));
  layout.Draw(root, ImGui::GetWindowDrawList(), 0);
  ImGui::PopFont();
  ImGui::End();
  ImGui::PopStyleVar(2);
}

}  // namespace gui

/*
 * Turns SVG text into flattened outlines once, then fills and strokes them at whatever size is
 * asked for. ParseSvg cuts the text into tags, combines the root's paint with each shape's own,
 * and stores contours in view-box units, while circles stay a centre and a radius. A malformed
 * tag, an unsupported element or a bad path fails the whole image instead of dropping one shape.
 * DrawSvg maps the stored points into the target box, drops near-duplicates and passes stroked
 * contours on to StrokeContour. A shape's contours and closed flags are parallel lists, so code
 * that adds to one must add to the other.
 */
#include "gui/svg.h"

#include <imgui.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

namespace gui {
namespace {

// Segments per Bézier curve, whatever its length. The count is fixed at parse time, so raising it
// smooths large drawings but adds points to every stored curve.
constexpr int kCurveSteps = 12;

// Only an end tag sets closing; a self-closing tag looks the same here as an opening one.
struct Tag {
  std::string name;
  std::map<std::string, std::string> attrs;
  bool closing = false;
};

// Returns a bare error, which callers wrap in tl::unexpected themselves.
base::Error Bad(std::string what) { return base::Error("图标格式不正确：" + what, base::ErrorKind::Invalid); }

// Splits the text into tags; text between tags and comments are ignored.
base::Result<std::vector<Tag>> Tags(std::string_view s) {
  std::vector<Tag> out;
  size_t i = 0;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    // Comments are handled before the search for '>' because a comment may contain that character
    // itself.
    if (s.substr(i, 4) == "<!--") {
      size_t e = s.find("-->", i);
      if (e == std::string_view::npos) return tl::unexpected(Bad("注释没有结束"));
      i = e + 3;
      continue;
    }
    size_t e = s.find('>', i);
    if (e == std::string_view::npos) return tl::unexpected(Bad("标签没有结束"));
    std::string_view body = s.substr(i + 1, e - i - 1);
    i = e + 1;
    // XML declarations and doctype lines hold nothing to draw.
    if (!body.empty() && (body[0] == '?' || body[0] == '!')) continue;
    Tag t;
    if (!body.empty() && body[0] == '/') {
      t.closing = true;
      body.remove_prefix(1);
    }
    // The slash of a self-closing tag goes before the attributes are read; left in, it would be
    // taken for an attribute name and fail for having no value.
    if (!body.empty() && body.back() == '/') body.remove_suffix(1);
    size_t p = 0;
    while (p < body.size() && !std::isspace((unsigned char)body[p])) ++p;
    t.name = std::string(body.substr(0, p));
    while (p < body.size()) {
      while (p < body.size() && std::isspace((unsigned char)body[p])) ++p;
      if (p >= body.size()) break;
      size_t k = p;
      while (p < body.size() && body[p] != '=' && !std::isspace((unsigned char)body[p])) ++p;
      std::string key(body.substr(k, p - k));
      while (p < body.size() && std::isspace((unsigned char)body[p])) ++p;
      if (p >= body.size() || body[p] != '=') return tl::unexpected(Bad("属性 " + key + " 没有值"));
      ++p;
      while (p < body.size() && std::isspace((unsigned char)body[p])) ++p;
      if (p >= body.size() || (body[p] != '"' && body[p] != '\'')) return tl::unexpected(Bad("属性值缺少引号"));
      const char q = body[p++];
      size_t v = body.find(q, p);
      if (v == std::string_view::npos) return tl::unexpected(Bad("属性值没有结束"));
      // Values are stored raw, with no entity decoding, and a repeated attribute replaces the
      // earlier one.
      t.attrs[key] = std::string(body.substr(p, v - p));
      p = v + 1;
    }
    if (t.name.empty()) return tl::unexpected(Bad("空标签"));
    out.push_back(std::move(t));
  }
  return out;
}

// Number lists as SVG writes them: separators are blanks or commas, a sign or a second dot
// starts a new number ("1-2" and "0.5.5").
class Numbers {
 public:
  // Keeps a view and not a copy, so the text must outlive the reader.
  explicit Numbers(std::string_view s) : s_(s) {}
  void Skip() {
    while (i_ < s_.size() && (std::isspace((unsigned char)s_[i_]) || s_[i_] == ',')) ++i_;
  }
  // Moves past separators as a side effect. A sign or dot alone is enough for true, so Next can
  // still fail afterwards.
  bool AtNumber() {
    Skip();
    return i_ < s_.size() && (std::isdigit((unsigned char)s_[i_]) || s_[i_] == '-' || s_[i_] == '+' || s_[i_] == '.');
  }
  // On failure out is untouched, but the position may already have moved past blanks, a sign or a
  // dot; callers treat that as the end of the list or as an error.
  bool Next(float& out) {
    if (!AtNumber()) return false;
    size_t start = i_;
    if (s_[i_] == '-' || s_[i_] == '+') ++i_;
    bool dot = false, digits = false;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (std::isdigit((unsigned char)c)) {
        digits = true;
      } else if (c == '.' && !dot) {
        dot = true;
      } else if ((c == 'e' || c == 'E') && digits) {
        ++i_;
        // The exponent's sign is consumed here, or "1e-2" would break off at the minus and start a
        // second number.
        if (i_ < s_.size() && (s_[i_] == '-' || s_[i_] == '+')) ++i_;
        continue;
      } else {
        break;
      }
      ++i_;
    }
    if (!digits) return false;
    // The copy gives strtof a terminated string; the view may run straight on into the next
    // number.
    out = std::strtof(std::string(s_.substr(start, i_ - start)).c_str(), nullptr);
    return true;
  }
  // A flag of an arc: one digit, possibly not separated from what follows.
  bool Flag(float& out) {
    Skip();
    if (i_ < s_.size() && (s_[i_] == '0' || s_[i_] == '1')) {
      out = float(s_[i_++] - '0');
      return true;
    }
    return false;
  }
  size_t pos() const { return i_; }
  void set(size_t p) { i_ = p; }
  std::string_view s_;

 private:
  size_t i_ = 0;
};

// The default applies just to a missing attribute. Text that is no number reads as 0, and a
// trailing unit is ignored, so "2px" gives 2.
float Attr(const Tag& t, const char* key, float def = 0) {
  auto it = t.attrs.find(key);
  if (it == t.attrs.end()) return def;
  return std::strtof(it->second.c_str(), nullptr);
}

// Appends a flattened elliptical arc to pts, converting SVG's endpoint form to a centre and two
// angles. The start point p0 is not added, since the caller's contour already ends there.
void Arc(std::vector<Vec2>& pts, Vec2 p0, float rx, float ry, float phiDeg, bool large, bool sweep, Vec2 p1) {
  // With a zero radius the arc degenerates to a straight line to its end.
  if (rx == 0 || ry == 0) {
    pts.push_back(p1);
    return;
  }
  rx = std::fabs(rx);
  ry = std::fabs(ry);
  const double phi = phiDeg * M_PI / 180.0, cp = std::cos(phi), sp = std::sin(phi);
  const double dx = (p0.x - p1.x) / 2.0, dy = (p0.y - p1.y) / 2.0;
  const double x1 = cp * dx + sp * dy, y1 = -sp * dx + cp * dy;
  // Above 1 the radii are too small to span the two end points, so both grow by the square root.
  // With ends 10 apart and both radii 3, lambda is 25/9 and the radii become 5.
  double lambda = x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
  if (lambda > 1) {
    rx *= std::sqrt(lambda);
    ry *= std::sqrt(lambda);
  }
  const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
  const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
  // Rounding can push the numerator slightly below zero when the ellipse only just fits, and the
  // clamp keeps the square root from giving NaN.
  double co = den == 0 ? 0 : std::sqrt(std::max(0.0, num / den));
  // Two ellipses pass through both points; the pair of flags picks which centre is used.
  if (large == sweep) co = -co;
  const double cxp = co * rx * y1 / ry, cyp = -co * ry * x1 / rx;
  const double cx = cp * cxp - sp * cyp + (p0.x + p1.x) / 2.0;
  const double cy = sp * cxp + cp * cyp + (p0.y + p1.y) / 2.0;
  auto angle = [](double ux, double uy, double vx, double vy) {
    return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  };
  const double t1 = angle(1, 0, (x1 - cxp) / rx, (y1 - cyp) / ry);
  double dt = angle((x1 - cxp) / rx, (y1 - cyp) / ry, (-x1 - cxp) / rx, (-y1 - cyp) / ry);
  // The angle comes back between -π and π, so a full turn is added or taken off until its sign
  // matches the sweep direction.
  if (!sweep && dt > 0) dt -= 2 * M_PI;
  if (sweep && dt < 0) dt += 2 * M_PI;
  // One segment per 15 degrees and at least four: an arc of 100 degrees gets 7.
  const int steps = std::max(4, int(std::ceil(std::fabs(dt) / (M_PI / 12))));
  for (int i = 1; i <= steps; ++i) {
    const double t = t1 + dt * i / steps;
    const double ex = rx * std::cos(t), ey = ry * std::sin(t);
    pts.push_back(Vec2{float(cp * ex - sp * ey + cx), float(sp * ex + cp * ey + cy)});
  }
  // The computed last point may be off by rounding; the exact end keeps the next segment joined to
  // it.
  pts.back() = p1;
}

// Runs the path commands with a current point p and a contour under construction, cur. A contour
// is moved into the shape by flush, at each "M", each "Z" and the end of the data.
base::Status ParsePath(std::string_view d, SvgShape& shape) {
  Numbers n(d);
  std::vector<Vec2> cur;
  Vec2 p{}, start{}, lastCtrl{};
  char cmd = 0, prev = 0;
  auto flush = [&](bool closed) {
    // A closed single point stays as one point, which DrawSvg paints as a dot when the shape is
    // stroked.
    if (cur.size() >= 2 || (cur.size() == 1 && closed)) {
      shape.contours.push_back(cur);
      shape.closed.push_back(closed);
    } else if (cur.size() == 1) {
      shape.contours.push_back({cur[0], cur[0]});  // a lone point draws as a round dot
      shape.closed.push_back(false);
    }
    cur.clear();
  };
  while (true) {
    n.Skip();
    if (n.pos() >= d.size()) break;
    char c = d[n.pos()];
    if (std::isalpha((unsigned char)c)) {
      cmd = c;
      n.set(n.pos() + 1);
    } else if (cmd == 0) {
      // Numbers without a letter repeat the last command, except that pairs after a move become
      // lines: "m1 1 2 0" moves to (1, 1) and draws to (3, 1).
      return base::Fail("图标路径不正确。", base::ErrorKind::Invalid);
    } else if (cmd == 'M') {
      cmd = 'L';
    } else if (cmd == 'm') {
      cmd = 'l';
    }
    const bool rel = std::islower((unsigned char)cmd);
    const char up = char(std::toupper((unsigned char)cmd));
    auto num = [&](float& v) { return n.Next(v); };
    auto abs = [&](float x, float y) { return rel ? Vec2{p.x + x, p.y + y} : Vec2{x, y}; };
    float a, b, c1, c2, e1, e2;
    if (up != 'M' && up != 'Z' && cur.empty()) cur.push_back(p);  // drawing on after a "Z"
    switch (up) {
      case 'M':
        if (!num(a) || !num(b)) return base::Fail("图标路径不正确。", base::ErrorKind::Invalid);
        // The previous contour is stored as open before p changes and a new one begins.
        flush(false);
        p = abs(a, b);
        start = p;
        cur.push_back(p);
        break;
      case 'L':
        if (!num(a) || !num(b)) return base::Fail("图标路径不正确。", base::ErrorKind::Invalid);
        p = abs(a, b);
        cur.push_back(p);
        break;
      case 'H':
        if (!num(a)) return base::Fail("图标路径不正确。", base::ErrorKind::Invalid);
        p.x = rel ? p.x + a : a;
        cur.push_back(p);
        break;
      case 'V':
        if (!num(a)) return base::Fail("图标路径不正确。", base::ErrorKind::Invalid);
        p.y = rel ? p.y + a : a;
        cur.push_back(p);
        break;
      case 'C':
      case 'S': {
        Vec2 k1;
        if (up == 'C') {
          if (!num(a) || !num(b)) return base::Fail("图标路径不正确。", base::ErrorKind::Invalid);
          k1 = abs(a, b);
        } else {
          const char pu = char(std::toupper((unsigned char)prev));
          // A smooth curve mirrors the last control point about the current point: with p at (10,
          // 0) and the control at (8, 3) it is (12, -3). After any other kind of command lastCtrl
          // is stale, so p itself serves, which is why prev is tracked.
          k1 = (pu == 'C' || pu == 'S') ? Vec2{2 * p.x - lastCtrl.x, 2 * p.y - lastCtrl.y} : p;
        }
        if (!num(c1) || !num(c2) || !num(e1) || !num(e2)) return base::Fail("图标路径不正确。", base::ErrorKind::Invalid);
        const Vec2 k2 = abs(c1, c2), end = abs(e1, e2), p0 = p;
        // Starts at 1 because p0 is already in cur; the last step has t = 1 and lands on the end
        // point.
        for (int i = 1; i <= kCurveSteps; ++i) {
          const float t = float(i) / kCurveSteps, u = 1 - t;
          cur.push_back(Vec2{u * u * u * p0.x + 3 * u * u * t * k1.x + 3 * u * t * t * k2.x + t * t * t * end.x,
                             u * u * u * p0.y + 3 * u * u * t * k1.y + 3 * u * t * t * k2.y + t * t * t * end.y});
        }
        lastCtrl = k2;
        p = end;
        break;
      }
      case 'Q':
      case 'T': {
        Vec2 k;
        if (up == 'Q') {
          if (!num(a) || !num(b)) return base::Fail("图标路径不正确。", base::ErrorKind::Invalid);
          k = abs(a, b);
        } else {
          const char pu = char(std::toupper((unsigned char)prev));
          k = (pu == 'Q' || pu == 'T') ? Vec2{2 * p.x - lastCtrl.x, 2 * p.y - lastCtrl.y} : p;
        }
        if (!num(e1) || !num(e2)) return base::Fail("图标路径不正确。", base::ErrorKind::Invalid);
        const Vec2 end = abs(e1, e2), p0 = p;
        for (int i = 1; i <= kCurveSteps; ++i) {
          const float t = float(i) / kCurveSteps, u = 1 - t;
          cur.push_back(Vec2{u * u * p0.x + 2 * u * t * k.x + t * t * end.x, u * u * p0.y + 2 * u * t * k.y + t * t * end.y});
        }
        lastCtrl = k;
        p = end;
        break;
      }
      case 'A': {
        float lf, sf;
        // The flags need their own reader: in "a1 1 0 013 3" they are 0 and 1 and the end is (3,
        // 3), while Next would swallow "013" as one number.
        if (!num(a) || !num(b) || !num(c1) || !n.Flag(lf) || !n.Flag(sf) || !num(e1) || !num(e2)) {
          return base::Fail("图标路径不正确。", base::ErrorKind::Invalid);
        }
        const Vec2 end = abs(e1, e2);
        Arc(cur, p, a, b, c1, lf != 0, sf != 0, end);
        p = end;
        break;
      }
      case 'Z':
        flush(true);
        // Closing returns to the contour's start, so a relative command that follows is measured
        // from there.
        p = start;
        break;
      default:
        return base::Fail("图标路径不正确。", base::ErrorKind::Invalid);
    }
    prev = cmd;
  }
  flush(false);
  return base::Ok();
}

// Stops at the first thing that is not a number, and an x without its y is dropped: "1,2 3" gives
// one point.
std::vector<Vec2> Points(const std::string& s) {
  Numbers n(s);
  std::vector<Vec2> out;
  float x, y;
  while (n.Next(x) && n.Next(y)) out.push_back(Vec2{x, y});
  return out;
}

void RoundRect(SvgShape& sh, float x, float y, float w, float h, float r) {
  // The radius is held to half the shorter side so that corners cannot overlap: a 10 × 4 box with
  // radius 5 gets 2.
  r = std::min({r, w / 2, h / 2});
  std::vector<Vec2> pts;
  auto corner = [&](float cx, float cy, float a0) {
    if (r <= 0) {
      pts.push_back(Vec2{cx, cy});
      return;
    }
    for (int i = 0; i <= 6; ++i) {
      const float a = a0 + float(M_PI / 2) * i / 6;
      pts.push_back(Vec2{cx + r * std::cos(a), cy + r * std::sin(a)});
    }
  };
  // Corners run clockwise on screen from the top right, y pointing down. A rounded corner adds
  // seven points, and the straight sides come from joining one corner's last point to the next
  // one's first.
  corner(x + w - r, y + r, -float(M_PI) / 2);
  corner(x + w - r, y + h - r, 0);
  corner(x + r, y + h - r, float(M_PI) / 2);
  corner(x + r, y + r, float(M_PI));
  sh.contours.push_back(std::move(pts));
  sh.closed.push_back(true);
}

struct Paint {
  bool fill = false, stroke = true;
  float width = 2;
};

// Starts from the parent's paint and overrides just what the tag states. Any value but "none"
// turns painting on; the colour itself is discarded, because DrawSvg uses one colour for
// everything.
Paint Inherit(const Paint& parent, const Tag& t) {
  Paint p = parent;
  auto paintOf = [](const std::string& v) { return v != "none"; };
  if (auto it = t.attrs.find("fill"); it != t.attrs.end()) p.fill = paintOf(it->second);
  if (auto it = t.attrs.find("stroke"); it != t.attrs.end()) p.stroke = paintOf(it->second);
  if (t.attrs.count("stroke-width")) p.width = Attr(t, "stroke-width", 2);
  return p;
}

}  // namespace

base::Result<Svg> ParseSvg(std::string_view text) {
  auto tags = Tags(text);
  if (!tags) return tl::unexpected(tags.error());
  Svg svg;
  // Setting the lowest bit keeps the hash from being 0, the value reserved for images not read
  // from text.
  svg.source = std::hash<std::string_view>{}(text) | 1;
  bool root = false, ended = false;
  Paint rootPaint{true, false, 1};  // SVG's own defaults: black fill, no stroke
  for (const Tag& t : *tags) {
    if (t.name == "svg") {
      if (t.closing) {
        ended = true;
        continue;
      }
      root = true;
      if (auto it = t.attrs.find("viewBox"); it != t.attrs.end()) {
        Numbers n(it->second);
        // Without a viewBox the 24 × 24 default stands; with one, all four numbers must be there
        // and the size positive, since DrawSvg divides by it.
        if (!n.Next(svg.viewX) || !n.Next(svg.viewY) || !n.Next(svg.viewW) || !n.Next(svg.viewH) || svg.viewW <= 0 ||
            svg.viewH <= 0) {
          return tl::unexpected(Bad("viewBox"));
        }
      }
      rootPaint = Inherit(rootPaint, t);
      continue;
    }
    if (!root) return tl::unexpected(Bad("缺少 svg 根元素"));
    if (t.closing || t.name == "g" || t.name == "title") continue;
    const Paint paint = Inherit(rootPaint, t);
    SvgShape sh;
    sh.fill = paint.fill;
    sh.stroke = paint.stroke;
    sh.strokeWidth = paint.width;
    if (t.name == "path") {
      auto it = t.attrs.find("d");
      if (it == t.attrs.end()) return tl::unexpected(Bad("path 缺少 d"));
      // The parser's own error is replaced by one that quotes the path data.
      if (auto st = ParsePath(it->second, sh); !st) return tl::unexpected(Bad("path " + it->second));
    } else if (t.name == "circle") {
      sh.isCircle = true;
      sh.center = Vec2{Attr(t, "cx"), Attr(t, "cy")};
      sh.radius = Attr(t, "r");
      if (sh.radius <= 0) return tl::unexpected(Bad("circle 半径"));
    } else if (t.name == "ellipse") {
      const float cx = Attr(t, "cx"), cy = Attr(t, "cy"), rx = Attr(t, "rx"), ry = Attr(t, "ry");
      std::vector<Vec2> pts;
      // 48 points, one every 7.5 degrees; the first is not repeated because the contour is marked
      // closed.
      for (int i = 0; i < 48; ++i) {
        const float a = float(2 * M_PI) * i / 48;
        pts.push_back(Vec2{cx + rx * std::cos(a), cy + ry * std::sin(a)});
      }
      sh.contours.push_back(std::move(pts));
      sh.closed.push_back(true);
    } else if (t.name == "rect") {
      const float w = Attr(t, "width"), h = Attr(t, "height");
      if (w <= 0 || h <= 0) return tl::unexpected(Bad("rect 尺寸"));
      // The default of -1 marks a missing radius, so rx can fall back to ry and then to square
      // corners.
      float rx = Attr(t, "rx", -1), ry = Attr(t, "ry", -1);
      if (rx < 0) rx = ry < 0 ? 0 : ry;
      RoundRect(sh, Attr(t, "x"), Attr(t, "y"), w, h, rx);
    } else if (t.name == "line") {
      sh.contours.push_back({Vec2{Attr(t, "x1"), Attr(t, "y1")}, Vec2{Attr(t, "x2"), Attr(t, "y2")}});
      sh.closed.push_back(false);
    } else if (t.name == "polyline" || t.name == "polygon") {
      auto it = t.attrs.find("points");
      if (it == t.attrs.end()) return tl::unexpected(Bad(t.name + " 缺少 points"));
      auto pts = Points(it->second);
      if (pts.size() < 2) return tl::unexpected(Bad(t.name + " 点太少"));
      sh.contours.push_back(std::move(pts));
      sh.closed.push_back(t.name == "polygon");
    } else {
      return tl::unexpected(Bad("不支持的元素 " + t.name));
    }
    svg.shapes.push_back(std::move(sh));
  }
  // The end tag is required, so text cut off after a complete shape is still rejected.
  if (!root || !ended) return tl::unexpected(Bad("svg 根元素没有结束"));
  return svg;
}

namespace {
// Dear ImGui joins thick polylines with unlimited miters, which spike at sharp turns: the line is
// cut into runs at every turn sharper than a right angle, and round dots cap the ends and joins.
void StrokeContour(ImDrawList* list, const std::vector<ImVec2>& pts, bool closed, ImU32 col, float thick) {
  // Needs at least two points; DrawSvg paints single points itself.
  const size_t n = pts.size();
  auto sharp = [&](size_t i) {
    const ImVec2 a = pts[(i + n - 1) % n], b = pts[i], c = pts[(i + 1) % n];
    const float ux = b.x - a.x, uy = b.y - a.y, vx = c.x - b.x, vy = c.y - b.y;
    const float lu = std::hypot(ux, uy), lv = std::hypot(vx, vy);
    // A negative cosine between the two directions means a turn of more than 90 degrees. A
    // zero-length side has no direction and never counts.
    return lu > 0 && lv > 0 && (ux * vx + uy * vy) / (lu * lv) < 0.0f;
  };
  auto corner = [&](size_t i) {
    const ImVec2 a = pts[(i + n - 1) % n], b = pts[i], c = pts[(i + 1) % n];
    const float ux = b.x - a.x, uy = b.y - a.y, vx = c.x - b.x, vy = c.y - b.y;
    const float lu = std::hypot(ux, uy), lv = std::hypot(vx, vy);
    // 0.94 is the cosine of about 20 degrees: gentler bends, such as those within flattened
    // curves, get no dot.
    return lu > 0 && lv > 0 && (ux * vx + uy * vy) / (lu * lv) < 0.94f;
  };
  const bool dots = thick >= 1.2f;
  std::vector<size_t> cuts;
  // An open line is tested at its inner points only, as its ends have no turn.
  for (size_t i = closed ? 0 : 1; i + (closed ? 0 : 1) < n; ++i) {
    if (sharp(i)) cuts.push_back(i);
  }
  std::vector<ImVec2> run;
  if (closed && cuts.empty()) {
    list->AddPolyline(pts.data(), int(n), col, ImDrawFlags_Closed, thick);
  } else if (!closed) {
    size_t start = 0;
    // The last point acts as a final cut so that the tail is drawn too. Five points cut at index 2
    // give runs 0 to 2 and 2 to 4, sharing the cut point.
    cuts.push_back(n - 1);
    for (size_t cut : cuts) {
      run.assign(pts.begin() + long(start), pts.begin() + long(cut) + 1);
      list->AddPolyline(run.data(), int(run.size()), col, ImDrawFlags_None, thick);
      start = cut;
    }
  } else {
    // Closed with sharp corners: runs from cut to cut, wrapping round.
    for (size_t k = 0; k < cuts.size(); ++k) {
      const size_t from = cuts[k], to = cuts[(k + 1) % cuts.size()];
      run.clear();
      for (size_t i = from;; i = (i + 1) % n) {
        run.push_back(pts[i]);
        // With a single cut, from equals to; the size test lets the run go all the way round
        // before it stops there.
        if (i == to && run.size() > 1) break;
      }
      list->AddPolyline(run.data(), int(run.size()), col, ImDrawFlags_None, thick);
    }
  }
  // Strokes thinner than 1.2 go without round caps and joins.
  if (!dots) return;
  for (size_t i = 0; i < n; ++i) {
    const bool end = !closed && (i == 0 || i + 1 == n);
    if (end || ((closed || (i > 0 && i + 1 < n)) && corner(i))) list->AddCircleFilled(pts[i], thick / 2, col, 12);
  }
}

}  // namespace

void DrawSvg(ImDrawList* list, const Svg& svg, float x, float y, float w, float h, Color color) {
  // The smaller ratio keeps the proportions, and the offsets centre the image along the other
  // side. A 24 × 24 view in a 32 × 16 box is drawn 16 wide, starting 8 in from the left.
  const float scale = std::min(w / svg.viewW, h / svg.viewH);
  const float ox = x + (w - svg.viewW * scale) / 2 - svg.viewX * scale;
  const float oy = y + (h - svg.viewH * scale) / 2 - svg.viewY * scale;
  const ImU32 col = color.Packed();
  auto at = [&](Vec2 p) { return ImVec2(ox + p.x * scale, oy + p.y * scale); };
  std::vector<ImVec2> pts;
  for (const SvgShape& sh : svg.shapes) {
    const float thick = sh.strokeWidth * scale;
    if (sh.isCircle) {
      const ImVec2 c = at(sh.center);
      const float r = sh.radius * scale;
      if (sh.fill) list->AddCircleFilled(c, r, col, 0);
      if (sh.stroke) list->AddCircle(c, r, col, 0, thick);
      continue;
    }
    for (size_t k = 0; k < sh.contours.size(); ++k) {
      const auto& contour = sh.contours[k];
      pts.clear();
      for (const Vec2& p : contour) {
        ImVec2 q = at(p);
        // Points closer than 0.01 after scaling are merged, as they would make sides without a
        // usable direction for the turn tests.
        if (!pts.empty() && std::fabs(pts.back().x - q.x) < 0.01f && std::fabs(pts.back().y - q.y) < 0.01f) continue;
        pts.push_back(q);
      }
      const bool closed = sh.closed[k];
      // A path that returns to its start before closing repeats that point; it is dropped because
      // closing already joins last to first.
      if (closed && pts.size() > 2 && std::fabs(pts.front().x - pts.back().x) < 0.01f &&
          std::fabs(pts.front().y - pts.back().y) < 0.01f) {
        pts.pop_back();
      }
      // Filling does not depend on the closed flag, so open contours are filled as if joined end
      // to start.
      if (sh.fill && pts.size() >= 3) list->AddConcavePolyFilled(pts.data(), int(pts.size()), col);
      if (!sh.stroke) continue;
      // A contour that has shrunk to one point, like the doubled lone point from ParsePath,
      // becomes a dot as wide as the stroke.
      if (pts.size() == 1) {
        list->AddCircleFilled(pts[0], thick / 2, col, 12);
        continue;
      }
      StrokeContour(list, pts, closed, col, thick);
    }
  }
}

}  // namespace gui

/*
 * Builds the avatar elements for one participant or a group and works out from the clock where
 * each face's eyes and ring stand. Member chooses between a bot with painted eyes and a circle
 * with an icon; Cluster asks clusterLayout for spots and then builds either one element per face
 * or a single painting. The eye path runs from avatarSeed through idleChoice, clockPhase and
 * sampleFrames to a Pose, which botShapes turns into rectangles. nextEyeChange follows the same
 * path ahead in time, so that an idle face can say when it next needs drawing. The only lasting
 * state is the constant tables, built on first use and handed out by reference.
 */
#include "face/face.h"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "icons/icons.h"

namespace face {
namespace {

// Parses a colour literal and aborts when it is malformed, so a typo in a table stops the program
// the first time that table or tone is used. The message prints with an explicit length because a
// string_view need not end in a zero byte.
gui::Color mustColor(std::string_view hex) {
  auto c = gui::ParseHex(hex);
  if (!c) {
    std::fprintf(stderr, "颜色无法解析：%.*s\n", int(hex.size()), hex.data());
    std::abort();
  }
  return *c;
}

ImVec2 V(float x, float y) { return ImVec2(x, y); }

// Paints a bot into e: the fill is the element's own, while the eyes and ring go over it in a
// callback. The face moves only when live is set and still is not; speaking alone starts no
// motion. The seed comes from the member id, so bots that share a colour can still glance at
// different times.
void drawBot(gui::Frame& ctx, gui::Element& e, const std::string& id, const std::string& color, bool speaking,
             bool still, bool live, float size) {
  const Swatch& sw = SwatchOf(color);
  const bool moving = live && !still;
  const auto now = ctx.Now();
  const int seed = avatarSeed(id);
  // A moving face keeps frames coming while it is drawn, but only when its drawing changes: the
  // ring turns all the time, while idle eyes hold still between glances and blinks. A still face
  // asks for nothing.
  if (moving && speaking) {
    ctx.RequestFrame();
  } else if (moving) {
    // nextEyeChange counts in device pixels, so the size is multiplied by the scale first. With
    // the unscaled size it would round to a coarser grid and wake too late on a scaled display.
    const auto wait = nextEyeChange(now, seed, size * ctx.Scale());
    // Rounded up to a whole millisecond: waking just before the change would draw the same eyes
    // again and ask for another frame.
    ctx.RequestFrameAfter(std::chrono::ceil<std::chrono::milliseconds>(wait));
  }
  const Pose pose = eyePose(now, seed, speaking, !moving);
  e.Fill(sw.Main).Radius(size / 2);
  // The callback keeps the pose and time by value, so it paints the moment computed here. The
  // swatch may be held by reference because SwatchOf returns an entry of a static table.
  e.PaintOver([pose, speaking, moving, now, &sw](ImDrawList* dl, const gui::Rect& b) {
    const BotShapes s = botShapes(b, pose);
    for (const gui::Rect& r : {s.leftEye, s.rightEye}) {
      dl->AddRectFilled(V(r.x, r.y), V(r.x + r.w, r.y + r.h), gui::kBlack.Packed(), s.eyeRadius);
    }
    if (speaking && moving) {
      for (const RingDot& d : ringDots(b, now, sw)) {
        dl->AddCircleFilled(V(d.center.x, d.center.y), d.diameter / 2, d.color.Packed(), 12);
      }
    }
  });
}

// One moving face of a pile, a white disc of diameter d with the face centred on it. The rim is
// size / 24 wide but at least 1, and the face keeps at least 72% of d: for size 60 and d 30 the
// rim is 2.5 and the face 25 across. Speaking is passed as false, so no ring appears in a pile.
gui::Element& pileFace(gui::Frame& ctx, const Person& p, bool still, bool live, float d, float size) {
  const float inner = std::max(0.72f * d, d - 2 * std::max(1.0f, size / 24));
  // A face under one point across would vanish inside its rim, so it takes the whole spot and the
  // rim is dropped.
  if (inner < 1) return Member(ctx, p, false, still, live, d);
  gui::Element& rim = ctx.Stack().Size(d, d).NoShrink().Radius(d / 2).Fill(gui::kWhite).AlignItems(gui::Align::Center);
  rim.Add(Member(ctx, p, false, still, live, inner));
  return rim;
}

// A still face of a pile: its fill, and its icon (none for a bot, which has eyes).
struct PileLook {
  gui::Color fill;
  const gui::Svg* icon = nullptr;
};

// A still face at its spot of a pile whose box starts at (x, y): as pileFace draws it, a white
// rim around the face unless the spot is too small for one.
void drawPileFace(ImDrawList* dl, const PileLook& look, const pileSpot& spot, float x, float y, float size) {
  float d = spot.d, fx = x + spot.x, fy = y + spot.y;
  // The same rim formula as in pileFace; the two must change together, or a pile would shift when
  // it goes from moving to still.
  const float inner = std::max(0.72f * d, d - 2 * std::max(1.0f, size / 24));
  if (inner >= 1) {
    dl->AddRectFilled(V(fx, fy), V(fx + d, fy + d), gui::kWhite.Packed(), d / 2);
    // Moves the corner in by the rim's width, so the smaller face stays centred on the white disc.
    fx += (d - inner) / 2;
    fy += (d - inner) / 2;
    d = inner;
  }
  dl->AddRectFilled(V(fx, fy), V(fx + d, fy + d), look.fill.Packed(), d / 2);
  if (look.icon != nullptr) {
    // The same 0.46 share of the diameter that Member gives its icon.
    const float icon = 0.46f * d;
    gui::DrawSvg(dl, *look.icon, fx + (d - icon) / 2, fy + (d - icon) / 2, icon, icon, gui::kWhite);
    return;
  }
  // The neutral pose, the same one eyePose returns for a fixed face.
  const BotShapes s = botShapes(gui::Rect{fx, fy, d, d}, Pose{0, 0, 1});
  for (const gui::Rect& r : {s.leftEye, s.rightEye}) {
    dl->AddRectFilled(V(r.x, r.y), V(r.x + r.w, r.y + r.h), gui::kBlack.Packed(), s.eyeRadius);
  }
}

}  // namespace

// The table is built on the first call and not changed afterwards, so references to its entries
// stay valid. The order matters: SwatchIDs copies it, and SwatchOf finds its fallback by index.
const std::vector<Swatch>& Swatches() {
  static const std::vector<Swatch> all = {
      {"amber", "琥珀", mustColor("#fde68a"), mustColor("#eab308"), mustColor("#b45309")},
      {"emerald", "绿", mustColor("#6ee7b7"), mustColor("#10b981"), mustColor("#047857")},
      {"indigo", "靛", mustColor("#a5b4fc"), mustColor("#6366f1"), mustColor("#3730a3")},
      {"orange", "橙", mustColor("#fdba74"), mustColor("#f97316"), mustColor("#c2410c")},
      {"rose", "玫红", mustColor("#fda4af"), mustColor("#f43f5e"), mustColor("#be123c")},
      {"sky", "蓝", mustColor("#7dd3fc"), mustColor("#0ea5e9"), mustColor("#0369a1")},
      {"slate", "灰", mustColor("#cbd5e1"), mustColor("#64748b"), mustColor("#334155")},
      {"violet", "紫", mustColor("#c4b5fd"), mustColor("#8b5cf6"), mustColor("#6d28d9")},
  };
  return all;
}

// Derived from Swatches rather than written out again, so the two lists cannot drift apart.
const std::vector<std::string>& SwatchIDs() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (const Swatch& s : Swatches()) out.push_back(s.ID);
    return out;
  }();
  return ids;
}

// The match is exact and case-sensitive, so "Amber" gets the fallback.
const Swatch& SwatchOf(std::string_view id) {
  for (const Swatch& s : Swatches()) {
    if (s.ID == id) return s;
  }
  // Index 6 is slate; inserting or moving an entry ahead of it means changing this number too.
  return Swatches()[6];
}

// Each track starts and ends with centred, open eyes, so the cycle repeats without a jump. Two
// neighbouring frames with equal values make the eyes hold still. Times must ascend, since
// sampleFrames takes the first frame at or after the phase.
const std::vector<eyeFrame>& idleTrack(int n) {
  static const std::vector<eyeFrame> tracks[4] = {
      {{0, 0, 0, 1}, {0.32, 0, 0, 1}, {0.35, 0, 0, 0.08}, {0.38, 0, 0, 1}, {0.48, 0.28, -0.08, 1},
       {0.62, 0.28, -0.08, 1}, {0.7, -0.24, 0.08, 1}, {0.84, -0.24, 0.08, 1}, {0.89, 0, 0, 0.12}, {0.91, 0, 0, 1},
       {1, 0, 0, 1}},
      {{0, 0, 0, 1}, {0.25, 0, 0, 1}, {0.32, -0.26, -0.1, 1}, {0.48, -0.26, -0.1, 1}, {0.54, 0, 0, 0.08},
       {0.56, 0, 0, 1}, {0.59, 0, 0, 0.08}, {0.61, 0, 0, 1}, {0.68, 0.22, 0.06, 1}, {0.82, 0.22, 0.06, 1},
       {1, 0, 0, 1}},
      {{0, 0, 0, 1}, {0.28, 0, 0, 1}, {0.36, 0.06, -0.16, 1.05}, {0.52, 0.06, -0.16, 1.05}, {0.58, 0, 0, 0.08},
       {0.6, 0, 0, 1}, {0.68, 0.28, 0, 1}, {0.85, 0.28, 0, 1}, {0.92, 0, 0, 0.1}, {0.94, 0, 0, 1}, {1, 0, 0, 1}},
      {{0, 0, 0, 1}, {0.24, 0, 0, 1}, {0.3, -0.22, 0.12, 0.95}, {0.46, -0.22, 0.12, 0.95}, {0.52, 0, 0, 0.08},
       {0.54, 0, 0, 1}, {0.62, 0.26, -0.1, 1}, {0.78, 0.26, -0.1, 1}, {0.86, 0, 0, 0.08}, {0.88, 0, 0, 1},
       {1, 0, 0, 1}},
  };
  // The double modulo brings a negative n into range as well: -1 gives track 3.
  return tracks[((n % 4) + 4) % 4];
}

// The eyes go left, up, right and down, as y grows downwards; the last frame equals the first so
// that the loop closes.
const std::vector<eyeFrame>& speakingTrack() {
  static const std::vector<eyeFrame> track = {
      {0, -0.18, 0, 0.95}, {0.25, 0, -0.1, 1.08}, {0.5, 0.18, 0, 0.95}, {0.75, 0, 0.1, 0.9}, {1, -0.18, 0, 0.95}};
  return track;
}

// Hashes the id by code point into 0 to 9972, which idleChoice relies on as it indexes tables with
// the result. For "ab" it goes from 97 to 97 * 33 + 98 = 3299. Reducing at each step keeps the
// product far from overflow for ids of any length.
int avatarSeed(std::string_view id) {
  int64_t h = 0;
  for (size_t i = 0; i < id.size();) {
    // Decode one code point; a broken byte counts as U+FFFD, as a Go range over a string does.
    const unsigned char c = static_cast<unsigned char>(id[i]);
    uint32_t r = 0xFFFD;
    size_t n = 1;
    if (c < 0x80) {
      r = c;
    } else {
      // The lead byte gives the sequence length; a stray continuation byte (0x80 to 0xBF) gives 0
      // and stays U+FFFD. A sequence cut off by the end of the id is not read either.
      const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
      if (len > 0 && i + len <= id.size()) {
        // Keeps the payload bits of the lead byte: 5 for a two-byte sequence, 4 for three bytes
        // and 3 for four.
        uint32_t v = c & (0xFF >> (len + 1));
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
          const unsigned char cc = static_cast<unsigned char>(id[i + k]);
          if ((cc & 0xC0) != 0x80) {
            ok = false;
            break;
          }
          v = v << 6 | (cc & 0x3F);
        }
        if (ok) {
          r = v;
          n = len;
        }
      }
    }
    h = (h * 33 + r) % 9973;
    // After a broken sequence n is still 1, so decoding resumes at the very next byte and the loop
    // moves forward in every case.
    i += n;
  }
  return int(h < 0 ? -h : h);
}

// Maps a time to its place in the cycle, from 0 up to but not including 1 for offsets of zero or
// more. Cycle and offset are in seconds.
double clockPhase(gui::Clock::time_point t, double cycle, double offset) {
  if (cycle <= 0) return 0;
  // The remainder is taken in whole nanoseconds before going to double: a present-day count since
  // the epoch is about 1.7e18, more than a double holds exactly.
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const int64_t cycleNs = int64_t(cycle * 1e9);
  // A positive cycle shorter than a nanosecond truncates to 0, and a remainder by zero is
  // undefined.
  if (cycleNs <= 0) return 0;
  // The remainder is negative for times before the epoch, hence the shift by one cycle.
  int64_t m = ns % cycleNs;
  if (m < 0) m += cycleNs;
  // The offset may be longer than the cycle, so whole cycles are taken off in a loop: 1 s with
  // offset 3.8 and cycle 1.4 goes from 4.8 down to 0.6, a phase of about 0.43.
  double v = double(m) / 1e9 + offset;
  while (v >= cycle) v -= cycle;
  return v / cycle;
}

Pose sampleFrames(const std::vector<eyeFrame>& frames, double phase) {
  if (frames.empty()) return Pose{0, 0, 1};
  if (phase <= frames.front().t) return Pose{frames.front().dx, frames.front().dy, frames.front().open};
  for (size_t i = 1; i < frames.size(); ++i) {
    if (frames[i].t >= phase) {
      const eyeFrame& a = frames[i - 1];
      const eyeFrame& b = frames[i];
      const double f = b.t == a.t ? 0 : (phase - a.t) / (b.t - a.t);
      return Pose{a.dx + (b.dx - a.dx) * f, a.dy + (b.dy - a.dy) * f, a.open + (b.open - a.open) * f};
    }
  }
  return Pose{frames.back().dx, frames.back().dy, frames.back().open};
}

// Reads three base-4 digits of the seed, so track, offset and cycle vary independently. Seed 97
// gives track 1, offset index 0 and cycle index 2, which is 6.2 s. The seed must not be negative,
// as the remainders are used as indexes.
IdleChoice idleChoice(int seed) {
  return IdleChoice{seed % 4, kIdleCycles[(seed / 16) % 4], kIdleOffsets[(seed / 4) % 4]};
}

// A fixed face ignores both the clock and speaking. The speaking motion does not use the seed, so
// bots that speak at once move their eyes in step.
Pose eyePose(gui::Clock::time_point t, int seed, bool speaking, bool fixed) {
  if (fixed) return Pose{0, 0, 1};
  if (speaking) return sampleFrames(speakingTrack(), clockPhase(t, kSpeakingCycle, 0));
  const IdleChoice c = idleChoice(seed);
  return sampleFrames(idleTrack(c.track), clockPhase(t, c.cycle, c.offset));
}

// Returns the spots in painting order, later faces lying over earlier ones. A count of 0 or 1
// gives one spot that fills the avatar, and a count above kMaxPile is cut to it.
std::vector<pileSpot> clusterLayout(int count, float size) {
  count = std::min(count, kMaxPile);
  if (count <= 1) return {pileSpot{size, 0, 0}};
  std::vector<pileSpot> spots;
  auto add = [&](float d, float x, float y) { spots.push_back(pileSpot{d * size, x * size, y * size}); };
  if (count == 2) {
    add(0.70f, 0.03f, 0.03f);
    add(0.70f, 0.27f, 0.27f);
  } else if (count == 3) {
    add(0.62f, 0.04f, 0.06f);
    add(0.62f, 0.34f, 0.06f);
    add(0.62f, 0.19f, 0.32f);
  } else {
    // Diameter and ring radius as fractions of size for 4, 5 and 6 faces. The count is within that
    // range here, so count - 4 is a valid index.
    static const float diam[3] = {0.72f, 0.66f, 0.56f};
    static const float ring[3] = {0.30f, 0.25f, 0.30f};
    const float df = diam[count - 4], rf = ring[count - 4];
    std::vector<double> angles;
    // The first angle, -3π/4, points to the upper left because y grows downwards.
    for (int i = 0; i < count; ++i) angles.push_back(2 * M_PI * i / count - 3 * M_PI / 4);
    // The sum of cosine and sine grows from upper left to lower right, so the pile is stacked in
    // that direction.
    std::stable_sort(angles.begin(), angles.end(),
                     [](double a, double b) { return std::cos(a) + std::sin(a) < std::cos(b) + std::sin(b); });
    for (double a : angles) {
      const float d = df * size;
      const float cx = size / 2 + float(std::cos(a)) * rf * size, cy = size / 2 + float(std::sin(a)) * rf * size;
      spots.push_back(pileSpot{d, cx - d / 2, cy - d / 2});
    }
  }
  // Larger piles spill over before this step: four faces at size 100 reach 21.2 + 36 = 57.2 from
  // the centre where 49 is allowed, and shrink by about 0.86. The fixed layouts for two and three
  // reach 47 and 46 and stay as they are.
  return containFaces(std::move(spots), size);
}

// Shrinks the whole pile about the avatar's centre until each face keeps a margin on both axes. A
// single factor serves all the faces, so their overlaps keep their proportions. The test is per
// axis, against a square rather than the circle.
std::vector<pileSpot> containFaces(std::vector<pileSpot> spots, float size) {
  const float m = std::max(0.5f, 0.01f * size);
  const float limit = size / 2 - m;
  // At this size the margin leaves next to no room to fit into, so the spots are returned
  // unchanged.
  if (limit <= 1) return spots;
  float k = 1;
  for (const pileSpot& s : spots) {
    for (float corner : {s.x, s.y}) {
      // The distance along one axis from the avatar's centre to the face's far edge. A face of 60
      // at x = 0 in a size of 100 reaches 20 + 30 = 50, over the limit of 49, so k becomes 0.98.
      const float reach = std::fabs(corner + s.d / 2 - size / 2) + s.d / 2;
      if (reach > limit) k = std::min(k, limit / reach);
    }
  }
  if (k < 1) {
    for (pileSpot& s : spots) {
      // Both centres are worked out from the old diameter and corner before s.d changes; the new
      // corner then follows from the new diameter.
      const float cx = size / 2 + k * (s.x + s.d / 2 - size / 2);
      const float cy = size / 2 + k * (s.y + s.d / 2 - size / 2);
      s.d *= k;
      s.x = cx - s.d / 2;
      s.y = cy - s.d / 2;
    }
  }
  return spots;
}

// The id is tested before the kind, so "product" gets the book even for a human. Human and robot
// share one grey and differ only in their icon.
Tone toneOf(std::string_view id, std::string_view kind) {
  if (id == "tech") return Tone{&icons::Chip, mustColor("#3d9ad4")};
  if (id == "product") return Tone{&icons::Book, mustColor("#9b7de8")};
  if (id == "marketing") return Tone{&icons::Megaphone, mustColor("#e0a33a")};
  if (kind == "human") return Tone{&icons::Human, mustColor("#71777f")};
  return Tone{&icons::Robot, mustColor("#71777f")};
}

// Places the eyes in the box, in the box's own units. In a box 100 wide at rest they span 28 to 42
// and 58 to 72, even on both sides of the middle. The fractions for offset and height appear again
// in eyeSpot and nextEyeChange and must stay equal there.
BotShapes botShapes(const gui::Rect& b, const Pose& pose) {
  // A blink on a small face would shrink the eyes below one unit; the floor keeps them as a thin
  // line.
  const float h = std::max(1.0f, float(0.22 * b.h * pose.open));
  const float w = 0.14f * b.w;
  const float cx = b.x + 0.5f * b.w + float(0.68 * b.w * pose.dx);
  const float cy = b.y + 0.54f * b.h + float(0.44 * b.h * pose.dy);
  BotShapes s;
  s.leftEye = gui::Rect{cx - 0.22f * b.w, cy - h / 2, w, h};
  s.rightEye = gui::Rect{cx + 0.08f * b.w, cy - h / 2, w, h};
  s.eyeRadius = w / 2;
  return s;
}

// The rounded offsets from the resting place, with the box position and the constant centre left
// out as they do not move. At size 40 a pose of 0.28, -0.08, 1 gives 8, -1 and a height of 9.
EyeSpot eyeSpot(const Pose& pose, float size) {
  const double s = size;
  return EyeSpot{int(std::lround(0.68 * s * pose.dx)), int(std::lround(0.44 * s * pose.dy)),
                 int(std::lround(std::max(1.0, 0.22 * s * pose.open)))};
}

// Solves for the time at which a rounded value flips instead of stepping through frames. For size
// 40 on track 0 from phase 0, the height is 8.8, held as 9; in the blink from 0.32 to 0.35 it
// falls through 8.5 at phase 0.3211, so with a 4.6 s cycle the wait is about 1.477 s.
gui::Clock::duration nextEyeChange(gui::Clock::time_point t, int seed, float size) {
  const IdleChoice c = idleChoice(seed);
  const std::vector<eyeFrame>& frames = idleTrack(c.track);
  const double phase = clockPhase(t, c.cycle, c.offset);
  const EyeSpot now = eyeSpot(sampleFrames(frames, phase), size);
  // Positions in device pixels, linear within each segment between two key frames (the height
  // before it is kept at one pixel or more).
  auto values = [&](const Pose& p) {
    return std::array<double, 3>{0.68 * size * p.dx, 0.44 * size * p.dy, 0.22 * size * p.open};
  };
  // Rounds as eyeSpot does; the floor of one pixel applies to the height alone, which is index 2.
  auto spot = [](size_t k, double v) { return int(std::lround(k == 2 ? std::max(1.0, v) : v)); };
  const std::array<int, 3> held{now.cx, now.cy, now.h};
  // Walk the segments ahead (wrapping once round the cycle) to the first whose end lands on
  // another spot; within it the values move monotonically, so the change is where one of them
  // crosses half a pixel beyond its held spot.
  for (int lap = 0; lap < 2; ++lap) {
    for (size_t i = 1; i < frames.size(); ++i) {
      const double ta = frames[i - 1].t + lap, tb = frames[i].t + lap;
      // Segments that already ended are skipped in the first lap; the second lap adds 1 to their
      // times and reaches them again in the next cycle.
      if (tb <= phase) continue;
      // The segment in progress is entered at the current phase, so an earlier crossing in it is
      // not reported.
      const double from = std::max(ta, phase);
      const auto a = values(sampleFrames(frames, from - lap));
      const auto b = values(Pose{frames[i].dx, frames[i].dy, frames[i].open});
      double cross = HUGE_VAL;  // phase of the first change within this segment
      for (size_t k = 0; k < 3; ++k) {
        const int end = spot(k, b[k]);
        // A value that ends on its held spot has not left it on the way, and one that does not
        // change would divide by zero.
        if (end == held[k] || b[k] == a[k]) continue;
        // Rounding flips half a pixel from the held spot: held at 9 and falling, the edge is 8.5;
        // held at 0 and rising, it is 0.5.
        const double edge = held[k] + (end > held[k] ? 0.5 : -0.5);
        const double f = std::clamp((edge - a[k]) / (b[k] - a[k]), 0.0, 1.0);
        // The three values may cross at different phases; the earliest one changes the drawing
        // first.
        cross = std::min(cross, from + f * (tb - from));
      }
      if (cross != HUGE_VAL) {
        const double seconds = (cross - phase) * c.cycle;
        return std::chrono::duration_cast<gui::Clock::duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
      }
    }
  }
  // On a very small face no glance or blink moves the eyes by a pixel. At size 1 the offsets round
  // to 0 and the height stays 1, so one whole cycle is returned as the wait.
  return std::chrono::duration_cast<gui::Clock::duration>(std::chrono::duration<double>(c.cycle));
}

// Places the dots on a circle 3 units outside the face, so the ring lies beyond the box it is
// given. At 300 ms of the 1200 ms period the first dot has made a quarter turn and stands straight
// below the centre.
std::vector<RingDot> ringDots(const gui::Rect& b, gui::Clock::time_point t, const Swatch& sw) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t m = ms % kRingPeriodMs;
  if (m < 0) m += kRingPeriodMs;
  const double base = 2 * M_PI * double(m) / kRingPeriodMs;
  const double radius = b.w / 2 + 3;
  const gui::Vec2 c = b.Center();
  std::vector<RingDot> dots;
  for (int i = 0; i < kRingDots; ++i) {
    // Ten dots 0.16 radians apart cover an arc of 1.44 radians. Angles grow clockwise on screen,
    // so the last dot leads, and it is the larger white one.
    const double a = base + 0.16 * i;
    const bool head = i == kRingDots - 1;
    dots.push_back(RingDot{gui::Vec2{c.x + float(std::cos(a) * radius), c.y + float(std::sin(a) * radius)},
                           head ? 3.2f : 2.2f, head ? gui::kWhite : sw.Light});
  }
  return dots;
}

// A colour alone decides that a face is a bot with eyes, whatever its Kind; an unknown colour
// still gives a bot, in slate. The icon face uses neither speaking, still nor live and requests no
// frames.
gui::Element& Member(gui::Frame& ctx, const Person& p, bool speaking, bool still, bool live, float size) {
  gui::Element& e = ctx.Stack().Size(size, size).NoShrink().AlignItems(gui::Align::Center);
  if (!p.Color.empty()) {
    drawBot(ctx, e, p.ID, p.Color, speaking, still, live, size);
    return e;
  }
  const Tone tone = toneOf(p.ID, p.Kind);
  e.Radius(size / 2).Fill(tone.color).Foreground(gui::kWhite);
  e.Add(ctx.Icon(*tone.icon, 0.46f * size, 0.46f * size));
  return e;
}

// Nobody gives the grey robot face and one person a plain face without a rim. Larger groups become
// a box of elements when they move and one painting when they do not; both take their spots from
// clusterLayout.
gui::Element& Cluster(gui::Frame& ctx, const std::vector<Person>& people, bool still, bool live, float size) {
  if (people.empty()) return Member(ctx, Person{}, false, still, live, size);
  if (people.size() == 1) return Member(ctx, people[0], false, still, live, size);
  // People beyond kMaxPile are left out without any sign of it. The number of spots equals n, so
  // both loops below may index people and spots together.
  const int n = std::min<int>(int(people.size()), kMaxPile);
  const std::vector<pileSpot> spots = clusterLayout(n, size);
  if (live && !still) {
    // Faces that move: each is an element of its own, asking for its frames.
    gui::Element& box = ctx.Stack().Size(size, size).NoShrink();
    for (int i = 0; i < n; ++i) {
      box.Add(pileFace(ctx, people[size_t(i)], still, live, spots[size_t(i)].d, size).Absolute(spots[size_t(i)].x, spots[size_t(i)].y));
    }
    return box;
  }
  // Nothing in the pile moves: one painting, kept by what it shows and (through its box) its size.
  std::vector<PileLook> looks;
  looks.reserve(size_t(n));
  uint64_t key = 0x9e3779b97f4a7c15ULL ^ uint64_t(n);
  // Each value is folded in before the multiplication, so the key depends on the order of the
  // faces as well as on their looks.
  auto mix = [&key](uint64_t v) { key = (key ^ v) * 0x100000001b3ULL; };
  for (int i = 0; i < n; ++i) {
    const Person& p = people[size_t(i)];
    PileLook look;
    if (!p.Color.empty()) {
      look.fill = SwatchOf(p.Color).Main;
    } else {
      const Tone tone = toneOf(p.ID, p.Kind);
      look.fill = tone.color;
      look.icon = tone.icon;
    }
    mix(look.fill.Packed());
    // The icon's address stands for the icon, since toneOf points to shared icon objects.
    mix(uint64_t(reinterpret_cast<uintptr_t>(look.icon)));
    looks.push_back(look);
  }
  // Setting the lowest bit keeps the key from being zero. The callback owns its looks and spots,
  // so it does not depend on locals of this call.
  return ctx.Paint(key | 1, [looks = std::move(looks), spots, size](ImDrawList* dl, const gui::Rect& b) {
                  for (size_t i = 0; i < looks.size(); ++i) drawPileFace(dl, looks[i], spots[i], b.x, b.y, size);
                })
      .Size(size, size)
      .NoShrink();
}

}  // namespace face

/*
 * Checks the faces at three levels. The plain tests compare tables, eye motion and geometry with
 * numbers worked out by hand, needing no window. The Drawn fixture renders on a headless host with
 * a fixed clock and reads back element sizes, fills and the time of the next wanted frame. The
 * last test opens a window on a virtual display and compares pixels, so that the single painting
 * of a still pile and the pile built from elements cannot drift apart.
 */
#include "face/face.h"

#include <gtest/gtest.h>

#include <cmath>

#include "gui/host.h"
#include "icons/icons.h"
#include "testing/window.h"
#include "testing/xvfb.h"

namespace face {
namespace {

using namespace std::chrono_literals;
using gui::Clock;

// Turns a duration since the clock's epoch into a time point, so tests can name exact moments of a
// cycle.
Clock::time_point At(std::chrono::nanoseconds ns) { return Clock::time_point(std::chrono::duration_cast<Clock::duration>(ns)); }

// The rows repeat the colour table by hand, in order, so a changed colour or a moved entry fails
// here. The order counts because the fallback is found by index.
TEST(Swatches, TableOrderAndFallback) {
  struct Row {
    const char *id, *label, *light, *main, *shade;
  } rows[] = {
      {"amber", "琥珀", "#fde68a", "#eab308", "#b45309"},   {"emerald", "绿", "#6ee7b7", "#10b981", "#047857"},
      {"indigo", "靛", "#a5b4fc", "#6366f1", "#3730a3"},    {"orange", "橙", "#fdba74", "#f97316", "#c2410c"},
      {"rose", "玫红", "#fda4af", "#f43f5e", "#be123c"},    {"sky", "蓝", "#7dd3fc", "#0ea5e9", "#0369a1"},
      {"slate", "灰", "#cbd5e1", "#64748b", "#334155"},     {"violet", "紫", "#c4b5fd", "#8b5cf6", "#6d28d9"},
  };
  // Fatal checks, because the loop below indexes both lists up to 8.
  ASSERT_EQ(Swatches().size(), 8u);
  ASSERT_EQ(SwatchIDs().size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    const Swatch& s = Swatches()[i];
    EXPECT_EQ(s.ID, rows[i].id);
    EXPECT_EQ(SwatchIDs()[i], rows[i].id);
    EXPECT_EQ(s.Label, rows[i].label);
    EXPECT_EQ(s.Light, *gui::ParseHex(rows[i].light));
    EXPECT_EQ(s.Main, *gui::ParseHex(rows[i].main));
    EXPECT_EQ(s.Shade, *gui::ParseHex(rows[i].shade));
    // Compares addresses: SwatchOf must return the table's own entry and not a copy, as a bot's
    // paint callback keeps a reference to it.
    EXPECT_EQ(&SwatchOf(rows[i].id), &s);
  }
  // Unknown, empty and wrongly capitalised names all fall back to slate.
  EXPECT_EQ(SwatchOf("teal").ID, "slate");
  EXPECT_EQ(SwatchOf("").ID, "slate");
  EXPECT_EQ(SwatchOf("Amber").ID, "slate");
}

// Follows the path from id to hash to the three choices.
TEST(Eyes, SeedChoosesTrackCycleAndOffset) {
  EXPECT_EQ(avatarSeed(""), 0);
  EXPECT_EQ(avatarSeed("a"), 97);
  EXPECT_EQ(avatarSeed("ab"), (97 * 33 + 98) % 9973);
  // The character takes three bytes in UTF-8 but counts once: 0x673A is 26426, which leaves 6480
  // modulo 9973.
  EXPECT_EQ(avatarSeed("机"), 0x673A % 9973);  // code points, not bytes
  EXPECT_EQ(avatarSeed("bot-1"), avatarSeed("bot-1"));
  // The seed is 97: 97 % 4 = 1 is the track, 24 % 4 = 0 the offset index and 6 % 4 = 2 the cycle
  // index.
  const IdleChoice a = idleChoice(avatarSeed("a"));
  EXPECT_EQ(a.track, 1);
  EXPECT_DOUBLE_EQ(a.cycle, 6.2);
  EXPECT_DOUBLE_EQ(a.offset, 0);
  const IdleChoice b = idleChoice(4 * 3 + 16 * 1 + 2);  // 30: track 2, offset index 3, cycle index 1
  EXPECT_EQ(b.track, 2);
  EXPECT_DOUBLE_EQ(b.cycle, 5.4);
  EXPECT_DOUBLE_EQ(b.offset, 3.8);
}

TEST(Eyes, ClockPhase) {
  // A cycle of zero or less gives phase 0 instead of a division by zero or a negative phase.
  EXPECT_EQ(clockPhase(At(5s), 0, 0), 0);
  EXPECT_EQ(clockPhase(At(5s), -1, 0), 0);
  EXPECT_NEAR(clockPhase(At(1500ms), 1, 0), 0.5, 1e-9);
  EXPECT_NEAR(clockPhase(At(500ms), 1, 0.8), 0.3, 1e-9);    // offset wraps round the cycle
  // The offset is longer than the cycle, so several cycles must come off: 4.8 s less 4.2 s leaves
  // 0.6 s.
  EXPECT_NEAR(clockPhase(At(1s), 1.4, 3.8), (1.0 + 3.8 - 3 * 1.4) / 1.4, 1e-9);
  // A present-day time, where the phase must keep its precision. The tolerance is wider because
  // the expected value comes from a double, which at 1.7e9 seconds resolves only about 2e-7 s.
  EXPECT_NEAR(clockPhase(At(std::chrono::seconds(1'700'000'000) + 700ms), 1.4, 0),
              std::fmod(1'700'000'000.7, 1.4) / 1.4, 1e-6);
  // Times at and around the end of a cycle, and one far along; with the offset added, the phase
  // must still stay below 1.
  for (auto t : {0ms, 1399ms, 1400ms, 123456789ms}) {
    const double p = clockPhase(At(t), 1.4, 0.3);
    EXPECT_GE(p, 0);
    EXPECT_LT(p, 1);
  }
}

TEST(Eyes, SamplingInterpolatesBetweenKeyFrames) {
  // An empty track gives the resting pose rather than reading a first frame that is not there.
  const Pose none = sampleFrames({}, 0.5);
  EXPECT_EQ(none.open, 1);
  EXPECT_EQ(none.dx, 0);
  const auto& idle0 = idleTrack(0);
  EXPECT_NEAR(sampleFrames(idle0, 0.35).open, 0.08, 1e-9);  // a blink
  // Halfway through the closing of the lids, from 1 at 0.32 to 0.08 at 0.35.
  EXPECT_NEAR(sampleFrames(idle0, 0.335).open, 0.54, 1e-9);
  // Frames 0.48 and 0.62 hold the same values, so the glance stands still between them.
  const Pose glance = sampleFrames(idle0, 0.55);
  EXPECT_NEAR(glance.dx, 0.28, 1e-9);
  EXPECT_NEAR(glance.dy, -0.08, 1e-9);
  // Halfway from the centre at 0.38 to the glance of 0.28 at 0.48.
  EXPECT_NEAR(sampleFrames(idle0, 0.43).dx, 0.14, 1e-9);
  EXPECT_EQ(sampleFrames(idle0, -1).open, 1);                     // before the first frame
  EXPECT_EQ(sampleFrames({{0.2, 0.5, 0, 1}}, 0.9).dx, 0.5);        // past the last frame
  // Two frames share the time 0.5; the search stops at the first of them, so dx is 1 and not 2.
  EXPECT_EQ(sampleFrames({{0, 0, 0, 1}, {0.5, 1, 0, 1}, {0.5, 2, 0, 1}}, 0.5).dx, 1);  // equal t: fraction 0
  const Pose speak = sampleFrames(speakingTrack(), 0.25);
  EXPECT_NEAR(speak.dy, -0.1, 1e-9);
  EXPECT_NEAR(speak.open, 1.08, 1e-9);
  // Each idle track must cover the cycle from 0 to 1, so that no phase is left to the clamping at
  // the ends.
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(idleTrack(n).size(), 11u);
    EXPECT_EQ(idleTrack(n).front().t, 0);
    EXPECT_EQ(idleTrack(n).back().t, 1);
  }
  EXPECT_EQ(speakingTrack().size(), 5u);
}

TEST(Eyes, PoseFollowsTheClockUnlessFixed) {
  // Both speaking and fixed are set, which shows that fixed wins.
  const Pose fixed = eyePose(At(1234ms), 97, true, true);
  EXPECT_EQ(fixed.dx, 0);
  EXPECT_EQ(fixed.dy, 0);
  EXPECT_EQ(fixed.open, 1);
  // Speaking: a 1.4 s cycle from the Unix epoch; 0.35 s in is phase 0.25.
  const Pose speak = eyePose(At(1400ms * 1000 + 350ms), 97, true, false);
  // The thousand whole cycles drop out, and phase 0.25 lands exactly on the wide-open key frame of
  // the speaking track.
  EXPECT_NEAR(speak.open, 1.08, 1e-9);
  // Idle, seed 0: track 0, cycle 4.6 s, offset 0; phase 0.35 is the blink.
  const Pose blink = eyePose(At(std::chrono::nanoseconds(int64_t(4.6e9 * 0.35))), 0, false, false);
  // The moment is 1.61 s cut to whole nanoseconds, so the pose can miss the key frame by a hair;
  // the tolerance allows for that.
  EXPECT_NEAR(blink.open, 0.08, 1e-6);
}

TEST(Geometry, EyesAndRing) {
  // In a box of 100 each number reads as a percentage: the eyes are 14 wide and 22 high, centred
  // at 54 down, so their top is at 54 - 11 = 43.
  const BotShapes s = botShapes(gui::Rect{0, 0, 100, 100}, Pose{0, 0, 1});
  EXPECT_NEAR(s.leftEye.x, 28, 1e-4);
  EXPECT_NEAR(s.leftEye.w, 14, 1e-4);
  EXPECT_NEAR(s.rightEye.x, 58, 1e-4);
  EXPECT_NEAR(s.leftEye.y, 43, 1e-4);
  EXPECT_NEAR(s.leftEye.h, 22, 1e-4);
  EXPECT_NEAR(s.eyeRadius, 7, 1e-4);
  // The box is off the origin and the pose off centre, to show that both shifts add up. The eyes
  // move by 0.68 * 100 * 0.5 = 34 to the right and 0.44 * 100 * 0.5 = 22 up.
  const BotShapes moved = botShapes(gui::Rect{10, 20, 100, 100}, Pose{0.5, -0.5, 0.08});
  EXPECT_NEAR(moved.leftEye.x, 10 + 50 + 34 - 22, 1e-4);
  // 1.76 is still above the floor of 1, so the blink is not clamped at this size.
  EXPECT_NEAR(moved.leftEye.h, 22 * 0.08, 1e-4);
  // The height shrinks about the middle of the eye, so a blink leaves the centre line where it
  // was.
  EXPECT_NEAR(moved.leftEye.y + moved.leftEye.h / 2, 20 + 54 - 22, 1e-4);
  // A blink on a small face keeps the eyes 1 point high.
  EXPECT_EQ(botShapes(gui::Rect{0, 0, 20, 20}, Pose{0, 0, 0.08}).leftEye.h, 1);

  const Swatch& sky = SwatchOf("sky");
  // A thousand full turns plus 300 ms, a quarter of the 1200 ms period.
  const auto dots = ringDots(gui::Rect{0, 0, 40, 40}, At(std::chrono::milliseconds(1200 * 1000 + 300)), sky);
  ASSERT_EQ(dots.size(), 10u);
  EXPECT_NEAR(dots[0].center.x, 20, 1e-3);  // a quarter turn: straight below the centre
  EXPECT_NEAR(dots[0].center.y, 43, 1e-3);
  // The last dot is nine steps of 0.16 radians ahead of the first, on a radius of 20 + 3.
  EXPECT_NEAR(dots[9].center.x, 20 + 23 * std::cos(M_PI / 2 + 1.44), 1e-3);
  EXPECT_NEAR(dots[9].center.y, 20 + 23 * std::sin(M_PI / 2 + 1.44), 1e-3);
  for (int i = 0; i < 9; ++i) {
    EXPECT_FLOAT_EQ(dots[size_t(i)].diameter, 2.2f);
    EXPECT_EQ(dots[size_t(i)].color, sky.Light);
  }
  EXPECT_FLOAT_EQ(dots[9].diameter, 3.2f);
  EXPECT_EQ(dots[9].color, gui::kWhite);
}

// Checks the fixed layouts for two and three as percentages, then the ring layouts for four and
// more.
TEST(Geometry, GroupLayouts) {
  auto one = clusterLayout(1, 40);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].d, 40);
  // A count of zero still yields one spot, so a caller can read the first one.
  EXPECT_EQ(clusterLayout(0, 40).size(), 1u);
  auto two = clusterLayout(2, 100);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NEAR(two[0].d, 70, 1e-3);
  EXPECT_NEAR(two[0].x, 3, 1e-3);
  EXPECT_NEAR(two[1].x, 27, 1e-3);
  EXPECT_NEAR(two[1].y, 27, 1e-3);
  auto three = clusterLayout(3, 100);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_NEAR(three[1].x, 34, 1e-3);
  EXPECT_NEAR(three[2].y, 32, 1e-3);
  // A count of 8 is cut to six faces.
  for (int n : {4, 5, 6, 8}) {
    SCOPED_TRACE(n);
    auto spots = clusterLayout(n, 100);
    ASSERT_EQ(spots.size(), size_t(std::min(n, 6)));
    // Fitted inside the round avatar with its margin.
    for (const pileSpot& s : spots) {
      // At size 100 the margin is 1, which leaves 49 on each side of the centre; the small
      // allowance covers float rounding.
      for (float corner : {s.x, s.y}) EXPECT_LE(std::fabs(corner + s.d / 2 - 50) + s.d / 2, 49 + 1e-3);
    }
    // The upper-left face comes first.
    for (size_t i = 1; i < spots.size(); ++i) EXPECT_LE(spots[0].x + spots[0].y, spots[i].x + spots[i].y + 1e-3);
  }
  // Six faces: diameter fraction 0.56 and ring 0.30 before fitting; fitting scales both about the centre.
  // The fit works per axis: the farthest ring centre along x or y sets the factor.
  double along = 0;
  // The angles are those of clusterLayout for six faces. The largest part along one axis is cos
  // 15°, about 0.966, from the faces 15° off the horizontal or vertical.
  for (int i = 0; i < 6; ++i) {
    const double a = 2 * M_PI * i / 6 - 3 * M_PI / 4;
    along = std::max({along, std::fabs(std::cos(a)), std::fabs(std::sin(a))});
  }
  // The farthest face reaches 30 * 0.966 + 28, about 57, where 49 is allowed, so the factor is
  // about 0.86. The 28 is half of the unfitted diameter of 56.
  const float k = float(49.0 / (0.30 * 100 * along + 28));
  auto six = clusterLayout(8, 100);
  // Diameter and distance from the centre shrink by the same factor, which keeps the overlaps in
  // proportion.
  EXPECT_NEAR(six[0].d, 56 * k, 0.01);
  const float cx = six[0].x + six[0].d / 2, cy = six[0].y + six[0].d / 2;
  EXPECT_NEAR(std::hypot(cx - 50, cy - 50), 30 * k, 0.01);
}

TEST(Geometry, FittingLeavesSmallOrFittingLayoutsAlone) {
  const std::vector<pileSpot> wide = {{10, -5, 0}};
  EXPECT_EQ(containFaces(wide, 3)[0].x, -5);  // limit 1: nothing changes
  auto fitted = containFaces({{60, 0, 20}}, 100);  // reaches 50 + 30 - ... along x
  const float reach = std::fabs(0 + 30 - 50) + 30;  // 50 > 49
  // The overhang is a single unit, so the face shrinks by 49 / 50 = 0.98 to 58.8.
  const float k = 49 / reach;
  EXPECT_NEAR(fitted[0].d, 60 * k, 1e-4);
  // The face's centre moves towards the avatar's centre by the same factor, from 20 away to 19.6.
  EXPECT_NEAR(fitted[0].x + fitted[0].d / 2, 50 + k * (30 - 50), 1e-4);
  // This face sits in the middle and reaches only 20, so it must come back as it was.
  auto untouched = containFaces({{40, 30, 30}}, 100);
  EXPECT_EQ(untouched[0].d, 40);
}

// The second case has a known id together with the kind "human" and expects the book, as the id is
// tested first. "Tech" shows that ids are case-sensitive, and the empty pair shows the robot as
// the last resort.
TEST(Geometry, ToneFaces) {
  struct Case {
    const char *id, *kind;
    const gui::Svg* icon;
    const char* color;
  } cases[] = {
      {"tech", "bot", &icons::Chip, "#3d9ad4"},          {"product", "human", &icons::Book, "#9b7de8"},
      {"marketing", "", &icons::Megaphone, "#e0a33a"},   {"me", "human", &icons::Human, "#71777f"},
      {"Tech", "bot", &icons::Robot, "#71777f"},          {"", "", &icons::Robot, "#71777f"},
  };
  for (const Case& c : cases) {
    const Tone t = toneOf(c.id, c.kind);
    EXPECT_EQ(t.icon, c.icon) << c.id;
    EXPECT_EQ(t.color, *gui::ParseHex(c.color)) << c.id;
  }
}

// Gives each test a host of its own, without a window or system preferences, and stops its clock
// at a fixed moment. With the clock fixed, the next wanted frame can be compared exactly.
class Drawn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = gui::Host::Open(gui::HostOptions{.headless = true, .readSystemPrefs = false});
    // A failure here is fatal, so the result is not dereferenced below and the test body does not
    // run with a null host.
    ASSERT_TRUE(h) << h.error().message;
    host_ = std::move(*h);
    host_->SetClock(At(std::chrono::seconds(1'700'000'000)));
  }
  std::unique_ptr<gui::Host> host_;
};

// Only live faces that are not still may ask for frames, whether they speak or not. The speaking
// cases that are still or not live are the telling ones: they must leave the host idle.
TEST_F(Drawn, OnlyMovingFacesKeepFramesComing) {
  struct Case {
    bool speaking, still, live, wantFrames;
  } cases[] = {{true, false, true, true}, {false, false, true, true}, {true, true, true, false},
               {true, false, false, false}, {false, true, false, false}};
  for (const Case& c : cases) {
    gui::Color fill;
    host_->DrawFrame([&](gui::Frame& f) {
      gui::Element& m = Member(f, Person{"bot", "bot", "rose"}, c.speaking, c.still, c.live, 40);
      gui::Element& root = f.Column().AlignItems(gui::Align::Start);
      root.Add(m);
      f.Render(root);
      // The fill is copied out while the frame is being built and checked after it, so the check
      // needs no element outside the frame.
      fill = m.DrawnFill();
      EXPECT_EQ(m.Box().w, 40);
    });
    // The largest time point stands for no frame wanted.
    EXPECT_EQ(host_->NextFrameWanted() != Clock::time_point::max(), c.wantFrames)
        << c.speaking << c.still << c.live;
    EXPECT_EQ(fill, SwatchOf("rose").Main);
  }
}

TEST(Eyes, NextChangeIsWhereTheDrawnEyesMove) {
  // Over whole cycles of every idle track: the eyes keep their spot until the time given, and
  // are on another one right after it.
  for (const char* id : {"a", "b", "c", "d", "bot-rose", "草稿助手"}) {
    // The ids give different seeds, and one is not ASCII, so several tracks, cycles and offsets
    // are exercised.
    const int seed = avatarSeed(id);
    // A larger face changes spot more often, since the same glance crosses more pixels.
    for (float size : {16.0f, 36.0f, 80.0f}) {
      Clock::time_point t = At(std::chrono::seconds(1'700'000'000) + 123ms);
      int changes = 0;
      // Covers almost 14 seconds, about two rounds of the longest idle cycle of 7 s.
      while (t < At(std::chrono::seconds(1'700'000'014))) {
        const EyeSpot here = eyeSpot(eyePose(t, seed, false, false), size);
        const auto wait = nextEyeChange(t, seed, size);
        // A wait of zero would make a face ask for frame after frame without any change to draw.
        ASSERT_GT(wait, Clock::duration::zero()) << id << " " << size;
        // Samples inside the wait, up to just before its end, must all show the eyes where they
        // were.
        for (double f : {0.25, 0.5, 0.75, 0.99})
          EXPECT_EQ(eyeSpot(eyePose(t + std::chrono::duration_cast<Clock::duration>(wait * f), seed, false, false), size),
                    here)
              << id << " " << size;
        // Moves on by the rounded-up wait that drawBot requests, so the loop wakes when a real
        // face would.
        t += std::chrono::ceil<std::chrono::milliseconds>(wait);
        EXPECT_NE(eyeSpot(eyePose(t, seed, false, false), size), here) << id << " " << size;
        ++changes;
      }
      // Eyes hold between glances: far fewer changes than 60 frames a second would draw.
      EXPECT_GT(changes, 4) << id << " " << size;
      // 14 s at 60 frames a second are 840 frames; the limit is half of them, 420.
      EXPECT_LT(changes, 14 * 60 / 2) << id << " " << size;
    }
  }
}

// Compares the wanted time with nextEyeChange itself, then draws the same bot speaking and expects
// a frame at once.
TEST_F(Drawn, IdleFacesAskForAFrameAtTheNextChangeOnly) {
  const Clock::time_point t0 = At(std::chrono::seconds(1'700'000'000));
  host_->DrawFrame([&](gui::Frame& f) {
    gui::Element& root = f.Column().AlignItems(gui::Align::Start);
    root.Add(Member(f, Person{"bot", "bot", "rose"}, false, false, true, 40));
    f.Render(root);
  });
  // The expected wait uses size 40 without a scale factor, so the comparison holds for a host
  // whose scale is 1. It is rounded up to the millisecond just as drawBot does.
  EXPECT_EQ(host_->NextFrameWanted(),
            t0 + std::chrono::ceil<std::chrono::milliseconds>(nextEyeChange(t0, avatarSeed("bot"), 40)));
  EXPECT_GT(host_->NextFrameWanted(), t0);
  host_->DrawFrame([&](gui::Frame& f) {
    gui::Element& root = f.Column().AlignItems(gui::Align::Start);
    root.Add(Member(f, Person{"bot", "bot", "rose"}, true, false, true, 40));
    f.Render(root);
  });
  EXPECT_EQ(host_->NextFrameWanted(), t0);  // the ring turns: every frame
}

// Draws an empty group, a single face, a full moving pile, a tiny pile and a still one in a single
// frame, and inspects the element tree each of them leaves.
TEST_F(Drawn, ClustersPileUpToSixFacesWithWhiteRims) {
  std::vector<Person> eight;
  // Person i gets the i-th swatch, so the colour of a drawn face tells whose it is and shows that
  // the pile keeps the people's order.
  for (int i = 0; i < 8; ++i) eight.push_back(Person{"p" + std::to_string(i), "bot", SwatchIDs()[size_t(i)]});
  host_->DrawFrame([&](gui::Frame& f) {
    gui::Element& empty = Cluster(f, {}, false, true, 40);
    gui::Element& single = Cluster(f, {eight[0]}, false, true, 40);
    gui::Element& pile = Cluster(f, eight, false, true, 60);  // faces that move: an element each
    gui::Element& tiny = Cluster(f, {eight[0], eight[1]}, false, true, 16);
    gui::Element& still = Cluster(f, eight, true, true, 60);
    gui::Element& root = f.Row().AlignItems(gui::Align::Start);
    root.Add(empty).Add(single).Add(pile).Add(tiny).Add(still);
    f.Render(root);

    EXPECT_EQ(empty.DrawnFill(), *gui::ParseHex("#71777f"));  // the grey robot-head circle
    EXPECT_EQ(single.DrawnFill(), SwatchOf("amber").Main);
    // Eight people went in and six elements come out. The check is fatal because the loop below
    // indexes the children.
    ASSERT_EQ(pile.Children().size(), 6u);
    const auto spots = clusterLayout(6, 60);
    for (size_t i = 0; i < 6; ++i) {
      const gui::Element& rim = *pile.Children()[i];
      EXPECT_EQ(rim.DrawnFill(), gui::kWhite);
      // Positions are taken relative to the pile's own box, because the row places the pile to the
      // right of the other groups.
      EXPECT_NEAR(rim.Box().x - pile.Box().x, spots[i].x, 1e-3);
      EXPECT_NEAR(rim.Box().w, spots[i].d, 1e-3);
      ASSERT_EQ(rim.Children().size(), 1u);
      // Each face is about 28.9 across, so the rim of 2.5 on both sides leaves 23.9, above the
      // lower bound of 72%.
      const float inner = std::max(0.72f * spots[i].d, spots[i].d - 2 * 2.5f);  // rim 60 / 24
      EXPECT_NEAR(rim.Children()[0]->Box().w, inner, 1e-3);
      EXPECT_EQ(rim.Children()[0]->DrawnFill(), SwatchOf(SwatchIDs()[i]).Main);
    }
    // 16 across: the rim is 1 point (16 / 24 is below 1).
    ASSERT_EQ(tiny.Children().size(), 2u);
    const gui::Element& rim = *tiny.Children()[0];
    const float d = clusterLayout(2, 16)[0].d;
    // Two faces at 16 are 11.2 across each; a rim of 1 on both sides leaves 9.2, still above 72%
    // of the diameter.
    EXPECT_NEAR(rim.Children()[0]->Box().w, std::max(0.72f * d, d - 2), 1e-3);
    // A still pile is one painting (a sidebar draws many), of the pile's size.
    EXPECT_TRUE(still.Children().empty());
    EXPECT_EQ(still.Box().w, 60);
    EXPECT_EQ(still.Box().h, 60);
  });
  // A still pile asks for no frames.
  host_->DrawFrame([&](gui::Frame& f) { f.Render(Cluster(f, eight, true, true, 60)); });
  // This needs a frame with the still pile alone, as the moving faces in the frame before ask for
  // frames of their own.
  EXPECT_EQ(host_->NextFrameWanted(), Clock::time_point::max());
}

// A still pile is painted in one piece: on screen it looks as its faces did when each was drawn
// as elements of its own (rims, fills, eyes and the grey faces' icons), at every pile size.
TEST(DrawnWindow, AStillPileLooksAsItsFacesDrawnOneByOne) {
  testing_support::VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << display.error();
  // The six piles add up to 336; with gaps and padding the row takes 406 by 116, so it fits in the
  // window and nothing is cut off.
  auto host = testing_support::OpenTestWindow(420, 120);
  ASSERT_TRUE(host);
  host->SetClock(At(std::chrono::seconds(1'700'000'000)));
  // Two faces without a colour come first, so even the smallest pile paints icons; the four bots
  // after them add eyes and four different fills.
  std::vector<Person> people{Person{"you", "human", ""}, Person{"tech", "bot", ""}};
  for (int i = 0; i < 4; ++i) people.push_back(Person{"p" + std::to_string(i), "bot", SwatchIDs()[size_t(i) * 2]});
  // Pairs of face count and size: each layout from two to six occurs, and six faces are tried at
  // two sizes.
  const std::vector<std::pair<size_t, float>> piles{{2, 16}, {3, 36}, {4, 48}, {5, 60}, {6, 80}, {6, 96}};
  // The faces as elements: each a white rim holding the face, placed at its spot.
  auto byElements = [&](gui::Frame& f, size_t n, float size) -> gui::Element& {
    gui::Element& box = f.Stack().Size(size, size).NoShrink();
    const auto spots = clusterLayout(int(n), size);
    for (size_t i = 0; i < n; ++i) {
      // The rim formula is written out once more here, so this reference picture does not rely on
      // pileFace.
      const float d = spots[i].d, inner = std::max(0.72f * d, d - 2 * std::max(1.0f, size / 24));
      gui::Element& rim = f.Stack().Size(d, d).NoShrink().Radius(d / 2).Fill(gui::kWhite).AlignItems(gui::Align::Center);
      // The face is still and not live, as in the painted pile, so both show the resting pose
      // whatever the clock says.
      rim.Add(Member(f, people[i], false, true, false, inner));
      box.Add(rim.Absolute(spots[i].x, spots[i].y));
    }
    return box;
  };
  // Captures the row once in each way; apart from how a pile is made, the two drawings share the
  // same layout and background.
  auto shot = [&](bool painted) {
    auto draw = [&](gui::Frame& f) {
      gui::Element& root = f.Row().Padding(10).Gap(10).AlignItems(gui::Align::Start).Fill(gui::kWhite);
      for (const auto& [n, size] : piles) {
        std::vector<Person> pile(people.begin(), people.begin() + long(n));
        root.Add(painted ? Cluster(f, pile, true, false, size) : byElements(f, n, size));
      }
      f.Render(root);
    };
    host->DrawFrame(draw);
    auto img = host->Capture(draw);
    EXPECT_TRUE(img) << img.error().message;
    // A failed capture returns an empty image, which the size checks below turn into a failure of
    // the test.
    return img ? *img : gui::Image{};
  };
  const gui::Image painted = shot(true), elements = shot(false);
  // Equal sizes make it valid to index both images with the same i.
  ASSERT_EQ(painted.rgba.size(), elements.rgba.size());
  ASSERT_FALSE(painted.rgba.empty());
  int differ = 0, inked = 0;
  // Steps over four bytes per pixel and compares red, green and blue; alpha is left out.
  for (size_t i = 0; i < painted.rgba.size(); i += 4) {
    int most = 0;
    for (size_t c = 0; c < 3; ++c) most = std::max(most, std::abs(int(painted.rgba[i + c]) - int(elements.rgba[i + c])));
    // A pixel counts as different when one channel is off by more than 8 of 255, which leaves room
    // for slight differences at blended edges.
    if (most > 8) ++differ;
    // The background is white, so a channel under 200 marks a pixel that belongs to a face.
    if (painted.rgba[i] < 200 || painted.rgba[i + 1] < 200 || painted.rgba[i + 2] < 200) ++inked;
  }
  EXPECT_EQ(differ, 0);
  EXPECT_GT(inked, 5000);  // the faces are there, not a blank strip
}

}  // namespace
}  // namespace face

#pragma once
// Faces of the workbench's participants: a bot is a round blob in its colour with two black
// eyes that glance about and blink, and while it speaks look around busily under a spinning
// ring of dots; the user and colourless members are a grey circle with a white icon; a group is
// a pile of up to six faces in one round avatar. Motion is a pure function of the wall clock.
#include <string>
#include <string_view>
#include <vector>

#include "gui/frame.h"

namespace face {

struct Swatch {
  std::string ID;
  std::string Label;  // Chinese colour name, used in accessibility labels
  gui::Color Light, Main, Shade;
};

struct Person {
  std::string ID;    // member id; also seeds the eye motion
  std::string Kind;  // "human" for the user, anything else a bot
  std::string Color; // a swatch ID; empty for a face without colour
};

// A face placed in a group avatar: diameter and top-left corner, in points.
struct pileSpot {
  float d = 0, x = 0, y = 0;
};

// One key frame of an eye track: phase t in the cycle, the eyes' offset as fractions, and how
// open they are (1 open, under 0.15 a blink, above 1 wide).
struct eyeFrame {
  double t, dx, dy, open;
};

struct Pose {
  double dx = 0, dy = 0, open = 1;
};

struct Tone {
  const gui::Svg* icon = nullptr;
  gui::Color color;
};

// The eight swatches in their fixed order, and their IDs in that order (new bots take the next).
const std::vector<Swatch>& Swatches();
const std::vector<std::string>& SwatchIDs();
// The swatch of that ID; slate for an unknown or empty one.
const Swatch& SwatchOf(std::string_view id);

// The eye tracks: four idle ones and the speaking one.
const std::vector<eyeFrame>& idleTrack(int n);
const std::vector<eyeFrame>& speakingTrack();
inline constexpr double kSpeakingCycle = 1.4;                    // seconds
inline constexpr double kIdleCycles[4] = {4.6, 5.4, 6.2, 7.0};   // by (seed / 16) mod 4
inline constexpr double kIdleOffsets[4] = {0, 1.4, 2.6, 3.8};    // by (seed / 4) mod 4
inline constexpr int kRingPeriodMs = 1200;
inline constexpr int kRingDots = 10;
inline constexpr int kMaxPile = 6;

int avatarSeed(std::string_view id);
double clockPhase(gui::Clock::time_point t, double cycle, double offset);
Pose sampleFrames(const std::vector<eyeFrame>& frames, double phase);
Pose eyePose(gui::Clock::time_point t, int seed, bool speaking, bool fixed);
// Which idle track, cycle and offset a seed gets.
struct IdleChoice {
  int track;
  double cycle, offset;
};
IdleChoice idleChoice(int seed);

std::vector<pileSpot> clusterLayout(int count, float size);
std::vector<pileSpot> containFaces(std::vector<pileSpot> spots, float size);
Tone toneOf(std::string_view id, std::string_view kind);

// The drawn geometry of a bot face in a box, for a pose.
struct BotShapes {
  gui::Rect leftEye, rightEye;
  float eyeRadius = 0;
};
BotShapes botShapes(const gui::Rect& box, const Pose& pose);
// Where the eyes of a face size device pixels across are drawn, to the nearest device pixel:
// the pair's centre and the eye height. A change here is a change of the drawing.
struct EyeSpot {
  int cx = 0, cy = 0, h = 0;
  friend bool operator==(const EyeSpot&, const EyeSpot&) = default;
};
EyeSpot eyeSpot(const Pose& pose, float size);
// How long from t until the eyes of an idle, moving face of that seed and size (device pixels)
// land on another spot: a moving face sleeps until then rather than drawing every frame while its
// eyes hold still or creep by less than a pixel.
gui::Clock::duration nextEyeChange(gui::Clock::time_point t, int seed, float size);

struct RingDot {
  gui::Vec2 center;
  float diameter = 0;
  gui::Color color;
};
std::vector<RingDot> ringDots(const gui::Rect& box, gui::Clock::time_point t, const Swatch& swatch);

// A size × size face that never shrinks.
gui::Element& Member(gui::Frame& ctx, const Person& p, bool speaking, bool still, bool live, float size);
// A group avatar of up to six faces; no face in it is ever marked speaking.
gui::Element& Cluster(gui::Frame& ctx, const std::vector<Person>& people, bool still, bool live, float size);

}  // namespace face

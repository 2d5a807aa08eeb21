#pragma once
// Which face stands for a member, for the user and for a room, and when it speaks and moves.
// Every view that shows a face goes through these; they keep no state.
#include <string>
#include <vector>

#include "face/face.h"
#include "gui/frame.h"
#include "workbench/app.h"

namespace people {

// A member's person; none gives the empty person (the grey robot-head circle).
face::Person person(const workbench::member* m);
// The user: the id of the member "you" when it has one, else "you"; kind "human"; no colour.
face::Person accountPerson(const workbench::App& app);

gui::Element& memberFace(gui::Frame& ctx, const workbench::member* m, bool speaking, bool still, bool live, float size);
gui::Element& accountFace(gui::Frame& ctx, const workbench::App& app, bool still, float size);

// The shown speaker of a room's turn when set, else the speaker the turn engine chose.
std::string speakingID(const workbench::App& app);
// A scheduled task or resumed hold of that bot is being started and a reply runs or is awaited.
bool botRunning(const workbench::App& app, const std::string& botID);

// How a direct room's bot face is drawn.
struct DirectFace {
  const workbench::member* bot = nullptr;
  bool speaking = false, live = false;
};
DirectFace directFace(workbench::App& app, const workbench::conversation& conv, bool busy);

// The user and at most the first five bots of the room, in member order.
std::vector<face::Person> groupPeople(workbench::App& app, const workbench::conversation& conv);

// A direct room: its bot, speaking while it speaks anywhere (or busy), live while speaking or
// active. A group: the still cluster of its people.
gui::Element& conversationFace(gui::Frame& ctx, workbench::App& app, const workbench::conversation& conv, bool busy,
                               bool still, float size);

// Persons in a group avatar.
inline constexpr size_t kGroupFaces = 6;

}  // namespace people

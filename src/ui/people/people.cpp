/*
 * Turns members, the account and rooms into the persons that the face module draws. Members are
 * looked up by id on each call, and an unknown id travels on as a null pointer until person()
 * makes the empty person of it. For a direct room directFace settles bot, speaking and live
 * together; other rooms become a cluster led by the user.
 */
#include "people/people.h"

namespace people {
namespace {

const workbench::member* memberOf(const workbench::App& app, const std::string& id) {
  auto it = app.members.find(id);
  // Points into app.members, so do not keep it past a change to that map.
  return it == app.members.end() ? nullptr : &it->second;
}

}  // namespace

face::Person person(const workbench::member* m) {
  if (m == nullptr) return {};
  return face::Person{m->ID, m->Kind, m->Color};
}

face::Person accountPerson(const workbench::App& app) {
  const workbench::member* you = memberOf(app, "you");
  return face::Person{you != nullptr && !you->ID.empty() ? you->ID : "you", "human", ""};
}

gui::Element& memberFace(gui::Frame& ctx, const workbench::member* m, bool speaking, bool still, bool live, float size) {
  return face::Member(ctx, person(m), speaking, still, live, size);
}

gui::Element& accountFace(gui::Frame& ctx, const workbench::App& app, bool still, float size) {
  return face::Member(ctx, accountPerson(app), false, still, false, size);
}

std::string speakingID(const workbench::App& app) {
  return app.shownSpeaker.empty() ? app.speakerID : app.shownSpeaker;
}

bool botRunning(const workbench::App& app, const std::string& botID) {
  return app.taskLive && app.taskLive->botID == botID && (!app.replyingID.empty() || app.replyWait);
}

DirectFace directFace(workbench::App& app, const workbench::conversation& conv, bool busy) {
  DirectFace d;
  d.bot = memberOf(app, conv.BotID);
  // busy alone is enough. Otherwise a room without a BotID must be left out, because speakingID is
  // also empty when nobody speaks and the two would match.
  d.speaking = busy;
  // A bot speaking in a group counts here too: the speaker is the app's, not the room's.
  if (!d.speaking && !conv.BotID.empty()) d.speaking = conv.BotID == speakingID(app) || botRunning(app, conv.BotID);
  d.live = d.speaking || conv.ID == app.activeID;
  return d;
}

std::vector<face::Person> groupPeople(workbench::App& app, const workbench::conversation& conv) {
  // Only the bots that get a face are looked up: a row draws this every frame, and a group may
  // have many members.
  std::vector<face::Person> out{accountPerson(app)};
  // The user takes the first of the kGroupFaces places, which leaves 6 - 1 = 5 for bots.
  for (const workbench::member* m : app.agents(&conv, kGroupFaces - 1)) out.push_back(person(m));
  return out;
}

gui::Element& conversationFace(gui::Frame& ctx, workbench::App& app, const workbench::conversation& conv, bool busy,
                               bool still, float size) {
  if (conv.Kind == workbench::kKindDirect) {
    const DirectFace d = directFace(app, conv, busy);
    return memberFace(ctx, d.bot, d.speaking, still, d.live, size);
  }
  return face::Cluster(ctx, groupPeople(app, conv), still, false, size);
}

}  // namespace people

// Sending the composer's message and choosing who answers: the conversation's bot in a direct
// conversation; in a group the bots @-mentioned in the message, in order, or else the one a router
// model picks. A reply can hand the word to further members, who join the end of the queue.
#include <algorithm>
#include <exception>

#include "base/utf8.h"
#include "pause/store.h"
#include "workbench/app.h"
#include "workbench/turn.h"

namespace workbench {
namespace {

std::string trimmed(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

// The router reads at most this many of the latest lines.
constexpr size_t kRouteHistory = 40;

}  // namespace

// ---- mentions ------------------------------------------------------------------------------------

std::vector<contentPart> splitMentions(std::string_view text, const std::vector<const member*>& members) {
  // Only named bots can be mentioned, so people and null entries are dropped and an "@" before a
  // person's name stays plain text.
  std::vector<const member*> cands;
  for (const member* m : members)
    if (m && m->Kind == "bot" && !m->Name.empty()) cands.push_back(m);
  // Longer names are tried first, because one name can begin another: with bots "Ann" and
  // "Annabel", "@Annabel" must not match "Ann" and leave "abel" as text.
  std::stable_sort(cands.begin(), cands.end(), [](const member* a, const member* b) {
    return base::utf8::Count(a->Name) > base::utf8::Count(b->Name);
  });
  std::vector<contentPart> out;
  // Nothing to match gives the text back as one part, even when it is empty, so the result always
  // holds at least one part.
  if (cands.empty() || text.empty()) {
    out.push_back(contentPart{std::string(text), nullptr});
    return out;
  }
  // With one bot "Ann", "hi @Ann, @x" gives the parts "hi ", the member Ann, ", ", "@" and "x".
  size_t pos = 0;
  while (pos < text.size()) {
    size_t at = text.find('@', pos);
    if (at == std::string_view::npos) break;
    if (at > pos) out.push_back(contentPart{std::string(text.substr(pos, at - pos)), nullptr});
    std::string_view rest = text.substr(at + 1);
    const member* hit = nullptr;
    for (const member* m : cands)
      if (rest.substr(0, m->Name.size()) == m->Name) {
        hit = m;
        break;
      }
    if (hit) {
      out.push_back(contentPart{"", hit});
      pos = at + 1 + hit->Name.size();
    } else {
      // An "@" that names no bot becomes a part of its own, and the scan goes on right behind it,
      // so a mention that follows directly is still found.
      out.push_back(contentPart{"@", nullptr});
      pos = at + 1;
    }
  }
  if (pos < text.size()) out.push_back(contentPart{std::string(text.substr(pos)), nullptr});
  return out;
}

std::vector<std::string> mentionedIDs(std::string_view text, const std::vector<const member*>& members) {
  std::vector<std::string> out;
  // A bot mentioned twice keeps its first place, so the list can serve directly as the speaking
  // order.
  for (const auto& p : splitMentions(text, members))
    if (p.Member && std::find(out.begin(), out.end(), p.Member->ID) == out.end()) out.push_back(p.Member->ID);
  return out;
}

// ---- App -----------------------------------------------------------------------------------------

std::vector<const member*> App::membersOf(const conversation* conv) const {
  // The pointers lead into the members map and hold only while those entries stay there; an ID
  // without an entry is skipped.
  std::vector<const member*> out;
  if (!conv) return out;
  for (const auto& id : conv->MemberIDs)
    if (auto it = members.find(id); it != members.end()) out.push_back(&it->second);
  return out;
}

std::vector<const member*> App::agents(const conversation* conv, size_t most) const {
  std::vector<const member*> out;
  if (!conv) return out;
  for (const auto& id : conv->MemberIDs) {
    // The limit counts bots taken, not IDs looked at, so people and unknown IDs use up none of it.
    if (out.size() >= most) break;
    if (id == kYou) continue;
    if (auto it = members.find(id); it != members.end() && it->second.Kind == "bot") out.push_back(&it->second);
  }
  return out;
}

std::vector<std::string> App::agentIDs(const conversation* conv, size_t most) const {
  std::vector<std::string> out;
  for (const member* m : agents(conv, most)) out.push_back(m->ID);
  return out;
}

App::speakerChoice App::targets(const conversation* conv) const {
  speakerChoice out;
  if (!conv) return out;
  if (conv->Kind == kKindGroup) {
    if (!conv->Messages.empty()) {
      // The last line is taken as the message to answer, so send() appends the user's line before
      // it asks for targets.
      out.ids = mentionedIDs(conv->Messages.back().Content, membersOf(conv));
      if (!out.ids.empty()) return out;
      // The router is itself a model call: without a live model an unaddressed group message ends
      // in the notice below.
      if (catalog.AnyLive()) {
        if (agentIDs(conv).empty())
          out.notice = "这间聊天还没有 Bot。";
        else
          out.routed = true;
        return out;
      }
    }
    out.notice = "这轮没有人被点名。";
    return out;
  }
  if (conv->BotID.empty() || !members.count(conv->BotID)) {
    out.notice = "这间聊天还没有模型。";
    return out;
  }
  out.ids = {conv->BotID};
  return out;
}

void App::noteSpoken(std::string_view botID) {
  // The set exists only once a round has begun or a bot has spoken; enqueueMentions reads it to
  // keep a bot from being queued again in the same round.
  if (!spoken) spoken.emplace();
  spoken->insert(std::string(botID));
}

void App::enqueueMentions(conversation* conv, std::string_view reply) {
  std::vector<std::string> names;
  // The box is emptied and dropped before the early return, so names left by one turn can't reach
  // a later one.
  if (pendingMentions) names = pendingMentions->take();
  pendingMentions.reset();
  if (!conv || conv->Kind != kKindGroup) return;
  // IDs found in the reply are turned back into names so that both sources pass through the same
  // checks below.
  for (const auto& id : mentionedIDs(reply, membersOf(conv))) names.push_back(members.at(id).Name);
  // Those already waiting, and the one speaking now, count as present. If A speaks, B waits and
  // the reply says "@B @C @C", only C is added, once.
  std::set<std::string> present(turnQueue.begin(), turnQueue.end());
  if (!speakerID.empty()) present.insert(speakerID);
  for (const auto& name : names) {
    std::string id;
    for (const auto& [mid, m] : members)
      if (m.Kind == "bot" && m.Name == name) {
        id = mid;
        break;
      }
    if (id.empty() || id == kYou || present.count(id) || (spoken && spoken->count(id))) continue;
    // Names from the box are looked up among all bots, so membership in this conversation has to
    // be checked here.
    if (std::find(conv->MemberIDs.begin(), conv->MemberIDs.end(), id) == conv->MemberIDs.end()) continue;
    turnQueue.push_back(id);
    present.insert(id);
  }
}

void App::send(base::Time now) {
  conversation* conv = active();
  // While a reply is under way nothing is sent, and the draft stays as typed.
  if (!conv || !replyingID.empty()) return;
  std::string text = trimmed(conv->Draft);
  // Draft and images are kept as copies, because both are cleared before the write and must come
  // back if it fails.
  std::vector<pendingImage> pending = conv->Pending;
  std::vector<std::string> images;
  for (const auto& p : pending) images.push_back(p.Name);
  if (text.empty() && images.empty()) return;

  // The question card of this conversation that waits for a typed answer, if any.
  const userHold* waiting = nullptr;
  for (const auto& h : holds)
    if (h.ConvID == conv->ID && h.Status == "waiting" && !h.Ready && (h.Card.Kind == "choice" || h.Card.Kind == "input"))
      waiting = &h;
  // A waiting card needs typed text, so images alone are not sent and stay in the composer.
  if (text.empty() && waiting) return;

  conv->Draft.clear();
  conv->Pending.clear();
  conv->stash();

  roomChat* chat = conv->openChat();
  std::string oldTitle = chat ? chat->Title : "";
  base::Time oldUpdated = chat ? chat->UpdatedAt : base::Time{};
  int64_t id = 0;
  if (auto s = appendNoted(conv, kYou, text, "", "", "", images, now, false, &id); !s) {
    // The line never reached the transcript: it leaves the working copy too, so that sending
    // again shows it once and no later rewrite of the transcript stores it.
    auto& lines = conv->Messages.edit();
    lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const message& m) { return m.ID == id; }), lines.end());
    // The chat is looked up again after the edit, and its title and time go back to what they were
    // before the append.
    if ((chat = conv->openChat())) {
      chat->Title = oldTitle;
      chat->UpdatedAt = oldUpdated;
    }
    noteLinesChanged(conv);
    conv->Draft = text;
    conv->Pending = pending;
    conv->stash();
    notice = std::string(kWriteFailedText);
    return;
  }
  notice.clear();
  // The text resumes the held question, so no speaker is chosen and no new round begins.
  if (waiting) {
    answerHold(*waiting, text);
    return;
  }
  spoken.emplace();
  replyLine = 0;
  resetTurnTools();
  speakerChoice choice = targets(conv);
  // The user's line is already stored here; the notice only tells why nobody answers it.
  if (!choice.notice.empty()) {
    notice = choice.notice;
    return;
  }
  beginBrowserRound();
  if (choice.routed) {
    beginRoute(conv, now);
    return;
  }
  turnQueue = choice.ids;
  startTurn(conv, now);
}

// All candidates are prepared before the router has chosen, since the background task that routes
// and then runs the chosen one works without the App's own state.
void App::beginRoute(conversation* conv, base::Time now) {
  if (!conv) return;
  auto stop = [&](std::string text) {
    notice = std::move(text);
    pendingMentions.reset();
    clearTurn();
  };
  if (visionBlocked(conv, "")) return stop("还没有能看图的模型。");

  struct candidate {
    std::string id, name;
    agent::Request req;
    bound model;
    preparedMCP mcp;
    std::shared_ptr<model::UsedSlot> slot = std::make_shared<model::UsedSlot>();
    std::string label;
  };
  std::vector<candidate> cands;
  std::vector<agent::Profile> profiles;
  for (const auto& id : agentIDs(conv)) {
    if (!configs.count(id)) continue;
    candidate c;
    c.id = id;
    c.name = members.at(id).Name;
    c.req = requestFor(id, conv);
    profiles.push_back(agent::Profile{c.name, publicSummary(id)});
    cands.push_back(std::move(c));
  }

  std::vector<agent::Line> history;
  const auto& all = conv->Messages.all();
  // The comparison guards the unsigned subtraction: 100 lines start at index 60, while 12 lines
  // start at 0 instead of wrapping.
  for (size_t i = all.size() > kRouteHistory ? all.size() - kRouteHistory : 0; i < all.size(); ++i) {
    auto it = members.find(all[i].AuthorID);
    std::string role = it == members.end() || it->second.Name.empty() ? "成员" : it->second.Name;
    history.push_back(agent::Line{std::move(role), all[i].Content, {}});
  }

  bound router = bindTalk(nullptr, nullptr, "", std::make_shared<model::UsedSlot>());
  if (!router.ok || !router.keyed) return stop("这轮没有人被点名。");

  // One box serves the tools of all candidates; only the chosen one runs, and enqueueMentions
  // later takes the names from it.
  auto box = std::make_shared<mentionBox>();
  pendingMentions = box;
  if (builtinTools) {
    for (auto& c : cands) {
      auto tools = builtinTools(c.id, conv, box);
      if (!tools) return stop("内置工具没有准备好。");
      c.req.Tools = std::move(*tools);
    }
  }

  // Texts typed into secret fields are masked in the chosen candidate's records, as in any turn.
  if (!roundGate) beginBrowserRound(false);
  for (auto& c : cands)
    c.req.RedactArguments = [masks = roundGate->masks](const std::string& tool, const std::string& args) {
      return masks->redact(tool, args);
    };

  // Which authors' lines hold pictures: found once for all candidates.
  std::set<std::string> imageAuthors;
  for (const auto& m : all)
    if (!m.Images.empty() || m.Content.find("![") != std::string::npos) imageAuthors.insert(m.AuthorID);
  for (auto& c : cands) {
    c.model = bindTalk(&c.req, conv, c.id, c.slot, &c.mcp, &imageAuthors);
    c.label = talkLabel(conv, c.id, &imageAuthors);
    // One candidate without a usable model stops the whole route, because the router might pick
    // just that one.
    if (!c.model.ok || !c.model.keyed)
      return stop(!c.model.ok && pinned(c.id) ? "还没有这个模型。" : "这轮没有人被点名。");
  }

  turnQueue.clear();
  speakerID.clear();
  // From here on send() refuses further messages.
  replyingID = conv->ID;
  replyChat = conv->ActiveChat;
  resetTurnTools();
  replyLine = alloc();
  resetLive("");
  {
    std::lock_guard lk(live->replyMu);
    live->replyBox.reset();
  }
  replyWait = true;
  base::Context ctx = startLiveContext();
  auto store = pauseStore();
  // The task reads this snapshot rather than the conversation, which can change meanwhile.
  auto snap = snapshotLines(conv);
  resultSink out = sink();
  // Moving the vector leaves its elements at the addresses bindTalk was given, and the shared
  // pointer lets the non-mutable lambda still change the chosen request.
  auto shared = std::make_shared<std::vector<candidate>>(std::move(cands));
  std::string convID = conv->ID, chatID = conv->ActiveChat;
  int64_t line = replyLine;
  std::filesystem::path dataRoot = root;
  bool started = tasks.Start([out, ctx, convID, chatID, line, dataRoot, shared, profiles, history, snap, store,
                              routerChat = router.chat](const base::Context& group) {
    // Cancelling the task group, as Close() does, also cancels this turn's context.
    uint64_t link = group.OnCancel([ctx] { ctx.Cancel(); });
    // Both are declared outside the try so that the handlers can report how far the turn got; they
    // are empty if routing itself threw.
    std::string bot, checkpoint;
    try {
      auto chosen = agent::Route(ctx, routerChat, profiles, history);
      if (!chosen) {
        out.finishBox(convID, "", "", "", ctx.Done() ? std::string(kCancelledText) : chosen.error().message, "", "",
                      "");
      } else {
        candidate* c = nullptr;
        // The router was shown names, not IDs, so its answer is matched by name.
        for (auto& cand : *shared)
          if (cand.name == *chosen) {
            c = &cand;
            break;
          }
        if (!c) {
          // An answer that matches no candidate ends the turn with neither a speaker nor an error
          // text.
          out.finishBox(convID, "", "", "", "", "", "", "");
        } else {
          bot = c->id;
          agent::Request& req = c->req;
          req.CheckPointStore = store;
          checkpoint = req.CheckPointID = newPauseID("chat", base::Time::Now());
          noteModel(*out.live, c->label);
          watchLive(req, out.live, dataRoot, convID, c->id, chatID, line);
          std::string reasoning;
          req.Reasoning = &reasoning;
          noteLive(*out.live, c->id, "", "", false);
          req.Messages = linesFor(*snap, c->id, !c->model.stripImages, req.ContextTokens);
          bindPreparedMCP(ctx, c->mcp, req);
          auto r = agent::Run(ctx, c->model.chat, std::move(req));
          // The pointer leads to a local string, while the request lives on in the shared vector.
          req.Reasoning = nullptr;
          // This failure is turned into an empty reply, so the turn ends on the success path
          // below.
          if (!r && noReplyButMedia(r.error(), *out.live)) r = std::string();
          if (!r) {
            // A pause arrives as an error too and must be told apart before the rest is reported
            // as failure.
            if (const agent::Paused* p = agent::AsPaused(r.error()))
              out.finishPaused(convID, c->id, *p);
            else
              out.finishBox(convID, c->id, "", "", ctx.Done() ? std::string(kCancelledText) : r.error().message, "",
                            "", checkpoint);
          } else {
            std::string answered = trimmed(c->slot->Get());
            std::string model = answeredModel(c->label, answered);
            // The label noted before the run gives way to the model derived from what the slot
            // recorded.
            noteModel(*out.live, model);
            out.finishBox(convID, c->id, *r, reasoning, "", store::FallbackNote(answered), model, checkpoint);
          }
        }
      }
    } catch (const std::exception& e) {
      out.finishBox(convID, bot, "", "", e.what(), "", "", checkpoint);
    } catch (...) {
      out.finishBox(convID, bot, "", "", agent::kCrashedText, "", "", checkpoint);
    }
    group.RemoveCallback(link);
  });
  // No task will report a result in this case, so the turn state set above is cleared here.
  if (!started) stop("程序正在退出。");
}

}  // namespace workbench

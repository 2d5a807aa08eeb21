// Which chat model answers a turn: a bot's pinned model, or the keyed text-lane models in lane
// order (several as one failover chain), or, when no provider has a key, the first text-lane entry
// through its key-less endpoint, which is the local preview model. Pictures in the conversation
// narrow the choice to models that can see them.
#include <algorithm>

#include "base/utf8.h"
#include "store/lanes.h"
#include "store/roles.h"
#include "workbench/app.h"

namespace workbench {
namespace {

bool blank(std::string_view s) { return base::utf8::TrimSpace(s).empty(); }

// A picture written as Markdown in the text counts too, even when Images is empty.
bool lineHasImage(const message& m) {
  return !m.Images.empty() || m.Content.find("![") != std::string::npos;
}

// Clears the attached pictures only; the text of each message, Markdown included, stays as it is.
void stripRequestImages(agent::Request* req) {
  if (!req) return;
  for (auto& l : req->Messages) l.Images.clear();
}

}  // namespace

// The model that reports having answered wins over the label; a blank report falls back to the
// label.
std::string answeredModel(std::string_view label, std::string_view answered) {
  std::string a(base::utf8::TrimSpace(answered));
  return a.empty() ? std::string(base::utf8::TrimSpace(label)) : a;
}

// The pointer leads into models, so it must not be kept across a change to that list.
const catalogModel* App::catalogItem(std::string_view provider, std::string_view modelID) const {
  for (const auto& m : models)
    if (m.ProviderID == provider && m.ModelID == modelID) return &m;
  return nullptr;
}

std::string App::modelLabel(std::string_view provider, std::string_view modelID) const {
  if (modelID.empty()) return "未选择";
  if (const catalogModel* row = catalogItem(provider, modelID)) return row->ProviderName + " · " + row->ModelID;
  return std::string(modelID);
}

// Tries the catalog's upstream name, then a row's UpstreamID, then the model's own id, so the
// result is empty only when modelID is.
std::string App::wireModel(std::string_view provider, std::string_view modelID) const {
  std::string up = catalog.Upstream(std::string(provider), std::string(modelID));
  if (!up.empty()) return up;
  // Unlike catalogItem, this passes over a matching row with no UpstreamID and goes on looking.
  for (const auto& m : models)
    if (m.ProviderID == provider && m.ModelID == modelID && !m.UpstreamID.empty()) return m.UpstreamID;
  return std::string(modelID);
}

// Returns the context window in tokens, or 0 when the row is missing or its label is not in the
// table. K means 1024 here, so "200K" gives 204800. Labels must match exactly.
int64_t App::modelWindow(std::string_view provider, std::string_view modelID) const {
  const catalogModel* row = catalogItem(provider, modelID);
  if (!row) return 0;
  static const std::pair<const char*, int64_t> windows[] = {
      {"128K", 131072}, {"200K", 204800}, {"256K", 262144}, {"500K", 512000}, {"1M", 1048576}};
  for (const auto& [label, tokens] : windows)
    if (row->Context == label) return tokens;
  return 0;
}

// A config entry alone is not a pin; its Chat reference must be filled in.
bool App::pinned(std::string_view botID) const {
  auto it = configs.find(std::string(botID));
  return it != configs.end() && !it->second.Chat.Empty();
}

// Keeps the order of KeyedRefs, so the front target is the first choice and the others follow as
// failover. An entry needs a catalog row with the chat capability and an endpoint with a key, plus
// vision when asked for.
std::vector<talkTarget> App::talkTargets(bool vision) const {
  std::vector<talkTarget> out;
  for (const auto& ref : store::KeyedRefs(lanes.Text, providers)) {
    const catalogModel* row = catalogItem(ref.Provider, ref.Model);
    if (!row || !store::HasCapability(row->Capabilities, "chat")) continue;
    if (vision && !store::HasCapability(row->Capabilities, "vision")) continue;
    model::Endpoint ep = catalog.Endpoint(ref.Provider);
    if (blank(ep.APIKey)) continue;
    out.push_back(talkTarget{ref.Provider, ref.Model, wireModel(ref.Provider, ref.Model),
                             modelLabel(ref.Provider, ref.Model), ep, modelWindow(ref.Provider, ref.Model)});
  }
  return out;
}

// Takes the first lane entry without looking at its key or capabilities, so it can still yield a
// target when talkTargets is empty.
std::optional<talkTarget> App::previewTarget() const {
  if (lanes.Text.empty()) return std::nullopt;
  const auto& ref = lanes.Text.front();
  return talkTarget{ref.Provider, ref.Model, wireModel(ref.Provider, ref.Model), modelLabel(ref.Provider, ref.Model),
                    catalog.Endpoint(ref.Provider), modelWindow(ref.Provider, ref.Model)};
}

// Pictures by botID itself don't count, while an empty botID counts everyone's. When imageAuthors
// is given it replaces the scan of the messages, so the set {"x"} with botID "x" gives false.
bool App::conversationHasImage(const conversation* conv, std::string_view botID,
                               const std::set<std::string>* imageAuthors) const {
  if (!conv) return false;
  if (imageAuthors) {
    for (const auto& a : *imageAuthors)
      if (botID.empty() || a != botID) return true;
    return false;
  }
  for (const auto& m : conv->Messages)
    if ((botID.empty() || m.AuthorID != botID) && lineHasImage(m)) return true;
  return false;
}

bool App::visionBlocked(const conversation* conv, std::string_view botID) const {
  if (!conv || conv->Messages.empty() || !conversationHasImage(conv, botID)) return false;
  if (!talkTargets(true).empty()) return false;
  // With some text in the last message a turn can still go ahead, because bindTalk drops the
  // pictures. With a blank one nothing would be left to answer.
  return blank(conv->Messages.back().Content);
}

// There is no fallback to the lanes: without a config entry or catalog row the result goes back
// unfilled, and bindTalk returns it as it is. ok and keyed are separate, so a pinned model can be
// bound without a key.
App::bound App::bindPinned(agent::Request* req, std::string_view botID, preparedMCP* mcp) {
  bound out;
  auto it = configs.find(std::string(botID));
  if (it == configs.end()) return out;
  const store::ModelRef& ref = it->second.Chat;
  if (!catalogItem(ref.Provider, ref.Model)) return out;
  model::Endpoint ep = catalog.Endpoint(ref.Provider);
  if (req) {
    // The request carries the catalog id, while the endpoint below is given the wire name.
    req->ModelID = ref.Model;
    req->ContextTokens = static_cast<int>(modelWindow(ref.Provider, ref.Model));
    prepareTurn(req, ref.Provider, mcp);
  }
  out.chat = ep.Model(base::Context::Background(), wireModel(ref.Provider, ref.Model));
  out.ok = out.chat != nullptr;
  out.keyed = !blank(ep.APIKey);
  return out;
}

// A pin comes first, then the keyed lane models, then the preview model. req may be null, in which
// case only the model is chosen.
App::bound App::bindTalk(agent::Request* req, const conversation* conv, std::string_view botID,
                         std::shared_ptr<model::UsedSlot> slot, preparedMCP* mcp,
                         const std::set<std::string>* imageAuthors) {
  if (!botID.empty() && pinned(botID)) return bindPinned(req, botID, mcp);
  bound out;
  bool vision = conversationHasImage(conv, botID, imageAuthors);
  auto targets = talkTargets(vision);
  // No keyed model can see pictures, so any keyed chat model will do and the request loses its
  // pictures. stripImages is set even when req is null, so the caller can tell.
  if (vision && targets.empty()) {
    targets = talkTargets(false);
    stripRequestImages(req);
    out.stripImages = true;
  }
  if (!targets.empty()) {
    // With several targets the request is still prepared from the first one: its id, window and
    // provider.
    const talkTarget& first = targets.front();
    if (req) {
      req->ModelID = first.Model;
      req->ContextTokens = static_cast<int>(first.Window);
      prepareTurn(req, first.Provider, mcp);
    }
    if (targets.size() == 1) {
      out.chat = first.Endpoint.Model(base::Context::Background(), first.Wire);
    } else {
      std::vector<model::ChainStep> steps;
      for (const auto& t : targets) steps.push_back(model::ChainStep{t.Endpoint.Model(base::Context::Background(), t.Wire), t.Label});
      // A caller that passes no slot gets a fresh one, so WithChain is never handed a null slot.
      out.chat = model::WithChain(std::move(steps), slot ? slot : std::make_shared<model::UsedSlot>());
    }
    out.ok = out.chat != nullptr;
    // talkTargets has already dropped endpoints with a blank key, so a bound model here is a keyed
    // one.
    out.keyed = out.ok;
    return out;
  }
  // Reached only when no keyed model is left, even after giving up on vision.
  auto preview = previewTarget();
  if (!preview) return out;
  if (req) {
    req->ModelID = preview->Model;
    req->ContextTokens = static_cast<int>(preview->Window);
    prepareTurn(req, preview->Provider, mcp);
  }
  out.chat = preview->Endpoint.Model(base::Context::Background(), preview->Wire);
  out.ok = out.chat != nullptr;
  out.keyed = false;
  return out;
}

// Follows the same order of choice as bindTalk, so the label names the model tried first. A change
// to the order in one must be made in the other.
std::string App::talkLabel(const conversation* conv, std::string_view botID,
                           const std::set<std::string>* imageAuthors) const {
  if (!botID.empty() && pinned(botID)) {
    // at() can't throw here, since pinned has just found the entry.
    const auto& ref = configs.at(std::string(botID)).Chat;
    return modelLabel(ref.Provider, ref.Model);
  }
  bool vision = conversationHasImage(conv, botID, imageAuthors);
  auto targets = talkTargets(vision);
  if (vision && targets.empty()) targets = talkTargets(false);
  if (!targets.empty()) return targets.front().Label;
  if (auto p = previewTarget()) return p->Label;
  return "";
}

}  // namespace workbench

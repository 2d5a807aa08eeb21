/*
 * Holds ordered lists of model references for text, image and video, and works out what belongs in
 * them. DeriveLanes builds the lists from the providers' models, NormalizeLanes drops unknown and
 * repeated references, and MirrorMediaLanes matches the lists to what each model can do. KeyedRefs
 * narrows a list to providers usable now. Order within a list carries meaning, so the filters keep
 * it and only MoveRefs and placeAt change it. These functions return new values and leave their
 * inputs alone.
 */
#include "store/lanes.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace store {

using base::Json;

namespace {

using refKey = std::pair<std::string, std::string>;

// A pair brings the ordering that std::set and std::map need for their keys.
refKey keyOf(const ModelRef& r) { return {r.Provider, r.Model}; }

bool holds(const std::vector<ModelRef>& list, const ModelRef& r) {
  return std::find(list.begin(), list.end(), r) != list.end();
}

bool usable(const ProviderInfo& p) { return p.HasKey && DirectProvider(p.Mode); }

Json refsJSON(const std::vector<ModelRef>& refs) {
  Json a = Json::array();
  for (const auto& r : refs) a.push_back(ToJSON(r));
  return a;
}

}  // namespace

// Set alone makes this false, so lists that were set and hold nothing differ from lists never set.
bool Lanes::Empty() const { return !Set && Text.empty() && Image.empty() && Video.empty(); }

// A kind other than "image" or "video" gets the text list. The reference points into this object
// and must not outlive it.
const std::vector<ModelRef>& Lanes::Refs(std::string_view kind) const {
  if (kind == "image") return Image;
  if (kind == "video") return Video;
  return Text;
}

bool Lanes::Contains(const ModelRef& ref) const { return holds(Text, ref) || holds(Image, ref) || holds(Video, ref); }

// Set is carried over, so a set Lanes that loses its last reference here still is not Empty().
Lanes Lanes::WithoutProvider(std::string_view providerID) const {
  auto keep = [&](const std::vector<ModelRef>& in) {
    std::vector<ModelRef> out;
    for (const auto& r : in)
      if (r.Provider != providerID) out.push_back(r);
    return out;
  };
  return Lanes{Set, keep(Text), keep(Image), keep(Video)};
}

base::Status FromJSON(const Json& j, Lanes& l) {
  base::ObjectReader o(j);
  if (auto s = o.Get("set", l.Set); !s) return s;
  if (auto s = o.Get("text", l.Text); !s) return s;
  if (auto s = o.Get("image", l.Image); !s) return s;
  return o.Get("video", l.Video);
}

// False and empty members are left out, so an Empty() value is written as {}.
Json ToJSON(const Lanes& l) {
  Json j = Json::object();
  if (l.Set) j["set"] = true;
  if (!l.Text.empty()) j["text"] = refsJSON(l.Text);
  if (!l.Image.empty()) j["image"] = refsJSON(l.Image);
  if (!l.Video.empty()) j["video"] = refsJSON(l.Video);
  return j;
}

std::vector<ProviderInfo> KeyedProviders(const std::vector<ProviderInfo>& providers) {
  std::vector<ProviderInfo> out;
  for (const auto& p : providers)
    if (usable(p)) out.push_back(p);
  return out;
}

// If an id occurs twice and the later view has no key, its references are dropped even when the
// earlier view had one. KeyedProviders differs: it judges each entry by itself.
std::vector<ModelRef> KeyedRefs(const std::vector<ModelRef>& refs, const std::vector<ProviderInfo>& providers) {
  std::map<std::string, const ProviderInfo*, std::less<>> byID;
  for (const auto& p : providers) byID[p.ID] = &p;  // the later view of an id counts
  std::vector<ModelRef> out;
  for (const auto& r : refs) {
    auto it = byID.find(r.Provider);
    if (it != byID.end() && usable(*it->second)) out.push_back(r);
  }
  return out;
}

// A key is not required here, only a direct mode. A model with several capabilities enters several
// lists.
Lanes DeriveLanes(const std::vector<ProviderInfo>& providers, const Roles& roles) {
  Lanes l;
  for (const auto& p : providers) {
    if (!DirectProvider(p.Mode)) continue;
    for (const auto& m : p.Models) {
      ModelRef r{p.ID, m.ID};
      if (r.Empty()) continue;
      if (HasCapability(m.Capabilities, kCapChat)) l.Text.push_back(r);
      if (HasCapability(m.Capabilities, kCapImage)) l.Image.push_back(r);
      if (HasCapability(m.Capabilities, kCapVideo)) l.Video.push_back(r);
    }
  }
  // Index 0 stays with the first text model and the fallback comes right behind it: [a, b, c, d]
  // with fallback d becomes [a, d, b, c]. The image role goes to the very front instead.
  l.Text = placeAt(l.Text, roles.Fallback, 1);
  l.Image = placeAt(l.Image, roles.Image, 0);
  l.Set = true;
  return l;
}

// The first of several equal references keeps its place: [b, a, b, x] with a and b known gives [b,
// a].
std::vector<ModelRef> cleanRefs(const std::vector<ModelRef>& refs, const std::vector<ModelRef>& known) {
  std::set<refKey> knownSet;
  for (const auto& r : known) knownSet.insert(keyOf(r));
  std::set<refKey> seen;
  std::vector<ModelRef> out;
  for (const auto& r : refs) {
    if (r.Empty() || !knownSet.count(keyOf(r))) continue;
    if (!seen.insert(keyOf(r)).second) continue;
    out.push_back(r);
  }
  return out;
}

// Known means listed by some provider, whatever its key, mode or the model's capabilities;
// MirrorMediaLanes does the capability check.
Lanes NormalizeLanes(const Lanes& lanes, const std::vector<ProviderInfo>& providers) {
  std::vector<ModelRef> known;
  for (const auto& p : providers)
    for (const auto& m : p.Models) known.push_back({p.ID, m.ID});
  return Lanes{lanes.Set, cleanRefs(lanes.Text, known), cleanRefs(lanes.Image, known), cleanRefs(lanes.Video, known)};
}

Lanes MirrorMediaLanes(const Lanes& lanes, const std::vector<ProviderInfo>& providers) {
  std::map<refKey, const std::vector<std::string>*> caps;
  for (const auto& p : providers)
    for (const auto& m : p.Models) caps[{p.ID, m.ID}] = &m.Capabilities;  // the later model counts
  auto capable = [&](const ModelRef& r, std::string_view word) {
    auto it = caps.find(keyOf(r));
    return it != caps.end() && HasCapability(*it->second, word);
  };
  auto keep = [&](const std::vector<ModelRef>& in, std::string_view word) {
    std::vector<ModelRef> out;
    for (const auto& r : in)
      if (capable(r, word)) out.push_back(r);
    return out;
  };
  Lanes out{lanes.Set, keep(lanes.Text, kCapChat), keep(lanes.Image, kCapImage), keep(lanes.Video, kCapVideo)};
  // Reads the incoming text list, not the filtered out.Text: an image-only model placed under text
  // leaves that list but still reaches the image list. Additions go behind the references already
  // there, in text order.
  for (const auto& r : lanes.Text)
    if (capable(r, kCapImage) && !holds(out.Image, r)) out.Image.push_back(r);
  for (const auto& r : lanes.Text)
    if (capable(r, kCapVideo) && !holds(out.Video, r)) out.Video.push_back(r);
  return out;
}

// The block takes the order of indices, not of the list, and lands before the unmoved references
// from target on. For [a, b, c, d, e] with indices {3, 1} and target 2, the block is [d, b], only
// a stays ahead of it, and the result is [a, d, b, c, e].
std::vector<ModelRef> MoveRefs(const std::vector<ModelRef>& refs, const std::vector<int>& indices, int target) {
  if (indices.empty() || refs.empty()) return refs;
  const int n = static_cast<int>(refs.size());
  std::vector<bool> moved(refs.size(), false);
  std::vector<ModelRef> block;
  for (int i : indices) {
    // Out-of-range and repeated indices are skipped, so no reference is lost or doubled.
    if (i < 0 || i >= n || moved[i]) continue;
    moved[i] = true;
    block.push_back(refs[i]);
  }
  if (block.empty()) return refs;
  std::vector<ModelRef> rest;
  size_t insert = 0;
  // target counts positions in the original list; one outside it, such as -1 or n, sends the block
  // to the end.
  bool targetInside = target >= 0 && target < n;
  for (int i = 0; i < n; ++i) {
    if (moved[i]) continue;
    if (targetInside && i < target) ++insert;
    rest.push_back(refs[i]);
  }
  if (!targetInside) insert = rest.size();
  rest.insert(rest.begin() + static_cast<std::ptrdiff_t>(insert), block.begin(), block.end());
  return rest;
}

std::vector<ModelRef> placeAt(const std::vector<ModelRef>& refs, const ModelRef& ref, int index) {
  if (ref.Empty() || index < 0 || index >= static_cast<int>(refs.size())) return refs;
  auto it = std::find(refs.begin(), refs.end(), ref);
  if (it == refs.end()) return refs;
  int at = static_cast<int>(it - refs.begin());
  // Moves only towards the front: a reference already at or before index stays. Past this check
  // everything ahead of index is unmoved, so MoveRefs puts ref exactly there.
  if (at <= index) return refs;
  return MoveRefs(refs, {at}, index);
}

}  // namespace store

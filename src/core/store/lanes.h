#pragma once
// The workbench-wide ordered model choices per medium and the pure rules that keep them in step
// with the providers. A lane's first entry is its default; the text lane is also the failover
// order of chat models. Nothing here reads a file or changes its arguments.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/providers.h"
#include "store/roles.h"

namespace store {

struct Lanes {
  bool Set = false;  // arranged (by the user, or derived once); while false they come from Roles
  std::vector<ModelRef> Text;
  std::vector<ModelRef> Image;
  std::vector<ModelRef> Video;

  // Set is false and all three lanes are empty.
  bool Empty() const;
  // "image" and "video" (exactly) give those lanes; any other kind the text lane.
  const std::vector<ModelRef>& Refs(std::string_view kind) const;
  bool Contains(const ModelRef& ref) const;
  Lanes WithoutProvider(std::string_view providerID) const;
  bool operator==(const Lanes&) const = default;
};

base::Status FromJSON(const base::Json& j, Lanes& l);
// "set", "text", "image", "video" in this order, each left out when false or empty.
base::Json ToJSON(const Lanes& l);

// The views with a key and a keyed mode, in order.
std::vector<ProviderInfo> KeyedProviders(const std::vector<ProviderInfo>& providers);
// The refs whose provider is listed with a key and a keyed mode, in order; repeats stay.
std::vector<ModelRef> KeyedRefs(const std::vector<ModelRef>& refs, const std::vector<ProviderInfo>& providers);
// Lanes from every model of the keyed providers, with the legacy fallback second on the text lane
// and the legacy image model first on the image lane. Set is true.
Lanes DeriveLanes(const std::vector<ProviderInfo>& providers, const Roles& roles);
// Drops empty, unknown and repeated refs from each lane.
Lanes NormalizeLanes(const Lanes& lanes, const std::vector<ProviderInfo>& providers);
// Keeps each lane to the capable known models and adds image- and video-capable text models to
// those lanes.
Lanes MirrorMediaLanes(const Lanes& lanes, const std::vector<ProviderInfo>& providers);
// Moves the refs at indices (in the given order) to just before the ref that stood at target;
// a target outside the list moves them to the end. Invalid and repeated indices are skipped.
std::vector<ModelRef> MoveRefs(const std::vector<ModelRef>& refs, const std::vector<int>& indices, int target);

std::vector<ModelRef> cleanRefs(const std::vector<ModelRef>& refs, const std::vector<ModelRef>& known);
std::vector<ModelRef> placeAt(const std::vector<ModelRef>& refs, const ModelRef& ref, int index);

}  // namespace store

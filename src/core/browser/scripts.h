#pragma once
// The scripts run in a page: the snapshot that numbers the operable elements (the numbers live in
// the page as the attribute "data-kolvane-ref"), the inspection of one numbered element, and the
// click and typing on it; with the records the first two return.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "browser/snapshot.h"

namespace browser {

inline constexpr const char* kMarkAttr = "data-kolvane-ref";

// What the inspect script returns; the entries of Fields fill only type, name, id,
// autocomplete and label.
struct inspectSnap {
  bool Found = false;
  std::string URL;
  std::string Tag;
  std::string Type;
  std::string Role;
  std::string Text;
  std::string Visible;
  std::string Name;
  std::string ID;
  std::string Autocomplete;
  std::string Label;
  bool InForm = false;
  bool Submits = false;
  std::vector<inspectSnap> Fields;
};
base::Status FromJSON(const base::Json& j, inspectSnap& out);

// The snapshot script; its value is a pageSnap (numbering at most 80 elements, the page text
// cut to 6000 UTF-16 units).
const std::string& snapshotJS();
// Scripts for element n: an inspectSnap; "ok" or "" when no element carries n.
std::string inspectJS(int n);
std::string clickJS(int n);
std::string typeJS(int n, std::string_view text);

}  // namespace browser

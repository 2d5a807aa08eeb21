#pragma once
// The snapshot text: how a bot's browser shows a page to the model. Title, address, the page's
// visible text, then the numbered elements it can act on after a fixed marker, which the
// context fitting recognises.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace browser {

// Starts the list of operable elements.
inline constexpr std::string_view kSnapMarker = "\n\n可操作：";
inline constexpr std::string_view kNoTitle = "（无标题）";
inline constexpr std::string_view kNoBody = "（没有正文）";
inline constexpr std::string_view kNoItems = "\n（没有可操作的元素）";

// Page text and element names are cut to these many characters.
inline constexpr int kSnapTextRunes = 6000;
inline constexpr int kSnapNameRunes = 80;
inline constexpr int kSnapMaxItems = 80;

// The attributes by which a field's kind is judged (type, name, id, autocomplete, label).
struct snapField {
  std::string Type{};
  std::string Name{};
  std::string ID{};
  std::string Autocomplete{};
  std::string Label{};
};

// One numbered element of a page.
struct snapItem {
  int N = 0;
  std::string Kind{};
  std::string Name{};
  // Only when Name is the value typed into a field: the name it has without the value, and the
  // field, so that values of sensitive fields can be left out of the snapshot.
  std::optional<std::string> Unvalued{};
  snapField Field{};
};

// What the snapshot script returns.
struct pageSnap {
  std::string Title{};
  std::string URL{};
  std::string Text{};
  std::vector<snapItem> Items{};
};

base::Status FromJSON(const base::Json& j, snapItem& it);
base::Status FromJSON(const base::Json& j, pageSnap& s);

std::string formatSnap(std::string_view title, std::string_view url, std::string_view text,
                       const std::vector<snapItem>& items);

// The text cut to n characters with "…" appended when it was longer; n <= 0 keeps it whole. An
// invalid byte counts as one character.
std::string clipRunes(std::string_view text, int n);

}  // namespace browser

/*
 * Reads page data from JSON into structs and lays a page out as plain text for a model. The
 * FromJSON overloads stop at the first field that fails to read and return its status. formatSnap
 * takes the strings and items separately, trims, squeezes and clips them, and joins them in a
 * fixed order. No state is kept between calls.
 */
#include "browser/snapshot.h"

#include "base/utf8.h"

namespace browser {

namespace u = base::utf8;

base::Status FromJSON(const base::Json& j, snapItem& it) {
  base::ObjectReader r(j);
  if (auto s = r.Get("n", it.N); !s) return s;
  if (auto s = r.Get("kind", it.Kind); !s) return s;
  if (auto s = r.Get("name", it.Name); !s) return s;
  // Without "unvalued" the "field" object is not looked at either, so Field is left as the caller
  // passed it.
  if (!r.Has("unvalued")) return base::Ok();
  std::string unvalued;
  if (auto s = r.Get("unvalued", unvalued); !s) return s;
  it.Unvalued = std::move(unvalued);
  const base::Json* f = r.Find("field");
  if (!f || !f->is_object()) return base::Ok();
  base::ObjectReader fr(*f);
  for (auto [key, field] : {std::pair{"type", &it.Field.Type}, {"name", &it.Field.Name}, {"id", &it.Field.ID},
                            {"autocomplete", &it.Field.Autocomplete}, {"label", &it.Field.Label}})
    if (auto s = fr.Get(key, *field); !s) return s;
  return base::Ok();
}

base::Status FromJSON(const base::Json& j, pageSnap& p) {
  base::ObjectReader r(j);
  if (auto s = r.Get("title", p.Title); !s) return s;
  if (auto s = r.Get("url", p.URL); !s) return s;
  if (auto s = r.Get("text", p.Text); !s) return s;
  return r.Get("items", p.Items);
}

std::string clipRunes(std::string_view text, int n) {
  if (n <= 0) return std::string(text);
  if (u::Count(text) <= static_cast<size_t>(n)) return std::string(text);
  // The mark comes on top of n, so "abcdef" clipped to 3 gives four characters, "abc…".
  return std::string(u::Cut(text, static_cast<size_t>(n))) + "…";
}

namespace {

// White-space runs become one blank; outer blanks go.
std::string squeezeSpace(std::string_view s) {
  std::string out;
  bool pending = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    bool ok = false;
    char32_t c = u::Decode(s, i, len, ok);
    if (ok && u::IsSpace(c)) {
      // A blank is only noted here and written before the next other character, so trailing blanks
      // vanish. While out is empty nothing is noted, which drops leading ones.
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string formatSnap(std::string_view title, std::string_view url, std::string_view text,
                       const std::vector<snapItem>& items) {
  std::string out;
  std::string_view t = u::TrimSpace(title);
  out += t.empty() ? kNoTitle : t;
  out += "\n";
  out += u::TrimSpace(url);
  out += "\n\n";
  std::string_view body = u::TrimSpace(text);
  out += clipRunes(body.empty() ? kNoBody : body, kSnapTextRunes);
  out += kSnapMarker;
  int written = 0;
  for (const auto& it : items) {
    if (written >= kSnapMaxItems) break;
    if (it.N <= 0 || it.Kind.empty()) continue;
    // The number is the item's own, not its position, so skipped items leave gaps in the list.
    out += "\n[" + std::to_string(it.N) + "] " + it.Kind;
    std::string name = clipRunes(squeezeSpace(it.Name), kSnapNameRunes);
    if (!name.empty()) out += "「" + name + "」";
    written++;
  }
  if (written == 0) out += kNoItems;
  return out;
}

}  // namespace browser

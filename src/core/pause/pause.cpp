/*
 * Carries a question from a tool to the user and the answer back. Await stops the tool call with
 * an interrupt that holds the card, and when the run is resumed the same call reaches Await again
 * and receives the answer. FormatAsk then turns card and answer into the text for the model, while
 * ReadCard gets the card out of the interrupt for whoever shows it. Both types must be registered
 * with the framework before a checkpoint holding them is read, so registration happens at start-up
 * and again, harmlessly, on use.
 */
#include "pause/pause.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "base/utf8.h"

namespace pauses {

using base::Json;

// Kind and title are always written, the other fields only when they differ from their defaults.
Json ToJSON(const Card& c) {
  Json j = Json::object();
  j["kind"] = c.Kind;
  j["title"] = c.Title;
  if (!c.Lines.empty()) j["lines"] = c.Lines;
  if (!c.Skip.empty()) j["skip"] = c.Skip;
  if (!c.Options.empty()) j["options"] = c.Options;
  if (!c.Placeholder.empty()) j["placeholder"] = c.Placeholder;
  if (c.Multiple) j["multiple"] = true;
  if (c.AllowText) j["allowText"] = true;
  return j;
}

// Fields are read straight into c and the first error returns, so after a failure c may be partly
// filled.
base::Status FromJSON(const Json& j, Card& c) {
  base::ObjectReader r(j);
  if (auto s = r.Get("kind", c.Kind); !s) return s;
  if (auto s = r.Get("title", c.Title); !s) return s;
  if (auto s = r.Get("lines", c.Lines); !s) return s;
  if (auto s = r.Get("skip", c.Skip); !s) return s;
  if (auto s = r.Get("options", c.Options); !s) return s;
  if (auto s = r.Get("placeholder", c.Placeholder); !s) return s;
  if (auto s = r.Get("multiple", c.Multiple); !s) return s;
  return r.Get("allowText", c.AllowText);
}

// Choice 0 is left out, so picking the first option is written as {"allow":false,"picked":true};
// picked is what tells it from no choice.
Json ToJSON(const Answer& a) {
  Json j = Json::object();
  j["allow"] = a.Allow;
  if (a.Picked) j["picked"] = true;
  if (a.Choice != 0) j["choice"] = a.Choice;
  if (!a.Choices.empty()) j["choices"] = a.Choices;
  if (!a.Text.empty()) j["text"] = a.Text;
  if (a.Message) j["message"] = true;
  return j;
}

// The keys must stay the same as those ToJSON writes. As with the card, a failure can leave a
// partly filled.
base::Status FromJSON(const Json& j, Answer& a) {
  base::ObjectReader r(j);
  if (auto s = r.Get("allow", a.Allow); !s) return s;
  if (auto s = r.Get("picked", a.Picked); !s) return s;
  if (auto s = r.Get("choice", a.Choice); !s) return s;
  if (auto s = r.Get("choices", a.Choices); !s) return s;
  if (auto s = r.Get("text", a.Text); !s) return s;
  return r.Get("message", a.Message);
}

void RegisterTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    agentkit::RegisterValueType<Card>("pauses.Card");
    agentkit::RegisterValueType<Answer>("pauses.Answer");
  });
}

namespace {
// Checkpoints may be read before any tool of this process has asked anything.
const bool kRegistered = (RegisterTypes(), true);
}  // namespace

// A resumed call runs the tool body from its start, so whatever a tool does before Await is done
// again.
base::Result<Answer> Await(agentkit::ToolContext& tc, const Card& card) {
  RegisterTypes();
  auto st = tc.GetInterruptState<Card>();
  // The card is passed twice: as the information shown outside and as the state handed back when
  // the call is run again.
  if (!st.interrupted) return base::Fail(tc.Interrupt(card, card));
  // The stored card wins over the argument, which the tool may have built differently this time.
  Card shown = st.has_state ? st.state : card;
  auto rc = tc.GetResumeContext<Answer>();
  if (rc.is_target) return rc.has_data ? rc.data : Answer{};
  // Resumed for another stopped call: keep waiting with the card first shown.
  return base::Fail(tc.Interrupt(shown, shown));
}

namespace {

// A non-empty Choices decides alone: if all its entries are out of range the result is empty, with
// no fall back to Choice. With three options, {2, 0, 2, 9} is sorted to 0, 2, 2, 9 and gives
// options 0 and 2, in the card's order.
std::vector<std::string> selectedOptions(const Card& card, const Answer& answer) {
  std::vector<std::string> out;
  const int n = static_cast<int>(card.Options.size());
  if (!answer.Choices.empty()) {
    std::vector<int> idx = answer.Choices;
    std::sort(idx.begin(), idx.end());
    std::set<int> taken;
    for (int i : idx) {
      // The range is tested before the index is used, and insert reports false for a repeat.
      if (i < 0 || i >= n || !taken.insert(i).second) continue;
      out.push_back(card.Options[i]);
    }
    return out;
  }
  // Picked is needed because Choice is 0 by default, which is also a valid option.
  if (answer.Picked && answer.Choice >= 0 && answer.Choice < n) out.push_back(card.Options[answer.Choice]);
  return out;
}

std::string Join(const std::vector<std::string>& v, const std::string& sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) s += sep;
    s += v[i];
  }
  return s;
}

}  // namespace

// A message is handled first and hides any options picked. Otherwise options come before the note,
// and a note alone counts as the answer. Allow is not looked at here.
std::string FormatAsk(const Card& card, const Answer& answer) {
  const std::string note(base::utf8::TrimSpace(answer.Text));
  if (answer.Message) {
    if (!note.empty()) return "用户回答：" + note;
    return "用户没有回答。";
  }
  auto picked = selectedOptions(card, answer);
  if (!picked.empty()) {
    if (!note.empty()) return "用户选择：" + Join(picked, "、") + "\n补充：" + note;
    return "用户选择：" + Join(picked, "、");
  }
  if (!note.empty()) return "用户回答：" + note;
  return "用户没有回答。";
}

// any_cast matches the exact type only, so each pointer form needs its own test. The pointer form
// of the cast gives null on a mismatch and does not throw, and the card is copied out, so the
// result does not depend on info.
std::optional<Card> ReadCard(const std::any& info) {
  if (const Card* c = std::any_cast<Card>(&info)) return *c;
  if (const auto* p = std::any_cast<Card*>(&info)) return *p ? std::optional<Card>(**p) : std::nullopt;
  if (const auto* p = std::any_cast<const Card*>(&info)) return *p ? std::optional<Card>(**p) : std::nullopt;
  if (const auto* p = std::any_cast<std::shared_ptr<Card>>(&info)) return *p ? std::optional<Card>(**p) : std::nullopt;
  if (const auto* p = std::any_cast<std::shared_ptr<const Card>>(&info)) return *p ? std::optional<Card>(**p) : std::nullopt;
  return std::nullopt;
}

}  // namespace pauses

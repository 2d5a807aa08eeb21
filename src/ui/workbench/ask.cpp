// The ask_user tool and the question card's answer: the card from the model's input, the pause
// that waits for the user, and turning the card's draft into the hold's answer.
#include "workbench/ask.h"

#include <algorithm>

#include "base/json.h"
#include "base/utf8.h"
#include "workbench/app.h"

namespace workbench {

namespace {

namespace u8 = base::utf8;

// Blanks are trimmed before the cut, so they don't use up the limit. The limit counts code points,
// not bytes.
std::string cut(std::string_view s, size_t n) { return std::string(u8::Cut(u8::TrimSpace(s), n)); }

constexpr size_t kQuestionMax = 500;
constexpr size_t kOptionMax = 80;
constexpr size_t kOptionsMax = 8;

}  // namespace

// Lenient by key: a missing key or a value of the wrong type leaves the askInput default in place.
// {"question": 5} therefore parses with an empty question, which buildAskCard refuses. Only broken
// JSON or a top level that is not an object fails here.
base::Result<askInput> parseAskInput(const std::string& json) {
  auto j = base::ParseJSON(json.empty() ? "{}" : json);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail(std::string("参数要是一个对象。"));
  askInput in;
  auto str = [&](const char* key, std::string& out) {
    if (auto it = j->find(key); it != j->end() && it->is_string()) out = it->get<std::string>();
  };
  auto flag = [&](const char* key, bool& out) {
    if (auto it = j->find(key); it != j->end() && it->is_boolean()) out = it->get<bool>();
  };
  str("question", in.question);
  str("placeholder", in.placeholder);
  flag("multiple", in.multiple);
  flag("allow_text", in.allowText);
  if (auto it = j->find("options"); it != j->end() && it->is_array())
    for (const auto& o : *it)
      if (o.is_string()) in.options.push_back(o.get<std::string>());
  return in;
}

std::variant<pauses::Card, std::string> buildAskCard(const askInput& in) {
  pauses::Card c;
  c.Title = cut(in.question, kQuestionMax);
  if (c.Title.empty()) return std::string(kAskEmptyText);
  c.Skip = c.Title;  // what notifications and the skip note name
  for (const auto& o : in.options) {
    // The limit counts options kept so far, so blanks and repeats take no place. Ten distinct
    // options keep the first eight.
    if (c.Options.size() >= kOptionsMax) break;
    std::string opt = cut(o, kOptionMax);
    // Repeats are compared after trimming and cutting, so two long options that differ only past
    // the 80th code point become one.
    if (opt.empty() || std::find(c.Options.begin(), c.Options.end(), opt) != c.Options.end()) continue;
    c.Options.push_back(std::move(opt));
  }
  // The kind follows from the options that survived, so a list of nothing but blanks gives an
  // input card. There the model's multiple and allow_text are ignored.
  if (!c.Options.empty()) {
    c.Kind = pauses::kKindChoice;
    c.Multiple = in.multiple;
    c.AllowText = in.allowText;
    if (in.allowText) {
      c.Placeholder = cut(in.placeholder, kOptionMax);
      if (c.Placeholder.empty()) c.Placeholder = "也可以写一句";
    }
  } else {
    c.Kind = pauses::kKindInput;
    c.Placeholder = cut(in.placeholder, kOptionMax);
    if (c.Placeholder.empty()) c.Placeholder = "写下你的回答";
  }
  return c;
}

// Unreadable input and an empty question come back as ordinary result text that the model can
// read. An error from Await is passed on as an error, because that is how the run pauses.
base::Result<std::string> runAskUser(agentkit::ToolContext& tc, const std::string& inputJSON) {
  auto in = parseAskInput(inputJSON);
  if (!in) return std::string(kAskEmptyText);
  auto built = buildAskCard(*in);
  if (auto* refused = std::get_if<std::string>(&built)) return *refused;
  const auto& card = std::get<pauses::Card>(built);
  auto answer = pauses::Await(tc, card);
  if (!answer) return base::Fail(answer.error());
  // An answer equal to a default-built one carries neither choice nor text.
  if (*answer == pauses::Answer{}) return std::string(kAskNoAnswerText);
  return pauses::FormatAsk(card, *answer);
}

void App::chooseAskOption(std::string_view holdID, int index) {
  const userHold* h = holdByID(holdID);
  if (!h || h->Status != "waiting" || h->Ready || h->Card.Kind != pauses::kKindChoice) return;
  if (index < 0 || index >= static_cast<int>(h->Card.Options.size())) return;
  // With one pick allowed and no free text, the click is the whole answer and no draft is made.
  if (!h->Card.Multiple && !h->Card.AllowText) {
    pauses::Answer a;
    a.Picked = true;
    a.Choice = index;
    answerHold(holdID, a);
    return;
  }
  // The first click creates the draft here; submitAsk does nothing for a hold without one.
  auto& picked = askDrafts[h->ID].picked;
  // A second click takes the mark away: clicks on 2, 0, 1, 1 leave {2, 0}.
  if (h->Card.Multiple) {
    auto it = std::find(picked.begin(), picked.end(), index);
    if (it == picked.end())
      picked.push_back(index);
    else
      picked.erase(it);
  } else {
    picked = {index};
  }
}

void App::submitAsk(std::string_view holdID) {
  auto d = askDrafts.find(std::string(holdID));
  if (d == askDrafts.end()) return;
  const userHold* h = holdByID(holdID);
  if (!h) return;
  const pauses::Card& card = h->Card;
  std::string text(u8::TrimSpace(d->second.text));
  pauses::Answer a;
  if (card.Kind == pauses::kKindInput) {
    if (text.empty()) return;
    a.Text = text;
    answerHold(holdID, a);
    return;
  }
  if (card.Kind != pauses::kKindChoice) return;
  std::vector<int> chosen;
  // Draft positions are checked against the card again, then sorted, so the answer follows option
  // order and not click order: {2, 0} is sent as {0, 2}.
  for (int i : d->second.picked)
    if (i >= 0 && i < static_cast<int>(card.Options.size()) && std::find(chosen.begin(), chosen.end(), i) == chosen.end())
      chosen.push_back(i);
  std::sort(chosen.begin(), chosen.end());
  if (card.Multiple) {
    a.Choices = chosen;
  } else if (chosen.size() == 1) {
    a.Picked = true;
    a.Choice = chosen[0];
  }
  if (card.AllowText) a.Text = text;
  // An empty submit leaves the hold waiting and the draft as it was.
  if (chosen.empty() && a.Text.empty()) return;
  answerHold(holdID, a);
}

}  // namespace workbench

// The cards of paused runs in the thread: a bot's question (options, free text or an input field)
// and the confirmation of a sensitive browser action, for a run waiting now or paused as a hold.
#include <algorithm>

#include "base/utf8.h"
#include "views/thread_parts.h"
#include "workbench/gate.h"

namespace views {
namespace {

using workbench::App;

// Upper bound only: cardBox narrows the card below this when the thread column has less room.
constexpr float kCardMax = 580;
constexpr float kCardInset = 20;  // the outer column's padding at each side

// As wide as the thread column leaves beside the insets, at most kCardMax.
gui::Element& cardBox(gui::Frame& ctx, const App& app, const theme::Palette& p, const std::string& label) {
  // The two insets come off first, then the result is clamped: a thread column of 500 gives a card
  // of 460, one of 700 gives 580 rather than 660, and one narrower than 40 gives 0 instead of a
  // negative width.
  return ctx.Column()
      .Width(std::clamp(threadWidth(ctx, app) - 2 * kCardInset, 0.0f, kCardMax))
      .Padding(12)
      .Radius(12)
      .Gap(6)
      .Fill(p.Theme.surface)
      .Border(1, p.Border)
      .Label(label, "group");
}

// Holds exactly one card. It spans the thread while the card inside keeps its own width at the
// start edge, and the 8 at the bottom separates cards that follow each other. Its side padding has
// to stay equal to what cardBox subtracts.
gui::Element& cardOuter(gui::Frame& ctx) {
  return ctx.Column()
      .Width(gui::Length::Share())
      .NoShrink()
      .Padding(0, kCardInset, 8, kCardInset)
      .AlignItems(gui::Align::Start);
}

// Builds the look only: the caller attaches OnClick and adds the element to its parent, as
// drawAskCard and drawConfirmCard do.
gui::Element& button(gui::Frame& ctx, const std::string& text, bool primary, const theme::Palette& p) {
  gui::Element& b = ctx.Row()
                        .Height(30)
                        .Padding(0, 14)
                        .Radius(8)
                        .AlignItems(gui::Align::Center)
                        .Label(text)
                        .Foreground(primary ? p.Theme.textOnAccent : p.Theme.text);
  if (primary) {
    theme::FillHover(b, p.Theme.accent, p.Theme.accentHover, p.Theme.accentPressed);
  } else {
    theme::FillHover(b, p.Hover, p.Secondary, p.Secondary);
  }
  b.Add(ctx.Text(text).FontSize(13).Weight(500));
  return b;
}

// Keeps no state of its own: drawAskCard works out `chosen` from the draft on each draw and
// attaches the click.
gui::Element& askOption(gui::Frame& ctx, const std::string& text, bool chosen, const theme::Palette& p) {
  gui::Element& b = ctx.Row()
                        .Width(gui::Length::Share())
                        .MinHeight(32)
                        .Padding(6, 10)
                        .Radius(8)
                        .AlignItems(gui::Align::Center)
                        .Label(text)
                        .Selected(chosen);
  if (chosen) {
    // The selection colour: the palette's own greys are the card's surface and would not show.
    b.Fill(p.Theme.selection);
  } else {
    theme::FillHover(b, gui::kTransparent, p.Hover, p.Secondary);
  }
  b.Add(ctx.Text(text).FontSize(13));
  return b;
}

// The answer field of a card; typing goes into the hold's draft, which outlives the frame.
gui::Element& askField(gui::Frame& ctx, App& app, const std::string& holdID, const std::string& placeholder) {
  // Indexing creates an empty draft when the hold has none yet, so the field can be drawn before
  // anything was typed.
  const std::string text = app.askDrafts[holdID].text;
  gui::Element& field = ctx.Editor("ask-text:" + holdID, text)
                            .Width(gui::Length::Share())
                            .Height(32)
                            .Padding(6, 10)
                            .Radius(8)
                            .Border(1, ctx.theme().border)
                            .Placeholder(placeholder)
                            .Label("回答输入", "textbox");
  // The lookup comes first because indexing askDrafts would create a draft again for a hold that
  // is already gone. The ID is captured by value, since the handler runs after the caller's string
  // has ended.
  field.OnEdit([&app, holdID](const std::string& t) {
    if (app.holdByID(holdID) != nullptr) app.askDrafts[holdID].text = t;
  });
  field.OnSubmit([&app, holdID] { app.submitAsk(holdID); });
  return field;
}

// Draws one of three forms: an input field with a submit button, options that answer on the click,
// or options (with a text field if allowed) that are collected until submit.
void drawAskCard(gui::Frame& ctx, App& app, const workbench::userHold& hold, gui::Element& into,
                 const theme::Palette& p) {
  const pauses::Card& card = hold.Card;
  // The handlers keep this copy and find the hold by ID when they run, so none of them holds a
  // reference into app.holds.
  const std::string holdID = hold.ID;
  workbench::askDraft& draft = app.askDrafts[holdID];  // made on the card's first draw
  // Trimming first makes a title of spaces alone count as missing, so the default heading replaces
  // it.
  std::string title(base::utf8::TrimSpace(card.Title));
  if (title.empty()) title = "需要你回答";
  gui::Element& outer = cardOuter(ctx);
  gui::Element& box = cardBox(ctx, app, p, "提问 " + title);
  box.Add(ctx.Text(title).FontSize(13).Weight(600));
  for (const std::string& line : card.Lines) {
    if (!base::utf8::TrimSpace(line).empty()) box.Add(ctx.Text(line).FontSize(13));
  }
  if (card.Kind == pauses::kKindInput) {
    const std::string ph = card.Placeholder.empty() ? "写下你的回答" : card.Placeholder;
    box.Add(askField(ctx, app, holdID, ph));
    gui::Element& submit = button(ctx, "提交回答", true, p);
    submit.OnClick([&app, holdID] { app.submitAsk(holdID); });
    box.Add(submit);
  } else {
    if (card.Multiple) box.Add(ctx.Text("可以多选").FontSize(12).Foreground(p.Theme.mutedText));
    // With one choice allowed and no text field, the click on an option is the whole answer, so no
    // submit button is drawn. If either flag is set, for example one choice plus free text, the
    // picks wait in the draft for submit.
    const bool instant = !card.Multiple && !card.AllowText;
    gui::Element& opts = ctx.Column().Width(gui::Length::Share()).Gap(6);
    for (size_t i = 0; i < card.Options.size(); ++i) {
      // The draft stores option positions, not texts, so two options with the same wording are
      // still marked separately. Instant cards never show a mark.
      const bool chosen =
          !instant && std::find(draft.picked.begin(), draft.picked.end(), int(i)) != draft.picked.end();
      gui::Element& o = askOption(ctx, card.Options[i], chosen, p);
      o.OnClick([&app, holdID, i] { app.chooseAskOption(holdID, int(i)); });
      opts.Add(o);
    }
    box.Add(opts);
    if (card.AllowText) {
      box.Add(askField(ctx, app, holdID, card.Placeholder.empty() ? "也可以写一句" : card.Placeholder));
    }
    if (!instant) {
      gui::Element& submit = button(ctx, "提交回答", true, p);
      submit.OnClick([&app, holdID] { app.submitAsk(holdID); });
      box.Add(submit);
    }
  }
  outer.Add(box);
  into.Add(outer);
}

// Shared by both kinds of confirmation; `answer` receives true for 允许 and false for 拒绝, and
// decides where the decision goes.
void drawConfirmCard(gui::Frame& ctx, const App& app, const std::string& title, const std::vector<std::string>& lines,
                     std::function<void(bool)> answer, gui::Element& into, const theme::Palette& p) {
  gui::Element& outer = cardOuter(ctx);
  // The prefix is part of the name the tests look for: the title 确认这步操作 becomes "确认 确认这步操作".
  gui::Element& box = cardBox(ctx, app, p, "确认 " + title);
  box.Add(ctx.Text(title).FontSize(13).Weight(600));
  for (const std::string& line : lines) {
    if (!line.empty()) box.Add(ctx.Text(line).FontSize(13));
  }
  gui::Element& row = ctx.Row().Gap(8).Padding(4, 0, 0, 0);
  gui::Element& yes = button(ctx, "允许", true, p);
  // Each button stores its own copy of the callback, because the parameter is gone by the time a
  // click arrives.
  yes.OnClick([answer] { answer(true); });
  gui::Element& no = button(ctx, "拒绝", false, p);
  no.OnClick([answer] { answer(false); });
  row.Add(yes).Add(no);
  box.Add(row);
  outer.Add(box);
  into.Add(outer);
}

}  // namespace

// Runs on every draw and rebuilds the cards from app.holds in their stored order, so a hold that
// stops waiting or becomes ready loses its card at the next draw.
void pauseCards(gui::Frame& ctx, App& app, const workbench::conversation& conv, gui::Element& into,
                const theme::Palette& p) {
  for (const workbench::userHold& h : app.holds) {
    if (h.ConvID != conv.ID || h.Status != "waiting" || h.Ready) continue;
    // Only these two kinds get a question card. Every other kind falls through to the allow/deny
    // card, so a new kind that needs more than yes or no must be handled here.
    if (h.Card.Kind == pauses::kKindChoice || h.Card.Kind == pauses::kKindInput) {
      drawAskCard(ctx, app, h, into, p);
      continue;
    }
    const std::string title = h.Card.Title.empty() ? std::string(workbench::kConfirmTitle) : h.Card.Title;
    const std::string holdID = h.ID;
    drawConfirmCard(
        ctx, app, title, h.Card.Lines,
        [&app, holdID](bool allow) {
          // Only Allow is filled in; the other fields of the answer keep their defaults, as this
          // card offers nothing else to enter.
          pauses::Answer a;
          a.Allow = allow;
          app.answerHold(holdID, a);
        },
        into, p);
  }
}

void browserConfirmCard(gui::Frame& ctx, App& app, const workbench::conversation& conv, gui::Element& into,
                        const theme::Palette& p) {
  // The question belongs to the running turn's run: drawn in any other conversation, an answer
  // there would decide for a bot the user is not looking at.
  if (app.replyingID.empty() || app.replyingID != conv.ID) return;
  // Asked afresh on each draw, so the card lasts just as long as the app reports an open question.
  std::optional<browser::Action> action = app.browserAskAction();
  if (!action) return;
  // Domain and operation are always listed; the detail gets a line only when it has text.
  std::vector<std::string> lines{"域名：" + action->Domain, "操作：" + action->Op};
  if (!action->Detail.empty()) lines.push_back(action->Detail);
  drawConfirmCard(ctx, app, std::string(workbench::kConfirmTitle), lines, [&app](bool allow) { app.answerBrowser(allow); },
                  into, p);
}

}  // namespace views

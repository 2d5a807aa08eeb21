// The composer: the draft of the active chat with its attached pictures, the mention popover of
// the conversation's bots, the add-picture and send buttons, and the activity line of a running
// turn above it.
#include <imgui.h>

#include <algorithm>
#include <memory>

#include "base/utf8.h"
#include "desktop/file_chooser.h"
#include "gui/clipboard.h"
#include "gui/images.h"
#include "icons/icons.h"
#include "people/people.h"
#include "views/thread_parts.h"
#include "widget/widget.h"
#include "workbench/attach.h"

namespace views {
namespace {

using workbench::App;
using workbench::conversation;

// One key for all conversations: the caret, selection and undo history found under it belong to
// the field, while the text belongs to each conversation's Draft. insertText reaches the same
// state through this key.
constexpr std::string_view kComposerKey = "composer";
// Delay between two looks at an open file dialog, used both for the first look after the click and
// for the repeats.
constexpr std::chrono::milliseconds kChooserPoll{150};

// Carets and mention positions count code points, not bytes, so the draft is split before it is
// cut: "a你b" gives three entries of 1, 3 and 1 bytes. The `ok` flag is not consulted; malformed
// bytes are copied as they are, and joining the entries gives the text back.
std::vector<std::string> codePoints(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    bool ok = true;
    base::utf8::Decode(s, i, len, ok);
    out.emplace_back(s.substr(i, len));
    i += len;
  }
  return out;
}

// Half-open range: `to` is excluded and is cut at the end of the list, and an empty or reversed
// range gives an empty string.
std::string joinRange(const std::vector<std::string>& cps, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < cps.size(); ++i) out += cps[i];
  return out;
}

// True while a turn runs in whichever conversation, so the composer is locked in every chat, not
// just the one being answered.
bool turnRunning(const App& app) { return !app.replyingID.empty(); }

// The chosen member's name goes in at the start of the draw after the choice.
void insertMention(App& app, conversation& conv) {
  workbench::mentionCompose& mc = app.mention;
  if (mc.insert.empty()) return;
  const std::vector<std::string> cps = codePoints(conv.Draft);
  const int n = int(cps.size());
  // The positions were recorded in an earlier draw, so they are checked against the draft as it is
  // now. For "hi @Be" with at 3, caret 6 and the choice Beta, the draft becomes "hi @Beta " and
  // the caret goes to 3 + 6 = 9.
  if (mc.at >= 0 && mc.at <= mc.caret && mc.caret <= n) {
    const std::string added = "@" + mc.insert + " ";
    conv.Draft = joinRange(cps, 0, size_t(mc.at)) + added + joinRange(cps, size_t(mc.caret), cps.size());
    mc.placeAt = mc.at + int(base::utf8::Count(added));
  } else {
    // The range no longer fits the draft: the text stays untouched and the caret just goes to its
    // end.
    mc.placeAt = n;
  }
  mc.insert.clear();
  // Picked up by composer() later in the same draw, once the field exists, to move the caret and
  // focus it.
  mc.place = true;
  mc.dismissed = false;
  mc.query.clear();
  mc.index = 0;
}

gui::Color composerFill(const gui::Frame& ctx) {
  return ctx.theme().dark ? ctx.theme().surface : gui::OKLCH(0.955);
}

// Computed from the window because composerSpread needs it before layout. The 32 is the outer
// column's padding of 16 on both sides and must follow it. A window of 1200 gives 868, or 588 with
// the detail pane open.
float composerInner(gui::Frame& ctx, const App& app) {
  return ctx.WindowSize().x - 300 - (app.detailOpen ? 280 : 0) - 32;
}

// The order matters: attached pictures come first because they can be sent without text, then the
// group hint. A direct chat uses the bot's current name and falls back to the conversation's when
// the member is missing or unnamed.
std::string placeholderFor(const App& app, const conversation& conv) {
  if (!conv.Pending.empty()) return "输入消息，或直接发送";
  if (conv.Kind == workbench::kKindGroup) return "发一条消息，用 @ 点名";
  auto it = app.members.find(conv.BotID);
  if (it != app.members.end() && !it->second.Name.empty()) return "发送消息给 " + it->second.Name;
  return "发送消息给 " + conv.Name;
}

gui::Element& composerPlus(gui::Frame& ctx, App& app, const std::string& convID) {
  const bool dark = ctx.theme().dark;
  gui::Element& b = ctx.Stack()
                        .Size(28, 28)
                        .NoShrink()
                        .Radius(14)
                        .AlignItems(gui::Align::Center)
                        .JustifyContent(gui::Justify::Center)
                        .Foreground(ctx.theme().text)
                        .Label("添加图片");
  theme::FillHover(b, gui::OKLCH(dark ? 0.34 : 0.90), gui::OKLCH(dark ? 0.40 : 0.86), gui::OKLCH(dark ? 0.46 : 0.82));
  b.Add(ctx.Icon(icons::Plus, 14, 14));
  // The open-file dialog is the desktop's own window; its answer is collected by a later frame.
  auto& chooser = ctx.State().Get<std::shared_ptr<desktop::FileChooser>>("composer:chooser");
  // The dialog is polled: Take() gives nothing until there is an answer, and that answer may
  // itself hold no files. Files that arrive while a turn runs are dropped, in line with the rule
  // that attachments don't change during a turn.
  if (chooser && chooser->Busy()) {
    if (auto answer = chooser->Take()) {
      if (*answer && !turnRunning(app)) {
        std::vector<std::string> paths;
        for (const auto& f : **answer) paths.push_back(f.string());
        attachPaths(app, app.conversationByID(convID), paths);
      }
    } else {
      // Without this request an idle window might not draw again, and the answer would stay
      // uncollected.
      ctx.RequestFrameAfter(kChooserPoll);
    }
  }
  // The click handler shares ownership of the chooser. It is created on the first draw and kept in
  // the UI state, so an open dialog carries over from frame to frame.
  std::shared_ptr<desktop::FileChooser> c = chooser;
  if (!c) {
    std::function<void()> wake = app.taskWake;
    c = chooser = std::make_shared<desktop::FileChooser>([wake] {
      if (wake) wake();
    });
  }
  // Both conditions are tested at the click, since a turn may have begun after the button was
  // drawn; Busy() keeps a second dialog from opening.
  b.OnClick([&app, c] {
    if (turnRunning(app) || c->Busy()) return;
    c->Open(desktop::ImageFileOptions());
    if (app.frame) app.frame->RequestFrame(kChooserPoll);
  });
  return b;
}

gui::Element& pendingThumbs(gui::Frame& ctx, App& app, conversation& conv, bool running, const theme::Palette& p) {
  gui::Element& row = ctx.Row().Gap(8).Padding(10, 12, 6, 12).Label("待发送图片", "group");
  const std::string convID = conv.ID;
  for (const workbench::pendingImage& img : conv.Pending) {
    // Hovered() below asks for this same key, so the two must match; the conversation ID keeps
    // pictures of the same name in different chats apart.
    const std::string key = "thumb:" + convID + "/" + img.Name;
    gui::Element& box = ctx.Stack().Size(72, 72).NoShrink().Key(key);
    box.Add(drawFramedImage(ctx, app, &conv, img.Name, 72, 72, 8));
    if (ctx.Hovered(key)) {
      // Exists only while its thumbnail is hovered. The left offset 72 - 4 - 24 = 44 leaves a
      // margin of 4 to the right edge, equal to the one at the top.
      gui::Element& rm = ctx.Stack()
                             .Size(24, 24)
                             .Radius(12)
                             .AlignItems(gui::Align::Center)
                             .JustifyContent(gui::Justify::Center)
                             .Foreground(gui::kWhite)
                             .Absolute(72 - 4 - 24, 4)
                             .Label("移除 " + img.Name);
      theme::FillHover(rm, gui::Color{0, 0, 0, 140}, gui::Color{0, 0, 0, 191}, p.Theme.danger);
      rm.Add(ctx.Icon(icons::Cross, 14, 14));
      // Copied because `img` refers into conv.Pending, which can change before the click; the
      // conversation is looked up again by ID for the same reason.
      const std::string name = img.Name;
      rm.OnClick([&app, convID, name] {
        if (turnRunning(app)) return;
        removePending(app, app.conversationByID(convID), name);
      });
      box.Add(rm);
    }
    row.Add(box);
  }
  (void)running;
  return row;
}

// `at` and `caret` delimit the typed "@word" as it was when the row was drawn. The click only
// records them with the name; the draft itself is changed by insertMention at the next draw.
gui::Element& mentionRow(gui::Frame& ctx, App& app, const workbench::member& m, bool highlighted, bool still,
                         const theme::Palette& p, int at, int caret) {
  gui::Element& b = ctx.Row()
                        .Width(gui::Length::Share())
                        .Height(36)
                        .Padding(0, 8)
                        .Radius(8)
                        .Gap(8)
                        .AlignItems(gui::Align::Center)
                        .Label("提及 " + m.Name);
  if (highlighted) {
    b.Fill(p.Hover);
  } else {
    theme::FillHover(b, gui::kTransparent, p.Hover, p.Secondary);
  }
  b.Add(people::memberFace(ctx, &m, false, still, false, 22).NoShrink());
  b.Add(ctx.Text(m.Name).FontSize(14).Grow().MinWidth(0).SingleLine());
  const std::string name = m.Name;
  b.OnClick([&app, name, at, caret] {
    app.mention.at = at;
    app.mention.caret = caret;
    app.mention.insert = name;
    app.mention.open = false;
    // A frame is requested at once, since the insertion happens only when composer() runs again.
    if (app.frame) app.frame->RequestFrame(std::chrono::milliseconds(0));
  });
  return b;
}

// Puts text in place of the composer's selection, in the draft and in the field alike.
void insertText(App& app, gui::UiState& ui, const std::string& convID, const std::string& text) {
  conversation* conv = app.conversationByID(convID);
  if (conv == nullptr || text.empty()) return;
  gui::EditorState& st = ui.Get<gui::EditorState>(kComposerKey);
  const std::vector<std::string> cps = codePoints(conv->Draft);
  const int n = int(cps.size());
  // The caret may lie on either side of the anchor, and the field's state may reach past this
  // draft, so both ends are ordered and clamped. With "abcd", caret 3 and anchor 1, inserting "X"
  // gives "aXd" and puts the caret at 2. Without a selection both ends are equal and nothing is
  // removed.
  const int from = std::clamp(std::min(st.caret, st.anchor), 0, n), to = std::clamp(std::max(st.caret, st.anchor), 0, n);
  // Must be taken before the draft and caret change below, as it is the state that undo returns
  // to.
  gui::EditSnapshot before{conv->Draft, st.caret, st.anchor};
  conv->Draft = joinRange(cps, 0, size_t(from)) + text + joinRange(cps, size_t(to), cps.size());
  st.caret = st.anchor = from + int(base::utf8::Count(text));
  // The field takes the paste as its own edit, so that Ctrl+Z takes it back (a draft changed
  // behind its back would start its undo history afresh).
  if (st.text == before.text) {
    st.text = conv->Draft;
    st.history.Record(std::move(before), gui::EditHistory::Kind::Other, st.caret);
  }
}

// The composer's paste: files or a picture on the clipboard are attached (and no text goes in);
// anything else is pasted as text.
void pasteComposer(App& app, gui::Clipboard& clip, gui::UiState& ui, const std::string& convID) {
  // The callback carries the ID and finds the conversation when the content arrives, so a paste
  // goes to the chat it was made in, or nowhere if that chat no longer exists.
  clip.Paste([&app, &ui, convID](gui::ClipboardContent c) {
    conversation* conv = app.conversationByID(convID);
    if (conv == nullptr) return;
    if (!c.files.empty()) {
      attachPaths(app, conv, c.files);
    } else if (!c.png.empty()) {
      // The bytes as they came: encoding the decoded picture again would store another file.
      attachBytes(app, conv, std::move(c.png));
    } else {
      std::string text = c.text;
      if (text.empty()) {
        // May be null; the text then stays empty and insertText leaves the draft alone.
        const char* own = ImGui::GetClipboardText();  // what this window copied itself
        if (own != nullptr) text = own;
      }
      insertText(app, ui, convID, text);
    }
    if (app.frame) app.frame->RequestFrame(std::chrono::milliseconds(0));
  });
}

}  // namespace

// Walks left from the caret to the nearest whitespace; the word counts only if it starts with "@"
// and has no second one. "hi @Be" with caret 6 gives at 3 and query "Be", while "a@Be" gives
// nothing because the word starts with "a". A caret right after "@" gives an empty query, which is
// still a match. Text to the right of the caret is ignored.
mentionWord mentionAt(std::string_view text, int caret) {
  const std::vector<std::string> cps = codePoints(text);
  if (caret < 0 || caret > int(cps.size())) return {};
  int start = caret;
  while (start > 0) {
    const std::string& c = cps[size_t(start - 1)];
    if (c == " " || c == "\n" || c == "\t" || c == "\r") break;
    --start;
  }
  if (start == caret || cps[size_t(start)] != "@") return {};
  std::string query;
  for (int i = start + 1; i < caret; ++i) {
    if (cps[size_t(i)] == "@") return {};
    query += cps[size_t(i)];
  }
  return mentionWord{start, query, true};
}

// The query may match anywhere in a name and is case-sensitive: "et" finds Beta, "be" does not. An
// empty query lists every named bot. The result points at the app's own members, so composer()
// uses it within one draw and gives its handlers copied names.
std::vector<const workbench::member*> mentionChoices(const App& app, const conversation& conv, std::string_view query) {
  std::vector<const workbench::member*> out;
  for (const workbench::member* m : app.membersOf(&conv)) {
    if (m->Kind != "bot" || m->Name.empty()) continue;
    if (!query.empty() && m->Name.find(query) == std::string::npos) continue;
    out.push_back(m);
  }
  return out;
}

// Decides whether the text gets the full width with the buttons below it, or one line between
// them. The 92 is the side padding of 46 + 46 that composer() gives the one-line field, so the two
// must change together; an inner width of 868 leaves 776 for the text.
bool composerSpread(gui::Frame& ctx, const App& app, const std::string& draft, bool force) {
  if (force || draft.find('\n') != std::string::npos) return true;
  if (draft.empty()) return false;
  const float room = composerInner(ctx, app) - 92;
  if (room <= 0) return false;
  return ctx.MeasureText(draft, ctx.theme().fontSize, 400).x > room;
}

gui::Element& composer(gui::Frame& ctx, App& app, conversation& conv, bool still, const theme::Palette& p) {
  // Has to come first: the send state, the layout and the field below are all built from
  // conv.Draft and must see the inserted name.
  insertMention(app, conv);
  const bool running = turnRunning(app);
  const bool pending = !conv.Pending.empty();
  const bool canSend = !running && (!base::utf8::TrimSpace(conv.Draft).empty() || pending);
  const std::string convID = conv.ID;

  gui::Element& outer = ctx.Column().Width(gui::Length::Share()).NoShrink().Padding(8, 16, 12, 16).Gap(8);
  if (!running) {
    // Tests for a running turn again, because one can start between this draw and the drop.
    outer.OnDropFiles([&app, convID](const std::vector<std::string>& paths) {
      if (turnRunning(app)) return;
      attachPaths(app, app.conversationByID(convID), paths);
    });
  }

  const App::activityLine activity = app.activityStatus();
  if (!activity.text.empty()) {
    gui::Element& line = ctx.Row().Gap(8).AlignItems(gui::Align::Center);
    if (activity.who != nullptr) line.Add(people::memberFace(ctx, activity.who, false, still, true, 18).NoShrink());
    line.Add(ctx.Text(activity.text).FontSize(13).Foreground(p.Theme.mutedText).SingleLine().Label(activity.text, "status"));
    outer.Add(line);
  }

  // Attached pictures force the spread form, so the layout does not depend on the draft's length
  // while they are there.
  const bool spread = composerSpread(ctx, app, conv.Draft, pending);
  gui::Element& box = ctx.Column()
                           .Key("composer-box")
                           .Width(gui::Length::Share())
                           .MinWidth(0)
                           .Radius(spread ? 16 : 26)
                           .Fill(composerFill(ctx));
  if (pending) box.Add(pendingThumbs(ctx, app, conv, running, p));

  gui::Element& area = ctx.Stack().Width(gui::Length::Share());
  const std::string key(kComposerKey);
  gui::Element& input = ctx.Editor(key, conv.Draft)
                            .Lines(1, 6)
                            .Width(gui::Length::Share())
                            .MinHeight(0)
                            .Label("消息输入", "textbox")
                            .Disabled(running)
                            .Placeholder(placeholderFor(app, conv));
  // The buttons lie over the field in a stack, so its padding keeps text clear of them: 44 at the
  // bottom when spread, covering the 28 high plus button and its margin of 8, or 46 at each side
  // on one line. Under thumbnails the top padding drops to 2.
  if (spread) {
    input.Padding(pending ? 2 : 16, 16, 44, 16);
  } else {
    input.Padding(pending ? 2 : 12, 46, 12, 46);
  }
  workbench::mentionCompose& mc = app.mention;
  // A one-shot request: the flag is cleared at once, otherwise each draw would pull the caret back
  // and the user could not move it.
  if (mc.place) {
    ctx.SetCaret(key, mc.placeAt);
    ctx.Focus(key);
    mc.place = false;
  }
  if (app.composerFocus) {
    ctx.SetCaret(key, app.composerCaret);
    ctx.Focus(key);
    app.composerFocus = false;
  }
  if (ctx.Input().ctrl && !running) {
    // Ctrl+V is the composer's own paste, which looks for pictures and files first.
    gui::Clipboard* clip = &ctx.Clip();
    gui::UiState* ui = &ctx.State();
    input.OnKey(ImGuiKey_V, [&app, clip, ui, convID] { pasteComposer(app, *clip, *ui, convID); }, gui::kModCtrl);
  }
  // Writes to the conversation the field was drawn for, found by ID, even if another one is active
  // by then.
  input.OnEdit([&app, convID](const std::string& text) {
    if (conversation* c = app.conversationByID(convID)) c->Draft = text;
  });

  // The mention popover: only for a caret (no selection) outside a composition while idle.
  const gui::EditorInfo info = ctx.EditorStatus(key);
  mentionWord word;
  std::vector<const workbench::member*> choices;
  if (!running && !info.composing && info.caret == info.anchor) {
    word = mentionAt(conv.Draft, info.caret);
    if (word.found) choices = mentionChoices(app, conv, word.query);
  }
  // Leaving the word ends a dismissal, so the next "@" opens the list again. While the caret stays
  // in a dismissed word the flag holds and further typing does not reopen it.
  if (!word.found) {
    mc.dismissed = false;
    mc.query.clear();
    mc.index = 0;
  } else if (!mc.dismissed && word.query != mc.query) {
    mc.query = word.query;
    mc.index = 0;
  }
  // The list can shrink with the query unchanged, for instance when a member leaves, so the
  // highlight is brought back into range before it is used.
  if (!choices.empty() && mc.index >= int(choices.size())) mc.index = 0;
  // Recomputed on every draw, so a handler that only clears `open` closes the list for the moment;
  // it is `dismissed` that keeps it closed. After a choice the inserted trailing space ends the
  // word, and no match is left to open it.
  mc.open = word.found && !mc.dismissed && !choices.empty();

  if (mc.open) {
    const int n = int(choices.size());
    const int at = word.at, caret = info.caret;
    // Adding n before the modulo keeps the result from going negative: from row 0 of 3, Up gives
    // (0 - 1 + 3) % 3 = 2, the last row.
    input.OnKey(ImGuiKey_UpArrow, [&app, n] { app.mention.index = (app.mention.index - 1 + n) % n; });
    input.OnKey(ImGuiKey_DownArrow, [&app, n] { app.mention.index = (app.mention.index + 1) % n; });
    std::vector<std::string> names;
    for (const workbench::member* m : choices) names.push_back(m->Name);
    // While the list is open Enter chooses a name, and OnSubmit is attached only in the other
    // branch, so the same key press does not send the draft. The names are copied because
    // `choices` ends with this draw.
    input.OnKey(ImGuiKey_Enter, [&app, names, at, caret] {
      const int i = app.mention.index;
      if (i < 0 || i >= int(names.size())) return;
      app.mention.at = at;
      app.mention.caret = caret;
      app.mention.insert = names[size_t(i)];
      app.mention.open = false;
      if (app.frame) app.frame->RequestFrame(std::chrono::milliseconds(0));
    });
    input.OnEscape([&app] {
      app.mention.open = false;
      app.mention.dismissed = true;
    });
  } else {
    // Enter only raises a flag here, while the send button calls app.send itself.
    input.OnSubmit([&app] {
      if (!turnRunning(app)) app.enterSend = true;
    });
    input.OnEscape([] {});  // Escape never touches the draft
  }
  area.Add(input);

  gui::Element& buttons = ctx.Row().Width(gui::Length::Share()).Padding(0, 8, 8, 8).AlignItems(gui::Align::End);
  gui::Element& plus = composerPlus(ctx, app, convID);
  buttons.Add(plus);
  buttons.Add(ctx.Spacer());
  gui::Element& send = widget::SendButton(ctx, canSend);
  // The state is read anew at the click: the draft may have been emptied or a turn started since
  // canSend was computed.
  if (canSend) send.OnClick([&app] {
    conversation* c = app.active();
    if (!turnRunning(app) && c != nullptr && (!base::utf8::TrimSpace(c->Draft).empty() || !c->Pending.empty())) {
      app.send(app.now());
    }
  });
  buttons.Add(send);
  area.Add(buttons);
  box.Add(area);
  outer.Add(box);

  if (mc.open) {
    // The width follows the longest name, counted in code points from 2 to 12: 2 gives 90, raised
    // to 112; 5 gives 132; 12 gives 230, cut to 200.
    int longest = 2;
    for (const workbench::member* m : choices) longest = std::max(longest, int(base::utf8::Count(m->Name)));
    longest = std::min(longest, 12);
    const float width = std::clamp(14.0f * float(longest) + 62, 112.0f, 200.0f);
    gui::Element& panel = ctx.Column()
                              .Width(width)
                              .Padding(4)
                              .Gap(2)
                              .Radius(12)
                              .Fill(p.Theme.background)
                              .Border(1, p.Border)
                              .WithShadow(gui::Shadow{0, 6, 20, gui::Color{0, 0, 0, 46}})
                              .Label("提及列表", "listbox");
    for (size_t i = 0; i < choices.size(); ++i) {
      // Receives the same range as the Enter handler, so clicking and pressing Enter replace the
      // same text.
      panel.Add(mentionRow(ctx, app, *choices[i], int(i) == mc.index, still, p, word.at, info.caret));
    }
    gui::OverlaySpec spec;
    spec.key = "mention-popover";
    spec.anchor = &box;
    spec.placement = gui::Placement::Above;
    spec.gap = 4;
    // Counts as a dismissal just like Escape; clearing `open` alone would let the next draw show
    // the list again.
    spec.onDismiss = [&app] {
      app.mention.open = false;
      app.mention.dismissed = true;
    };
    ctx.Overlay(panel, std::move(spec));
  }
  return outer;
}

}  // namespace views

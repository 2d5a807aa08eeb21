/*
 * Builds the shared buttons, fields and labels out of the frame's elements and returns each by
 * reference, so that the caller can go on chaining a width or a click. What is drawn follows the
 * arguments: a click only reports the new value, and the caller has to store it and pass it in at
 * the next frame. Select's open list and PasswordField's reveal flag are the exceptions, kept in
 * the frame's UiState under a key. Such a key must stay the same from frame to frame and differ
 * between fields.
 */
#include "widget/widget.h"

#include <algorithm>

#include "icons/icons.h"

namespace widget {

// Each size is the larger of the request and its floor: a title bar of 60 makes the row 60 high,
// one of 30 leaves it at 52, and a left padding of 8 becomes 16. The paddings run top, right,
// bottom, left, so the right one comes before the left.
gui::Element& TitleRow(gui::Frame& ctx, float leftPadding, float rightPadding) {
  return ctx.Row()
      .Height(std::max(kTitleRowHeight, ctx.TitleBarHeight()))
      .Width(gui::Length::Share())
      .Padding(0, std::max(rightPadding, kTitleRowMinRight), 0, std::max(leftPadding, kTitleRowMinLeft))
      .AlignItems(gui::Align::Center)
      .NoShrink()
      .DragsWindow();
}

// Only the icon is drawn; the label is there for accessibility and for lookups such as FindLabel.
gui::Element& IconButton(gui::Frame& ctx, std::string label, const gui::Svg& icon, const theme::Palette& p) {
  gui::Element& b = ctx.Stack()
                        .Size(kIconButtonSize, kIconButtonSize)
                        .NoShrink()
                        .Radius(8)
                        .AlignItems(gui::Align::Center)
                        .Label(std::move(label));
  theme::FillHover(b, gui::kTransparent, p.Hover, p.Secondary);
  b.Add(ctx.Icon(icon, kIconButtonIcon, kIconButtonIcon));
  return b;
}

gui::Element& ChoiceButton(gui::Frame& ctx, std::string label, bool selected, const theme::Palette& p) {
  gui::Element& b = ctx.Stack()
                        .Grow()
                        .Height(kChoiceButtonHeight)
                        .Radius(8)
                        .AlignItems(gui::Align::Center)
                        .Selected(selected)
                        .Label(label);
  // An unchosen button reaches p.Secondary only while pressed; the chosen one rests on it and
  // ignores the pointer.
  if (selected) {
    b.Fill(p.Secondary);
  } else {
    theme::FillHover(b, gui::kTransparent, p.Hover, p.Secondary);
  }
  // The label is moved only at this last use; moving it into Label() above could leave the drawn
  // text empty.
  b.Add(ctx.Text(std::move(label)).FontSize(13).Foreground(p.Theme.text).SingleLine());
  return b;
}

gui::Element& SendButton(gui::Frame& ctx, bool enabled) {
  const gui::Theme& t = ctx.theme();
  gui::Element& b = ctx.Stack()
                        .Size(kSendButtonSize, kSendButtonSize)
                        .NoShrink()
                        .Radius(kSendButtonSize / 2)
                        .AlignItems(gui::Align::Center)
                        .Foreground(t.textOnAccent)
                        .Label("发送")
                        .Disabled(!enabled);
  // Without hover and press colours a disabled button has nothing to change to under the pointer.
  if (enabled) {
    theme::FillHover(b, t.accent, t.accentHover, t.accentPressed);
  } else {
    b.Fill(t.accent);
  }
  b.Add(ctx.Icon(icons::ArrowUp, kSendButtonIcon, kSendButtonIcon));
  return b;
}

gui::Element& FieldLabel(gui::Frame& ctx, std::string text) {
  return ctx.Text(std::move(text)).FontSize(13).Weight(500);
}

gui::Element& Hint(gui::Frame& ctx, std::string text) {
  return ctx.Text(std::move(text)).FontSize(12).Foreground(ctx.theme().mutedText);
}

}  // namespace widget

namespace widget {

gui::Element& Switch(gui::Frame& ctx, std::string label, bool on, std::function<void(bool)> onChange) {
  const gui::Theme& t = ctx.theme();
  gui::Element& track = ctx.Stack()
                            .Size(kSwitchWidth, kSwitchHeight)
                            .NoShrink()
                            .Radius(kSwitchHeight / 2)
                            .Fill(on ? t.accent : t.border)
                            .Label(std::move(label), "switch")
                            .Selected(on)
                            .OnClick([onChange = std::move(onChange), on] {
                              // Reports the opposite of the state that was drawn, since on is
                              // captured by value; with an empty callback the click does nothing.
                              if (onChange) onChange(!on);
                            });
  // Leaves a margin of 2 around the knob: 20 - 4 = 16 across, at x = 2 when off and at 36 - 16 - 2
  // = 18 when on.
  constexpr float knob = kSwitchHeight - 4;
  track.Add(ctx.Stack().Size(knob, knob).Radius(knob / 2).Fill(gui::kWhite).Absolute(on ? kSwitchWidth - knob - 2 : 2, 2));
  return track;
}

gui::Element& CheckRow(gui::Frame& ctx, std::string text, bool checked, std::function<void(bool)> onChange) {
  const gui::Theme& t = ctx.theme();
  gui::Element& row = ctx.Row()
                          .Gap(8)
                          .AlignItems(gui::Align::Center)
                          .Padding(4, 0)
                          .Label(text, "checkbox")
                          .Selected(checked)
                          .OnClick([onChange = std::move(onChange), checked] {
                            // The tick does not change here; it follows once the caller passes the
                            // new value as checked.
                            if (onChange) onChange(!checked);
                          });
  gui::Element& box = ctx.Stack().Size(kCheckBoxSize, kCheckBoxSize).NoShrink().Radius(4).AlignItems(gui::Align::Center);
  if (checked) {
    box.Fill(t.accent).Foreground(t.textOnAccent);
    box.Add(ctx.Icon(icons::Check, 12, 12));
  } else {
    box.Border(1, t.border);
  }
  row.Add(box).Add(ctx.Text(std::move(text)).SingleLine());
  return row;
}

// The list is open while key + "#list" is in the UiState's open set: the button toggles that entry
// and a pick erases it. The button is built in every frame, the list only while it is open.
gui::Element& Select(gui::Frame& ctx, const std::string& key, const std::vector<SelectEntry>& entries,
                     const std::string& value, std::string placeholder, std::function<void(const std::string&)> onPick) {
  const gui::Theme& t = ctx.theme();
  std::string shown = placeholder;
  bool chosen = false;
  // The loop runs to the end, so if two choices have the same value the button shows the text of
  // the later one. With no match the placeholder stays, in the muted colour.
  for (const SelectEntry& e : entries) {
    // Headings have a value field too; without this check one equal to the current value would be
    // shown as the choice.
    if (!e.heading && e.value == value) {
      shown = e.text;
      chosen = true;
    }
  }
  gui::Element& button = ctx.Row()
                             .Key(key)
                             .Height(kFieldHeight)
                             .Padding(0, 10)
                             .Gap(6)
                             .Radius(8)
                             .Border(1, t.border)
                             .AlignItems(gui::Align::Center)
                             .Label(shown, "select")
                             .Toggles(key + "#list");
  theme::FillHover(button, t.background, t.surfaceHover, t.surfacePressed);
  button.Add(ctx.Text(shown).SingleLine().Grow().Foreground(chosen ? t.text : t.mutedText))
      .Add(ctx.Icon(icons::ChevronDown, 14, 14));
  if (ctx.IsOpen(key + "#list")) {
    // This frame is not laid out yet, so the list takes the button's width from the last one, or
    // 200 when there is none. The floor of 160 applies afterwards: a button 120 wide gets a list
    // 160 wide.
    const float width = ctx.LastBox(key) ? ctx.LastBox(key)->w : 200;
    gui::Element& list = ctx.Scroll(key + "#scroll")
                             .Width(std::max(160.0f, width))
                             .Padding(4)
                             .Radius(10)
                             .Fill(t.surface)
                             .Border(1, t.border)
                             .WithShadow(gui::Shadow{});
    const std::string listKey = key + "#list";
    // The click handler runs after this function has returned, so it holds copies of the key, the
    // value and the callback, and reaches the open set through this pointer instead of through the
    // frame.
    gui::UiState* ui = &ctx.State();
    for (const SelectEntry& e : entries) {
      if (e.heading) {
        list.Add(ctx.Text(e.text).FontSize(12).Foreground(t.mutedText).Padding(6, 8, 2, 8).SingleLine());
        continue;
      }
      gui::Element& item = ctx.Row()
                               .Height(28)
                               .Padding(0, 8)
                               .Radius(6)
                               .AlignItems(gui::Align::Center)
                               .Label(e.text, "option")
                               .Selected(e.value == value)
                               .OnClick([onPick, v = e.value, ui, listKey] {
                                 // Closes the list first, so it goes away even when no callback
                                 // was given.
                                 ui->open.erase(listKey);
                                 if (onPick) onPick(v);
                               });
      theme::FillHover(item, gui::kTransparent, t.surfaceHover, t.surfacePressed);
      item.Add(ctx.Text(e.text).SingleLine().Grow());
      if (e.value == value) item.Add(ctx.Icon(icons::Check, 14, 14));
      list.Add(item);
    }
    ctx.Popover(listKey, button, list);
  }
  return button;
}

// The editor and the eye button meet in the EditorState stored under key: the eye flips reveal
// there, and the next frame picks its label and icon from it.
gui::Element& PasswordField(gui::Frame& ctx, const std::string& key, const std::string& text, std::string placeholder,
                            std::function<void(const std::string&)> onEdit) {
  const gui::Theme& t = ctx.theme();
  gui::EditorState& st = ctx.State().Get<gui::EditorState>(key);
  const bool shown = st.reveal;
  gui::Element& row = ctx.Row()
                          .Height(kFieldHeight)
                          .Padding(0, 4, 0, 10)
                          .Radius(8)
                          .Border(1, t.border)
                          .Fill(t.background)
                          .AlignItems(gui::Align::Center)
                          .Gap(4);
  // Masked() is set whether or not the text is shown; nothing here hands shown to the editor, so
  // reveal reaches it only through the state under the same key. The height of 32 - 2 = 30 leaves
  // room for the row's border of 1 above and below.
  row.Add(ctx.Editor(key, text).Grow().Height(kFieldHeight - 2).Masked().Placeholder(std::move(placeholder)).OnEdit(std::move(onEdit)));
  gui::UiState* ui = &ctx.State();
  gui::Element& eye = ctx.Stack()
                          .Size(24, 24)
                          .NoShrink()
                          .Radius(6)
                          .AlignItems(gui::Align::Center)
                          .Foreground(t.mutedText)
                          .Label(shown ? "隐藏密钥" : "查看密钥")
                          .OnClick([ui, key] {
                            // Looked up again by key at the time of the click, so the handler
                            // keeps no reference to the state found while building.
                            gui::EditorState& s = ui->Get<gui::EditorState>(key);
                            s.reveal = !s.reveal;
                          });
  theme::FillHover(eye, gui::kTransparent, t.surfaceHover, t.surfacePressed);
  eye.Add(ctx.Icon(shown ? icons::EyeOff : icons::Eye, 14, 14));
  row.Add(eye);
  return row;
}

// The tool tip is set even when the text fits, because the width the line will get is not known
// here; the caller limits it, for example with Width(80).
gui::Element& EllipsisText(gui::Frame& ctx, std::string text) {
  gui::Element& e = ctx.Text(text).SingleLine();
  e.Tooltip(std::move(text));
  return e;
}

}  // namespace widget

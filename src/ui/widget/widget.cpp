#include "widget/widget.h"

#include <algorithm>

#include "icons/icons.h"

namespace widget {

gui::Element& TitleRow(gui::Frame& ctx, float leftPadding, float rightPadding) {
  return ctx.Row()
      .Height(std::max(kTitleRowHeight, ctx.TitleBarHeight()))
      .Width(gui::Length::Share())
      .Padding(0, std::max(rightPadding, kTitleRowMinRight), 0, std::max(leftPadding, kTitleRowMinLeft))
      .AlignItems(gui::Align::Center)
      .NoShrink()
      .DragsWindow();
}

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
  if (selected) {
    b.Fill(p.Secondary);
  } else {
    theme::FillHover(b, gui::kTransparent, p.Hover, p.Secondary);
  }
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

#pragma once
// The small widgets several views share: the window-dragging title row, the square icon button,
// the choice (tab) button, the round send button, the form-field label and the hint line.
// Stateless: built anew every frame.
#include <string>

#include "gui/frame.h"
#include "gui/svg.h"
#include "theme/theme.h"

namespace widget {

inline constexpr float kTitleRowHeight = 52;
inline constexpr float kTitleRowMinLeft = 16;
inline constexpr float kTitleRowMinRight = 12;
inline constexpr float kIconButtonSize = 32;
inline constexpr float kIconButtonIcon = 16;
inline constexpr float kChoiceButtonHeight = 28;
inline constexpr float kSendButtonSize = 28;
inline constexpr float kSendButtonIcon = 14;

// A row that drags the window: at least 52 high (more when the window's title bar is), padded at
// least 16 on the left and 12 on the right, items centred across.
gui::Element& TitleRow(gui::Frame& ctx, float leftPadding, float rightPadding);
// 32 × 32, radius 8, transparent at rest, the palette's hover and secondary fills, the icon
// 16 × 16. The caller attaches the click.
gui::Element& IconButton(gui::Frame& ctx, std::string label, const gui::Svg& icon, const theme::Palette& p);
// Grows to share its row, 28 high, radius 8; the label at size 13 on one line.
gui::Element& ChoiceButton(gui::Frame& ctx, std::string label, bool selected, const theme::Palette& p);
// Round 28 × 28 in the accent colour with the arrow-up icon 14 × 14, labelled "发送". Disabled, it
// keeps the plain accent fill and shows no hover or press.
gui::Element& SendButton(gui::Frame& ctx, bool enabled);
// The label above a form field: size 13, weight 500.
gui::Element& FieldLabel(gui::Frame& ctx, std::string text);
// An explanation line: size 12 in the muted text colour.
gui::Element& Hint(gui::Frame& ctx, std::string text);

}  // namespace widget

#pragma once
// The small widgets several views share: the window-dragging title row, the square icon button,
// the choice (tab) button, the round send button, the form-field label and the hint line.
// Stateless: built anew every frame.
#include <functional>
#include <string>
#include <vector>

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

inline constexpr float kSwitchWidth = 36;
inline constexpr float kSwitchHeight = 20;
inline constexpr float kCheckBoxSize = 16;
inline constexpr float kFieldHeight = 32;

// A switch 36 × 20: the accent track with the knob at the right when on, the border grey when
// off. Clicking calls onChange with the other value (after the frame).
gui::Element& Switch(gui::Frame& ctx, std::string label, bool on, std::function<void(bool)> onChange);
// A row with a check box and its text; the whole row toggles.
gui::Element& CheckRow(gui::Frame& ctx, std::string text, bool checked, std::function<void(bool)> onChange);

// One entry of a select: a heading (not choosable) or a choice with its value.
struct SelectEntry {
  std::string text;
  std::string value;
  bool heading = false;
};
// A button showing the chosen entry's text (or the placeholder) with a chevron; a click opens a
// list of the entries under it (headings in the muted colour), a pick calls onPick and closes it.
gui::Element& Select(gui::Frame& ctx, const std::string& key, const std::vector<SelectEntry>& entries,
                     const std::string& value, std::string placeholder, std::function<void(const std::string&)> onPick);

// A one-line field that hides what is typed, with the eye button that shows and hides it
// ("查看密钥" / "隐藏密钥"). The shown state is kept by the field's key.
gui::Element& PasswordField(gui::Frame& ctx, const std::string& key, const std::string& text, std::string placeholder,
                            std::function<void(const std::string&)> onEdit);

// One line cut with "…" when too long; the whole text as a tool tip.
gui::Element& EllipsisText(gui::Frame& ctx, std::string text);

}  // namespace widget

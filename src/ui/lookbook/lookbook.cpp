/*
 * Builds one frame that shows the whole look kit twice, a light panel beside a dark one. Scene
 * creates the root row and calls Panel once per theme; Panel stacks the title row and the sections
 * for text, colours, icons, widgets and faces. Both panels share one SceneState, so an edit or a
 * tab choice in either shows in both. The label functions at the end are used when building
 * elements and again by the test to find them, so both sides must agree on the text.
 */
#include "lookbook/lookbook.h"

#include "face/face.h"
#include "icons/icons.h"
#include "theme/theme.h"
#include "widget/widget.h"

namespace lookbook {
namespace {

// Goes into the labels so that the same element in the two panels can be told apart.
std::string Side(bool dark) { return dark ? "深色" : "浅色"; }

gui::Element& Chip(gui::Frame& f, gui::Color c, const theme::Palette& p) {
  return f.Row().Size(22, 22).Radius(6).Fill(c).Border(1, p.Border);
}

// Only builds the column with its title; the caller fills it and must add it to the body itself.
gui::Element& Section(gui::Frame& f, const std::string& title, const theme::Palette& p) {
  gui::Element& col = f.Column().Gap(8);
  col.Add(f.Text(title).FontSize(15).Weight(600));
  return col;
}

gui::Element& Panel(gui::Frame& f, bool dark, SceneState& st) {
  // The palette is a local copy and the theme reference points into it, so neither may be captured
  // by a handler that runs after this function returns.
  const theme::Palette p = theme::palette(dark);
  const gui::Theme& t = p.Theme;
  gui::Element& panel = f.Column()
                            .Grow()
                            .Height(gui::Length::Share())
                            .Fill(t.background)
                            .Foreground(t.text)
                            .Clip()
                            .Label(PanelLabel(dark), "group");

  gui::Element& title = widget::TitleRow(f, 20, 12).Fill(p.Sidebar).Gap(8);
  title.Add(face::Cluster(f, {{"a", "bot", "amber"}, {"b", "bot", "sky"}, {"c", "human", ""}}, true, false, 28));
  title.Add(f.Text(dark ? "深色主题 · 群聊" : "浅色主题 · 群聊").FontSize(14).Weight(500).SingleLine());
  title.Add(f.Spacer());
  title.Add(widget::IconButton(f, "新对话（" + Side(dark) + "）", icons::Compose, p));
  title.Add(widget::IconButton(f, "展开右侧栏（" + Side(dark) + "）", icons::SidePanel, p));
  panel.Add(title);

  gui::Element& body = f.Column().Padding(16, 20).Gap(16).Grow();
  panel.Add(body);

  gui::Element& text = f.Column().Gap(4);
  text.Add(f.Text("欢迎使用 Kolvane 🎉 你好，世界！").FontSize(16).Label(TextLineLabel(dark), "text"));
  text.Add(f.Text("正文 14：Bot 正在回复，请稍候… 😀👍").FontSize(14));
  text.Add(widget::Hint(f, "说明 12：留空时使用默认系统提示词，其他 Bot 看不到。"));
  body.Add(text);

  // Palette roles, then the face swatches (light, main, shade).
  gui::Element& colors = Section(f, "配色", p);
  gui::Element& roles = f.Row().Gap(6);
  for (gui::Color c : {t.background, t.surface, t.surfaceHover, t.surfacePressed, t.border, t.text, t.mutedText,
                       t.accent, t.accentHover, t.accentPressed, t.textOnAccent, t.danger, t.selection, t.focusRing,
                       p.Sidebar, p.Secondary, p.Hover, p.Border, p.Muted}) {
    roles.Add(Chip(f, c, p));
  }
  colors.Add(roles);
  gui::Element& swatches = f.Row().Gap(10);
  for (const face::Swatch& s : face::Swatches()) {
    gui::Element& trio = f.Row().Gap(2);
    // Chip makes a 22 by 22 square; the later Width narrows it to 12, so the three shades sit
    // together as one group.
    trio.Add(Chip(f, s.Light, p).Width(12)).Add(Chip(f, s.Main, p).Width(12)).Add(Chip(f, s.Shade, p).Width(12));
    swatches.Add(trio);
  }
  colors.Add(swatches);
  body.Add(colors);

  gui::Element& iconSec = Section(f, "图标", p);
  const auto& all = icons::All();
  // Rows of 14: 40 icons give 14, 14 and 12. The min in the inner loop ends the last row at 40
  // instead of 42.
  for (size_t row = 0; row < all.size(); row += 14) {
    gui::Element& r = f.Row().Gap(4);
    for (size_t i = row; i < std::min(all.size(), row + 14); ++i) {
      // Every seventh icon (indices 6, 13, 20, 27, 34) takes the muted text colour, showing that
      // the strokes follow the foreground.
      r.Add(widget::IconButton(f, IconLabel(dark, int(i)), *all[i].second, p).Foreground(i % 7 == 6 ? t.mutedText : t.text));
    }
    iconSec.Add(r);
  }
  body.Add(iconSec);

  gui::Element& widgets = Section(f, "控件", p);
  gui::Element& tabs = f.Row().Gap(4).Width(gui::Length::Share());
  const char* names[] = {"成员", "任务", "资料", "设置"};
  for (int i = 0; i < 4; ++i) {
    // The handler keeps a reference to the state, so the state must outlive the frame, while the
    // index is copied because the loop variable is gone by the time of a click.
    tabs.Add(widget::ChoiceButton(f, names[i], st.tab == i, p).OnClick([&st, i] { st.tab = i; }));
  }
  widgets.Add(tabs);
  gui::Element& form = f.Row().Gap(12).AlignItems(gui::Align::End);
  gui::Element& field = f.Column().Gap(6).Grow();
  field.Add(widget::FieldLabel(f, "名称"));
  // The shadow is given three times the opacity on the dark theme, 120 against 40.
  gui::Element& box = f.Row().Radius(8).Fill(p.Muted).Border(1, p.Border).Padding(4, 10).WithShadow(
      gui::Shadow{0, 2, 10, gui::Color{0, 0, 0, uint8_t(dark ? 120 : 40)}});
  // Both panels edit the same string, so each input gets its own name to stay distinct within the
  // frame.
  box.Add(f.Input(&st.field, dark ? "name-dark" : "name-light").Grow().Height(24).Placeholder("Bot 名称"));
  field.Add(box);
  form.Add(field);
  form.Add(widget::SendButton(f, true));
  form.Add(widget::SendButton(f, false));
  widgets.Add(form);
  widgets.Add(widget::Hint(f, "选填。发送按钮：可用与不可用。"));
  body.Add(widgets);

  gui::Element& faces = Section(f, "头像", p);
  gui::Element& bots = f.Row().Gap(10).AlignItems(gui::Align::Center);
  for (size_t i = 0; i < face::Swatches().size(); ++i) {
    const face::Swatch& s = face::Swatches()[i];
    // Idle and live, speaking and live (with the ring), still, and not live.
    const bool speaking = i == 1 || i == 5;
    // Together with the lines around it this spreads the states over the swatches: 1 and 5 speak,
    // 2 is still, 3 is not live, and the rest are idle and live.
    const bool still = i == 2;
    const bool live = i != 3;
    bots.Add(face::Member(f, {"bot-" + s.ID, "bot", s.ID}, speaking, still, live, 36).Label(SwatchFaceLabel(dark, int(i)), "image"));
  }
  faces.Add(bots);
  gui::Element& tones = f.Row().Gap(10).AlignItems(gui::Align::Center);
  // These members pass an empty third field where the row above passes a swatch ID.
  for (const char* id : {"tech", "product", "marketing"}) tones.Add(face::Member(f, {id, "bot", ""}, false, false, true, 36));
  tones.Add(face::Member(f, {"me", "human", ""}, false, false, true, 36));
  tones.Add(face::Member(f, {"x", "bot", ""}, false, false, true, 36));
  std::vector<face::Person> crowd;
  // Reads the first eight swatch IDs, so the face module must offer at least eight.
  for (size_t i = 0; i < 8; ++i) crowd.push_back({"p" + std::to_string(i), "bot", face::SwatchIDs()[i]});
  // Cluster sizes from empty to the full crowd; a count must not exceed the eight people built
  // above, because it is used as an iterator offset.
  for (int n : {0, 2, 3, 4, 5, 8}) {
    tones.Add(face::Cluster(f, std::vector<face::Person>(crowd.begin(), crowd.begin() + n), false, true, 40));
  }
  tones.Add(face::Cluster(f, crowd, false, true, 16));
  faces.Add(tones);
  body.Add(faces);
  return panel;
}

}  // namespace

// The index is not range-checked and must be valid for All. Index 0 in the light panel gives "图标
// Plus（浅色）".
std::string IconLabel(bool dark, int index) {
  return "图标 " + std::string(icons::All()[size_t(index)].first) + "（" + Side(dark) + "）";
}
std::string SwatchFaceLabel(bool dark, int index) {
  return "头像 " + face::Swatches()[size_t(index)].Label + "（" + Side(dark) + "）";
}
std::string PanelLabel(bool dark) { return Side(dark) + "面板"; }
std::string TextLineLabel(bool dark) { return "示例文字（" + Side(dark) + "）"; }

// The light theme is applied to the frame as a whole; each panel then sets its own background and
// text colour from its palette, which is how the dark one differs within the same frame.
void Scene(gui::Frame& f, SceneState& state) {
  theme::Apply(f, "light");
  gui::Element& root = f.Row();
  root.Add(Panel(f, false, state));
  root.Add(Panel(f, true, state));
  f.Render(root);
}

}  // namespace lookbook

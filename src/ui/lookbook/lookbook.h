#pragma once
// A scene of every element of the look kit in both themes (palette colours, the face swatches,
// every icon, the small widgets, text with Chinese and emoji, and faces in each state), side by
// side. The screenshot test and the drawing benchmark render it.
#include <string>

#include "gui/frame.h"

namespace lookbook {

struct SceneState {
  std::string field = "你好😀世界 Kolvane";  // the text field's content, edited in place
  int tab = 0;
};

inline constexpr int kWidth = 1280;
inline constexpr int kHeight = 860;

// Labels of the marked places the test inspects, as registered for accessibility.
std::string IconLabel(bool dark, int index);        // "图标 <name>" of icon index in a panel
std::string SwatchFaceLabel(bool dark, int index);  // the face of swatch index
std::string PanelLabel(bool dark);
std::string TextLineLabel(bool dark);

void Scene(gui::Frame& f, SceneState& state);

}  // namespace lookbook

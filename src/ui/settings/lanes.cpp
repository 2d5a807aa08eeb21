// The models page: the text, image and video lanes, each a list whose rows are reordered by
// dragging them; the first row of a lane is its default.
#include <cmath>

#include <imgui.h>

#include "icons/icons.h"
#include "settings/pages.h"
#include "settings/settings.h"
#include "widget/islands.h"
#include "widget/widget.h"
#include "workbench/lanes.h"

namespace settings {
namespace {

using workbench::App;

// The list's height is this times the number of models, so rows must keep exactly this height and
// have no gap between them.
constexpr float kLaneRow = 36;
// A press becomes a drag once the pointer moved this far.
constexpr float kDragSlop = 4;

// A lane list's drag, kept by the toolkit between frames.
struct laneDrag {
  // The index of the pressed row, or -1 when no press is being followed.
  int from = -1;
  float startY = 0;
  // Set once the pointer has passed the slop and kept until release, so moving back to the start
  // does not turn the drag into a click again.
  bool moving = false;
};

// kind selects the lane and goes into the keys and the reorder call; title is only shown.
struct laneInfo {
  const char* kind;
  const char* title;
};
constexpr laneInfo kLanes[] = {{"text", "文本模型"}, {"image", "图像模型"}, {"video", "视频模型"}};

// A model missing from app.models is shown by its bare id, so a lane entry stays visible even when
// its provider or model is not listed.
std::string rowLabel(const App& app, const store::ModelRef& ref) {
  if (ref.Model.empty()) return "未选择";
  for (const auto& m : app.models)
    if (m.ProviderID == ref.Provider && m.ModelID == ref.Model) return m.ProviderName + " · " + m.ModelName;
  return ref.Model;
}

// Where a drop at y goes: the index of the first row whose middle lies below it.
int dropIndex(const std::vector<gui::Rect>& boxes, float y) {
  // Three rows of height 36 from y 0 have their middles at 18, 54 and 90. A drop at 40 gives 1,
  // and one at 100 passes every middle and gives 3, the place after the last row.
  for (size_t i = 0; i < boxes.size(); ++i)
    if (y < boxes[i].y + boxes[i].h / 2) return int(i);
  return int(boxes.size());
}

// Handles the drag first, from the boxes of the previous frame, and then builds the rows, so the
// drop line and the selected row reflect this frame's input.
gui::Element& modelLaneList(gui::Frame& ctx, App& app, const std::string& kind,
                            const std::vector<store::ModelRef>& lane, const theme::Palette& p) {
  const gui::Theme& t = ctx.theme();
  const std::string prefix = "settings-lane:" + kind + ":";
  // Keys name the model instead of its position, so a row keeps its identity, and with it its last
  // box, when the order changes.
  auto rowKey = [&](size_t i) {
    return i < lane.size() ? prefix + lane[i].Provider + "/" + lane[i].Model : prefix + std::to_string(i);
  };
  std::vector<gui::Rect> boxes;
  // Turns false if a row has no box yet, for example on the first frame. No drag is started or
  // continued then, because an empty box would give a wrong drop place.
  bool known = true;
  for (size_t i = 0; i < lane.size(); ++i) {
    auto b = ctx.LastBox(rowKey(i));
    if (!b) known = false;
    boxes.push_back(b.value_or(gui::Rect{}));
  }

  // The key includes the kind, so each lane follows its own drag. This is a reference into the
  // toolkit's state: assigning to it is what carries the drag to the next frame.
  laneDrag& drag = ctx.State().Get<laneDrag>("settings-lane-drag:" + kind);
  const gui::FrameInput& in = ctx.Input();
  if (in.pressed[0] && in.hasPointer && known) {
    // A press starts from a clean state, so one outside the rows leaves from at -1 and is ignored.
    drag = laneDrag{};
    for (size_t i = 0; i < boxes.size(); ++i) {
      if (boxes[i].Contains(in.pointer)) drag = laneDrag{int(i), in.pointer.y, false};
    }
  }
  int target = -1;
  // The index is checked against the current size, since the lane may have become shorter while
  // the button was held.
  if (drag.from >= 0 && drag.from < int(lane.size()) && known) {
    if (in.hasPointer && std::fabs(in.pointer.y - drag.startY) > kDragSlop) drag.moving = true;
    if (drag.moving) target = dropIndex(boxes, in.pointer.y);
    // A button that is no longer down also ends the drag, in case the release itself did not
    // arrive in a frame this list saw. Without movement the press is dropped and nothing is
    // reordered.
    if (in.released[0] || !in.down[0]) {
      if (drag.moving) {
        App* a = &app;
        // The reorder waits until after the frame, as the rows below are still built from this
        // lane. The values are copied because drag is reset right after. The target counts places
        // with the dragged row still in the list: moving the first of three to the end passes from
        // 0 and target 3.
        ctx.Later([a, kind, from = drag.from, target] { workbench::reorderLane(*a, kind, {from}, target); });
      }
      drag = laneDrag{};
      target = -1;
    }
  } else {
    drag = laneDrag{};
  }

  gui::Element& list = ctx.Column()
                           .Width(gui::Length::Share())
                           .Height(kLaneRow * float(lane.size()))
                           .Label(kind == "image" ? "图像模型顺序" : kind == "video" ? "视频模型顺序" : "文本模型顺序", "list");
  if (target >= 0 && !boxes.empty()) {
    // A target past the last row has no box of its own, so the line is drawn at the bottom edge of
    // the last one.
    const float y = target < int(boxes.size()) ? boxes[target].y : boxes.back().y + boxes.back().h;
    const gui::Color accent = t.accent;
    list.PaintOver([y, accent](ImDrawList* dl, const gui::Rect& box) {
      dl->AddRectFilled(ImVec2(box.x, y - 1), ImVec2(box.x + box.w, y + 1), accent.Packed());
    });
  }
  for (size_t i = 0; i < lane.size(); ++i) {
    const store::ModelRef& ref = lane[i];
    gui::Element& row = ctx.Row()
                            .Key(rowKey(i))
                            .Width(gui::Length::Share())
                            .Height(kLaneRow)
                            .Radius(8)
                            .Gap(8)
                            .Padding(0, 8)
                            .AlignItems(gui::Align::Center)
                            .Label(ref.Model)
                            .Selected(int(i) == drag.from && drag.moving)
                            .OnClick([] {});
    widget::settingsIslandHover(ctx, row, p);
    row.Add(ctx.Icon(icons::Grip, 14, 14).Foreground(t.mutedText));
    row.Add(ctx.Text(rowLabel(app, ref)).FontSize(14).Grow().MinWidth(0).SingleLine());
    // The mark follows the position, so dropping a model in first place is all it takes to make it
    // the default.
    if (i == 0) row.Add(ctx.Text("默认").FontSize(12).Foreground(t.mutedText).NoShrink());
    // Capability marks come from the stored provider model; a lane entry without one is drawn
    // without marks.
    if (const store::ProviderModelInfo* m = workbench::storedModel(app, ref.Provider, ref.Model))
      row.Add(capabilityMarks(ctx, m->Thinking, store::HasCapability(m->Capabilities, store::kCapVision), m->Video));
    list.Add(row);
  }
  return list;
}

gui::Element& modelLaneIsland(gui::Frame& ctx, App& app, const laneInfo& info,
                              const std::vector<store::ModelRef>& lane, const theme::Palette& p) {
  // An empty lane still gets its titled group, with a hint in place of the list.
  if (lane.empty()) {
    gui::Element& empty = ctx.Row().Padding(10, 0);
    empty.Add(widget::Hint(ctx, "还没有模型。"));
    return widget::settingsGroup(ctx, info.title, {&empty});
  }
  return widget::settingsGroup(ctx, info.title, {&modelLaneList(ctx, app, info.kind, lane, p)});
}

}  // namespace

void settingsModels(gui::Frame& ctx, App& app, const theme::Palette& p, gui::Element& into) {
  // The lists draw from the lanes as they stood at the start of the frame; a drop changes them
  // after it.
  const store::Lanes lanes = app.lanes;
  for (const laneInfo& info : kLanes) {
    // kind is a plain C string, so it is compared through std::string; == on two pointers would
    // compare addresses, not text. A kind that is neither image nor video takes the text lane.
    const std::vector<store::ModelRef>& lane = info.kind == std::string("image")   ? lanes.Image
                                               : info.kind == std::string("video") ? lanes.Video
                                                                                   : lanes.Text;
    into.Add(modelLaneIsland(ctx, app, info, lane, p));
  }
  if (!app.providerNotice.empty()) into.Add(dangerLine(ctx, app.providerNotice));
}

}  // namespace settings

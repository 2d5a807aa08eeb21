// The bot's routine tasks: one row per task with its schedule, skipped mark, paused-run state and
// switch, the add button that asks the bot for a new task, and the task menu of a row.
#include <algorithm>

#include "base/utf8.h"
#include "icons/icons.h"
#include "views/panels.h"
#include "widget/islands.h"

namespace views {

namespace u8 = base::utf8;

using workbench::App;

namespace {

constexpr float kMenuWidth = 156;
// The knob is kSwitchH - 4 = 12 square with a margin of 2, so it sits at x = 2 when off and at 28
// - 12 - 2 = 14 when on.
constexpr float kSwitchW = 28, kSwitchH = 16;

// The small switch of a task row; a click reports the other value after the frame.
gui::Element& taskSwitch(gui::Frame& ctx, std::string label, bool on, std::function<void(bool)> onChange) {
  const gui::Theme& t = ctx.theme();
  gui::Element& track = ctx.Stack()
                            .Size(kSwitchW, kSwitchH)
                            .NoShrink()
                            .Radius(kSwitchH / 2)
                            .Fill(on ? t.accent : t.border)
                            .Label(std::move(label), "switch")
                            .Selected(on)
                            .OnClick([onChange = std::move(onChange), on] { onChange(!on); });
  constexpr float knob = kSwitchH - 4;
  track.Add(ctx.Stack().Size(knob, knob).Radius(knob / 2).Fill(gui::kWhite).Absolute(on ? kSwitchW - knob - 2 : 2, 2));
  return track;
}

// Records the row under "bot/task" and gives it its right-press menu. drawTaskMenu() looks for the
// same key in maps.taskRows, so a row that skips this step, as one with an empty ID does, can't
// hold a menu open.
void trackTaskRow(App& app, gui::Element& row, const std::string& botID, const std::string& taskID, FrameMaps& maps) {
  if (botID.empty() || taskID.empty()) return;
  const std::string key = botID + "/" + taskID;
  maps.taskRows[key] = &row;
  row.OnRightPress([&app, key, botID, taskID](gui::Vec2 pointer) {
    const gui::Vec2 at = menuPointAt(pointer);
    // The other two menus are closed first so that the task menu doesn't open on top of them.
    app.botMenu.open = false;
    app.msgMenu.open = false;
    // The last true is justOpened, which drawTaskMenu() consumes on its next call.
    app.taskMenu = workbench::taskMenuState{true, at.x, at.y, key, botID, taskID, true};
  });
}

gui::Element& taskRow(gui::Frame& ctx, App& app, const std::string& botID, const store::Task& task, FrameMaps& maps) {
  const gui::Theme& t = ctx.theme();
  gui::Element& row = ctx.Row()
                          .Gap(8)
                          .Padding(6, 8)
                          .Radius(8)
                          .AlignItems(gui::Align::Center)
                          .Label(task.title, "listitem");
  theme::FillHover(row, gui::kTransparent, t.surfaceHover, t.surfacePressed);
  trackTaskRow(app, row, botID, task.id, maps);
  gui::Element& lines = ctx.Column().Grow().MinWidth(0).Gap(2);
  lines.Add(ctx.Text(task.title).FontSize(14).Weight(500).SingleLine());
  lines.Add(ctx.Text(taskWhen(task)).FontSize(12).Foreground(t.mutedText).SingleLine());
  // The skip line and the paused-run line are independent, so a row has between two and four lines
  // of text.
  if (!task.lastSkipped.empty()) {
    lines.Add(ctx.Text("上次因电脑未开机跳过").FontSize(12).Foreground(t.mutedText).SingleLine());
  }
  if (std::string status = taskStatus(app, botID, task.id); !status.empty()) {
    lines.Add(ctx.Text(status).FontSize(12).Foreground(t.mutedText).SingleLine());
  }
  row.Add(lines);
  // The label puts "启用 " before the title because the row itself already carries the bare title as
  // its label. The handler takes its own copy of the ID, since the task belongs to a vector local
  // to tasksPanel().
  row.Add(taskSwitch(ctx, "启用 " + task.title, task.enabled, [&app, botID, id = task.id](bool on) {
    app.setTaskEnabled(botID, id, on);
  }));
  return row;
}

gui::Element& addTaskButton(gui::Frame& ctx, App& app) {
  const gui::Theme& t = ctx.theme();
  // The name asked for here has to equal the Key() set below, or the button never lights up. Hover
  // changes the colour of the icon and text, so it is worked out before either is made.
  const bool lit = ctx.Hovered("add-task");
  const gui::Color c = lit ? t.text : t.mutedText;
  gui::Element& b = ctx.Row()
                        .Key("add-task")
                        .Padding(4, 0)
                        .Gap(6)
                        .AlignItems(gui::Align::Center)
                        .Label("添加任务")
                        .OnClick([&app] { app.fillComposer("帮我创建一个例行任务："); });
  b.Add(ctx.Icon(icons::Plus, 14, 14).Foreground(c));
  b.Add(ctx.Text("添加任务").FontSize(14).Foreground(c));
  // The spacer takes up the rest of the line, which leaves the clickable row only as wide as its
  // icon and text.
  gui::Element& wrap = ctx.Row();
  wrap.Add(b).Add(ctx.Spacer());
  return wrap;
}

}  // namespace

// Joins the repeat label and the trimmed time with a space. If one is blank the other stands
// alone, so a time of "  " with "weekdays" gives just "工作日"; if both are blank the result is
// empty.
std::string taskWhen(const store::Task& t) {
  const std::string label = store::RepeatLabel(t);
  const std::string at(u8::TrimSpace(t.at));
  if (!label.empty() && !at.empty()) return label + " " + at;
  return label.empty() ? at : label;
}

// A waiting hold returns at once, while a skipped one is only remembered until the loop ends.
// Waiting therefore wins in whatever order the holds are stored, and other statuses add nothing.
std::string taskStatus(const App& app, std::string_view botID, std::string_view taskID) {
  bool skipped = false;
  for (const workbench::userHold& h : app.holds) {
    if (h.BotID != botID || h.TaskID != taskID) continue;
    if (h.Status == "waiting") return h.Card.Kind == "input" || h.Card.Kind == "choice" ? "等待你回答" : "等待你确认";
    if (h.Status == "skipped") skipped = true;
  }
  return skipped ? "已跳过" : "";
}

// The result points into cfg.Tasks, so it is good only while that config lives and its task list
// isn't changed. An unknown ID gives null.
const store::Task* taskByID(const workbench::botConfig& cfg, std::string_view taskID) {
  for (const store::Task& t : cfg.Tasks) {
    if (t.id == taskID) return &t;
  }
  return nullptr;
}

// Deletes nothing itself: it notes which task is meant and opens the confirmation. The form error
// is cleared so that a message from an earlier form doesn't show in this dialog.
void askDeleteTask(App& app, std::string_view botID, std::string_view taskID) {
  if (botID.empty() || taskID.empty()) return;
  app.pendingTaskBot = std::string(botID);
  app.pendingTaskID = std::string(taskID);
  app.dialog = "delete-task";
  app.formError.clear();
}

gui::Element& taskMenuRow(gui::Frame& ctx, std::string label, const gui::Svg& icon, bool danger) {
  const gui::Theme& t = ctx.theme();
  gui::Element& b = ctx.Row()
                        .Height(32)
                        .Padding(0, 10)
                        .Radius(6)
                        .Gap(8)
                        .AlignItems(gui::Align::Center)
                        .Label(label);
  theme::FillHover(b, gui::kTransparent, t.surfaceHover, t.surfacePressed);
  b.Add(ctx.Icon(icon, 15, 15).Foreground(danger ? t.danger : t.mutedText).NoShrink());
  // The label is moved here, so this has to stay after Label(label) above, which still needs the
  // text.
  b.Add(ctx.Text(std::move(label)).FontSize(13).Foreground(danger ? t.danger : t.text).SingleLine());
  return b;
}

gui::Element& tasksPanel(gui::Frame& ctx, App& app, const std::string& botID, const theme::Palette& p,
                         FrameMaps& maps) {
  (void)p;
  gui::Element& scroll = ctx.Scroll("tasks:" + botID).Grow().MinHeight(0);
  // Without a bot there is no config to read, so the empty scroll area is returned as it is.
  if (botID.empty()) return scroll;
  const gui::Theme& t = ctx.theme();
  gui::Element& col = ctx.Column().Padding(8, 12, 16, 12).Gap(8);
  gui::Element& list = ctx.Column().Gap(2).Padding(2, 0);
  // The rows are built from a copy of the task list, which ends with this call; anything a handler
  // needs later must be captured by value.
  const std::vector<store::Task> tasks = app.draftConfig(botID).Tasks;
  if (tasks.empty()) {
    list.Add(ctx.Text("还没有例行任务。").FontSize(14).Foreground(t.mutedText).Padding(6, 0));
  }
  for (const store::Task& task : tasks) list.Add(taskRow(ctx, app, botID, task, maps));
  col.Add(widget::detailGroup(ctx, "例行任务", {&list}));
  col.Add(addTaskButton(ctx, app));
  scroll.Add(col);
  return scroll;
}

// Call this after tasksPanel() has filled maps for the same frame, because a menu whose row isn't
// in maps.taskRows is closed.
void drawTaskMenu(gui::Frame& ctx, App& app, const theme::Palette& p, const FrameMaps& maps) {
  workbench::taskMenuState& menu = app.taskMenu;
  // Read and cleared before the early returns, so the mark covers a single call even when nothing
  // is drawn.
  const bool opened = std::exchange(menu.justOpened, false);
  if (app.traceOpen || app.settingsOpen || app.storeOpen || !app.dialog.empty() || app.imageViewOpen) {
    // The menu is closed rather than hidden, so it doesn't come back once the dialog or page over
    // it goes away.
    menu.open = false;
    return;
  }
  if (!menu.open) return;
  const store::Task* found = maps.taskRows.count(menu.key) ? taskByID(app.draftConfig(menu.botID), menu.taskID) : nullptr;
  if (found == nullptr) {
    menu.open = false;
    return;
  }
  const store::Task task = *found;
  gui::Element& panel = ctx.Column().Key("task-menu").Label("任务菜单", "menu");
  styleMenuPanel(ctx, panel, kMenuWidth, p);
  // The handlers run after this call, so they hold their own copies of the IDs instead of reading
  // app.taskMenu, which may have changed by then.
  const std::string bot = menu.botID, id = menu.taskID;
  if (task.enabled) {
    panel.Add(taskMenuRow(ctx, "暂停", icons::Pause, false).OnClick([&app, bot, id] {
      app.taskMenu.open = false;
      app.setTaskEnabled(bot, id, false);
    }));
  } else {
    panel.Add(taskMenuRow(ctx, "启用", icons::Play, false).OnClick([&app, bot, id] {
      app.taskMenu.open = false;
      app.setTaskEnabled(bot, id, true);
    }));
  }
  panel.Add(taskMenuRow(ctx, "编辑", icons::Pencil, false).OnClick([&app, title = task.title] {
    app.taskMenu.open = false;
    app.askRoutineEdit(title);
  }));
  gui::Element& divider = ctx.Column().Padding(4, 2);
  divider.Add(ctx.Row().Height(1).Fill(p.Border));
  panel.Add(divider);
  panel.Add(taskMenuRow(ctx, "删除", icons::Trash, true).OnClick([&app, bot, id] {
    app.taskMenu.open = false;
    askDeleteTask(app, bot, id);
  }));
  gui::OverlaySpec spec;
  spec.key = "task-menu-anchor";
  spec.point = gui::Vec2{menu.x, menu.y};
  // The press that opened the menu can also arrive as a dismissal, so the first draw ignores it;
  // later draws pass opened = false and close normally.
  spec.onDismiss = [&app, opened] {
    if (!opened) app.taskMenu.open = false;
  };
  ctx.Overlay(panel, std::move(spec));
}

}  // namespace views

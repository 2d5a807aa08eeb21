// The one modal dialog of the main window: the create forms of a bot and a group, and the
// confirmations of deleting a bot, a routine task, a message or image and a model provider, and of
// removing a group member. The confirm operations close the dialog when they succeed and leave
// their message in formError when they fail.
#include "base/utf8.h"
#include "views/panels.h"
#include "widget/islands.h"
#include "widget/widget.h"
#include "workbench/providers.h"

namespace views {

using workbench::App;

namespace {

std::string memberNameOr(const App& app, const std::string& id) {
  auto it = app.members.find(id);
  if (it == app.members.end() || it->second.Name.empty()) return id;
  return it->second.Name;
}

std::string selectedProvider(const App& app) {
  for (const store::ProviderInfo& p : app.providers) {
    if (p.ID == app.providerPick) return p.Name.empty() ? app.providerPick : p.Name;
  }
  return app.providerPick;
}

// A text field of the create forms: outlined like every other field of the window, so it can be
// seen before anything is typed into it.
gui::Element& formField(gui::Frame& ctx, gui::Element& input) {
  const gui::Theme& t = ctx.theme();
  return input.Width(gui::Length::Share()).Padding(6, 10).Radius(8).Border(1, t.border).Fill(widget::settingsIsland(ctx));
}

gui::Element& dialogTitle(gui::Frame& ctx, const std::string& title, const std::string& text) {
  gui::Element& col = ctx.Column().Gap(4);
  col.Add(ctx.Text(title).FontSize(16).Weight(600));
  gui::Element& body = ctx.Column().Width(380).MinWidth(0);
  body.Add(ctx.Text(text).FontSize(13).Foreground(ctx.theme().mutedText));
  col.Add(body);
  return col;
}

gui::Element* showFormError(gui::Frame& ctx, const App& app) {
  if (app.formError.empty()) return nullptr;
  return &ctx.Text(app.formError).FontSize(13).Foreground(ctx.theme().danger);
}

gui::Element& plainButton(gui::Frame& ctx, const std::string& text) {
  gui::Element& b = ctx.Row().Height(32).Padding(0, 14).Radius(8).AlignItems(gui::Align::Center).Label(text);
  widget::settingsRaised(ctx, b);
  b.Add(ctx.Text(text).FontSize(13).SingleLine());
  return b;
}

gui::Element& primaryButton(gui::Frame& ctx, const std::string& text) {
  const gui::Theme& t = ctx.theme();
  gui::Element& b = ctx.Row().Height(32).Padding(0, 14).Radius(8).AlignItems(gui::Align::Center).Label("提交" + text);
  theme::FillHover(b, t.accent, t.accentHover, t.accentPressed);
  b.Add(ctx.Text(text).FontSize(13).Foreground(t.textOnAccent).SingleLine());
  return b;
}

gui::Element& dialogActions(gui::Frame& ctx, App& app, const std::string& cancel, const std::string& confirm,
                            std::function<void()> onConfirm) {
  gui::Element& row = ctx.Row().Gap(8).AlignItems(gui::Align::Center);
  row.Add(ctx.Spacer());
  row.Add(plainButton(ctx, cancel).OnClick([&app] { app.closeDialog(); }));
  row.Add(primaryButton(ctx, confirm).OnClick(std::move(onConfirm)));
  return row;
}

gui::Element& confirmation(gui::Frame& ctx, App& app, const std::string& confirm, std::function<void()> onConfirm) {
  const auto [title, text] = confirmTexts(app, app.dialog);
  gui::Element& col = ctx.Column().MinWidth(360).Gap(16);
  col.Add(dialogTitle(ctx, title, text));
  col.Add(showFormError(ctx, app));
  col.Add(dialogActions(ctx, app, "取消", confirm, std::move(onConfirm)));
  return col;
}

// A create form's name field, which takes the keys in the frame the form opens (it was not drawn
// in the frame before), so that a name typed straight away is not lost.
gui::Element& nameInput(gui::Frame& ctx, App& app, const std::string& key) {
  if (!ctx.LastBox(key)) ctx.Focus(key);
  return ctx.Input(&app.formName, key);
}

gui::Element& botDialog(gui::Frame& ctx, App& app) {
  gui::Element& col = ctx.Column().Width(380).Gap(16);
  col.Add(dialogTitle(ctx, "创建 Bot", "起个名字就行。"));
  gui::Element& fields = ctx.Column().Gap(12);
  gui::Element& name = ctx.Column().Gap(6);
  name.Add(widget::FieldLabel(ctx, "名称"));
  name.Add(formField(ctx, nameInput(ctx, app, "form-bot-name").Label("Bot 名称", "text field")));
  gui::Element& role = ctx.Column().Gap(6);
  role.Add(widget::FieldLabel(ctx, "角色说明"));
  role.Add(formField(ctx, ctx.Input(&app.formInstructions, "form-bot-instructions").Lines(3, 6).MinHeight(72).Label("角色说明", "text field")));
  role.Add(widget::Hint(ctx, "选填。留空时使用默认系统提示词，其他 Bot 看不到。"));
  fields.Add(name).Add(role).Add(showFormError(ctx, app));
  col.Add(fields);
  col.Add(dialogActions(ctx, app, "取消", "创建 Bot", [&app] { app.createBot(app.now()); }));
  return col;
}

gui::Element& groupDialog(gui::Frame& ctx, App& app) {
  gui::Element& col = ctx.Column().Width(380).Gap(16);
  col.Add(dialogTitle(ctx, "创建群聊", "把两位以上的 Bot 拉进同一间聊天。"));
  gui::Element& fields = ctx.Column().Gap(12);
  gui::Element& name = ctx.Column().Gap(6);
  name.Add(widget::FieldLabel(ctx, "群聊名称"));
  name.Add(formField(ctx, nameInput(ctx, app, "form-group-name").Label("群聊名称输入", "text field")));
  gui::Element& pick = ctx.Column().Gap(6);
  pick.Add(widget::FieldLabel(ctx, "选择成员"));
  pick.Add(widget::Hint(ctx, "已选 " + std::to_string(selectedBots(app).size()) + " 位 · 至少 1 位"));
  if (app.picks.empty()) pick.Add(ctx.Text("还没有可选成员，请先创建 Bot。").FontSize(14));
  for (size_t i = 0; i < app.picks.size(); ++i) {
    pick.Add(widget::CheckRow(ctx, memberNameOr(app, app.picks[i].ID), app.picks[i].Picked, [&app, i](bool on) {
      if (i < app.picks.size()) app.picks[i].Picked = on;
    }));
  }
  fields.Add(name).Add(pick).Add(showFormError(ctx, app));
  col.Add(fields);
  col.Add(dialogActions(ctx, app, "取消", "创建群聊", [&app] { app.createGroup(app.now()); }));
  return col;
}

void deleteProviderNow(App& app) {
  workbench::deleteProvider(app);
  // The provider page shows what went wrong; this dialog closes whatever happened.
  app.closeDialog();
}

}  // namespace

std::vector<std::string> selectedBots(const App& app) {
  std::vector<std::string> out;
  for (const workbench::memberPick& p : app.picks) {
    if (p.Picked) out.push_back(p.ID);
  }
  return out;
}

std::pair<std::string, std::string> confirmTexts(App& app, std::string_view dialog) {
  if (dialog == "delete-bot") return {"删除 bot", "确定删掉「" + memberNameOr(app, app.pendingBot) + "」吗？"};
  if (dialog == "delete-task") {
    const store::Task* t = taskByID(app.draftConfig(app.pendingTaskBot), app.pendingTaskID);
    return {"删除例行任务", "确定删掉「" + (t ? t->title : std::string()) + "」吗？"};
  }
  if (dialog == "remove-member") {
    return {"移出群聊", "确定把 " + memberNameOr(app, app.pendingRemove) + " 移出群聊吗？已经发出的消息会留下来。"};
  }
  if (dialog == "delete-message") {
    if (!app.pendingMsgImage.empty()) return {"删除图片", "确定删掉这张图片吗？"};
    return {"删除消息", "确定删掉这条消息吗？"};
  }
  if (dialog == "delete-provider") {
    return {"删除供应商", "确定删掉 " + selectedProvider(app) + " 吗？密钥会一起清掉。模型顺序里它的模型也会去掉。"};
  }
  return {"", ""};
}

void dialogs(gui::Frame& ctx, App& app, bool still, const theme::Palette& p) {
  (void)still;
  (void)p;
  if (app.dialog.empty()) return;
  app.dialogShown = true;
  const std::string& d = app.dialog;
  gui::Element* body = nullptr;
  if (d == "bot") {
    body = &botDialog(ctx, app);
  } else if (d == "group") {
    body = &groupDialog(ctx, app);
  } else if (d == "delete-bot") {
    body = &confirmation(ctx, app, "删除", [&app] { app.deleteBot(app.pendingBot); });
  } else if (d == "delete-task") {
    body = &confirmation(ctx, app, "删除", [&app] { app.deleteTask(app.pendingTaskBot, app.pendingTaskID); });
  } else if (d == "remove-member") {
    body = &confirmation(ctx, app, "移出", [&app] { app.removeMember(app.pendingRemove); });
  } else if (d == "delete-message") {
    body = &confirmation(ctx, app, "删除", [&app] { app.deletePendingMessage(); });
  } else if (d == "delete-provider") {
    body = &confirmation(ctx, app, "确认删除供应商", [&app] { deleteProviderNow(app); });
  } else {
    // A name no dialog answers to: nothing to show, so nothing stays open.
    app.dialog.clear();
    app.dialogShown = false;
    return;
  }
  gui::Element& panel = ctx.Column().Padding(24).Radius(14).Fill(widget::settingsPanelFill(ctx)).BlocksInput();
  if (d == "bot" || d == "group") panel.Border(1, widget::settingsIslandBorder(ctx)).Label("创建面板", "dialog");
  panel.Add(*body);
  // The toolkit's own dismissal (Escape, a press outside) clears only the dialog's name: what the
  // pending fields name stays until the next opener or closeDialog.
  ctx.Modal(panel, [&app] {
    app.dialogShown = false;
    app.dialog.clear();
  }, "dialog");
}

}  // namespace views

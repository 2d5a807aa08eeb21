// The materials tab: the files bots made for the conversation (a bot's own folder for a direct
// conversation, the group's shared folder for a group), listed afresh every frame it is shown.
#include <sys/stat.h>

#include "icons/icons.h"
#include "store/artifacts.h"
#include "views/panels.h"
#include "views/thread_parts.h"
#include "widget/islands.h"

namespace views {

using workbench::App;
using workbench::conversation;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRevealFailedText = "没能打开文件位置。";

gui::Element& artifactRow(gui::Frame& ctx, App& app, const fs::path& folder, const store::Artifact& a,
                          const theme::Palette& p) {
  const gui::Theme& t = ctx.theme();
  gui::Element& row = ctx.Row()
                          .Height(32)
                          .Padding(0, 4)
                          .Radius(8)
                          .Gap(8)
                          .AlignItems(gui::Align::Center)
                          .MinWidth(0)
                          .Label("打开产物 " + a.Name)
                          .OnClick([&app, folder, name = a.Name] { revealMaterial(app, folder, name); });
  widget::settingsIslandHover(ctx, row, p);
  row.Add(ctx.Icon(artifactIcon(a.Kind), 16, 16).Foreground(t.mutedText).NoShrink());
  row.Add(ctx.Text(a.Name).FontSize(14).SingleLine().Grow().MinWidth(0));
  return row;
}

// The line that stands for a folder that cannot be listed: what went wrong, never a write failure.
std::string readFailure(const App& app, const fs::path& folder) {
  fs::path shown = folder;
  if (!app.root.empty()) {
    fs::path rel = folder.lexically_relative(app.root);
    if (!rel.empty()) shown = rel;
  }
  return shown.generic_string() + " 无法读取。";
}

gui::Element& artifactSection(gui::Frame& ctx, App& app, const conversation& conv, const theme::Palette& p) {
  const gui::Theme& t = ctx.theme();
  gui::Element& col = ctx.Column().Gap(2).Padding(2, 0);
  auto dir = artifactDir(app, conv);
  if (!dir) {
    col.Add(ctx.Text(dir.error().message).FontSize(12).Foreground(t.danger));
    return col;
  }
  base::Result<std::vector<store::Artifact>> list = std::vector<store::Artifact>{};
  if (!dir->empty()) list = store::ListArtifacts(*dir);
  if (!list) {
    col.Add(ctx.Text(readFailure(app, *dir)).FontSize(12).Foreground(t.danger));
  } else if (list->empty()) {
    col.Add(ctx.Text("还没有产物。").FontSize(14).Foreground(t.mutedText));
  } else {
    for (const store::Artifact& a : *list) col.Add(artifactRow(ctx, app, *dir, a, p));
  }
  return col;
}

}  // namespace

base::Result<fs::path> artifactDir(const App& app, const conversation& conv) {
  if (app.root.empty()) return fs::path();
  if (conv.Kind == workbench::kKindGroup) return store::ThreadArtifactDir(app.root, conv.ID);
  if (conv.BotID.empty()) return fs::path();
  return store::BotArtifactDir(app.root, conv.BotID);
}

const gui::Svg& artifactIcon(std::string_view kind) {
  if (kind == "图片") return icons::Picture;
  if (kind == "文档") return icons::FileText;
  if (kind == "视频") return icons::Video;
  if (kind == "演示文稿") return icons::Slides;
  return icons::File;
}

void revealMaterial(App& app, const fs::path& folder, std::string_view name) {
  // Only a plain, visible name of a regular file that is there now: nothing outside the folder,
  // and no hidden file (the list never shows one), is shown.
  const bool plain = !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
                     name.find('\0') == std::string_view::npos;
  struct stat st {};
  const fs::path path = folder / std::string(name);
  if (!plain || folder.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !fileRevealer || !fileRevealer(path.string())) {
    app.panelNotice = std::string(kRevealFailedText);
    return;
  }
  app.panelNotice.clear();
}

gui::Element& materialsPanel(gui::Frame& ctx, App& app, const conversation& conv, const theme::Palette& p) {
  gui::Element& scroll = ctx.Scroll("materials:" + conv.ID).Grow().MinHeight(0);
  gui::Element& col = ctx.Column().Padding(8, 12, 16, 12);
  gui::Element& section = artifactSection(ctx, app, conv, p);
  col.Add(widget::detailGroup(ctx, "产物", {&section}));
  scroll.Add(col);
  return scroll;
}

}  // namespace views

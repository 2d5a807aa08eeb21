// Chat images and videos in the thread: decoded pictures through a cache bounded in bytes, fitted
// or framed images, the full-size preview, copying a picture, video chips that show their file in
// the file manager.
#include <stb_image.h>
#include <webp/decode.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <mutex>
#include <system_error>

#include "desktop/reveal.h"
#include "gui/clipboard.h"
#include "gui/images.h"
#include "icons/icons.h"
#include "store/images.h"
#include "store/videos.h"
#include "views/thread_parts.h"
#include "workbench/attach.h"
#include "workbench/images.h"

namespace workbench {
// What the state keeps of a decoded chat image: the file's stamp and the picture's size. The
// pixels live in the host's texture cache under the path and the stamp, so a changed file is a
// new entry and a file that failed to decode is not decoded again while it stays the same.
struct decodedImage {
  std::string stamp;
  int width = 0, height = 0;
};
}  // namespace workbench

namespace views {

std::function<base::Status(const std::string& path)> fileRevealer = [](const std::string& path) {
  return desktop::Reveal(path);
};

namespace {

using workbench::App;
using workbench::conversation;
namespace fs = std::filesystem;

const gui::Color kCloseRest{0, 0, 0, 140}, kCloseHover{0, 0, 0, 191};

// A picture on its way to the clipboard: the task fills png and done under mu; the rest is set
// before the task starts and only read after.
struct imageCopyJob {
  std::string path, key, convID, chatID;
  std::mutex mu;
  bool done = false;
  std::string png;  // empty: the picture did not convert
};
constexpr std::string_view kImageCopySlot = "image-copy";
// How often a frame looks for the converted picture.
constexpr std::chrono::milliseconds kImageCopyPoll{50};

// The picture's size from its header, before any pixel is decoded.
bool probeSize(std::string_view bytes, int* w, int* h) {
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
    return WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), w, h) != 0;
  }
  if (bytes.size() > size_t(INT_MAX)) return false;
  int comp = 0;
  return stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), int(bytes.size()), w, h, &comp) != 0;
}

base::Result<gui::Image> decodeBounded(std::string_view bytes) {
  int w = 0, h = 0;
  if (!probeSize(bytes, &w, &h) || w <= 0 || h <= 0 || w > workbench::kMaxDecodeSide ||
      h > workbench::kMaxDecodeSide || (long long)w * h > workbench::kMaxDecodePixels) {
    return base::Fail("图片无法读取。", base::ErrorKind::Invalid);
  }
  return gui::DecodeImage(bytes);
}

base::Result<std::string> readFile(const fs::path& path, size_t limit) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size == 0 || size > limit) return base::Fail("图片无法读取。");
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size_t(size), '\0');
  in.read(bytes.data(), std::streamsize(size));
  if (!in || in.gcount() != std::streamsize(size)) return base::Fail("图片无法读取。");
  return bytes;
}

gui::Element& closeButton(gui::Frame& ctx, const std::string& label, const theme::Palette& p) {
  gui::Element& b = ctx.Stack()
                        .Size(28, 28)
                        .Radius(14)
                        .AlignItems(gui::Align::Center)
                        .JustifyContent(gui::Justify::Center)
                        .Foreground(gui::Color{255, 255, 255, 255})
                        .Label(label);
  theme::FillHover(b, kCloseRest, kCloseHover, p.Theme.danger);
  b.Add(ctx.Icon(icons::Cross, 14, 14));
  return b;
}

// A click on an image of a message row opens the preview.
void noteImageClick(gui::Element& el, App& app, const conversation* conv, const std::string& name) {
  if (app.imageMenuKey.empty() || conv == nullptr || name.empty()) return;
  const std::string convID = conv->ID;
  el.OnClick([&app, convID, name] {
    conversation* c = app.conversationByID(convID);
    if (c == nullptr) return;
    app.imageViewRoom = convID;
    app.imageViewChat = c->ActiveChat;
    app.imageViewName = name;
    app.imageViewOpen = true;
    app.msgMenu.open = false;
  });
}

void noteImageMenu(gui::Element& el, App& app, const std::string& name) {
  if (app.imageMenuKey.empty() || name.empty()) return;
  openImageMenu(app, el, app.imageMenuKey, app.imageMenuConv, app.imageMenuID, name);
}

// The picture fitted into maxW × maxH, or its name while it cannot be shown.
gui::Element& fittedPicture(gui::Frame& ctx, const std::optional<chatPicture>& pic, const std::string& name,
                            float maxW, float maxH) {
  gui::Element& box = ctx.Stack().Label("图片 " + name, "img").NoShrink();
  if (pic) {
    auto [w, h] = fitImage(pic->width, pic->height, maxW, maxH);
    box.Size(w, h).Radius(12).Clip().Border(1, ctx.theme().border);
    box.Add(ctx.Image(pic->texture, w, h).Radius(12));
  } else {
    box.Add(ctx.Text(name).FontSize(12));
  }
  return box;
}

}  // namespace

std::optional<chatPicture> chatBitmap(gui::Frame& ctx, App& app, const std::string& path) {
  if (path.empty() || ctx.Textures() == nullptr) return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    app.bitmaps.erase(path);
    return std::nullopt;  // missing now; drawn once it shows up
  }
  const auto mtime = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const std::string stamp = std::to_string(size) + ":" + std::to_string(mtime.time_since_epoch().count());
  auto tex = ctx.Textures()->Get(path + "\n" + stamp, [path] () -> base::Result<gui::Image> {
    auto bytes = readFile(path, store::kMaxChatImageBytes);
    if (!bytes) return tl::unexpected(bytes.error());
    return decodeBounded(*bytes);
  });
  if (!tex) return std::nullopt;
  auto& entry = app.bitmaps[path];
  if (!entry || entry->stamp != stamp) {
    entry = std::make_shared<workbench::decodedImage>(workbench::decodedImage{stamp, tex->width, tex->height});
  }
  return chatPicture{tex->id, tex->width, tex->height};
}

std::optional<chatPicture> imageBitmap(gui::Frame& ctx, App& app, const conversation* conv, const std::string& name) {
  if (conv == nullptr) return std::nullopt;
  auto path = store::ChatImagePath(app.root, conv->ID, conv->ActiveChat, name);
  if (!path) return std::nullopt;
  return chatBitmap(ctx, app, path->string());
}

std::pair<float, float> fitImage(int w, int h, float maxW, float maxH) {
  if (w <= 0 || h <= 0) return {0, 0};
  float s = 1;
  if (maxW > 0 && maxW < float(w)) s = maxW / float(w);
  if (maxH > 0 && maxH < s * float(h)) s = maxH / float(h);
  return {s * float(w), s * float(h)};
}

gui::Element& drawChatImage(gui::Frame& ctx, App& app, const conversation* conv, const std::string& name, float maxW,
                            float maxH) {
  const std::optional<chatPicture> pic = imageBitmap(ctx, app, conv, name);
  gui::Element& box = fittedPicture(ctx, pic, name, maxW, maxH);
  if (pic) noteImageClick(box, app, conv, name);
  noteImageMenu(box, app, name);
  return box;
}

std::optional<std::string> chatImageTarget(std::string_view dest) {
  auto [name, ok] = workbench::localImageName(dest);
  if (!ok) return std::nullopt;
  return name;
}

gui::Element& drawChatImageOf(gui::Frame& ctx, App& app, const std::string& convID, const std::string& chatID,
                              const std::string& name, float maxW, float maxH) {
  std::optional<chatPicture> pic;
  if (auto path = store::ChatImagePath(app.root, convID, chatID, name)) pic = chatBitmap(ctx, app, path->string());
  return fittedPicture(ctx, pic, name, maxW, maxH);
}

gui::Element& drawFramedImage(gui::Frame& ctx, App& app, const conversation* conv, const std::string& name, float w,
                              float h, float radius) {
  gui::Element& box =
      ctx.Stack().Label("图片 " + name, "img").Size(w, h).NoShrink().Radius(radius).Clip().Border(1, ctx.theme().border);
  if (auto pic = imageBitmap(ctx, app, conv, name); pic && pic->width > 0 && pic->height > 0) {
    const float s = std::max(w / float(pic->width), h / float(pic->height));
    const float iw = s * float(pic->width), ih = s * float(pic->height);
    box.Add(ctx.Image(pic->texture, iw, ih).Radius(radius).Absolute((w - iw) / 2, (h - ih) / 2));
    noteImageClick(box, app, conv, name);
  } else {
    box.Add(ctx.Text(name).FontSize(12));
  }
  noteImageMenu(box, app, name);
  return box;
}

void revealChatVideo(App& app, const std::string& convID, const std::string& name) {
  conversation* conv = app.conversationByID(convID);
  if (conv == nullptr) return;
  auto path = store::ChatVideoPath(app.root, conv->ID, conv->ActiveChat, name);
  if (path && fileRevealer && fileRevealer(path->string())) {
    app.notice.clear();
  } else {
    app.notice = "没能打开文件位置。";
  }
}

gui::Element& videoColumn(gui::Frame& ctx, App& app, const conversation& conv, const std::vector<std::string>& names,
                          bool user) {
  gui::Element& col = ctx.Column()
                          .Gap(8)
                          .AlignItems(user ? gui::Align::End : gui::Align::Start)
                          .Label(user ? "视频条 用户" : "视频条 回复", "group");
  for (const std::string& name : names) {
    const float textW = ctx.MeasureText(name, 13, 400).x;
    gui::Element& chip = ctx.Row()
                             .Height(36)
                             .Width(std::min(280.0f, 20 + 16 + 8 + textW + 1))
                             .Padding(0, 10)
                             .Gap(8)
                             .Radius(12)
                             .Border(1, ctx.theme().border)
                             .AlignItems(gui::Align::Center)
                             .Label("视频 " + name);
    chip.Add(ctx.Icon(icons::Video, 16, 16).Foreground(ctx.theme().mutedText).NoShrink());
    chip.Add(ctx.Text(name).FontSize(13).SingleLine().MinWidth(0).Grow());
    const std::string convID = conv.ID;
    chip.OnClick([&app, convID, name] { revealChatVideo(app, convID, name); });
    if (!app.imageMenuKey.empty()) openImageMenu(app, chip, app.imageMenuKey, app.imageMenuConv, app.imageMenuID, "");
    col.Add(chip);
  }
  return col;
}

std::function<std::string(std::string_view bytes)> clipboardConverter = [](std::string_view bytes) -> std::string {
  // A PNG goes as it is stored: decoding and encoding it again could change it (depth, colours).
  if (gui::IsPng(bytes)) return std::string(bytes);
  auto img = decodeBounded(bytes);
  if (!img) return {};
  auto png = gui::EncodePng(*img);
  return png ? std::move(*png) : std::string();
};

bool copyChatImage(gui::Frame& ctx, App& app, const conversation* conv, const std::string& name,
                   const std::string& hintKey) {
  if (conv == nullptr || name.empty()) return false;
  auto path = store::ChatImagePath(app.root, conv->ID, conv->ActiveChat, name);
  if (!path) return false;
  auto bytes = readFile(*path, store::kMaxChatImageBytes);
  if (!bytes) return false;
  // Decoding and encoding a large picture takes seconds: it runs on a task, which reaches only
  // the job it shares with the frame; a newer copy replaces the job, and the late result of the
  // older one is dropped with it.
  auto job = std::make_shared<imageCopyJob>();
  job->path = path->string();
  job->key = hintKey;
  job->convID = conv->ID;
  job->chatID = conv->ActiveChat;
  ctx.State().Get<std::shared_ptr<imageCopyJob>>(kImageCopySlot) = job;
  const bool started = app.tasks.Start(
      [job, bytes = std::move(*bytes), convert = clipboardConverter](const base::Context& task) {
        std::string png;
        if (convert && !task.Done()) png = convert(bytes);
        std::lock_guard lk(job->mu);
        job->png = std::move(png);
        job->done = true;
      });
  if (!started) {
    // The state is closing: the file alone goes to the clipboard, as for a picture that does not
    // decode.
    std::lock_guard lk(job->mu);
    job->done = true;
  }
  ctx.RequestFrameAfter(std::chrono::milliseconds(0));
  return true;
}

void finishImageCopy(gui::Frame& ctx, App& app) {
  auto* slot = ctx.State().Find<std::shared_ptr<imageCopyJob>>(kImageCopySlot);
  if (slot == nullptr || !*slot) return;
  std::shared_ptr<imageCopyJob> job = *slot;
  std::string png;
  {
    std::lock_guard lk(job->mu);
    if (!job->done) {
      ctx.RequestFrameAfter(kImageCopyPoll);
      return;
    }
    png = std::move(job->png);
  }
  slot->reset();
  std::error_code ec;
  if (!fs::is_regular_file(job->path, ec)) return;  // deleted meanwhile, with its message
  // The picture as PNG data for image-aware programs and its file beside it; the file alone where
  // it cannot be decoded.
  bool copied = !png.empty() && ctx.Clip().CopyPng(std::move(png), {job->path});
  if (!copied) copied = bool(ctx.Clip().CopyFiles({job->path}));
  if (!copied) return;
  // The hint belongs to a message of the chat the copy started in.
  const conversation* conv = app.active();
  if (conv != nullptr && conv->ID == job->convID && conv->ActiveChat == job->chatID) showCopied(ctx, app, job->key);
}

void imagePreview(gui::Frame& ctx, App& app, const theme::Palette& p) {
  if (!app.imageViewOpen) return;
  std::optional<chatPicture> pic;
  if (auto path = store::ChatImagePath(app.root, app.imageViewRoom, app.imageViewChat, app.imageViewName)) {
    pic = chatBitmap(ctx, app, path->string());
  }
  conversation* conv = app.active();
  if (conv == nullptr || conv->ID != app.imageViewRoom || conv->ActiveChat != app.imageViewChat || !pic ||
      pic->width <= 0 || pic->height <= 0) {
    app.imageViewOpen = false;
    return;
  }
  const gui::Vec2 win = ctx.WindowSize();
  const float roomW = std::max(win.x - 96, 80.0f), roomH = std::max(win.y - 96, 80.0f);
  float s = roomW / float(pic->width);
  if (s * float(pic->height) > roomH) s = roomH / float(pic->height);
  const float w = s * float(pic->width), h = s * float(pic->height);
  gui::Element& panel = ctx.Stack().Size(w, h).Radius(12).Clip().Label("图片预览", "dialog");
  panel.Add(ctx.Image(pic->texture, w, h).Radius(12));
  gui::Element& close = closeButton(ctx, "关闭预览", p);
  close.Absolute(w - 8 - 28, 8);
  close.OnClick([&app] { app.imageViewOpen = false; });
  panel.Add(close);
  gui::OverlaySpec spec;
  spec.key = "image-preview";
  spec.modal = true;
  spec.backdrop = gui::Color{0, 0, 0, 115};
  spec.onDismiss = [&app] { app.imageViewOpen = false; };
  ctx.Overlay(panel, std::move(spec));
}

}  // namespace views

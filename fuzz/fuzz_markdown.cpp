// The Markdown renderer on arbitrary text: parsed, laid out and drawn into a headless frame at a
// wide and a narrow width, with mentions and chat images as a reply would have them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "gui/host.h"
#include "markdown/markdown.h"

namespace {

markdown::Context FuzzContext() {
  markdown::Context c;
  c.splitMentions = [](std::string_view text) {
    std::vector<markdown::MentionPart> parts;
    const std::string mention = "@小助手";
    size_t a = 0;
    for (size_t at; (at = text.find(mention, a)) != std::string_view::npos; a = at + mention.size()) {
      if (at > a) parts.push_back(markdown::MentionPart{std::string(text.substr(a, at - a))});
      parts.push_back(markdown::MentionPart{"", true, "小助手", true, gui::Color{200, 80, 40, 255}});
    }
    if (a < text.size()) parts.push_back(markdown::MentionPart{std::string(text.substr(a))});
    return parts;
  };
  c.localImage = [](std::string_view dest) -> std::optional<std::string> {
    if (dest.rfind("chat-", 0) == 0) return std::string(dest);
    return std::nullopt;
  };
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<gui::Host> host = [] {
    gui::HostOptions o;
    o.width = 640;
    o.height = 480;
    o.headless = true;
    o.readSystemPrefs = false;
    auto h = gui::Host::Open(o);
    if (!h) __builtin_trap();
    return std::move(*h);
  }();
  static const markdown::Context ctx = FuzzContext();
  const std::string text(reinterpret_cast<const char*>(data), size);
  markdown::Cache cache;
  const markdown::ImageFn image = [](gui::Frame& f, const std::string&, float w, float h) {
    return &f.Row().Size(w, h);
  };
  for (float width : {600.0f, 48.0f}) {
    host->DrawFrame([&](gui::Frame& f) {
      gui::Element& root = f.Scroll("fuzz").Width(width).Height(gui::Length::Share());
      root.Add(markdown::markdownText(f, cache, "reply", text, ctx, {"chat-skip.png"}, image));
      f.Render(root);
    });
  }
  if (cache.parses() > 1) __builtin_trap();  // drawn twice, parsed once
  return 0;
}

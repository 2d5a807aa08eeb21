// The element layer with the Markdown renderer on a headless host (the toolkit's and our own CPU,
// no rendering): CPU per frame while scrolling a chat of 100,000 Markdown lines through a virtual
// list, against an empty frame in the same run; and the frames an idle window draws.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gui/host.h"
#include "markdown/markdown.h"

namespace {

// Counts processor time of the calling thread alone: time spent blocked, and work done on other
// threads, stay out of the figures.
double ThreadCpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

const char* const kSamples[] = {
    "好的，我来看一下这个问题。",
    "## 结论\n\n- 第一点：**加粗** 和 *斜体*\n- 第二点：`code` 与 ~~删除~~\n\n详见 https://example.test/docs",
    "| 项目 | 数量 |\n|---|--:|\n| 苹果 | 3 |\n| 香蕉 | 12 |",
    "```python\nfor i in range(10):\n    print(i)\n```",
    "一段比较长的回复，用来测试换行。一段比较长的回复，用来测试换行。一段比较长的回复，用来测试换行。一段比较长的回复，用来测试换行。",
    "> 引用的文字\n\n1. 步骤一\n2. 步骤二\n3. 步骤三",
};

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that is no number, so such an argument, like 0 or a negative one, runs
  // a single frame. That keeps the division by frames valid.
  int frames = 300;
  if (argc > 1) frames = std::max(1, std::atoi(argv[1]));
  constexpr size_t kLines = 100000;
  gui::HostOptions o;
  o.headless = true;
  o.width = 900;
  o.height = 700;
  o.readSystemPrefs = false;
  auto host = gui::Host::Open(o);
  if (!host) {
    std::fprintf(stderr, "bench_widgets: %s\n", host.error().message.c_str());
    return 1;
  }
  std::vector<std::string> lines(kLines);
  for (size_t i = 0; i < kLines; ++i) lines[i] = std::string(kSamples[i % std::size(kSamples)]) + "\n\n第 " + std::to_string(i) + " 条";
  markdown::Cache cache;
  const markdown::Context ctx;
  int built = 0;
  // Captures by reference, so lines, cache, ctx and built must outlive each draw. The row key and
  // the Markdown key are both the line's index, which ties a row to the same text from frame to
  // frame.
  const auto chat = [&](gui::Frame& f) {
    gui::ListSpec spec;
    spec.count = kLines;
    spec.estimate = 80;
    spec.gap = 8;
    spec.rowKey = [](size_t i) { return std::to_string(i); };
    spec.build = [&](size_t i) -> gui::Element& {
      ++built;
      gui::Element& bubble = f.Column().Padding(10, 12).Radius(10).Fill(f.theme().surface);
      bubble.Add(markdown::markdownText(f, cache, std::to_string(i), lines[i], ctx));
      return bubble;
    };
    gui::Element& root = f.Column().Padding(0, 40);
    root.Add(f.List("chat", spec).Grow());
    f.Render(root);
  };
  const auto empty = [](gui::Frame& f) { f.Render(f.Column()); };

  // Ten untimed frames come first, so first-time work such as initial parsing weighs less on the
  // average. Clearing built after them leaves it counting timed frames only, and it restarts with
  // each call.
  auto measure = [&](const gui::DrawFn& draw, bool scroll) {
    for (int i = 0; i < 10; ++i) host.value()->DrawFrame(draw);
    built = 0;
    const double t0 = ThreadCpu();
    for (int i = 0; i < frames; ++i) {
      // The pointer goes to the middle of the 900 by 700 window, over the list, before the wheel
      // turns. Both input calls are inside the timed span.
      if (scroll) {
        (*host)->MouseMove(450, 350);
        (*host)->Wheel(1.5f);  // upwards, away from the end
      }
      (*host)->DrawFrame(draw);
    }
    return (ThreadCpu() - t0) / frames;
  };
  const double base = measure(empty, false);
  const double still = measure(chat, false);
  // Must stay the last measurement before the report: the rows per frame printed below come from
  // built, which holds the count of the latest call.
  const double scrolling = measure(chat, true);
  std::printf("empty frame:                 %8.3f ms CPU\n", base * 1e3);
  std::printf("chat of %zu lines, still:    %8.3f ms CPU (+%.3f ms)\n", kLines, still * 1e3, (still - base) * 1e3);
  std::printf("chat scrolling:              %8.3f ms CPU (+%.3f ms, target <= 2 ms above the empty frame)\n",
              scrolling * 1e3, (scrolling - base) * 1e3);
  std::printf("rows built per frame:        %8.1f\n", double(built) / frames);
  // Unlike built, the cache is never reset here, so this figure also includes the still pass and
  // both warm-ups.
  std::printf("messages parsed:             %8llu of %zu\n", static_cast<unsigned long long>(cache.parses()), kLines);

  // An idle window draws nothing: no input, no animation asked for.
  (*host)->ResetFrameCount();
  (*host)->RunFor(std::chrono::milliseconds(1000), chat);
  const uint64_t idle = (*host)->FrameCount();
  std::printf("idle second:                 %8llu frames (want 0 after settling)\n", static_cast<unsigned long long>(idle));
  (*host)->ResetFrameCount();
  (*host)->RunFor(std::chrono::milliseconds(1000), chat);
  std::printf("next idle second:            %8llu frames (want 0)\n", static_cast<unsigned long long>((*host)->FrameCount()));
  return 0;
}

// The workbench's start-up and its per-frame unread bookkeeping on a large data folder (200 bots,
// 2,000 conversations, 500,000 lines at full size).
//
// 1. Open against the store's plain Load of the same folder: each runs in a child process of its
//    own, so its peak resident memory is its own (an idle child's peak is subtracted). Targets:
//    Open <= 1.2 x Load in time, and Open's peak <= 1.15 x the bytes of line text it holds plus
//    60 MB. One Open runs first and is not measured: the first start settles read positions and
//    lanes on disk, as a real first start would.
// 2. The per-frame cost of the unread bookkeeping (catch-up of the active chat and the badge
//    total) with all lines loaded, against the same state with every chat emptied: the ratio
//    shows that the cost does not grow with the lines. A count that walks every line of every
//    conversation, as a frame must not, is printed beside it for scale.
//
// Arguments: [scale] [runs]; scale shrinks the folder (1 = full size, the default).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "store/load.h"
#include "workbench/app.h"

#if __has_include("bench/bigfolder.h")
#include "bench/bigfolder.h"
#define KOLVANE_HAVE_BIGFOLDER 1
#else
#include <fstream>

#include "store/bots.h"
#include "store/chat.h"
#include "store/disk.h"
#include "testing/support.h"
#endif

#include "bench/child.h"

namespace fs = std::filesystem;

namespace {

struct Report {
  double seconds = -1;
  int64_t lines = 0;
  int64_t textBytes = 0;  // bytes of every held line's texts
  double frameNs = 0, emptyFrameNs = 0, walkNs = 0;
};

using Measure = bench::Measure<Report>;

Measure inChild(const std::function<Report()>& f) { return bench::inChild<Report>(f); }
Measure best(const std::function<Report()>& f, int runs) { return bench::best<Report>(f, runs); }

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Report load(const fs::path& root) {
  auto t0 = std::chrono::steady_clock::now();
  auto st = store::Load(root);
  Report r;
  r.seconds = since(t0);
  if (!st) {
    std::fprintf(stderr, "Load: %s\n", st.error().message.c_str());
    r.seconds = -1;
    return r;
  }
  for (const auto& t : st->Threads)
    for (const auto& c : t.Chats) r.lines += int64_t(c.Lines.size());
  return r;
}

int64_t countLines(const workbench::App& app) {
  int64_t n = 0;
  for (const auto& c : app.conversations)
    for (const auto& chat : c.Chats) n += int64_t(chat.Messages.size());
  return n;
}

// The bytes of text the state holds for its lines (author, content, reasoning, fallback, model,
// media names), each list once however many holders share it.
int64_t textBytes(const workbench::App& app) {
  int64_t n = 0;
  for (const auto& c : app.conversations)
    for (const auto& chat : c.Chats)
      for (const auto& m : chat.Messages) {
        n += int64_t(m.AuthorID.size() + m.Content.size() + m.Reasoning.size() + m.Fallback.size() + m.Model.size());
        for (const auto& s : m.Images) n += int64_t(s.size());
        for (const auto& s : m.Videos) n += int64_t(s.size());
      }
  return n;
}

// One frame's unread bookkeeping, as the root view runs it.
double frameCost(workbench::App& app, int frames) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    app.catchUp(app.active());
    app.syncBadge();
  }
  return since(t0) * 1e9 / frames;
}

Report open(const fs::path& root, bool frames) {
  auto t0 = std::chrono::steady_clock::now();
  auto app = workbench::Open(root);
  Report r;
  r.seconds = since(t0);
  if (!app) {
    std::fprintf(stderr, "Open: %s\n", app.error().message.c_str());
    r.seconds = -1;
    return r;
  }
  workbench::App& a = **app;
  r.lines = countLines(a);
  r.textBytes = textBytes(a);
  if (!frames) return r;
  a.badgeSetter = [](int) { return true; };
  constexpr int kFrames = 20000;
  (void)frameCost(a, kFrames);  // warm
  r.frameNs = frameCost(a, kFrames);
  // What a frame would cost if it counted by walking every line.
  auto w0 = std::chrono::steady_clock::now();
  int64_t unread = 0;
  for (const auto& c : a.conversations)
    for (const auto& chat : c.Chats)
      for (const auto& m : chat.Messages)
        if (m.ID > chat.Read && workbench::countsUnread(m.AuthorID)) ++unread;
  r.walkNs = since(w0) * 1e9 + double(unread % 2);
  // The same state without a single line.
  for (auto& c : a.conversations) {
    for (auto& chat : c.Chats) chat.Messages = workbench::MessageList{};
    c.bindActive();
  }
  r.emptyFrameNs = frameCost(a, kFrames);
  return r;
}

#ifndef KOLVANE_HAVE_BIGFOLDER
// A plain folder of the given size when the shared generator is not there: bots with direct
// conversations, the rest groups, lines of a few hundred bytes spread evenly.
fs::path plainFolder(double scale) {
  const int bots = 200, convs = std::max(bots, int(2000 * scale));
  const int64_t lines = int64_t(500000 * scale);
  fs::path root = fs::temp_directory_path() / ("kolvane-bench-open-" + std::to_string(convs) + "-" + std::to_string(lines));
  if (fs::exists(root / ".done")) return root;
  fs::remove_all(root);
  base::Time start = base::Time::FromUnixNanos(1'700'000'000'000'000'000LL, false);
  std::string text;
  for (int i = 0; i < 30; ++i) text += "这是一条用来测量启动的消息，some English words as well. ";
  int64_t id = 0;
  for (int c = 0; c < convs; ++c) {
    std::string bot = "bot-" + std::to_string(c % bots);
    if (c < bots) {
      store::Bot b;
      b.ID = bot;
      b.Name = "助手 " + std::to_string(c);
      if (!store::BotWriter::Save(root, b)) return {};
    }
    store::Thread t;
    t.ID = c < bots ? "dm-" + bot : "group-" + std::to_string(c);
    t.Kind = c < bots ? "direct" : "group";
    t.Title = t.ID;
    t.Members = {"you", bot};
    t.OpenedAt = start;
    if (!store::SaveThread(root, t)) return {};
    auto th = store::loadThread(root, t.ID);
    if (!th) return {};
    fs::path file = root / "threads" / t.ID / "chats" / th->ActiveChat / "transcript.jsonl";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    int64_t n = lines / convs + (c < lines % convs ? 1 : 0);
    for (int64_t k = 0; k < n; ++k) {
      store::Line l;
      l.ID = ++id;
      l.At = base::Time::FromUnixNanos(start.UnixNanos() + id * 1'000'000'000LL, false);
      l.Author = k % 2 ? bot : "you";
      l.Content = text;
      out << store::marshalUTF8(store::ToJSON(l)) << '\n';
    }
  }
  testing_support::WriteFile(root / ".done", "");
  return root;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (scale <= 0 || scale > 1) scale = 1.0;
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
#ifdef KOLVANE_HAVE_BIGFOLDER
  bench::FolderSize size = scale >= 1 ? bench::FullSize() : bench::Scaled(scale);
  fs::path root = bench::BigFolder(size);
#else
  fs::path root = plainFolder(scale);
#endif
  if (root.empty()) {
    std::fprintf(stderr, "bench_open: could not build the data folder\n");
    return 1;
  }
  // The first start writes the derived read positions and lanes; the measured ones write nothing.
  Measure warm = inChild([&] { return open(root, false); });
  if (!warm.ok) return 1;

  Measure idle = inChild([] { return Report{0.001}; });
  Measure plain = best([&] { return load(root); }, runs);
  Measure opened = best([&] { return open(root, false); }, runs);
  Measure frames = inChild([&] { return open(root, true); });
  if (!plain.ok || !opened.ok || !frames.ok) {
    std::fprintf(stderr, "bench_open: a measurement failed\n");
    return 1;
  }
  if (opened.r.lines != plain.r.lines) {
    std::fprintf(stderr, "bench_open: Open holds %lld lines, Load %lld\n", (long long)opened.r.lines,
                 (long long)plain.r.lines);
    return 1;
  }
  const double loadPeak = plain.peakMiB - idle.peakMiB, openPeak = opened.peakMiB - idle.peakMiB;
  std::printf("folder: %s (%lld lines)\n", root.c_str(), (long long)plain.r.lines);
  double loadavg[3] = {0, 0, 0};
  if (getloadavg(loadavg, 3) == 3) std::printf("machine load average %.1f %.1f %.1f\n", loadavg[0], loadavg[1], loadavg[2]);
  std::printf("Load:  %7.3f s   processor %7.3f s   peak %8.1f MiB\n", plain.r.seconds,
              plain.cpuSeconds - idle.cpuSeconds, loadPeak);
  std::printf("Open:  %7.3f s   processor %7.3f s   peak %8.1f MiB\n", opened.r.seconds,
              opened.cpuSeconds - idle.cpuSeconds, openPeak);
  std::printf("ratio Open / Load time:   %.2f  (target <= 1.2)\n", opened.r.seconds / plain.r.seconds);
  std::printf("ratio Open / Load memory: %.2f  (target <= 1.2)\n", openPeak / loadPeak);
  const double textMiB = double(opened.r.textBytes) / (1 << 20);
  std::printf("text held by Open: %.1f MiB; peak of Open / text: %.3f; peak - 1.15 x text = %.1f MiB "
              "(target <= 60 MB = %.1f MiB)\n",
              textMiB, openPeak / textMiB, openPeak - 1.15 * textMiB, 60e6 / (1 << 20));
  std::printf("unread bookkeeping per frame: %.0f ns with %lld lines, %.0f ns with none\n", frames.r.frameNs,
              (long long)frames.r.lines, frames.r.emptyFrameNs);
  std::printf("ratio frame with lines / frame without: %.2f  (target: about 1, independent of the lines)\n",
              frames.r.frameNs / frames.r.emptyFrameNs);
  std::printf("for scale: counting by walking every line takes %.0f ns (%.0f x a frame)\n", frames.r.walkNs,
              frames.r.walkNs / frames.r.frameNs);
  return 0;
}

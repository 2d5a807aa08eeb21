// The start-up load of a large data folder (200 bots, 2,000 conversations, 500,000 transcript
// lines by default) beside a plain read-and-parse of the same files into JSON values.
// Each side runs in a child process of its own, so its peak resident memory is its own; the
// memory of an idle child is subtracted from both. Prints seconds, MiB and the ratios
// (Load / plain). Arguments: bots conversations lines.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "store/chat.h"
#include "store/load.h"
#include "store/memory.h"
#include "store/settings.h"
#include "store/bots.h"
#include "testing/support.h"

namespace fs = std::filesystem;

namespace {

std::string botID(int i) {
  std::string s = "bot-";
  for (int k = 0, n = i; k < 8; ++k, n /= 26) s += char('a' + n % 26);
  return s;
}

void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

// Bots go through the store; conversations are written with the store's record encoders but
// without its atomic, flushed writes, which would make building the folder take minutes.
bool generate(const fs::path& root, int bots, int threads, int lines) {
  base::Time start = base::Time::FromUnixNanos(1'700'000'000'000'000'000LL, false);
  for (int i = 0; i < bots; ++i) {
    store::Bot b;
    b.ID = botID(i);
    b.Name = "助手 " + std::to_string(i);
    b.Instructions = "你是一个认真负责的助手，回答要简洁，遇到不确定的事情先问清楚。Keep answers short.";
    b.Skills = {"pdf", "search"};
    if (auto s = store::SaveBot(root, b); !s) return std::fprintf(stderr, "%s\n", s.error().message.c_str()), false;
    std::vector<store::Note> notes;
    for (int n = 1; n <= 5; ++n)
      notes.push_back({int64_t(i) * 10 + n, "记住：用户喜欢简短的回答，第 " + std::to_string(n) + " 条。"});
    put(root / "bots" / b.ID / "memory.md", store::formatMemory(notes));
  }
  int64_t id = int64_t(bots) * 10 + 10;
  for (int t = 0; t < threads; ++t) {
    bool group = t % 5 == 0;
    store::threadFile th;
    th.ID = group ? "group-" + botID(t) : "dm-" + botID(t % bots) + "-" + std::to_string(t);
    th.Title = group ? "小组讨论" : "";
    th.Kind = group ? "group" : "direct";
    th.Members = {"you", botID(t % bots)};
    if (group) th.Members.push_back(botID((t + 1) % bots));
    th.OpenedAt = start;
    th.ActiveChat = "chat-1";
    const fs::path dir = root / "threads" / th.ID;
    put(dir / "thread.json", base::MarshalUTF8(store::ToJSON(th), 2) + "\n");
    int count = lines / threads + (t < lines % threads ? 1 : 0);
    std::vector<store::Line> ls;
    std::string transcript;
    for (int k = 0; k < count; ++k) {
      store::Line l;
      l.ID = ++id;
      l.At = base::Time::FromUnixNanos(start.UnixNanos() + int64_t(k) * 1'000'000'000LL, false);
      l.Author = k % 2 ? botID(t % bots) : "you";
      l.Content = k % 2 ? "好的，我来看看这个问题。首先需要确认输入的格式，然后逐步检查每个字段 (step " +
                              std::to_string(k) + ")."
                        : "帮我看看这段数据为什么解析失败？";
      if (k % 2) l.Model = "gpt-x";
      transcript += base::MarshalUTF8(store::ToJSON(l));
      transcript += '\n';
      ls.push_back(std::move(l));
    }
    store::Chat c = store::chatFromLines("chat-1", start, ls);
    put(dir / "chats/chat-1/chat.json", base::MarshalUTF8(store::ToJSON(c), 2) + "\n");
    put(dir / "chats/chat-1/transcript.jsonl", transcript);
  }
  store::Settings st;
  st.ActiveThread = "group-" + botID(0);
  return bool(store::SaveSettings(root, st));
}

// Every file of the folder read and parsed into JSON values that are kept until the end.
size_t plainReadAndParse(const fs::path& root) {
  std::vector<base::Json> kept;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    auto ext = it->path().extension();
    auto text = base::ReadFile(it->path());
    if (!text) continue;
    if (ext == ".json") {
      if (auto j = base::ParseJSON(*text)) kept.push_back(std::move(*j));
    } else if (ext == ".jsonl") {
      std::string_view rest = *text;
      while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty())
          if (auto j = base::ParseJSON(line)) kept.push_back(std::move(*j));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    } else {
      kept.emplace_back(std::move(*text));
    }
  }
  return kept.size();
}

struct Measure {
  double seconds = 0;
  double peakMiB = 0;
  bool ok = false;
};

// Runs f in a child process; the child reports its time through a pipe, the parent reads the
// child's peak resident memory from wait4.
Measure inChild(const std::function<bool()>& f) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto t0 = std::chrono::steady_clock::now();
    bool ok = f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) s = -1;
    (void)!write(fds[1], &s, sizeof s);
    _exit(0);
  }
  close(fds[1]);
  double s = -1;
  (void)!read(fds[0], &s, sizeof s);
  close(fds[0]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  return Measure{s, ru.ru_maxrss / 1024.0, s >= 0 && WIFEXITED(status)};
}

Measure best(const std::function<bool()>& f, int runs) {
  Measure m;
  for (int i = 0; i < runs; ++i) {
    Measure r = inChild(f);
    if (!r.ok) return r;
    if (!m.ok || r.seconds < m.seconds) m.seconds = r.seconds;
    m.peakMiB = std::max(m.peakMiB, r.peakMiB);
    m.ok = true;
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  int bots = argc > 1 ? std::atoi(argv[1]) : 200;
  int threads = argc > 2 ? std::atoi(argv[2]) : 2000;
  int lines = argc > 3 ? std::atoi(argv[3]) : 500000;
  testing_support::TempDir dir;
  fs::path root = dir / "data";
  auto g0 = std::chrono::steady_clock::now();
  if (!generate(root, bots, threads, lines)) {
    std::fprintf(stderr, "could not build the data folder\n");
    return 1;
  }
  std::printf("folder: %d bots, %d conversations, %d lines (built in %.1f s)\n", bots, threads, lines,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - g0).count());

  size_t loadedLines = 0;
  auto load = [&] {
    auto st = store::Load(root);
    if (!st) {
      std::fprintf(stderr, "Load: %s\n", st.error().message.c_str());
      return false;
    }
    for (const auto& t : st->Threads)
      for (const auto& c : t.Chats) loadedLines += c.Lines.size();
    return loadedLines == size_t(lines);
  };
  constexpr int kRuns = 3;
  Measure idle = inChild([] { return true; });
  Measure plain = best([&] { return plainReadAndParse(root) > 0; }, kRuns);
  Measure ours = best(load, kRuns);
  if (!plain.ok || !ours.ok) {
    std::fprintf(stderr, "a measurement failed\n");
    return 1;
  }
  double plainMiB = plain.peakMiB - idle.peakMiB, oursMiB = ours.peakMiB - idle.peakMiB;
  std::printf("plain read and parse: %.3f s, %.1f MiB\n", plain.seconds, plainMiB);
  std::printf("Load:                 %.3f s, %.1f MiB\n", ours.seconds, oursMiB);
  std::printf("ratio Load / plain:   time %.2f, memory %.2f\n", ours.seconds / plain.seconds,
              oursMiB / (plainMiB > 0 ? plainMiB : 1));
  return 0;
}

// The start-up load of a large data folder (bench/bigfolder.h: 200 bots, 2,000 conversations,
// 500,000 transcript lines of realistic size, about 557 MB of transcripts) against two baselines
// over the same transcripts, read the same way (whole files into one padded buffer):
//   parse:        simdjson On-Demand parsing every line and visiting every value;
//   parse + copy: the same, and every line's texts copied into records kept in memory.
// Load is measured on one thread (against the baselines, which use one) and on every core.
// Each measurement runs in a child process of its own, so its peak resident memory is its own;
// the peak of an idle child is subtracted. "Text held" is the bytes of all the loaded lines' texts
// (author, content, reasoning, fallback, model, media names).
//
// Arguments: [scale] [runs] [load [threads]]; scale shrinks the folder (1 = full size, the
// default); with "load" only Load runs (on one thread unless threads says more), in this process
// (for a profiler).
#include <simdjson.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bigfolder.h"
#include "bench/child.h"
#include "store/load.h"

namespace fs = std::filesystem;
namespace od = simdjson::ondemand;

namespace {

// What a measured child sends back.
struct Report {
  double seconds = -1;
  int64_t lines = 0;
  int64_t textBytes = 0;
};

using Measure = bench::Measure<Report>;

Measure inChild(const std::function<Report()>& f) { return bench::inChild<Report>(f); }
Measure best(const std::function<Report()>& f, int runs) { return bench::best<Report>(f, runs); }

template <class F>
Report timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  Report r = f();
  if (r.seconds == 0) r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return r;
}

std::vector<fs::path> transcripts(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& t : fs::directory_iterator(root / "threads")) {
    if (!fs::is_directory(t.path() / "chats")) continue;
    for (const auto& c : fs::directory_iterator(t.path() / "chats"))
      if (fs::exists(c.path() / "transcript.jsonl")) out.push_back(c.path() / "transcript.jsonl");
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A whole file in a padded buffer, reused between files.
class FileBuffer {
 public:
  bool read(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t size = size_t(fs::file_size(p));
    if (size + simdjson::SIMDJSON_PADDING > cap_) {
      cap_ = size + simdjson::SIMDJSON_PADDING;
      buf_ = std::make_unique_for_overwrite<char[]>(cap_);
    }
    size_ = 0;
    while (size_ < size) {
      ssize_t n = ::read(fd, buf_.get() + size_, size - size_);
      if (n <= 0) break;
      size_ += size_t(n);
    }
    ::close(fd);
    return size_ == size;
  }
  const char* data() const { return buf_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, size_ = 0;
};

// A baseline's record of one line: its texts copied out of the parser.
struct Copied {
  int64_t id = 0;
  std::string at, author, content, reasoning, fallback, model;
  std::vector<std::string> images, videos;
};

// Parses every line of every transcript with On-Demand, visiting every value; with keep, every
// line's texts go into records kept until the end.
Report fail(const fs::path& file) {
  std::fprintf(stderr, "baseline: %s does not read\n", file.c_str());
  return Report{};
}

Report baseline(const std::vector<fs::path>& files, bool keep) {
  od::parser parser;
  FileBuffer buf;
  std::vector<std::vector<Copied>> kept;
  Report r;
  r.seconds = 0;  // timed() measures
  size_t sink = 0;
  for (const auto& f : files) {
    if (!buf.read(f)) return fail(f);
    std::vector<Copied> recs;
    const char* d = buf.data();
    size_t begin = 0;
    while (begin < buf.size()) {
      const char* nl = static_cast<const char*>(std::memchr(d + begin, '\n', buf.size() - begin));
      size_t end = nl ? size_t(nl - d) : buf.size();
      if (end > begin) {
        od::document doc;
        if (parser.iterate(simdjson::padded_string_view(d + begin, end - begin, buf.capacity() - begin)).get(doc))
          return fail(f);
        od::object obj;
        if (doc.get_object().get(obj)) return fail(f);
        Copied c;
        for (auto field : obj) {
          std::string_view key;
          if (field.unescaped_key().get(key)) return fail(f);
          od::value v;
          if (field.value().get(v)) return fail(f);
          std::string_view s;
          if (key == "id") {
            if (v.get_int64().get(c.id)) return fail(f);
            sink += size_t(c.id);
          } else if (key == "images" || key == "videos") {
            od::array arr;
            if (v.get_array().get(arr)) return fail(f);
            for (auto item : arr) {
              if (item.get_string().get(s)) return fail(f);
              sink += s.size();
              if (keep) (key == "images" ? c.images : c.videos).emplace_back(s);
            }
          } else {
            if (v.get_string().get(s)) return fail(f);
            sink += s.size();
            if (keep) {
              std::string* out = key == "at" ? &c.at : key == "author" ? &c.author : key == "content" ? &c.content
                               : key == "reasoning" ? &c.reasoning : key == "fallback" ? &c.fallback : &c.model;
              out->assign(s);
            }
          }
        }
        ++r.lines;
        if (keep) recs.push_back(std::move(c));
      }
      begin = end + 1;
    }
    if (keep) kept.push_back(std::move(recs));
  }
  r.textBytes = int64_t(sink);
  return r;
}

int64_t textOf(const store::Line& l) {
  int64_t n = int64_t(l.Author.size() + l.Content.size() + l.Reasoning.size() + l.Fallback.size() + l.Model.size());
  for (const auto& s : l.Images) n += int64_t(s.size());
  for (const auto& s : l.Videos) n += int64_t(s.size());
  return n;
}

Report load(const fs::path& root, unsigned workers) {
  auto t0 = std::chrono::steady_clock::now();
  auto st = store::Load(root, store::LoadOptions{workers});
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!st) {
    std::fprintf(stderr, "Load: %s\n", st.error().message.c_str());
    return Report{};
  }
  Report r;
  r.seconds = s;
  for (const auto& t : st->Threads) {
    for (const auto& c : t.Chats) {
      r.lines += int64_t(c.Lines.size());
      for (const auto& l : c.Lines) r.textBytes += textOf(l);
    }
    for (const auto& l : t.Lines) r.textBytes += textOf(l);  // held twice would count twice
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  bench::FolderSize size = scale >= 1 ? bench::FullSize() : bench::Scaled(scale);
  auto g0 = std::chrono::steady_clock::now();
  bench::FolderFacts facts;
  fs::path root = bench::BigFolder(size, &facts);
  if (root.empty()) {
    std::fprintf(stderr, "bench_load: could not build the data folder\n");
    return 1;
  }
  const double mb = double(facts.transcriptBytes) / 1e6;
  double loadavg[3] = {0, 0, 0};
  if (getloadavg(loadavg, 3) == 3)
    std::printf("machine: %u cores, load average %.1f %.1f %.1f\n", std::max(1u, std::thread::hardware_concurrency()),
                loadavg[0], loadavg[1], loadavg[2]);
  std::printf("folder: %d bots, %d conversations, %lld lines, %.0f MB in %lld transcripts, %lld images, "
              "%lld tool logs (%s, ready in %.1f s)\n",
              size.bots, size.conversations, (long long)facts.lines, mb, (long long)facts.transcripts,
              (long long)facts.images, (long long)facts.toolLogs, root.c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - g0).count());
  const auto files = transcripts(root);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  // "load" as third argument: only Load, in this process (for a profiler), on one thread or on
  // as many as a fourth argument says.
  if (argc > 3 && std::string(argv[3]) == "load") {
    unsigned workers = argc > 4 ? unsigned(std::max(1, std::atoi(argv[4]))) : 1;
    Report r = load(root, workers);
    std::printf("Load, %u thread(s): %.3f s\n", workers, r.seconds);
    return r.seconds < 0;
  }
  Measure idle = inChild([] { return Report{0.001}; });
  Measure parse = best([&] { return timed([&] { return baseline(files, false); }); }, runs);
  Measure copy = best([&] { return timed([&] { return baseline(files, true); }); }, runs);
  Measure one = best([&] { return load(root, 1); }, runs);
  Measure all = best([&] { return load(root, cores); }, runs);
  if (!parse.ok || !copy.ok || !one.ok || !all.ok) {
    std::fprintf(stderr, "bench_load: a measurement failed (parse %d, copy %d, Load %d, %d)\n", parse.ok, copy.ok,
                 one.ok, all.ok);
    return 1;
  }
  if (one.r.lines != facts.lines || all.r.lines != facts.lines || copy.r.lines != facts.lines) {
    std::fprintf(stderr, "bench_load: line counts differ (%lld, %lld, %lld of %lld)\n", (long long)one.r.lines,
                 (long long)all.r.lines, (long long)copy.r.lines, (long long)facts.lines);
    return 1;
  }
  const double textMiB = double(all.r.textBytes) / (1 << 20);
  auto row = [&](const char* name, const Measure& m) {
    double peak = m.peakMiB - idle.peakMiB;
    std::printf("%-26s %7.3f s %8.0f MB/s   processor %7.3f s   peak %7.1f MiB\n", name, m.r.seconds,
                mb / m.r.seconds, m.cpuSeconds - idle.cpuSeconds, peak);
  };
  row("simdjson parse:", parse);
  row("simdjson parse + copy:", copy);
  row("Load, 1 thread:", one);
  char name[64];
  std::snprintf(name, sizeof name, "Load, %u threads:", cores);
  row(name, all);
  std::printf("text held by Load: %.1f MiB (%lld lines)\n", textMiB, (long long)all.r.lines);
  std::printf("ratio Load 1 thread / parse + copy: %.2f  (target <= 1.0)\n", one.r.seconds / copy.r.seconds);
  std::printf("ratio Load 1 thread / parse:        %.2f\n", one.r.seconds / parse.r.seconds);
  std::printf("ratio Load 1 thread / parse + copy in processor time: %.2f (fair where other work shares the machine)\n",
              (one.cpuSeconds - idle.cpuSeconds) / (copy.cpuSeconds - idle.cpuSeconds));
  std::printf("ratio Load %u threads / parse + copy: %.2f; speed-up over 1 thread %.2fx; %.0f MB/s (target >= 500)\n",
              cores, all.r.seconds / copy.r.seconds, one.r.seconds / all.r.seconds, mb / all.r.seconds);
  const double peak = all.peakMiB - idle.peakMiB;
  std::printf("peak memory of Load / text held: %.3f; peak - 1.15 x text = %.1f MiB (target <= 60 MB = %.1f MiB)\n",
              peak / textMiB, peak - 1.15 * textMiB, 60e6 / (1 << 20));
  return 0;
}

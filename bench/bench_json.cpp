// Throughput of the store's JSON writer and lenient reader on a 10 MB record set, beside plain
// nlohmann::json dump/parse of the same bytes. Prints MB/s and the ratio (ours / plain).
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace {

struct Rec {
  std::string id, author, content, model;
  int64_t n = 0;
  base::Time at;
  std::vector<std::string> images;
};

// The braced list runs all seven reads before the loop looks at a status, so a bad field doesn't
// stop later ones being read; the first failure in list order is returned.
base::Status FromJSON(const base::Json& j, Rec& r) {
  base::ObjectReader o(j);
  for (auto s : {o.Get("id", r.id), o.Get("author", r.author), o.Get("content", r.content), o.Get("model", r.model),
                 o.Get("n", r.n), o.Get("at", r.at), o.Get("images", r.images)})
    if (!s) return s;
  return base::Ok();
}

// Mean wall time of one call in seconds, with no warm-up run left out.
double seconds(const std::function<void()>& f, int reps) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / reps;
}

}  // namespace

int main() {
  base::Json set = base::Json::array();
  size_t bytes = 0;
  // Counts compact record sizes, so the indented text built below comes out larger than 10 MB;
  // rates therefore use the text's real size.
  for (int i = 0; bytes < 10 * 1000 * 1000; ++i) {
    base::Json r = base::Json::object();
    r["id"] = "line-" + std::to_string(i);
    r["author"] = i % 2 ? "you" : "bot-abcdefgh";
    // Mixes multi-byte characters with quotes and a newline that must be escaped, so neither side
    // handles only plain ASCII.
    r["content"] = "这是第" + std::to_string(i) + "条消息 <b>&amp; \"quoted\" text\n with an emoji 😀 and more words " +
                   std::string(120, 'x');
    r["model"] = "provider/model-large";
    r["n"] = i;
    r["at"] = "2024-05-06T07:08:09.123456789+08:00";
    r["images"] = base::Json::array({"image-1.png", "gen-2.webp"});
    // Must come before the move, which empties r.
    bytes += r.dump().size();
    set.push_back(std::move(r));
  }
  const std::string text = base::MarshalUTF8(set, 2);
  const double mb = static_cast<double>(text.size()) / 1e6;
  // Parsed from our writer's output, so both writers serialise the same records; invalid JSON
  // would throw here.
  const nlohmann::json plainValue = nlohmann::json::parse(text);

  std::string sink;
  double ourWrite = seconds([&] { sink = base::MarshalUTF8(set, 2); }, 5);
  double plainWrite = seconds([&] { sink = plainValue.dump(2); }, 5);
  double ourRead = seconds(
      [&] {
        std::vector<Rec> recs;
        auto st = base::DecodeText(text, recs);
        // A failed or empty decode would otherwise be timed as a fast one.
        if (!st || recs.empty()) std::abort();
      },
      5);
  double plainRead = seconds([&] { auto v = nlohmann::json::parse(text); if (v.empty()) std::abort(); }, 5);

  std::printf("record set: %.1f MB\n", mb);
  // Times are inverted to give a speed ratio: 0.10 s for ours against 0.05 s for plain prints
  // 0.50, and above 1 ours is faster.
  std::printf("write: ours %.1f MB/s, plain dump %.1f MB/s, ratio %.2f\n", mb / ourWrite, mb / plainWrite,
              plainWrite / ourWrite);
  std::printf("read:  ours %.1f MB/s, plain parse %.1f MB/s, ratio %.2f\n", mb / ourRead, mb / plainRead,
              plainRead / ourRead);
  return 0;
}

// History fitting must grow linearly with the history: fitting 10,000 lines should take about
// ten times as long as fitting 1,000. Prints both times and their ratio.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/context.h"

namespace {

std::vector<agent::Line> Lines(int n) {
  std::vector<agent::Line> out;
  out.reserve(n);
  for (int i = 0; i < n; i++) {
    agent::Line l;
    l.Role = i % 2 ? "assistant" : "user";
    for (int k = 0; k < 200; k++) l.Content += (k % 3 == 0) ? "a" : "字";
    out.push_back(std::move(l));
  }
  return out;
}

double Seconds(const std::vector<agent::Line>& lines, int rounds, size_t& kept) {
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; r++) kept = agent::fitHistory(lines, 131072, 2000).size();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

}  // namespace

int main() {
  auto small = Lines(1000);
  auto large = Lines(10000);
  size_t kept_small = 0, kept_large = 0;
  Seconds(small, 3, kept_small);  // warm-up
  double ts = Seconds(small, 20, kept_small);
  double tl = Seconds(large, 5, kept_large);
  std::printf("fitHistory 1,000 lines: %.3f ms (kept %zu)\n", ts * 1e3, kept_small);
  std::printf("fitHistory 10,000 lines: %.3f ms (kept %zu)\n", tl * 1e3, kept_large);
  std::printf("ratio 10,000 / 1,000: %.1f (linear growth is about 10)\n", tl / ts);
  return 0;
}

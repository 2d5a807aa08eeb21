// Start-up reads every chat's whole transcript. Loads one chat of 200,000 lines (about 60 MB)
// through the store (thread load: active chat repair, chat records, every transcript line parsed
// into records) beside a plain read of the same file parsed line by line with nlohmann::json.
// Prints MB/s of both and the ratio of their times (store / plain); the goal is at most 1.5.
// Then rewriting the chat whole (what deleting a line does): the store's SaveChatLines against
// writing the same bytes, already encoded, in one atomic replacement; the goal is at most 4.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "store/chat.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLines = 200000;
constexpr int kRounds = 3;

double best(const std::function<void()>& f) {
  double b = 1e30;
  for (int i = 0; i < kRounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    b = std::min(b, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return b;
}

std::vector<store::Line> makeLines() {
  std::vector<store::Line> lines;
  lines.reserve(kLines);
  base::Time at = *base::ParseRFC3339("2026-01-01T08:00:00.123456789+08:00");
  for (int i = 0; i < kLines; ++i) {
    store::Line l;
    l.ID = i + 1;
    at.sec += 7;
    l.At = at;
    if (i % 2 == 0) {
      l.Author = "you";
      l.Content = "请帮我看看第 " + std::to_string(i) + " 个问题：how do I \"quote\" <this> & that?\n谢谢 😀";
      if (i % 10 == 0) l.Images = {"image-" + std::to_string(i / 10 + 1) + ".png"};
    } else {
      l.Author = "bot-abcdefgh";
      l.Content = "好的。下面是回答 **" + std::to_string(i) + "**：\n\n- 第一点\n- 第二点 with some English words\n\n" +
                  std::string(180, 'x');
      l.Reasoning = i % 4 == 1 ? "先想一想用户的问题。" : "";
      l.Model = "provider/model-large";
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

}  // namespace

int main() {
  testing_support::TempDir tmp;
  const fs::path root = tmp.path();
  store::Thread t;
  t.ID = "group-bench";
  t.Title = "bench";
  t.Kind = "group";
  t.Members = {"you", "bot-abcdefgh"};
  t.OpenedAt = *base::ParseRFC3339("2026-01-01T00:00:00Z");
  t.ActiveChat = "chat-bench";
  if (!store::SaveThread(root, t) || !store::SaveChatLines(root, t.ID, t.ActiveChat, makeLines())) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }
  const fs::path file = root / "threads/group-bench/chats/chat-bench/transcript.jsonl";
  const double mb = static_cast<double>(fs::file_size(file)) / 1e6;

  size_t storeLines = 0;
  double store = best([&] {
    auto th = store::loadThread(root, "group-bench");
    if (!th) {
      std::fprintf(stderr, "load failed: %s\n", th.error().message.c_str());
      std::exit(1);
    }
    storeLines = th->Lines.size();
  });

  size_t plainLines = 0;
  double plain = best([&] {
    auto text = base::ReadFile(file);
    std::string_view rest = *text;
    plainLines = 0;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      nlohmann::json j = nlohmann::json::parse(line.begin(), line.end());
      plainLines += j.is_object();
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  });

  if (storeLines != kLines || plainLines != kLines) {
    std::fprintf(stderr, "line counts differ: %zu %zu\n", storeLines, plainLines);
    return 1;
  }
  std::printf("transcript: %d lines, %.1f MB\n", kLines, mb);
  std::printf("  store loadThread      %8.1f MB/s\n", mb / store);
  std::printf("  plain nlohmann parse  %8.1f MB/s\n", mb / plain);
  std::printf("  ratio store/plain time %.2f (goal <= 1.50)\n", store / plain);

  auto lines = store::loadThread(root, "group-bench");
  auto bytes = base::ReadFile(file);
  if (!lines || !bytes) {
    std::fprintf(stderr, "reload failed\n");
    return 1;
  }
  double rewrite = best([&] {
    if (!store::SaveChatLines(root, t.ID, t.ActiveChat, store::ActiveChatLines(*lines))) {
      std::fprintf(stderr, "rewrite failed\n");
      std::exit(1);
    }
  });
  double copy = best([&] { (void)base::WriteAtomic(root / "copy.jsonl", *bytes, 0644); });
  if (*base::ReadFile(file) != *bytes) {
    std::fprintf(stderr, "the rewritten transcript differs\n");
    return 1;
  }
  std::printf("  store SaveChatLines   %8.1f MB/s\n", mb / rewrite);
  std::printf("  plain atomic write    %8.1f MB/s\n", mb / copy);
  std::printf("  ratio rewrite/write time %.2f (goal <= 4.00)\n", rewrite / copy);
  return 0;
}

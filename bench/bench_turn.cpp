// Starting a turn must not cost the interface thread more than history has to: one copy of the
// lines for the run's task, nothing per line beyond that. Builds a data folder whose chats hold
// 50,000 lines with 200 pictures and measures, on the interface thread:
//   - starting a direct turn (startTurn) against copying those lines once (goal: at most 2x);
//   - starting a routed group turn of 5 candidates against one of 1 candidate (goal: at most
//     1.2x).
// The runs themselves go to a local fake provider that never answers; each is cancelled again.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "store/bots.h"
#include "store/chat.h"
#include "store/images.h"
#include "store/providers.h"
#include "testing/fake_provider.h"
#include "testing/support.h"
#include "workbench/app.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kLines = 50000;
constexpr int kImages = 200;
constexpr int kRounds = 7;

double best(const std::function<void()>& setup, const std::function<void()>& f, const std::function<void()>& after) {
  double b = 1e30;
  for (int i = 0; i < kRounds; ++i) {
    setup();
    auto start = std::chrono::steady_clock::now();
    f();
    b = std::min(b, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    after();
  }
  return b;
}

std::vector<store::Line> makeLines(const std::vector<std::string>& bots) {
  std::vector<store::Line> lines;
  base::Time at = *base::ParseRFC3339("2026-01-01T08:00:00+08:00");
  int image = 0;
  for (int i = 0; i < kLines; ++i) {
    store::Line l;
    l.ID = i + 1;
    at.sec += 7;
    l.At = at;
    if (i % 2 == 0) {
      l.Author = "you";
      l.Content = "请帮我看看第 " + std::to_string(i) + " 个问题：how do I handle this case?";
      if (i % (kLines / kImages) == 0 && image < kImages) l.Images = {"image-" + std::to_string(++image) + ".png"};
    } else {
      l.Author = bots[size_t(i / 2) % bots.size()];
      l.Content = "好的。下面是回答 **" + std::to_string(i) + "**：\n\n- 第一点\n- 第二点\n\n" + std::string(160, 'x');
      l.Model = "供应商 · model";
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

bool addThread(const fs::path& root, const std::string& id, const std::string& kind,
               const std::vector<std::string>& members, const std::vector<store::Line>& lines) {
  store::Thread t;
  t.ID = id;
  t.Title = id;
  t.Kind = kind;
  t.Members = members;
  t.OpenedAt = *base::ParseRFC3339("2026-01-01T00:00:00Z");
  t.ActiveChat = "chat-benchaaa";
  if (!store::SaveThread(root, t) || !store::SaveChatLines(root, id, t.ActiveChat, lines)) return false;
  for (int i = 1; i <= kImages; ++i)
    if (!store::SaveChatImage(root, id, t.ActiveChat, "image-" + std::to_string(i) + ".png", std::string(2048, 'p')))
      return false;
  return true;
}

}  // namespace

int main() {
  testing_support::TempDir tmp;
  const fs::path root = tmp.path();
  testing_support::FakeProvider fake;
  fake.SetDefault("/chat/completions", testing_support::FakeReply::Stall());

  std::vector<std::string> bots;
  for (char c = 'a'; c <= 'e'; ++c) {
    store::Bot b;
    b.ID = std::string("bot-") + c;
    b.Name = std::string("Bot") + char(c - 'a' + 'A');
    if (!store::BotWriter::Save(root, b)) return 1;
    bots.push_back(b.ID);
  }
  if (!store::InsertProvider(root, "pa", "供应商", fake.BaseURL(), "byok") || !store::SetProviderKey(root, "pa", "sk-bench") ||
      !store::AddProviderModelWithWindow(root, "pa", "model", "model", {"chat"}, "128K", 0)) {
    std::fprintf(stderr, "provider setup failed\n");
    return 1;
  }
  auto lines = makeLines(bots);
  std::vector<std::string> all{"you"};
  all.insert(all.end(), bots.begin(), bots.end());
  if (!addThread(root, "dm-bot-a", "direct", {"you", "bot-a"}, lines) ||
      !addThread(root, "group-fiveaaaa", "group", all, lines) ||
      !addThread(root, "group-oneaaaaa", "group", {"you", "bot-a"}, lines)) {
    std::fprintf(stderr, "folder setup failed\n");
    return 1;
  }
  auto opened = workbench::Open(root);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message.c_str());
    return 1;
  }
  workbench::App& app = **opened;
  base::Time now = base::Time::Now();
  auto settle = [&] {
    app.clearTurn();
    // Let the cancelled run's task finish before the next round is timed.
    for (int i = 0; i < 2000 && app.tasks.Running() > 0; ++i) std::this_thread::sleep_for(1ms);
  };

  workbench::conversation* direct = app.conversationByID("dm-bot-a");
  size_t copied = 0;
  double copy = best([] {}, [&] { copied += direct->Messages.Copy().size(); }, [] {});
  double start = best([&] { app.turnQueue = {"bot-a"}; }, [&] { app.startTurn(direct, now); },
                      [&] {
                        if (!app.replyWait) std::fprintf(stderr, "the turn did not start: %s\n", app.notice.c_str());
                        settle();
                      });

  workbench::conversation* five = app.conversationByID("group-fiveaaaa");
  workbench::conversation* one = app.conversationByID("group-oneaaaaa");
  // The two sizes take turns, so that neither gains from the other's warmed-up heap.
  double routed1 = 1e30, routed5 = 1e30;
  auto route = [&](workbench::conversation* conv, double& b) {
    auto start = std::chrono::steady_clock::now();
    app.beginRoute(conv, now);
    b = std::min(b, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!app.replyWait) std::fprintf(stderr, "the routed turn did not start: %s\n", app.notice.c_str());
    settle();
  };
  for (int i = 0; i < kRounds; ++i) {
    route(one, routed1);
    route(five, routed5);
  }

  std::printf("turn start: %d lines, %d pictures (copied %zu lines)\n", kLines, kImages, copied / kRounds);
  std::printf("  copy the lines once         %8.2f ms\n", copy * 1e3);
  std::printf("  start a direct turn         %8.2f ms\n", start * 1e3);
  std::printf("  ratio start/copy             %.2f (goal <= 2.00)\n", start / copy);
  std::printf("  routed turn, 1 candidate    %8.2f ms\n", routed1 * 1e3);
  std::printf("  routed turn, 5 candidates   %8.2f ms\n", routed5 * 1e3);
  std::printf("  ratio 5/1 candidates         %.2f (goal <= 1.20)\n", routed5 / routed1);
  app.Close();
  return 0;
}

/*
 * Builds fixture data folders through the store and runs an App on them with a fake clock and dock
 * badge. A test fills the harness's folder with the Add helpers or MakeStandardFolder, calls Open,
 * then drives the App while setting the time on the frame and reading back the requested frames
 * and painted totals. Threads must exist before chats or lines are added to them, and the ids
 * returned by AddThread and AddChat lead to the later calls. The frame and badge belong to the
 * harness, so their records carry over when the App is reopened.
 */
#include "testing/workbench_harness.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "store/bots.h"
#include "store/chat.h"
#include "store/providers.h"
#include "store/workspace.h"

namespace testing_support {

namespace fs = std::filesystem;

// One mutex guards the time, the motion setting and the requests, so a test may change them while
// another thread reads.
base::Time FakeFrame::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeFrame::ReduceMotion() {
  std::lock_guard lock(mu_);
  return reduce_;
}

void FakeFrame::RequestFrame(std::chrono::milliseconds after) {
  std::lock_guard lock(mu_);
  requests_.push_back(after);
}

void FakeFrame::SetNow(base::Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeFrame::Advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  // The step is converted to the clock's unit first: 250 ms adds 250,000,000 ns.
  now_ = base::Time::FromUnixNanos(now_.UnixNanos() + std::chrono::nanoseconds(d).count());
}

void FakeFrame::SetReduceMotion(bool on) {
  std::lock_guard lock(mu_);
  reduce_ = on;
}

std::vector<std::chrono::milliseconds> FakeFrame::TakeRequests() {
  std::lock_guard lock(mu_);
  // The list is emptied as it is handed over, so the next call returns just the requests made
  // since.
  return std::exchange(requests_, {});
}

bool FakeBadge::Paint(int total) {
  // A refused total is not recorded, so painted holds accepted totals in order.
  if (!ready) return false;
  painted.push_back(total);
  return true;
}

void AddFakeModel(const fs::path& root, const std::string& baseURL) {
  // The provider comes first because the key and the model are attached to its id. A failed ASSERT
  // returns from this function alone, not from the calling test.
  ASSERT_TRUE(store::InsertProvider(root, "pa", "供应商pa", baseURL, "byok"));
  ASSERT_TRUE(store::SetProviderKey(root, "pa", "sk-pa"));
  ASSERT_TRUE(store::AddProviderModelWithWindow(root, "pa", "model-a", "model-a", {"chat"}, "128K", 0));
}

store::Task DailyTask(std::string id, std::string title, std::string created) {
  store::Task task;
  task.id = std::move(id);
  task.title = std::move(title);
  task.at = "09:00";
  task.enabled = true;
  task.created = std::move(created);
  return task;
}

store::Task MailTask() { return DailyTask("t-mail", "寄快递", "2026-03-01T08:00:00"); }

base::Time FixtureTime(int minutes) {
  // FixtureTime(2) is the base plus 120,000,000,000 ns; negative minutes give earlier times.
  return base::Time::FromUnixNanos(1'749'000'000'000'000'000LL + int64_t(minutes) * 60'000'000'000LL);
}

void AddBot(const fs::path& root, std::string_view id, std::string_view name, std::string_view color,
            std::string_view instructions) {
  store::Bot b;
  b.ID = std::string(id);
  b.Name = std::string(name);
  b.Color = std::string(color);
  b.Instructions = std::string(instructions);
  auto s = store::BotWriter::Save(root, b);
  ASSERT_TRUE(s) << s.error().message;
}

std::string AddThread(const fs::path& root, std::string_view id, std::string_view kind, std::string_view title,
                      const std::vector<std::string>& members, base::Time openedAt) {
  store::Thread t;
  t.ID = std::string(id);
  t.Kind = std::string(kind);
  t.Title = std::string(title);
  t.Members = members;
  t.OpenedAt = openedAt;
  auto s = store::SaveThread(root, t);
  EXPECT_TRUE(s) << s.error().message;
  // The thread is read back because the active chat's id is not in the local record. ASSERT needs
  // a void function, so failures here are recorded with EXPECT and end in an empty id.
  auto loaded = store::loadThread(root, id);
  EXPECT_TRUE(loaded) << loaded.error().message;
  return loaded ? loaded->ActiveChat : "";
}

std::string AddChat(const fs::path& root, std::string_view threadID, base::Time openedAt) {
  auto c = store::CreateChat(root, threadID, openedAt);
  EXPECT_TRUE(c) << c.error().message;
  return c ? c->ID : "";
}

void AddLine(const fs::path& root, std::string_view threadID, std::string_view chatID, int64_t id,
             std::string_view author, std::string_view content, base::Time at) {
  store::Line l;
  l.ID = id;
  l.Author = std::string(author);
  l.Content = std::string(content);
  l.At = at;
  auto s = store::AppendChatLine(root, threadID, chatID, l);
  ASSERT_TRUE(s) << s.error().message;
}

void ForgetRead(const fs::path& root, std::string_view threadID, std::string_view chatID) {
  // The record is edited on disk, past the store, so the chat must already have been written.
  fs::path p = root / "threads" / std::string(threadID) / "chats" / std::string(chatID) / "chat.json";
  auto j = base::ParseJSON(ReadFile(p));
  ASSERT_TRUE(j);
  j->erase("read");
  WriteFile(p, base::MarshalUTF8(*j, 2) + "\n");
}

StandardFolder MakeStandardFolder(const fs::path& root) {
  StandardFolder f;
  AddBot(root, "bot-alpha", "Alpha", "amber", "你是 Alpha。");
  AddBot(root, "bot-beta", "Beta", "sky", "你是 Beta。");
  f.alphaChat = AddThread(root, "dm-bot-alpha", "direct", "Alpha", {"you", "bot-alpha"}, FixtureTime(0));
  f.betaChat = AddThread(root, "dm-bot-beta", "direct", "Beta", {"you", "bot-beta"}, FixtureTime(1));
  f.teamChat = AddThread(root, "group-team", "group", "团队", {"you", "bot-alpha", "bot-beta"}, FixtureTime(2));
  AddLine(root, "dm-bot-alpha", f.alphaChat, 1, "you", "你好", FixtureTime(10));
  AddLine(root, "dm-bot-alpha", f.alphaChat, 2, "bot-alpha", "你好！", FixtureTime(11));
  AddLine(root, "group-team", f.teamChat, 3, "you", "大家好", FixtureTime(20));
  AddLine(root, "group-team", f.teamChat, 4, "bot-beta", "在的", FixtureTime(21));
  AddLine(root, "dm-bot-beta", f.betaChat, 5, "you", "早", FixtureTime(5));
  AddLine(root, "dm-bot-beta", f.betaChat, 6, "bot-beta", "早上好", FixtureTime(6));
  // Position 6 covers the last line of both chats, 6 for Beta and 4 for the group.
  for (auto [t, c] : {std::pair{"dm-bot-beta", f.betaChat}, {"group-team", f.teamChat}}) {
    auto s = store::SetChatRead(root, t, c, 6);
    EXPECT_TRUE(s);
  }
  ForgetRead(root, "dm-bot-alpha", f.alphaChat);
  return f;
}

WorkbenchHarness::WorkbenchHarness() = default;
// Members go in reverse order, so the App is destroyed before its folder is removed.
WorkbenchHarness::~WorkbenchHarness() = default;

base::Status WorkbenchHarness::Open() {
  // The old App goes before a new one opens the same folder. If opening fails, app_ stays null and
  // app() must not be used.
  app_.reset();
  auto app = workbench::Open(dir_.path(), frame);
  if (!app) return base::Fail(app.error());
  app_ = std::move(*app);
  app_->SetDockBadgePainter(badge);
  return base::Ok();
}

void SetHolds(workbench::App& app, const std::vector<workbench::userHold>& holds) {
  // The predicate accepts every entry, which empties the list before the new holds go in one by
  // one.
  app.holds.removeIf([](const workbench::userHold&) { return true; });
  for (const auto& h : holds) app.holds.put(h);
}

}  // namespace testing_support

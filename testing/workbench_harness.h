#pragma once
// Drives the application state without a window: a fixture data folder, a fake frame (clock,
// reduce motion, frame requests) and a fake dock badge, and an App opened on them.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/chat.h"
#include "store/task.h"
#include "testing/support.h"
#include "workbench/app.h"
#include "workbench/frame.h"

namespace testing_support {

// A frame whose clock the test sets and which records the frames asked for.
class FakeFrame : public workbench::FrameServices {
 public:
  base::Time Now() override;
  bool ReduceMotion() override;
  void RequestFrame(std::chrono::milliseconds after) override;

  void SetNow(base::Time t);
  void Advance(std::chrono::milliseconds d);
  void SetReduceMotion(bool on);
  std::vector<std::chrono::milliseconds> TakeRequests();

 private:
  std::mutex mu_;
  base::Time now_ = base::Time::FromUnixNanos(1'750'000'000'000'000'000LL);
  bool reduce_ = false;
  std::vector<std::chrono::milliseconds> requests_;
};

// A dock badge that can refuse (not ready) and records what it showed.
class FakeBadge : public workbench::BadgeSink {
 public:
  bool Paint(int total) override;
  bool ready = true;
  std::vector<int> painted;
};

// ---- Fixture folders (through the store, as the application writes them) -------------------

// A bot with its bot.json and workspace.
void AddBot(const std::filesystem::path& root, std::string_view id, std::string_view name,
            std::string_view color = "", std::string_view instructions = "");
// A thread (direct or group) with its first chat; returns that chat's id.
std::string AddThread(const std::filesystem::path& root, std::string_view id, std::string_view kind,
                      std::string_view title, const std::vector<std::string>& members, base::Time openedAt);
// One more chat of a thread (becomes the active one); returns its id.
std::string AddChat(const std::filesystem::path& root, std::string_view threadID, base::Time openedAt);
void AddLine(const std::filesystem::path& root, std::string_view threadID, std::string_view chatID, int64_t id,
             std::string_view author, std::string_view content, base::Time at);
// Removes the stored read position from a chat's record.
void ForgetRead(const std::filesystem::path& root, std::string_view threadID, std::string_view chatID);

// The standard fixture: bots "bot-alpha" (Alpha) and "bot-beta" (Beta) with their direct
// conversations, the group "group-team" (团队, both bots), lines 1-6, and no providers.json. The
// direct chat of Alpha has no stored read position.
struct StandardFolder {
  std::string alphaChat, betaChat, teamChat;
};
StandardFolder MakeStandardFolder(const std::filesystem::path& root);

// A data folder in a temporary directory and an App opened on it.
class WorkbenchHarness {
 public:
  WorkbenchHarness();
  ~WorkbenchHarness();

  const std::filesystem::path& root() const { return dir_.path(); }
  // Opens (or reopens) the App on the folder, with the fake frame and badge installed.
  base::Status Open();
  workbench::App& app() { return *app_; }
  workbench::App* operator->() { return app_.get(); }
  void Close() { app_.reset(); }

  std::shared_ptr<FakeFrame> frame = std::make_shared<FakeFrame>();
  std::shared_ptr<FakeBadge> badge = std::make_shared<FakeBadge>();

 private:
  TempDir dir_;
  std::unique_ptr<workbench::App> app_;
};

// Times: the fixture's base moment plus whole minutes.
base::Time FixtureTime(int minutes);

// The provider "pa" at baseURL with its key and the chat model "model-a" (a fake provider's).
void AddFakeModel(const std::filesystem::path& root, const std::string& baseURL);

// An enabled daily nine o'clock task, never run.
store::Task DailyTask(std::string id, std::string title, std::string created);
// The daily nine o'clock task "寄快递" ("t-mail") the scheduled-run tests give a bot.
store::Task MailTask();

// Replaces the app's paused runs in memory (nothing is written), through the list's operations.
void SetHolds(workbench::App& app, const std::vector<workbench::userHold>& holds);

}  // namespace testing_support

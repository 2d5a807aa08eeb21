// Read positions, unread counts and the dock badge.
//
// A chat's count is kept as lines arrive, go or are read, never by walking lines per frame, and so
// is the sum of all counts that the badge shows, never by walking the conversations per frame. What
// counts is what arrived while the chat was not being watched: a reply's id is reserved when its
// turn starts, so it can be lower than the asides already seen, and is still unread. The stored
// read position stays the highest id seen; such late ids are stored beside it.
#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "store/chat.h"
#include "workbench/app.h"

namespace workbench {

bool countsUnread(std::string_view author) { return !author.empty() && author != kYou; }

void recountUnread(roomChat& chat) {
  int n = 0;
  std::vector<int64_t> late;
  for (const auto& m : chat.Messages) {
    if (!countsUnread(m.AuthorID)) continue;
    if (m.ID > chat.Read) {
      ++n;
    } else if (std::find(chat.lateUnread.begin(), chat.lateUnread.end(), m.ID) != chat.lateUnread.end()) {
      ++n;
      late.push_back(m.ID);
    }
  }
  chat.unread = n;
  chat.lateUnread = std::move(late);
}

int64_t roomChat::lastID() {
  const auto& all = Messages.all();
  if (&all != scannedList || all.size() < scanned) {
    scannedList = &all;
    scanned = 0;
    scannedMax = 0;
  }
  for (; scanned < all.size(); ++scanned) scannedMax = std::max(scannedMax, all[scanned].ID);
  return scannedMax;
}

std::string unreadText(int count) { return count >= 100 ? "99+" : std::to_string(count); }

int App::roomUnread(const conversation& conv) const {
  int n = 0;
  for (const auto& c : conv.Chats) n += c.unread;
  return n;
}

void App::setUnread(roomChat& chat, int n) {
  unreadTotal_ += n - chat.unread;
  chat.unread = n;
}

void App::recountUnreadTotal() {
  int n = 0;
  for (const auto& c : conversations) n += roomUnread(c);
  unreadTotal_ = n;
}

base::Status App::persistRead(conversation* conv, roomChat* chat) {
  if (!conv || !chat) return base::Ok();
  if (!root.empty())
    if (auto s = store::SetChatRead(root, conv->ID, chat->ID, chat->Read, chat->lateUnread); !s) {
      // What is in memory is no longer what is stored: the next catch-up writes it again.
      chat->ReadKnown = false;
      return s;
    }
  chat->ReadKnown = true;
  return base::Ok();
}

struct App::readBatch {
  std::vector<store::ChatRead> reads;
  std::vector<base::Status> results;
  std::atomic<bool> done{false};
  std::thread worker;
  ~readBatch() {
    if (worker.joinable()) worker.join();
  }
};

void App::migrateRead() {
  std::vector<store::ChatRead> reads;
  for (auto& conv : conversations)
    for (auto& chat : conv.Chats)
      if (!chat.ReadKnown) {
        if (root.empty()) {
          chat.ReadKnown = true;
        } else {
          reads.push_back({conv.ID, chat.ID, chat.Read});
        }
      }
  if (reads.empty()) return;
  settleReadMigration(true);
  auto batch = std::make_shared<readBatch>();
  batch->reads = std::move(reads);
  readBatch* b = batch.get();
  const std::filesystem::path where = root;
  auto write = [b, where] {
    b->results = store::SetChatReads(where, b->reads);
    b->done = true;
  };
  try {
    batch->worker = std::thread(write);
  } catch (const std::system_error&) {
    write();  // no thread to spare: written before the window shows, as it once was
  }
  readBatch_ = std::move(batch);
}

void App::settleReadMigration(bool wait) {
  if (!readBatch_ || (!wait && !readBatch_->done)) return;
  std::shared_ptr<readBatch> b = std::move(readBatch_);
  if (b->worker.joinable()) b->worker.join();
  bool logged = false;
  for (size_t i = 0; i < b->reads.size() && i < b->results.size(); ++i) {
    const store::ChatRead& r = b->reads[i];
    if (!b->results[i]) {
      // A chat written meanwhile was caught up by that write; any other failure is told once.
      if (!logged && b->results[i].error().kind != base::ErrorKind::Exists) {
        base::LogCause("没能记下已读位置", b->results[i].error().message);
        logged = true;
      }
      continue;
    }
    conversation* conv = conversationByID(r.threadID);
    if (!conv) continue;
    for (auto& chat : conv->Chats)
      if (chat.ID == r.chatID && !chat.ReadKnown && chat.Read == r.read) chat.ReadKnown = true;
  }
}

void App::catchUp(conversation* conv) {
  if (!conv || !watching || conv->ID != activeID) return;
  roomChat* chat = conv->openChat();
  if (!chat) return;
  int64_t last = chat->lastID();
  setUnread(*chat, 0);
  const bool hadLate = !chat->lateUnread.empty();
  chat->lateUnread.clear();
  if (!chat->ReadKnown || chat->Read < last || hadLate) {
    chat->Read = std::max(chat->Read, last);
    (void)persistRead(conv, chat);  // retried whenever the chat is caught up again
  }
}

void App::noteArrival(conversation* conv, const message& line) {
  if (!conv) return;
  listChanged();
  if (watching && conv->ID == activeID) {
    catchUp(conv);
    syncBadge();
    return;
  }
  if (roomChat* chat = conv->openChat()) {
    bool late = false;
    if (countsUnread(line.AuthorID)) {
      setUnread(*chat, chat->unread + 1);
      late = line.ID <= chat->Read;
      if (late) chat->lateUnread.push_back(line.ID);
    }
    // A late line's mark is stored with the read position: the position alone would read it as
    // seen after a restart.
    if (!chat->ReadKnown || late) (void)persistRead(conv, chat);
  }
  syncBadge();
}

void App::noteLinesChanged(conversation* conv) {
  if (!conv) return;
  listChanged();
  if (roomChat* chat = conv->openChat()) {
    const int before = chat->unread;
    recountUnread(*chat);
    unreadTotal_ += chat->unread - before;
  }
  syncBadge();
}

// Runs every frame: the total is kept, not summed here.
void App::syncBadge() {
  int total = unreadTotal();
  if (badgeOnce && total == badgeShown) return;
  if (badgeSetter && badgeSetter(total)) {
    badgeShown = total;
    badgeOnce = true;
  }
}

void App::SetWatching(bool on) {
  watching = on;
  if (on) catchUp(active());
  syncBadge();
}

}  // namespace workbench

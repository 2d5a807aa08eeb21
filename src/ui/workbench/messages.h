#pragma once
// Chat lines in memory, and the one list of lines that a chat record and its conversation's
// working copy hold together.
//
// Sharing, not copying: stashing the working copy into the active chat and binding a chat into the
// working copy hand over the same list, so switching chats costs nothing however long a chat is,
// and a line appended through either holder is seen by both. The one rule that follows: a holder
// that wants an empty or different list gets a new list (MessageList{} or MessageList::Of) and never
// clears or overwrites the shared one in place unless every holder should see the change.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "store/chat.h"

namespace workbench {

// One tool call as a message keeps it and the run trace shows it.
struct toolStep {
  std::string Name;
  std::string Arguments;
  std::string Result;
  std::string Error;

  friend bool operator==(const toolStep&, const toolStep&) = default;
};

// One chat line in memory: the fields of a stored transcript line plus the turn's tool steps.
struct message {
  int64_t ID = 0;
  base::Time At;
  store::Text AuthorID;   // "you" or a bot id
  store::Text Content;    // shares the stored line's bytes (see store/text.h)
  store::Text Reasoning;
  store::Text Fallback;
  store::Text Model;
  store::RareList<std::string> Images;
  store::RareList<std::string> Videos;
  store::RareList<toolStep> Tools;
  bool toolsBound = false;  // Tools came from the live turn; else they are looked up in the tool log
};

// A message from a stored line (its strings moved out) and back.
message messageFromLine(store::Line&& line);
store::Line lineFromMessage(const message& m);

// A shared, never-null list of messages.
class MessageList {
 public:
  MessageList() : p_(std::make_shared<std::vector<message>>()) {}
  static MessageList Of(std::vector<message> v) {
    MessageList m;
    *m.p_ = std::move(v);
    return m;
  }
  // A list built from stored lines, which are emptied (their text moves over, not copied).
  static MessageList FromLines(std::vector<store::Line>&& lines);

  const std::vector<message>& all() const { return *p_; }
  // The list itself, for writers: every holder sees the change.
  std::vector<message>& edit() { return *p_; }
  // A separate copy (what a run or a rewrite takes).
  std::vector<message> Copy() const { return *p_; }

  size_t size() const { return p_->size(); }
  bool empty() const { return p_->empty(); }
  const message& back() const { return p_->back(); }
  const message& operator[](size_t i) const { return (*p_)[i]; }
  std::vector<message>::const_iterator begin() const { return p_->begin(); }
  std::vector<message>::const_iterator end() const { return p_->end(); }
  // Both handles hold the same list.
  bool Shares(const MessageList& o) const { return p_ == o.p_; }

 private:
  std::shared_ptr<std::vector<message>> p_;
};

// The highest line id of a list (0 for none).
int64_t lastMessageID(const MessageList& list);

}  // namespace workbench

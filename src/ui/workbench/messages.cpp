/*
 * Converts stored transcript lines to in-memory messages by moving their text, and back by copying
 * it; tool steps take no part in either direction, so a message fresh from a line has empty Tools
 * and toolsBound false.
 */
#include "workbench/messages.h"

#include <algorithm>

namespace workbench {

message messageFromLine(store::Line&& line) {
  message m;
  m.ID = line.ID;
  m.At = line.At;
  m.AuthorID = std::move(line.Author);
  m.Content = std::move(line.Content);
  m.Reasoning = std::move(line.Reasoning);
  m.Fallback = std::move(line.Fallback);
  m.Model = std::move(line.Model);
  m.Images = std::move(line.Images);
  m.Videos = std::move(line.Videos);
  return m;
}

store::Line lineFromMessage(const message& m) {
  store::Line l;
  l.ID = m.ID;
  l.At = m.At;
  l.Author = m.AuthorID;
  l.Content = m.Content;
  l.Reasoning = m.Reasoning;
  l.Fallback = m.Fallback;
  l.Model = m.Model;
  l.Images = m.Images;
  l.Videos = m.Videos;
  return l;
}

MessageList MessageList::FromLines(std::vector<store::Line>&& lines) {
  MessageList list;
  auto& v = *list.p_;
  // The new list has no other holder yet, so filling it in place surprises nobody.
  v.reserve(lines.size());
  for (auto& l : lines) v.push_back(messageFromLine(std::move(l)));
  // The stored lines are spent; give their memory back before the next chat is converted.
  std::vector<store::Line>().swap(lines);
  return list;
}

// Scans the whole list, so order does not matter: ids 3, 9, 4 give 9.
int64_t lastMessageID(const MessageList& list) {
  int64_t best = 0;
  for (const auto& m : list) best = std::max(best, m.ID);
  return best;
}

}  // namespace workbench

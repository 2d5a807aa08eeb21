// Delivering lines into a chat: the user's messages and the bots' replies (appendNoted), the
// short texts a bot says between tool calls (appendAside), completing a staged reply and handing
// the word on, and deleting a line or one of its pictures through a rewrite of the transcript.
//
// Invariant kept here: a line is added to the working copy (which the active chat record shares)
// before it is written; media files are deleted only after the rewritten transcript was saved.
#include <algorithm>
#include <set>

#include "base/utf8.h"
#include "store/chat.h"
#include "store/images.h"
#include "store/videos.h"
#include "workbench/app.h"
#include "workbench/images.h"

namespace workbench {
namespace {

bool blank(std::string_view s) { return base::utf8::TrimSpace(s).empty(); }
std::string trimmed(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

// Drops every entry equal to name and keeps the others in order; the input list is not changed.
std::vector<std::string> withoutString(const std::vector<std::string>& list, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& s : list)
    if (s != name) out.push_back(s);
  return out;
}

}  // namespace

// Reasoning, tools and model label do not count: a line with nothing but those is not worth
// keeping. deletePendingMessage uses this to choose between changing a line and removing it.
bool messageKept(const message& m) {
  return !blank(m.Content) || !m.Images.empty() || !m.Videos.empty() || !blank(m.Fallback);
}

// Takes the first of the user's lines that yields a title. Lines by others, and user lines that
// give an empty title, are passed over; if none is left, the new-chat title is used.
std::string titleFromMessages(const std::vector<message>& lines) {
  for (const auto& m : lines) {
    if (m.AuthorID != kYou) continue;
    std::string t = store::ChatTitle(m.Content);
    if (!t.empty()) return t;
  }
  return std::string(store::kNewChatTitle);
}

// Builds the line, adds it in memory, then appends it to the transcript. A failed write is
// returned, but the line stays in the working copy. Without a conversation nothing is added and
// the result is Ok.
base::Status App::appendNoted(conversation* conv, std::string_view author, std::string_view text,
                              std::string_view reasoning, std::string_view fallback, std::string_view modelLabel,
                              const std::vector<std::string>& images, base::Time at, bool reply, int64_t* idOut) {
  if (!conv) return base::Ok();
  message m;
  std::string thought = trimmed(reasoning);
  // Reasoning that only repeats the text is left out, so the same words are not kept twice.
  if (!thought.empty() && thought != trimmed(text)) m.Reasoning = thought;
  m.Fallback = trimmed(fallback);
  if (author != kYou) m.Model = trimmed(modelLabel);
  if (reply) {
    // A reply uses the line ID reserved for it, if there is one. Setting the field back to zero
    // makes the reservation good for one line only; the next reply allocates its own.
    m.ID = replyLine != 0 ? replyLine : alloc();
    replyLine = 0;
    m.Tools = takeTurnTools();
    m.Videos = takeTurnVideos();
    m.toolsBound = true;
  } else {
    m.ID = alloc();
  }
  // Handed out before anything is written, so the caller has the ID even when the write fails.
  if (idOut) *idOut = m.ID;
  m.At = at;
  m.AuthorID = std::string(author);
  m.Content = std::string(text);
  m.Images = images;
  // A run trace open on this live turn follows the stored line and reads its steps afresh.
  if (reply && traceOpen && traceLive && traceRoom == conv->ID && traceChat == conv->ActiveChat) {
    traceLive = false;
    traceMsg = m.ID;
    traceToolsReady = false;
  }

  // The open chat's record shares this list and sees the line at once; only its time and title
  // need updating below.
  conv->Messages.edit().push_back(m);
  if (roomChat* chat = conv->openChat()) {
    chat->UpdatedAt = at.IsZero() ? now() : at;
    // Only the user's text names a chat, and only while the title is empty or still the default,
    // so later lines leave a chosen title alone.
    if (author == kYou && (chat->Title.empty() || chat->Title == store::kNewChatTitle)) {
      std::string title = store::ChatTitle(text);
      if (!title.empty()) chat->Title = title;
    }
  }
  base::Status result = base::Ok();
  // Without a root folder the app works in memory alone, and adding the line counts as success.
  if (!root.empty()) {
    if (conv->ActiveChat.empty())
      result = base::Fail(std::string(store::kNoChatText));
    else
      result = store::AppendChatLine(root, conv->ID, conv->ActiveChat, lineFromMessage(m));
  }
  // Runs after a failed write too, because the line is in the working copy either way.
  noteArrival(conv, m);
  return result;
}

// Blank text, a missing author or the user as author is no error: nothing is stored and the result
// is Ok.
base::Status App::appendAside(conversation* conv, std::string_view author, std::string_view text, base::Time at) {
  std::string t = trimmed(text);
  if (!conv || author.empty() || author == kYou || t.empty()) return base::Ok();
  return storePlainLine(conv, author, t, at);
}

// Ends a turn in one of three ways: nothing to store, a failed write, or a stored reply. The first
// two drop the waiting mentions and queue, so no other bot answers a reply that was not stored;
// the last starts the next queued speaker or clears the turn.
void App::completeReply(base::Time now) {
  conversation* conv = conversationByID(replyingID);
  std::string speaker = speakerID;
  // The staged parts are moved out first, so they are empty on every way out and cannot leak into
  // the next turn.
  std::string text = std::exchange(replyText, {});
  std::string thought = std::exchange(replyThought, {});
  std::string fallback = std::exchange(replyFallback, {});
  std::string label = std::exchange(replyModel, {});
  std::vector<std::string> images = takeTurnImages();
  // Videos are only asked about here, as appendNoted takes them itself when it stores a reply;
  // images are passed in and so are taken above.
  bool video = hasTurnVideo();
  if (!conv || speaker.empty() || (blank(text) && images.empty() && !video)) {
    dropResuming(speaker);
    if (!speaker.empty()) {
      // Goes by replyingID, since the conversation may be the very thing that is missing.
      turnNoticeIn(replyingID, "模型没有给出回复。");
      reloadBot(speaker);
    }
    pendingMentions.reset();
    turnQueue.clear();
    clearTurn();
    return;
  }
  reloadBot(speaker);
  if (!appendNoted(conv, speaker, text, thought, fallback, label, images, now, true)) {
    dropResuming(speaker);
    turnNoticeIn(conv->ID, std::string(kWriteFailedText));
    pendingMentions.reset();
    turnQueue.clear();
    clearTurn();
    return;
  }
  // A resumed run's hold goes only once its reply is stored: after a crash in between, the next
  // start finds the reply under the hold's reserved line and lets the hold go then.
  dropResuming(speaker);
  noteSpoken(speaker);
  enqueueMentions(conv, text);
  if (!turnQueue.empty())
    startTurn(conv, now);
  else
    clearTurn();
}

// Changes memory only. The conversation and the chat record get the same list, which keeps them
// shared. Title and time are derived anew, so removing the user's first line can change the title,
// and an empty list falls back to the opening time.
void App::applyMessages(conversation* conv, roomChat* chat, MessageList lines) {
  if (!conv) return;
  conv->Messages = lines;
  if (chat) {
    chat->Messages = lines;
    chat->Title = titleFromMessages(lines.all());
    chat->UpdatedAt = !lines.empty() && !lines.back().At.IsZero() ? lines.back().At : chat->OpenedAt;
  }
  noteLinesChanged(conv);
}

// Replaces the whole transcript or leaves things as they were: the new lines go into memory first,
// and any failure to save puts the old state back.
base::Status App::swapMessages(conversation* conv, std::vector<message> lines) {
  if (!conv) return base::Fail(std::string(store::kNoChatText));
  roomChat* chat = conv->openChat();
  MessageList old = conv->Messages;
  // Kept apart from the lines because applyMessages derives both afresh, which need not give back
  // the values the chat had.
  std::string title = chat ? chat->Title : "";
  base::Time updated = chat ? chat->UpdatedAt : base::Time{};
  auto restore = [&] {
    applyMessages(conv, chat, old);
    if (chat) {
      chat->Title = title;
      chat->UpdatedAt = updated;
    }
  };
  applyMessages(conv, chat, MessageList::Of(std::move(lines)));
  if (root.empty()) return base::Ok();
  if (!chat || conv->ActiveChat.empty()) {
    restore();
    return base::Fail(std::string(store::kNoChatText));
  }
  std::vector<store::Line> stored;
  stored.reserve(conv->Messages.size());
  // Reads the list just put in place, so the file gets exactly the lines now in memory.
  for (const auto& m : conv->Messages) stored.push_back(lineFromMessage(m));
  if (auto s = store::SaveChatLines(root, conv->ID, conv->ActiveChat, stored); !s) {
    restore();
    return s;
  }
  return base::Ok();
}

// Call after the lines were replaced: a name is spared if a remaining line lists it or links it in
// its text, or if it waits among the pending pictures of the unsent message.
void App::dropUnusedImages(conversation* conv, const std::vector<std::string>& names) {
  if (!conv) return;
  std::set<std::string> used;
  for (const auto& m : conv->Messages) {
    used.insert(m.Images.begin(), m.Images.end());
    for (auto& n : localMarkdownImages(m.Content)) used.insert(std::move(n));
  }
  for (const auto& p : conv->Pending) used.insert(p.Name);
  std::set<std::string> handled;
  for (const auto& n : names) {
    // The insert fails for a name seen before, so a repeated name is handled once.
    if (n.empty() || !handled.insert(n).second || used.count(n)) continue;
    // The result is ignored: the transcript no longer needs the file, so one that stays behind
    // does not undo the deletion.
    if (!root.empty()) (void)store::RemoveChatImage(root, conv->ID, conv->ActiveChat, n);
    // The loaded bitmap is kept by file path and has to go along with the file.
    if (auto p = store::ChatImagePath(root, conv->ID, conv->ActiveChat, n)) bitmaps.erase(p->string());
  }
}

void App::dropUnusedVideos(conversation* conv, const std::vector<std::string>& names) {
  if (!conv) return;
  std::set<std::string> used;
  for (const auto& m : conv->Messages) used.insert(m.Videos.begin(), m.Videos.end());
  std::set<std::string> handled;
  for (const auto& n : names) {
    if (n.empty() || !handled.insert(n).second || used.count(n)) continue;
    if (!root.empty()) (void)store::RemoveChatVideo(root, conv->ID, conv->ActiveChat, n);
  }
}

// Removes either one picture or the whole line, depending on whether pendingMsgImage is set. If
// the conversation or line no longer exists, the dialog just closes.
void App::deletePendingMessage() {
  conversation* conv = conversationByID(pendingMsgConv);
  auto finish = [&] {
    closeDialog();
    pendingMsgID = 0;
    pendingMsgImage.clear();
  };
  if (!conv || pendingMsgID == 0) return finish();
  // A reference into the conversation's list, so it must not be used once swapMessages has
  // replaced that list.
  const auto& all = conv->Messages.all();
  auto target = std::find_if(all.begin(), all.end(), [&](const message& m) { return m.ID == pendingMsgID; });
  if (target == all.end()) return finish();

  std::vector<message> next;
  next.reserve(all.size());
  std::vector<std::string> images, videos;
  bool wholeLine = false;
  for (const auto& m : all) {
    if (m.ID != pendingMsgID) {
      next.push_back(m);
      continue;
    }
    if (!pendingMsgImage.empty()) {
      // Works on a copy and takes the picture out of both text and image list. If that leaves
      // nothing to keep, as with a line of one picture and no text, control falls through and the
      // whole line goes.
      message changed = m;
      changed.Content = stripLocalImageMarkdown(m.Content, pendingMsgImage);
      changed.Images = withoutString(m.Images, pendingMsgImage);
      if (messageKept(changed)) {
        next.push_back(std::move(changed));
        images = {pendingMsgImage};
        continue;
      }
    }
    images = replyMedia(m.Content, m.Images);
    videos = m.Videos;
    wholeLine = true;
  }
  if (auto s = swapMessages(conv, std::move(next)); !s) {
    // The dialog stays open with the error and the pending choice, so the deletion can be tried
    // again; no media file has been touched yet.
    formError = std::string(kWriteFailedText);
    return;
  }
  dropUnusedImages(conv, images);
  dropUnusedVideos(conv, videos);
  // The run trace of a line that is gone has nothing left to show.
  if (wholeLine && traceOpen && !traceLive && traceRoom == conv->ID && traceChat == conv->ActiveChat &&
      traceMsg == pendingMsgID) {
    traceOpen = false;
  }
  finish();
}

}  // namespace workbench

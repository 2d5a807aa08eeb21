/*
 * Exercises the chat store against real files: each fixture test gets its own temporary root,
 * builds a thread there, calls the store and then checks both the returned value and the bytes on
 * disk. Folders follow threads/<thread>/chats/<chat>, with thread.json naming the active chat,
 * chat.json holding title, times and read position, and transcript.jsonl holding one JSON record
 * per line. Most chat tests start with newThread, since appending needs an existing chat.json.
 * Refusals are compared by their exact text through Msg. The last tests change process-wide state
 * (log sink, file size limit, file step hook) and put it back before they check the results.
 */
#include "store/chat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "base/files.h"
#include "base/log.h"
#include "store/disk.h"
#include "store/images.h"
#include "store/jsonl.h"
#include "testing/support.h"

namespace store {
namespace {

namespace ts = testing_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A bad time string is recorded as a test failure and the zero time is returned, so the caller
// goes on. ASSERT_TRUE cannot be used here because it needs a function that returns void.
base::Time T(std::string_view s) {
  auto t = base::ParseRFC3339(s);
  EXPECT_TRUE(t) << s;
  return t ? *t : base::Time{};
}

Line L(int64_t id, std::string_view at, std::string author, std::string content) {
  Line l;
  l.ID = id;
  l.At = T(at);
  l.Author = std::move(author);
  l.Content = std::move(content);
  return l;
}

// Gives "ok" for success and the error text otherwise, so one EXPECT_EQ can check that a call
// succeeded or that it was refused for the expected reason. With a bare boolean, a refusal for the
// wrong reason would pass.
std::string Msg(const base::Status& s) { return s ? std::string("ok") : s.error().message; }
template <class T>
std::string Msg(const base::Result<T>& r) {
  return r ? std::string("ok") : r.error().message;
}

class ChatStore : public ::testing::Test {
 protected:
  ts::TempDir tmp;
  // Initialized from tmp, so it has to stay declared after it: members are initialized in
  // declaration order.
  fs::path root = tmp.path();

  fs::path threadPath(std::string_view id) { return root / "threads" / std::string(id); }
  fs::path chatPath(std::string_view thread, std::string_view chat) {
    return threadPath(thread) / "chats" / std::string(chat);
  }
  // Reads chat.json straight from disk instead of going through loadThread, so a check sees what
  // was stored and not a value repaired or computed while loading. On failure it records the error
  // and returns a default Chat.
  Chat readChat(std::string_view thread, std::string_view chat) {
    Chat c;
    EXPECT_TRUE(readJSON(chatPath(thread, chat) / "chat.json", c));
    return c;
  }
  // A saved group thread and its (only) chat id.
  std::string newThread(std::string_view id = "group-abc", std::string active = "chat-one") {
    Thread t;
    t.ID = std::string(id);
    t.Title = "Team";
    t.Kind = "group";
    t.Members = {"you", "bot-a"};
    t.OpenedAt = T("2026-01-01T08:00:00Z");
    t.ActiveChat = active;
    // Saving a thread that names an active chat also creates that chat's folder and chat.json,
    // which is why callers can append to the returned id at once. The chat takes its openedAt from
    // the thread, 2026-01-01T08:00:00Z, a value later tests compare with.
    EXPECT_TRUE(SaveThread(root, t));
    return active;
  }
};

TEST(ChatTitleTest, Table) {
  struct Case {
    std::string in, want;
  };
  // Each of these characters takes three bytes in UTF-8, so the 25 characters are 75 bytes. The
  // limit counts characters: 25 are cut to 24 plus an ellipsis, while the first 24 (72 bytes, the
  // substr below) come back whole.
  const std::string ch25 = "一二三四五六七八九十一二三四五六七八九十一二三四五";
  const Case cases[] = {
      {"  hello\n\tworld  ", "hello world"},
      {"a\u00A0\u3000b", "a b"},  // Unicode white space, not just ASCII
      {"a\u200Bb", "a\u200Bb"},   // zero-width space is not white space
      {"   \n ", ""},
      {ch25, "一二三四五六七八九十一二三四五六七八九十一二三四…"},
      {ch25.substr(0, 24 * 3), ch25.substr(0, 24 * 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(ChatTitle(c.in), c.want) << c.in;
  // The model name is trimmed before it goes into the note, and a name of nothing but white space
  // gives no note at all.
  EXPECT_EQ(FallbackNote("  gpt-x \n"), "本轮用了备用模型 gpt-x");
  EXPECT_EQ(FallbackNote(" \t"), "");
}

// Covers the layout where transcript.jsonl lies directly in the thread folder. Either loading or
// saving such a thread must move it into chats/chat-1 byte for byte, derive a chat.json from its
// lines and make chat-1 the active chat.
TEST_F(ChatStore, OlderTranscriptMovesIntoChatOne) {
  // The mixed offsets and the fraction matter: a conversion that parsed and rewrote the records
  // could change these bytes. The second record is the first one by "you" and its content has
  // stray white space and a line break, so it also tests the title.
  const std::string transcript =
      "{\"id\":1,\"at\":\"2025-05-01T10:00:00Z\",\"author\":\"bot-a\",\"content\":\"hello\"}\n"
      "{\"id\":2,\"at\":\"2025-05-01T10:01:00+08:00\",\"author\":\"you\",\"content\":\"  plan \\n the trip \"}\n"
      "{\"id\":3,\"at\":\"2025-05-02T09:30:00.25Z\",\"author\":\"bot-a\",\"content\":\"ok\"}\n";
  ts::WriteFile(threadPath("group-old") / "thread.json",
                R"({"id":"group-old","title":"Old","kind":"group","members":["you","bot-a"],"openedAt":"2025-04-01T00:00:00Z"})");
  ts::WriteFile(threadPath("group-old") / "transcript.jsonl", transcript);

  // Saving the thread converts it just the same.
  ts::WriteFile(threadPath("group-saved") / "transcript.jsonl", transcript);
  Thread saved;
  saved.ID = "group-saved";
  saved.Kind = "group";
  saved.OpenedAt = T("2025-04-01T00:00:00Z");
  ASSERT_TRUE(SaveThread(root, saved));
  EXPECT_EQ(ts::ReadFile(chatPath("group-saved", "chat-1") / "transcript.jsonl"), transcript);
  EXPECT_EQ(readChat("group-saved", "chat-1").Title, "plan the trip");

  auto t = loadThread(root, "group-old");
  ASSERT_TRUE(t) << Msg(t);
  EXPECT_FALSE(fs::exists(threadPath("group-old") / "transcript.jsonl"));
  EXPECT_EQ(ts::ReadFile(chatPath("group-old", "chat-1") / "transcript.jsonl"), transcript);
  // Times come from the first and last record by position, not by clock. The second record, 10:01
  // at +08:00, is 02:01Z and so the earliest moment, yet openedAt is the first record's 10:00Z.
  // The thread's own openedAt of 2025-04-01 is not used. No "read" key is written while no
  // position was set.
  EXPECT_EQ(ts::ReadFile(chatPath("group-old", "chat-1") / "chat.json"),
            "{\n  \"id\": \"chat-1\",\n  \"title\": \"plan the trip\",\n  \"openedAt\": \"2025-05-01T10:00:00Z\",\n"
            "  \"updatedAt\": \"2025-05-02T09:30:00.25Z\"\n}\n");
  EXPECT_EQ(t->ActiveChat, "chat-1");
  ASSERT_EQ(t->Lines.size(), 3u);
  // The title is collapsed to "plan the trip", but the line itself keeps its spaces and line
  // break.
  EXPECT_EQ(t->Lines[1].Content, "  plan \n the trip ");
  EXPECT_EQ(ts::Mode(chatPath("group-old", "chat-1")), 0700u);
  // Reads thread.json again to show that loading wrote the new active chat to disk and did not
  // just fill it in memory.
  threadFile tf;
  ASSERT_TRUE(readJSON(threadPath("group-old") / "thread.json", tf));
  EXPECT_EQ(tf.ActiveChat, "chat-1");
}

TEST_F(ChatStore, AppendsWriteOneRecordPerLineInDeclaredOrder) {
  std::string chat = newThread();
  // Angle brackets, the ampersand, U+2028 and the emoji must be stored as they are. In the next
  // line the quote, the line break and the control byte 0x01 must be escaped. Fields left empty,
  // as here, are absent from the record.
  Line a = L(7, "2026-01-02T03:04:05.5Z", "you", "hi <b>&</b>\u2028😀");
  Line b = L(8, "2026-01-02T03:05:00+08:00", "bot-a", "answer\n\"quoted\"\x01");
  b.Reasoning = "think";
  b.Fallback = FallbackNote("m2");
  b.Model = "Model 2";
  b.Images = {"gen-1.png"};
  b.Videos = {"vid-2.mp4"};
  ASSERT_TRUE(AppendChatLine(root, "group-abc", chat, a));
  ASSERT_TRUE(AppendChatLine(root, "group-abc", chat, b));
  // The comparison is on whole bytes, so it fixes key order, the omission of empty fields, and
  // times that keep their offset and fraction as given.
  EXPECT_EQ(ts::ReadFile(chatPath("group-abc", chat) / "transcript.jsonl"),
            "{\"id\":7,\"at\":\"2026-01-02T03:04:05.5Z\",\"author\":\"you\",\"content\":\"hi <b>&</b>\u2028😀\"}\n"
            "{\"id\":8,\"at\":\"2026-01-02T03:05:00+08:00\",\"author\":\"bot-a\",\"content\":\"answer\\n\\\"quoted\\\"\\u0001\","
            "\"reasoning\":\"think\",\"fallback\":\"本轮用了备用模型 m2\",\"model\":\"Model 2\",\"images\":[\"gen-1.png\"],"
            "\"videos\":[\"vid-2.mp4\"]}\n");
  EXPECT_EQ(ts::Mode(chatPath("group-abc", chat) / "transcript.jsonl"), 0644u);
  Chat c = readChat("group-abc", chat);
  EXPECT_EQ(c.Title, "hi <b>&</b> 😀");  // U+2028 is white space in a title
  // The time of the line appended last wins, even when it is earlier: b is 03:05 at +08:00, which
  // is 19:05Z on January 1, while a is 03:04:05.5Z on January 2.
  EXPECT_EQ(c.UpdatedAt, b.At);
  EXPECT_EQ(c.OpenedAt, T("2026-01-01T08:00:00Z"));

  auto t = loadThread(root, "group-abc");
  ASSERT_TRUE(t) << Msg(t);
  EXPECT_THAT(t->Lines, ElementsAre(a, b));

  // A zero time is written as the zero time; chat.json then takes the current time.
  Line zero = L(9, "0001-01-01T00:00:00Z", "bot-a", "late");
  ASSERT_TRUE(AppendChatLine(root, "group-abc", chat, zero));
  EXPECT_THAT(ts::ReadFile(chatPath("group-abc", chat) / "transcript.jsonl"),
              ::testing::EndsWith("{\"id\":9,\"at\":\"0001-01-01T00:00:00Z\",\"author\":\"bot-a\",\"content\":\"late\"}\n"));
  EXPECT_GT(readChat("group-abc", chat).UpdatedAt, T("2026-01-01T00:00:00Z"));
}

// The placeholder title stays until a line by "you" has visible text. A bot line does not count,
// nor does a blank user line that is valid because of its image. Once a title is set, later user
// lines leave it alone.
TEST_F(ChatStore, TitleComesFromTheFirstUserLine) {
  std::string chat = newThread();
  auto title = [&] { return readChat("group-abc", chat).Title; };
  ASSERT_TRUE(AppendChatLine(root, "group-abc", chat, L(1, "2026-01-02T00:00:00Z", "bot-a", "I am the bot")));
  EXPECT_EQ(title(), "新对话");
  Line img = L(2, "2026-01-02T00:01:00Z", "you", "   ");
  img.Images = {"image-1.jpg"};
  ASSERT_TRUE(AppendChatLine(root, "group-abc", chat, img));  // blank content with an image is a line
  EXPECT_EQ(title(), "新对话");
  ASSERT_TRUE(AppendChatLine(root, "group-abc", chat, L(3, "2026-01-02T00:02:00Z", "you", "short")));
  EXPECT_EQ(title(), "short");
  ASSERT_TRUE(AppendChatLine(root, "group-abc", chat, L(4, "2026-01-02T00:03:00Z", "you", "later")));
  EXPECT_EQ(title(), "short");
}

TEST_F(ChatStore, LinesAreCheckedBeforeAnythingIsWritten) {
  std::string chat = newThread();
  Line reasoningOnly = L(1, "2026-01-02T00:00:00Z", "bot-a", " ");
  reasoningOnly.Reasoning = "thinking";
  Line badImage = L(2, "2026-01-02T00:00:00Z", "you", "x");
  badImage.Images = {"../image-1.png"};
  Line badVideo = L(3, "2026-01-02T00:00:00Z", "you", "x");
  badVideo.Videos = {"vid-1.avi"};
  // The expected text for each of the two writers. They differ for a line that has reasoning but
  // no content: appending refuses it, while rewriting the whole transcript accepts it.
  struct Case {
    Line line;
    std::string append, save;
  };
  const Case cases[] = {
      {L(1, "2026-01-02T00:00:00Z", "you", " \n\u3000"), "没有可写入的发言。", "没有可写入的发言。"},
      {reasoningOnly, "没有可写入的发言。", "ok"},
      {badImage, "图片文件名不正确。", "图片文件名不正确。"},
      {badVideo, "视频文件名不正确。", "视频文件名不正确。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Msg(AppendChatLine(root, "group-abc", chat, c.line)), c.append) << c.line.Content;
    EXPECT_EQ(Msg(SaveChatLines(root, "group-abc", chat, {c.line})), c.save) << c.line.Content;
  }
  EXPECT_EQ(Msg(AppendChatLine(root, "group-abc", "chat-none", L(1, "2026-01-02T00:00:00Z", "you", "x"))),
            "threads/group-abc/chats/chat-none/chat.json 无法读取。");
  // The refused append must not have created the folder of the unknown chat on its way to the
  // error.
  EXPECT_FALSE(fs::exists(chatPath("group-abc", "chat-none")));
  EXPECT_EQ(Msg(AppendChatLine(root, "../x", chat, L(1, "2026-01-02T00:00:00Z", "you", "x"))),
            "这个标识不能当作文件夹名称。");
  EXPECT_EQ(Msg(AppendChatLine("", "group-abc", chat, L(1, "2026-01-02T00:00:00Z", "you", "x"))), "还没有配置目录。");
}

// A rewritten transcript holds each line with exactly the bytes of the general JSON encoder, for
// texts that need escapes, characters that must not be escaped, and texts that need repair.
TEST_F(ChatStore, RewrittenLinesHaveTheBytesOfTheGeneralEncoder) {
  std::string chat = newThread();
  std::vector<Line> lines{
      L(1, "2026-02-01T00:00:00Z", "you", "quote \" backslash \\ slash / tab\t cr\r lf\n bs\b ff\f"),
      L(2, "2026-02-01T00:00:01.123456789+08:00", "bot-a", std::string("ctl \x01 \x1f del \x7f nul ") + '\0' + " end"),
      L(3, "2026-02-01T00:00:02Z", "you", "中文 😀 <b>&amp;</b> \u2028 \u2029 \U0010FFFF"),
      L(4, "2026-02-01T00:00:03Z", "bot-a", "broken \xff\xfe utf-8 \xe4\xb8"),
      L(5, "2026-02-01T00:00:04Z", "you", ""),
  };
  lines[1].Reasoning = "想\t一想";
  lines[1].Fallback = "备用\"模型\"";
  lines[1].Model = "provider/model-1";
  lines[2].Images = {"image-1.png", "image-2.png"};
  lines[3].Videos = {"vid-1.mp4"};
  lines[4].Images = {"image-3.png"};
  ASSERT_EQ(Msg(SaveChatLines(root, "group-abc", chat, lines)), "ok");
  std::string expected;
  // The expected file is built record by record with the general encoder, so a separate path for
  // writing transcripts must agree with it in each escape and each repaired byte.
  for (const Line& l : lines) expected += base::MarshalUTF8(ToJSON(l)) + "\n";
  EXPECT_EQ(ts::ReadFile(chatPath("group-abc", chat) / "transcript.jsonl"), expected);
}

TEST_F(ChatStore, SaveChatLinesReplacesTheTranscript) {
  std::string chat = newThread();
  // A position of 0 is written out explicitly, which keeps it apart from a chat where no position
  // was set and the key is absent. Negative positions are refused.
  ASSERT_TRUE(SetChatRead(root, "group-abc", chat, 0));
  EXPECT_THAT(ts::ReadFile(chatPath("group-abc", chat) / "chat.json"), HasSubstr("\"read\": 0"));
  EXPECT_EQ(Msg(SetChatRead(root, "group-abc", chat, -1)), "已读位置不对。");

  std::vector<Line> lines{L(1, "2026-02-01T00:00:00Z", "bot-a", "hi"), L(2, "2026-02-01T00:05:00Z", "you", "topic")};
  // Title and updatedAt are worked out again from the new lines: "topic" is the first text by
  // "you", and 00:05 is the time of the last line. openedAt and the read position are carried over
  // from the old chat.json.
  ASSERT_TRUE(SaveChatLines(root, "group-abc", chat, lines));
  Chat c = readChat("group-abc", chat);
  EXPECT_EQ(c.Title, "topic");
  EXPECT_EQ(c.UpdatedAt, T("2026-02-01T00:05:00Z"));
  EXPECT_EQ(c.OpenedAt, T("2026-01-01T08:00:00Z"));  // kept
  EXPECT_EQ(c.Read, 0);
  EXPECT_EQ(*loadLines(chatPath("group-abc", chat) / "transcript.jsonl", "x"), lines);

  // An empty list is valid and clears the chat. With no lines to derive from, the title returns to
  // the placeholder and updatedAt falls back to openedAt, while the read position stays.
  ASSERT_TRUE(SaveChatLines(root, "group-abc", chat, {}));
  EXPECT_EQ(ts::ReadFile(chatPath("group-abc", chat) / "transcript.jsonl"), "");
  c = readChat("group-abc", chat);
  EXPECT_EQ(c.Title, "新对话");
  EXPECT_EQ(c.UpdatedAt, c.OpenedAt);
  EXPECT_EQ(c.Read, 0);
  // Rewritten through a temporary file and a rename: nothing is left behind.
  for (const auto& e : fs::directory_iterator(chatPath("group-abc", chat)))
    EXPECT_NE(e.path().filename().string().rfind(".tmp-", 0), 0u) << e.path();
}

// Walks through the refusals in turn: the last remaining chat, the current chat, a chat with
// lines, and a chat that does not exist. Only a spare chat without lines may go.
TEST_F(ChatStore, RemoveChatRefusals) {
  std::string first = newThread();
  EXPECT_EQ(Msg(RemoveChat(root, "group-abc", first)), "至少要留一轮对话。");
  auto second = CreateChat(root, "group-abc", T("2026-03-01T00:00:00Z"));
  ASSERT_TRUE(second) << Msg(second);
  EXPECT_THAT(second->ID, ::testing::MatchesRegex("chat-[a-z]{8}"));
  EXPECT_EQ(second->Title, "新对话");
  EXPECT_EQ(second->UpdatedAt, second->OpenedAt);
  // This also shows that a newly created chat becomes the active one, as nothing here selected it.
  EXPECT_EQ(Msg(RemoveChat(root, "group-abc", second->ID)), "不能删除当前对话。");
  ASSERT_TRUE(AppendChatLine(root, "group-abc", first, L(1, "2026-03-01T00:00:00Z", "you", "x")));
  ASSERT_TRUE(SetActiveChat(root, "group-abc", first));
  auto third = CreateChat(root, "group-abc", {});
  ASSERT_TRUE(third);
  // Makes both first and third inactive. First is then refused because of its line and not because
  // it is current, and third can be removed.
  ASSERT_TRUE(SetActiveChat(root, "group-abc", second->ID));
  EXPECT_EQ(Msg(RemoveChat(root, "group-abc", first)), "这轮对话已经有发言。");
  EXPECT_EQ(Msg(RemoveChat(root, "group-abc", "chat-zzzzzzzz")), "threads/group-abc/chats/chat-zzzzzzzz 无法读取。");
  EXPECT_EQ(Msg(SetActiveChat(root, "group-abc", "chat-zzzzzzzz")),
            "threads/group-abc/chats/chat-zzzzzzzz/chat.json 无法读取。");
  // A stored image does not count as a line: the chat is still removable, and its folder goes
  // together with the image.
  ASSERT_TRUE(SaveChatImage(root, "group-abc", third->ID, "image-1.png", "png"));
  EXPECT_TRUE(RemoveChat(root, "group-abc", third->ID));
  EXPECT_FALSE(fs::exists(chatPath("group-abc", third->ID)));
  EXPECT_EQ(Msg(CreateChat(root, "group-none", {})), "threads/group-none/thread.json 无法读取。");
}

// The stored active chat has no folder, but other chats exist, so loading must pick the most
// recently updated one and write the repair back to thread.json.
TEST_F(ChatStore, ActiveChatIsRepairedToTheNewestChat) {
  ts::WriteFile(threadPath("group-r") / "thread.json",
                R"({"id":"group-r","title":"","kind":"group","members":null,"openedAt":"2025-01-01T00:00:00Z","activeChat":"chat-gone"})");
  auto chat = [&](std::string id, std::string updated, std::string opened) {
    ts::WriteFile(chatPath("group-r", id) / "chat.json",
                  "{\"id\":\"" + id + "\",\"title\":\"t\",\"openedAt\":\"" + opened + "\",\"updatedAt\":\"" + updated + "\"}");
  };
  chat("chat-a", "2025-02-01T00:00:00Z", "2025-01-01T00:00:00Z");
  chat("chat-b", "0001-01-01T00:00:00Z", "2025-03-01T00:00:00Z");  // zero updatedAt: openedAt counts
  // Ties with chat-b: its zero updatedAt gives way to its openedAt, 2025-03-01, the same moment as
  // this updatedAt. The larger id then decides for chat-c.
  chat("chat-c", "2025-03-01T00:00:00+00:00", "2025-01-01T00:00:00Z");

  auto t = loadThread(root, "group-r");
  ASSERT_TRUE(t) << Msg(t);
  EXPECT_EQ(t->ActiveChat, "chat-c");  // equal times: the larger id
  EXPECT_EQ(t->Title, "group-r");      // an empty title gives the folder name
  ASSERT_EQ(t->Chats.size(), 3u);
  EXPECT_EQ(t->Chats[0].ID, "chat-a");  // by openedAt, then id
  EXPECT_EQ(t->Chats[1].ID, "chat-c");
  EXPECT_EQ(t->Chats[2].ID, "chat-b");
  threadFile tf;
  ASSERT_TRUE(readJSON(threadPath("group-r") / "thread.json", tf));
  EXPECT_EQ(tf.ActiveChat, "chat-c");
  // The file had "members": null. The repaired file holds an empty array instead.
  EXPECT_THAT(ts::ReadFile(threadPath("group-r") / "thread.json"), HasSubstr("\"members\": []"));
}

TEST_F(ChatStore, FirstChatIsMadeWhenNoneExists) {
  struct Case {
    std::string stored, wantPattern;
  };
  // With no chat folders at all, a usable stored id is kept and the chat is created under it. An
  // unusable or empty id is replaced by a generated one. MatchesRegex must match the whole id, so
  // " bad" cannot survive as part of it.
  const Case cases[] = {{"chat-kept", "chat-kept"}, {" bad", "chat-[a-z]{8}"}, {"", "chat-[a-z]{8}"}};
  for (const auto& c : cases) {
    ts::TempDir dir;
    ts::WriteFile(dir / "threads/dm-bot-x/thread.json",
                  R"({"id":"dm-bot-x","title":"X","kind":"direct","members":["you","bot-x"],"openedAt":"2025-06-01T12:00:00Z","activeChat":")" +
                      c.stored + "\"}");
    auto t = loadThread(dir.path(), "dm-bot-x");
    ASSERT_TRUE(t) << Msg(t);
    EXPECT_THAT(t->ActiveChat, ::testing::MatchesRegex(c.wantPattern));
    ASSERT_EQ(t->Chats.size(), 1u);
    // The new chat is dated by the thread's openedAt and not by the moment of loading.
    EXPECT_EQ(t->Chats[0].OpenedAt, T("2025-06-01T12:00:00Z"));
    EXPECT_EQ(ts::ReadFile(dir / "threads/dm-bot-x/chats" / t->ActiveChat / "transcript.jsonl"), "");
  }
}

TEST_F(ChatStore, ThreadFileChecks) {
  Thread t;
  t.ID = "group-k";
  // Kinds are matched exactly, so the capital letter is enough for a refusal.
  t.Kind = "Group";
  EXPECT_EQ(Msg(SaveThread(root, t)), "会话类型无法写入。");
  t.Kind = "group";
  t.Title = "K";
  t.OpenedAt = T("2026-01-01T00:00:00Z");
  t.Dir = "/tmp/shared";
  ASSERT_TRUE(SaveThread(root, t));
  std::string text = ts::ReadFile(threadPath("group-k") / "thread.json");
  auto tf = base::ParseJSON(text);
  ASSERT_TRUE(tf);
  // Collects the keys in file order. They are not alphabetical, so this pins the order in which
  // the fields are written.
  std::vector<std::string> keys;
  for (auto it = tf->begin(); it != tf->end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("id", "title", "kind", "members", "openedAt", "dir", "activeChat"));
  EXPECT_THAT(text, HasSubstr("\"members\": [],"));
  EXPECT_EQ(ts::Mode(threadPath("group-k") / "thread.json"), 0644u);

  ts::WriteFile(threadPath("group-k") / "thread.json", R"({"id":"group-k","kind":"Direct"})");
  EXPECT_EQ(Msg(loadThread(root, "group-k")), "threads/group-k/thread.json 无法读取。");
  EXPECT_EQ(Msg(SaveThread(root, t)), "ok");  // a decodable file with any kind is read for its activeChat
  // Saving has to read the existing file first. When that cannot be decoded, the save is refused
  // and does not overwrite it, unlike the case above where just the kind was wrong.
  ts::WriteFile(threadPath("group-k") / "thread.json", "{");
  EXPECT_EQ(Msg(SaveThread(root, t)), "threads/group-k/thread.json 无法读取。");
  EXPECT_EQ(Msg(AppendLine(root, "group-none", L(1, "2026-01-01T00:00:00Z", "you", "x"))),
            "threads/group-none/thread.json 无法读取。");
}

TEST_F(ChatStore, DamagedTranscriptFailsTheLoad) {
  std::string chat = newThread();
  fs::path file = chatPath("group-abc", chat) / "transcript.jsonl";
  const std::string good = R"({"id":1,"at":"2026-01-01T00:00:00Z","author":"you","content":"a"})";
  // Lines that are empty or hold only white space are skipped, so two records come back, not an
  // error.
  ts::WriteFile(file, good + "\n \t\r\n\n" + good + "\n");
  auto t = loadThread(root, "group-abc");
  ASSERT_TRUE(t) << Msg(t);
  EXPECT_EQ(t->Lines.size(), 2u);

  const std::string rel = "threads/group-abc/chats/" + chat + "/transcript.jsonl 无法读取。";
  // Ids beyond 2^53 would make the folder-wide counter wrap (or lose exactness).
  for (std::string bad : {"{", R"({"id":"1"})", R"({"id":1.5})", R"({"at":"yesterday"})", R"({"images":"a.png"})", "[1]",
                          R"({"id":9007199254740993,"author":"you","content":"a"})",
                          R"({"id":9223372036854775807,"author":"you","content":"a"})"}) {
    // The bad record stands between two good ones and ends with a newline. It therefore cannot
    // pass for a torn last write, which would be ignored, and the whole load must fail.
    ts::WriteFile(file, good + "\n" + bad + "\n" + good + "\n");
    EXPECT_EQ(Msg(loadThread(root, "group-abc")), rel) << bad;
  }
  // 9007199254740992 is 2^53, the largest id accepted; the list above has the next number, which
  // is refused.
  ts::WriteFile(file, good + "\n" + R"({"id":9007199254740992,"author":"you","content":"a"})" + "\n");
  auto top = loadThread(root, "group-abc");
  ASSERT_TRUE(top) << Msg(top);
  EXPECT_EQ(top->Lines.back().ID, kMaxLineID);
}

TEST_F(ChatStore, TranscriptReadingIsLenient) {
  std::string chat = newThread();
  fs::path file = chatPath("group-abc", chat) / "transcript.jsonl";
  // Keys matched without regard to case, unknown keys ignored, null leaves the field, invalid UTF-8
  // and lone surrogates become U+FFFD, a line of null is an empty line record.
  ts::WriteFile(file,
                "{\"ID\":4,\"Content\":\"x\",\"extra\":{\"a\":[1]},\"author\":null,\"images\":[null,\"gen-1.png\"]}\n"
                "{\"id\":5,\"content\":\"bad \xff byte \\udc00\"}\n"
                "{\"id\":6,\"content\":\"first\",\"content\":\"last\"}\n"
                "null\n");
  auto lines = loadLines(file, "x");
  ASSERT_TRUE(lines) << Msg(lines);
  ASSERT_EQ(lines->size(), 4u);
  EXPECT_EQ((*lines)[0].ID, 4);
  EXPECT_EQ((*lines)[0].Content, "x");
  EXPECT_EQ((*lines)[0].Author, "");
  // A null inside the array becomes an empty string and keeps its place, so the array still has
  // two entries.
  EXPECT_THAT((*lines)[0].Images, ElementsAre("", "gen-1.png"));
  EXPECT_EQ((*lines)[1].Content, "bad \uFFFD byte \uFFFD");
  EXPECT_EQ((*lines)[2].Content, "last");
  EXPECT_EQ((*lines)[3], Line{});
}

TEST_F(ChatStore, TornTailIsIgnoredAndTheNextAppendIsReadable) {
  std::string chat = newThread();
  fs::path file = chatPath("group-abc", chat) / "transcript.jsonl";
  const std::string l1 = R"({"id":1,"at":"2026-01-01T00:00:00Z","author":"you","content":"one"})";
  const std::string l2 = R"({"id":2,"at":"2026-01-01T00:01:00Z","author":"bot-a","content":"two"})";
  // The third record breaks off inside a key and has no newline, as after an interrupted write.
  // Loading must return the two whole records without an error.
  ts::WriteFile(file, l1 + "\n" + l2 + "\n" + R"({"id":3,"at":"2026-01-01T00:02:00Z","auth)");

  auto t = loadThread(root, "group-abc");
  ASSERT_TRUE(t) << Msg(t);
  ASSERT_EQ(t->Lines.size(), 2u);
  EXPECT_EQ(t->Lines[1].Content, "two");

  Line next = L(3, "2026-01-01T00:03:00Z", "you", "three");
  ASSERT_TRUE(AppendChatLine(root, "group-abc", chat, next));
  // The torn bytes are cut off before the new record is written. If it were simply added after
  // them, both would form one unreadable line in the middle of the file.
  EXPECT_EQ(ts::ReadFile(file), l1 + "\n" + l2 + "\n" + marshalUTF8(ToJSON(next)) + "\n");
  t = loadThread(root, "group-abc");
  ASSERT_TRUE(t) << Msg(t);
  ASSERT_EQ(t->Lines.size(), 3u);
  EXPECT_EQ(t->Lines[2], next);

  // A complete last record without its newline is kept, and the next line starts after it.
  ts::WriteFile(file, l1 + "\n" + l2);
  // The missing newline alone does not make a record torn; what counts is whether the tail is a
  // complete record. Here the append adds the newline and keeps l2.
  EXPECT_EQ(loadLines(file, "x")->size(), 2u);
  ASSERT_TRUE(AppendChatLine(root, "group-abc", chat, next));
  EXPECT_EQ(ts::ReadFile(file), l1 + "\n" + l2 + "\n" + marshalUTF8(ToJSON(next)) + "\n");
}

// A tail torn later in the run, after this process appended to the file (a write the file system
// took only in part, or another writer; here rewritten in place to the very same size), is mended
// before the next append as well.
TEST_F(ChatStore, TailTornAfterAnEarlierAppendIsMendedBeforeTheNext) {
  std::string chat = newThread();
  fs::path file = chatPath("group-abc", chat) / "transcript.jsonl";
  ASSERT_TRUE(AppendChatLine(root, "group-abc", chat, L(1, "2026-01-01T00:00:00Z", "you", "one")));
  ASSERT_TRUE(AppendChatLine(root, "group-abc", chat, L(2, "2026-01-01T00:01:00Z", "bot-a", "two")));
  std::string bytes = ts::ReadFile(file);
  const std::string first = bytes.substr(0, bytes.find('\n') + 1);
  ASSERT_EQ(bytes.substr(bytes.size() - 2), "}\n");
  // Overwrites the closing brace and the newline of the second record with two other bytes. That
  // record is now torn, but the file length is unchanged, so a remembered size would not reveal
  // it.
  bytes.replace(bytes.size() - 2, 2, "xx");
  {
    // In place: same file, same size.
    int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  Line next = L(3, "2026-01-01T00:02:00Z", "you", "three");
  ASSERT_TRUE(AppendChatLine(root, "group-abc", chat, next));
  // Record 2 is lost with its damaged tail; record 1 and the new one remain.
  EXPECT_EQ(ts::ReadFile(file), first + marshalUTF8(ToJSON(next)) + "\n");
  auto lines = loadLines(file, "x");
  ASSERT_TRUE(lines) << Msg(lines);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ(lines->back(), next);
}

TEST_F(ChatStore, TheLargestLineAWriterAcceptsReadsBack) {
  std::string chat = newThread();
  Line big = L(1, "2026-01-01T00:00:00Z", "you", "");
  // The bytes of a record whose content is empty: keys, time, author and punctuation. What is left
  // up to kMaxLineRecordBytes can go to the content.
  const size_t overhead = marshalUTF8(ToJSON(big)).size();
  // Fills the record to exactly the limit: the 4 bytes held back are two for "é" in UTF-8 and two
  // for the escaped line break. One more "y" is then one byte too many.
  big.Content = std::string(kMaxLineRecordBytes - overhead - 4, 'x') + "é\n";  // "\n" encodes as two bytes
  ASSERT_TRUE(AppendChatLine(root, "group-abc", chat, big));
  Line over = big;
  over.Content += "y";
  EXPECT_EQ(Msg(AppendChatLine(root, "group-abc", chat, over)), "这条发言太长，无法写入。");
  EXPECT_EQ(Msg(SaveChatLines(root, "group-abc", chat, {over})), "这条发言太长，无法写入。");
  auto lines = loadLines(chatPath("group-abc", chat) / "transcript.jsonl", "x");
  ASSERT_TRUE(lines) << Msg(lines);
  // The refused save of the longer line must have left the stored transcript as it was.
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0], big);
  // The reader's limit has to stay above the writer's, or a line could be accepted and then make
  // its transcript unreadable.
  static_assert(kMaxLineRecordBytes < kMaxJSONLineBytes);
}

// Once the line is in the transcript, the append has to report success. An error would invite the
// caller to send the line again and store it twice, so the failed chat.json update is logged
// instead.
TEST_F(ChatStore, AStoredLineIsReportedAsStoredEvenWhenChatJsonCannotBeUpdated) {
  std::string chat = newThread();
  Chat c = readChat("group-abc", chat);
  c.Title = std::string(16 * 1024, 't');  // a chat.json far larger than one transcript line
  ASSERT_TRUE(writeJSON(chatPath("group-abc", chat) / "chat.json", ToJSON(c)));
  std::vector<std::string> logged;
  base::SetLogSink([&](std::string_view line) { logged.emplace_back(line); });

  // Files may grow to 4 KiB: the line fits, the rewritten chat.json does not.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the file size limit raises SIGXFSZ, which by default ends the process. With the
  // signal ignored, the write fails with an error that the store can handle.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowers just the soft limit. The hard limit stays, so the process may raise the soft one again
  // afterwards.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto s = AppendChatLine(root, "group-abc", chat, L(1, "2026-01-01T00:00:00Z", "you", "hello"));
  // The limit is lifted before the signal handler returns to normal, so at no point is the small
  // limit in force with the default action.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  base::SetLogSink({});

  EXPECT_TRUE(s) << Msg(s);
  EXPECT_EQ(loadLines(chatPath("group-abc", chat) / "transcript.jsonl", "x")->size(), 1u);
  // A successful update would have stored the line's 00:00:00Z, so 08:00:00Z shows that the old
  // chat.json is still complete and in place.
  EXPECT_EQ(readChat("group-abc", chat).UpdatedAt, T("2026-01-01T08:00:00Z"));  // unchanged
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr("chat.json"));
}


// A batch of read positions runs beside the program's own writes: a chat whose chat.json is
// written after the batch read it keeps that write, and the others get their positions.
struct MeanwhileWrite {
  static inline std::string target;  // the temporary files of this chat folder
  static inline fs::path root;
  static inline std::string thread, chat;
  static inline std::atomic<bool> done{false};
  static int Hook(const char* step, const char* path) {
    // The append below writes temporary files in the same folder and so enters this hook again.
    // Setting done before that call stops the recursion. The exchange comes last in the condition,
    // so steps on other paths do not use up the one shot.
    if (std::string_view(step) == "write" && std::string_view(path).starts_with(target) && !done.exchange(true)) {
      EXPECT_TRUE(AppendChatLine(root, thread, chat, L(9, "2026-03-01T00:00:00Z", "you", "刚刚写的")));
    }
    return 0;
  }
};

TEST_F(ChatStore, ReadPositionsBesideTheProgramKeepWhatItWroteMeanwhile) {
  const std::string first = newThread("group-abc", "chat-one");
  const std::string second = newThread("group-def", "chat-two");
  ASSERT_TRUE(AppendChatLine(root, "group-abc", first, L(1, "2026-02-01T00:00:00Z", "you", "旧的")));
  MeanwhileWrite::target = (chatPath("group-abc", first) / ".tmp-").string();
  MeanwhileWrite::root = root;
  MeanwhileWrite::thread = "group-abc";
  MeanwhileWrite::chat = first;
  // Static state outlives a test, so the flag is cleared in case the test runs more than once in a
  // process.
  MeanwhileWrite::done = false;
  base::SetFileStepHook(MeanwhileWrite::Hook);
  const std::vector<base::Status> out =
      SetChatReads(root, {{"group-abc", first, 1}, {"group-def", second, 4}});
  base::SetFileStepHook(nullptr);
  // Without this check the test could pass without the append having happened in between, and
  // would then prove nothing.
  ASSERT_TRUE(MeanwhileWrite::done);
  ASSERT_EQ(out.size(), 2u);
  // Each entry has its own status, in the order of the request: the chat changed in between is
  // refused, while the other still gets position 4.
  EXPECT_EQ(Msg(out[0]), std::string(kChatWrittenMeanwhileText));
  EXPECT_EQ(Msg(out[1]), "ok");
  const Chat kept = readChat("group-abc", first);
  EXPECT_EQ(kept.Title, "旧的");
  EXPECT_EQ(kept.UpdatedAt, T("2026-03-01T00:00:00Z"));  // the meanwhile write is there
  EXPECT_EQ(readChat("group-def", second).Read, 4);
  for (const auto& e : fs::directory_iterator(chatPath("group-abc", first)))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
}

}  // namespace
}  // namespace store

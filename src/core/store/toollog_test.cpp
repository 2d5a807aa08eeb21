/*
 * Exercises the tool log on a temporary folder: the bytes and modes written, reading back, refused
 * input, a torn last line and records above the size bound. The fixture gives each test a fresh
 * root with one thread. The tests append through AppendToolLog or write the log by hand, then
 * compare what ReadToolLogs returns. Error texts are compared word for word, so rewording a
 * message means changing it here too.
 */
#include "store/toollog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/disk.h"
#include "store/jsonl.h"
#include "testing/support.h"

namespace store {
namespace {

namespace ts = testing_support;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Folds success into "ok", so that one comparison covers both the outcome and the text.
std::string Msg(const base::Status& s) { return s ? std::string("ok") : s.error().message; }

class ToolLogs : public ::testing::Test {
 protected:
  // The order of these members matters: root is initialised from tmp, and file from root.
  ts::TempDir tmp;
  fs::path root = tmp.path();
  fs::path file = root / "threads/group-a/private/bot-a.jsonl";
  // An empty object is enough, because AppendToolLog only checks that thread.json exists.
  void SetUp() override { ts::WriteFile(root / "threads/group-a/thread.json", "{}"); }
};

TEST_F(ToolLogs, AppendAndReadBack) {
  ToolLog bare;
  bare.At = *base::ParseRFC3339("2026-04-01T10:00:00.123Z");
  bare.Chat = "chat-x";
  bare.Name = "list_files";
  ASSERT_TRUE(AppendToolLog(root, "group-a", "bot-a", bare));
  // Pins the key order and shows that empty fields and a zero line number are left out.
  EXPECT_EQ(ts::ReadFile(file), "{\"at\":\"2026-04-01T10:00:00.123Z\",\"chat\":\"chat-x\",\"name\":\"list_files\"}\n");
  EXPECT_EQ(ts::Mode(file), 0600u);
  EXPECT_EQ(ts::Mode(file.parent_path()), 0700u);

  ToolLog full = bare;
  full.At = {};  // now
  full.Arguments = R"({"path":"a.txt"})";
  full.Result = "line\n<ok>";
  full.Error = "失败";
  full.Line = 42;
  ASSERT_TRUE(AppendToolLog(root, "group-a", "bot-a", full));
  auto logs = ReadToolLogs(root, "group-a", "bot-a");
  ASSERT_TRUE(logs) << logs.error().message;
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0], bare);
  EXPECT_FALSE((*logs)[1].At.IsZero());
  // The stored time cannot be known beforehand, so it is copied over to let the comparison cover
  // the remaining fields.
  full.At = (*logs)[1].At;
  EXPECT_EQ((*logs)[1], full);
  EXPECT_THAT(ts::ReadFile(file), ::testing::HasSubstr(R"("name":"list_files","arguments":"{\"path\":\"a.txt\"}","result":"line\n<ok>","error":"失败","line":42})"));

  // Blank lines between records are skipped; a missing log is empty.
  ts::WriteFile(file, ts::ReadFile(file) + "\n  \n" + ts::ReadFile(file));
  // The two records were written twice with blank lines between: 2 + 2 = 4.
  EXPECT_EQ(ReadToolLogs(root, "group-a", "bot-a")->size(), 4u);
  EXPECT_TRUE(ReadToolLogs(root, "group-a", "bot-b")->empty());
}

TEST_F(ToolLogs, Refusals) {
  ToolLog blank;
  blank.Name = " \t";
  // Both the name and the thread are wrong here; the message shows that the name is checked first.
  EXPECT_EQ(Msg(AppendToolLog(root, "group-none", "bot-a", blank)), "没有可写入的工具记录。");
  EXPECT_FALSE(fs::exists(root / "threads/group-none"));
  ToolLog log;
  log.Name = "x";
  EXPECT_EQ(Msg(AppendToolLog(root, "group-none", "bot-a", log)), "threads/group-none/thread.json 无法读取。");
  EXPECT_FALSE(fs::exists(root / "threads/group-none/private"));
  EXPECT_EQ(Msg(AppendToolLog("", "group-a", "bot-a", log)), "还没有配置目录。");
  EXPECT_EQ(Msg(AppendToolLog(root, "group-a", "bot a ", log)), "这个标识不能当作文件夹名称。");
  auto r = ReadToolLogs(root, "group-a", "..");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "这个标识不能当作文件夹名称。");

  // The second line is complete JSON with a name of the wrong type, which fails the whole read
  // although the first record is good.
  ts::WriteFile(file, "{\"name\":\"a\"}\n{\"name\":1}\n");
  r = ReadToolLogs(root, "group-a", "bot-a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "threads/group-a/private/bot-a.jsonl 无法读取。");
}

TEST_F(ToolLogs, TornTailKeepsEarlierRecords) {
  // The last line breaks off inside a key and has no newline. It must neither fail the read nor
  // spoil the record appended after it.
  ts::WriteFile(file, "{\"name\":\"a\"}\n{\"name\":\"b\",\"res");
  auto r = ReadToolLogs(root, "group-a", "bot-a");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  ToolLog c;
  c.Name = "c";
  ASSERT_TRUE(AppendToolLog(root, "group-a", "bot-a", c));
  r = ReadToolLogs(root, "group-a", "bot-a");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].Name, "c");
}

TEST_F(ToolLogs, OversizedRecordsAreCutToFitAndReadBack) {
  ToolLog exact;
  exact.At = *base::ParseRFC3339("2026-04-01T10:00:00Z");
  exact.Name = "read_file";
  exact.Result = "r";
  // Encoded bytes around the one-letter Result. Filling it with the bound minus this overhead
  // makes the record land exactly on the bound.
  const size_t overhead = marshalUTF8(ToJSON(exact)).size() - 1;
  exact.Result = std::string(kMaxToolLogRecordBytes - overhead, 'r');  // exactly the bound: kept whole
  ASSERT_TRUE(AppendToolLog(root, "group-a", "bot-a", exact));

  ToolLog big = exact;
  big.Arguments = std::string(100, 'a');
  big.Result = std::string(kMaxToolLogRecordBytes, '\x01');  // six bytes each when encoded
  big.Result += "é";
  ASSERT_TRUE(AppendToolLog(root, "group-a", "bot-a", big));

  auto r = ReadToolLogs(root, "group-a", "bot-a");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], exact);
  const ToolLog& cut = (*r)[1];
  // Only the longest text is cut; the 100 bytes of Arguments stay whole.
  EXPECT_EQ(cut.Arguments, big.Arguments);
  EXPECT_EQ(cut.Result.substr(cut.Result.size() - 3), "…");
  EXPECT_LT(cut.Result.size(), big.Result.size());
  const size_t written = marshalUTF8(ToJSON(cut)).size();
  EXPECT_LE(written, kMaxToolLogRecordBytes);
  // A unit of this text costs six bytes, so up to five bytes of the budget can stay unused; 8
  // leaves slight slack.
  EXPECT_GT(written, kMaxToolLogRecordBytes - 8);  // cut no more than needed
  static_assert(kMaxToolLogRecordBytes < kMaxJSONLineBytes);
}

}  // namespace
}  // namespace store

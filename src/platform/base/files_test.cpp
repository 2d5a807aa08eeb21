/*
 * Tests the file helpers against real temporary folders. The writers are checked for content,
 * modes and leftover temporary files, both after success and after a failed or interrupted write.
 * The listing is checked with links, hidden names and a very long path, and the appends with many
 * threads at once.
 */
#include "base/files.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/json.h"
#include "testing/helpers.h"
#include "testing/support.h"

namespace base {
namespace {

namespace ts = testing_support;

// Finds leftovers by the default prefix of AtomicOptions; files written with another prefix are
// not seen.
std::vector<std::string> tempFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".tmp-", 0) == 0) out.push_back(e.path().filename());
  return out;
}

TEST(WriteAtomic, CreatesParentsWithModesAndReplaces) {
  ts::TempDir dir;
  auto path = dir / "a" / "b" / "record.json";
  ASSERT_TRUE(WriteAtomic(path, "one", 0644));
  EXPECT_EQ(ts::ReadFile(path), "one");
  EXPECT_EQ(ts::Mode(path), 0644u);
  EXPECT_EQ(ts::Mode(dir / "a"), 0700u);
  // The second write narrows the mode from 0644 to 0600: the new file brings its own mode and does
  // not take over that of the file it replaces.
  ASSERT_TRUE(WriteAtomic(path, "two", 0600));
  EXPECT_EQ(ts::ReadFile(path), "two");
  EXPECT_EQ(ts::Mode(path), 0600u);
  EXPECT_TRUE(tempFiles(path.parent_path()).empty());

  AtomicOptions opt;
  opt.tempPrefix = ".mcp-auth-";
  opt.tempSuffix = ".json";
  ASSERT_TRUE(WriteAtomic(dir / "x.json", "{}", 0600, opt));
  EXPECT_EQ(ts::ReadFile(dir / "x.json"), "{}");
}

TEST(WriteAtomic, FailedRenameLeavesNoTemporaryFile) {
  ts::TempDir dir;
  auto target = dir / "target";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be renamed over
  auto r = WriteAtomic(target, "data", 0644);
  ASSERT_FALSE(r);
  EXPECT_TRUE(tempFiles(dir.path()).empty());
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

// Content handed over in pieces of any size arrives whole and in order; a fill that fails midway
// (after more than one batch was written) leaves the old content and no temporary file.
TEST(WriteAtomic, PiecesArriveInOrderAndAFailedFillLeavesTheOldContent) {
  ts::TempDir dir;
  auto path = dir / "chat" / "transcript.jsonl";
  ASSERT_TRUE(WriteAtomic(path, "old\n", 0644));
  const std::string big(3 << 20, 'x');  // larger than a batch: written straight through
  std::string expected;
  auto fill = [&](bool failAtEnd) {
    // failAtEnd is copied because it is a parameter of the outer lambda and is gone by the time
    // WriteAtomicPieces calls the inner one. The other names outlive both.
    return [&, failAtEnd](const PutBytes& put) -> Status {
      // The same fill serves both runs, so the text gathered in the failed run must not carry
      // over.
      expected.clear();
      for (int i = 0; i < 30000; ++i) {
        std::string line = "{\"id\":" + std::to_string(i) + "}\n";
        // The 15000 lines before this one come to 183890 bytes, less than a batch, so they are
        // still waiting when the piece of 3145729 bytes arrives. If it were written before they
        // are flushed, the order would break and the comparison with expected would fail.
        if (i == 15000) line = big + "\n";
        expected += line;
        if (auto s = put(line); !s) return s;
      }
      if (failAtEnd) return Fail("这一行写不进去。");
      return Ok();
    };
  };
  auto failed = WriteAtomicPieces(path, 0644, fill(true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "这一行写不进去。");
  EXPECT_EQ(ts::ReadFile(path), "old\n");
  EXPECT_TRUE(tempFiles(path.parent_path()).empty());

  ASSERT_TRUE(WriteAtomicPieces(path, 0600, fill(false)));
  EXPECT_EQ(ts::ReadFile(path), expected);
  EXPECT_EQ(ts::Mode(path), 0600u);
  EXPECT_TRUE(tempFiles(path.parent_path()).empty());
}

// A writer killed at random moments leaves the old or the new record, never anything else.
TEST(WriteAtomic, SurvivesKillAtRandomMoments) {
  ts::TempDir dir;
  auto path = dir / "record.json";
  // The two records differ in letter and length, so a cut or mixed file equals neither of them.
  const std::string a = MarshalUTF8(Json{{"v", std::string(3000, 'a')}}, 2) + "\n";
  const std::string b = MarshalUTF8(Json{{"v", std::string(5000, 'b')}}, 2) + "\n";
  ASSERT_TRUE(WriteAtomic(path, a, 0644));
  // The fixed seed repeats the same sequence of delays, up to 3 milliseconds each, though where
  // the writer is stopped still varies with scheduling.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> delay(0, 3000);
  for (int round = 0; round < 200; ++round) {
    auto writer = ts::Helper::Fork([&] {
      // Starts with b, so the first write already changes the content, and then alternates without
      // end until the writer is stopped.
      for (int i = 0;; ++i) WriteAtomic(path, i % 2 ? a : b, 0644);
    });
    ASSERT_TRUE(writer.ok()) << writer.error();
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    writer.Stop();
    std::string got = ts::ReadFile(path);
    ASSERT_TRUE(got == a || got == b) << "round " << round << " read " << got.size() << " bytes";
    ASSERT_TRUE(ParseJSON(got));
    for (auto& t : tempFiles(dir.path())) fs::remove(dir / t);  // left by the killed writer
  }
}

TEST(ReadText, DropsExactlyOneFinalNewline) {
  ts::TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"a\n\n", "a\n"}, {"", ""}, {"a", "a"}, {"a\r\n", "a\r"}, {"\n", ""}};
  for (const auto& [content, want] : cases) {
    ts::WriteFile(dir / "f", content);
    auto r = ReadText(dir / "f");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, want);
  }
  auto missing = ReadText(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST(Files, ExistenceAndFolderListing) {
  ts::TempDir dir;
  fs::create_directories(dir / "list" / "b");
  fs::create_directories(dir / "list" / "a");
  fs::create_directories(dir / "list" / ".hidden");
  fs::create_directories(dir / "elsewhere");
  ts::WriteFile(dir / "list" / "file", "x");
  // A link to a folder outside the list: it must be left out without follow and appear with it.
  fs::create_directory_symlink(dir / "elsewhere", dir / "list" / "link");

  EXPECT_TRUE(FileExists(dir / "list" / "file"));
  EXPECT_FALSE(FileExists(dir / "list" / "a"));
  EXPECT_FALSE(FileExists(dir / "nothing"));

  auto plain = ListFolderNames(dir / "list", false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (std::vector<std::string>{"a", "b"}));
  auto followed = ListFolderNames(dir / "list", true);
  ASSERT_TRUE(followed);
  EXPECT_EQ(*followed, (std::vector<std::string>{"a", "b", "link"}));
  auto missing = ListFolderNames(dir / "none", false);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

// Entries are examined relative to the open folder: a folder whose path is near the system's limit
// lists every folder in it instead of silently leaving out those it could not examine.
TEST(Files, ListingNearThePathLimitIsComplete) {
  ts::TempDir dir;
  fs::path p = dir.path();
  const std::string seg(200, 'd');
  // Each round adds 201 bytes, a slash and 200 letters, and stops while the last part still fits
  // in one file name. With PATH_MAX at 4096 and a start of 30 bytes, it ends at 3849, and the
  // final part of 146 letters brings the path to 3996.
  while (p.string().size() + seg.size() + 1 < PATH_MAX - 100) {
    p /= seg;
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
  }
  p /= std::string(PATH_MAX - 100 - p.string().size() - 1, 'e');  // the folder's path: PATH_MAX - 100 bytes
  ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // The folder's path, a slash and this name exceed PATH_MAX: 3996 + 1 + 250 = 4247 against 4096.
  // The entry can therefore be created and examined only relative to the open folder.
  const std::string name(250, 'n');
  ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
  ASSERT_EQ(::mkdirat(fd, "a", 0700), 0);
  // The result is kept and checked after the long-named folder is removed through fd, so a failed
  // check does not leave behind an entry that its full path cannot reach.
  auto names = ListFolderNames(p, false);
  ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  ::close(fd);
  ASSERT_TRUE(names) << names.error().message;
  EXPECT_EQ(*names, (std::vector<std::string>{"a", name}));
}

TEST(AppendLine, AppendsWholeLinesFromManyThreads) {
  ts::TempDir dir;
  auto path = dir / "log.jsonl";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread writes its own letter, so a line with two letters in it would show that
      // records were interleaved.
      std::string line = std::string(1000, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(AppendLine(path, line, 0644));
    });
  for (auto& t : threads) t.join();
  std::string all = ts::ReadFile(path);
  // 8 threads with 50 lines of 1001 bytes give 400400 bytes. A lost or partial line changes the
  // sum, and the fixed length lets the loop below step from line to line.
  ASSERT_EQ(all.size(), 8u * 50u * 1001u);
  for (size_t i = 0; i < all.size(); i += 1001) {
    char c = all[i];
    EXPECT_EQ(all.substr(i, 1000), std::string(1000, c));
    EXPECT_EQ(all[i + 1000], '\n');
  }
  EXPECT_EQ(ts::Mode(path), 0644u);
}

}  // namespace
}  // namespace base

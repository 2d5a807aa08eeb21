#include "store/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "store/chat.h"
#include "testing/support.h"

namespace store {
namespace {

TEST(Text, ReadsLikeAString) {
  const std::string s = "第一行 line";
  for (const Text& t : {Text(s), Text::Packed(s)}) {
    EXPECT_EQ(t, s);
    EXPECT_EQ(t, "第一行 line");
    EXPECT_EQ(t, std::string_view(s));
    EXPECT_EQ(t.size(), s.size());
    EXPECT_EQ(t.c_str()[t.size()], '\0');
    EXPECT_EQ(std::string(t), s);
    EXPECT_EQ(t.find("line"), s.find("line"));
    EXPECT_EQ("> " + t + " <", "> " + s + " <");
    EXPECT_LT(t, "第二");
    EXPECT_EQ(base::Json(t), base::Json(s));
  }
  Text empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_STREQ(empty.c_str(), "");
  EXPECT_EQ(Text::Packed(""), "");
}

// Texts never change under another holder: copies share the bytes, every change makes new ones.
TEST(Text, ChangesNeverReachOtherCopies) {
  struct Case {
    const char* name;
    void (*change)(Text&);
    const char* want;
  };
  const Case cases[] = {
      {"assign", [](Text& t) { t = "other"; }, "other"},
      {"append", [](Text& t) { t += "，续"; }, "original，续"},
      {"append char", [](Text& t) { t += '!'; }, "original!"},
      {"clear", [](Text& t) { t.clear(); }, ""},
      {"move away", [](Text& t) { Text gone(std::move(t)); t = "fresh"; }, "fresh"},
  };
  for (bool packed : {false, true}) {
    for (const auto& c : cases) {
      Text a = packed ? Text::Packed("original") : Text("original");
      Text b = a;
      EXPECT_EQ(a.data(), b.data()) << c.name;  // shared, not copied
      c.change(b);
      EXPECT_EQ(b, c.want) << c.name;
      EXPECT_EQ(a, "original") << c.name;
    }
  }
}

TEST(Text, PackedTextsOutliveTheirThreadAndEachOther) {
  std::vector<Text> kept;
  std::vector<std::string> want;
  // More than the first blocks hold, and one text larger than any block, so the thread moves on
  // to new blocks while earlier texts are still held.
  std::thread worker([&] {
    for (int i = 0; i < 3000; ++i) {
      std::string s(1000 + i % 7, char('a' + i % 26));
      s += std::to_string(i);
      kept.push_back(Text::Packed(s));
      want.push_back(std::move(s));
    }
    std::string huge(size_t{70} << 20, 'h');
    kept.push_back(Text::Packed(huge));
    want.push_back(std::move(huge));
  });
  worker.join();
  EXPECT_TRUE(kept[0].SharesBlockWith(kept[1]));
  EXPECT_FALSE(kept.front().SharesBlockWith(kept.back()));
  // Dropping every other text, across threads, leaves the rest readable.
  std::vector<std::thread> droppers;
  for (int k = 0; k < 4; ++k)
    droppers.emplace_back([copies = std::vector<Text>(kept.begin() + k, kept.end())]() mutable { copies.clear(); });
  for (size_t i = 0; i < kept.size(); i += 2) kept[i].clear();
  for (auto& t : droppers) t.join();
  for (size_t i = 1; i < kept.size(); i += 2) ASSERT_EQ(kept[i], want[i]) << i;
}

// Authors and model names repeat on every line: equal values made on one thread share their
// bytes, and a change to one copy still makes bytes of its own.
TEST(Text, SharedValuesRepeatWithoutNewBytes) {
  Text a = Text::Shared("bot-alpha"), b = Text::Shared("bot-alpha"), c = Text::Shared("bot-beta");
  EXPECT_TRUE(a.SharesBlockWith(b));
  EXPECT_FALSE(a.SharesBlockWith(c));
  EXPECT_TRUE(Text::Shared("").empty());
  b += "-2";
  EXPECT_EQ(a, "bot-alpha");
  EXPECT_EQ(b, "bot-alpha-2");
  EXPECT_TRUE(a.SharesBlockWith(Text::Shared("bot-alpha")));

  Text other;
  std::thread([&] { other = Text::Shared("bot-alpha"); }).join();
  EXPECT_EQ(other, a);
}

TEST(Text, LinesOfOneTranscriptShareABlock) {
  testing_support::TempDir dir;
  std::filesystem::path file = dir.path() / "transcript.jsonl";
  std::ofstream(file) << R"({"id":1,"at":"2025-01-01T00:00:00Z","author":"you","content":"你好 \"world\"\n"})" "\n"
                      << R"({"id":2,"at":"2025-01-01T00:00:01Z","author":"bot","content":"回答","reasoning":"想"})" "\n";
  auto lines = loadLines(file, "t");
  ASSERT_TRUE(lines) << lines.error().message;
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].Content, "你好 \"world\"\n");
  EXPECT_EQ((*lines)[1].Reasoning, "想");
  EXPECT_TRUE((*lines)[0].Content.SharesBlockWith((*lines)[1].Content));
}

}  // namespace
}  // namespace store

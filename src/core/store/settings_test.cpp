/*
 * Pins down how settings survive a trip through settings.json in a temporary folder. The cases
 * mostly compare whole file texts, so key order, indentation and the closing newline are part of
 * what is tested. They write a file by hand, load it with readSettings, change the struct, store
 * it with SaveSettings and look at the bytes. Loading and saving are checked separately on damaged
 * files because the two treat a blank file differently.
 */
#include "store/settings.h"

#include <gtest/gtest.h>

#include "testing/support.h"

namespace store {
namespace {

using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(Settings, MissingFile) {
  TempDir dir;
  auto s = readSettings(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, Settings{});
  Settings in;
  in.ActiveThread = "dm-bot-abcdefgh";
  in.Appearance = "dark";
  ASSERT_TRUE(SaveSettings(dir.path(), in));
  EXPECT_EQ(ReadFile(dir / "settings.json"), R"({
  "activeThread": "dm-bot-abcdefgh",
  "appearance": "dark",
  "preventSleep": false
}
)");
  EXPECT_EQ(Mode(dir / "settings.json"), 0644u);
  EXPECT_EQ(SaveSettings("", in).error().message, "还没有配置目录。");
}

TEST(Settings, MergeKeepsForeignKeysAndSorts) {
  TempDir dir;
  WriteFile(dir / "settings.json", R"({"zeta": {"b": 1, "a": [ {"y": true, "x": null} ]}, "autoUpdate": true,
    "appearance": "light", "updateChannel": "preview", "big": 12345678901234567890, "f": 1.50, "n": 3,
    "roles": {"fallback": {"provider": "p", "model": "m"}}, "Alpha": "A"})");
  auto read = readSettings(dir.path());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(read->AutoUpdate);
  EXPECT_EQ(read->Roles.Fallback.Model, "m");
  Settings s = *read;
  // "system" and "stable" are outside the values SaveSettings writes, so the two keys already in
  // the file have to disappear.
  s.Appearance = "system";
  s.UpdateChannel = "stable";
  s.PreventSleep = true;
  s.Lanes = Lanes{true, {{"p", "m"}}, {}, {{"p", "v"}}};
  s.UpdateChecked = "2026-01-02T03:04:05Z";
  ASSERT_TRUE(SaveSettings(dir.path(), s));
  // Byte-wise sorting puts "Alpha" before "autoUpdate". The objects inside "zeta" are sorted too,
  // while "roles" and "lanes" keep provider ahead of model.
  std::string first = ReadFile(dir / "settings.json");
  EXPECT_EQ(first, R"({
  "Alpha": "A",
  "autoUpdate": true,
  "big": 12345678901234567890,
  "f": 1.5,
  "lanes": {
    "set": true,
    "text": [
      {
        "provider": "p",
        "model": "m"
      }
    ],
    "video": [
      {
        "provider": "p",
        "model": "v"
      }
    ]
  },
  "n": 3,
  "preventSleep": true,
  "roles": {
    "fallback": {
      "provider": "p",
      "model": "m"
    },
    "vision": {},
    "image": {}
  },
  "updateChecked": "2026-01-02T03:04:05Z",
  "zeta": {
    "a": [
      {
        "x": null,
        "y": true
      }
    ],
    "b": 1
  }
}
)");
  // Saving over its own output must not change a byte.
  ASSERT_TRUE(SaveSettings(dir.path(), s));
  EXPECT_EQ(ReadFile(dir / "settings.json"), first);
  auto back = readSettings(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Lanes, s.Lanes);
  EXPECT_TRUE(back->AutoUpdate);

  // Lanes never arranged and empty roles leave the file.
  s.Lanes.Set = false;
  s.Roles = {};
  ASSERT_TRUE(SaveSettings(dir.path(), s));
  std::string text = ReadFile(dir / "settings.json");
  EXPECT_EQ(text.find("\"lanes\""), std::string::npos);
  EXPECT_EQ(text.find("\"roles\""), std::string::npos);
}

TEST(Settings, BlankAndBrokenFiles) {
  TempDir dir;
  WriteFile(dir / "settings.json", " \n\t ");
  EXPECT_EQ(readSettings(dir.path()).error().message, "settings.json 无法读取。");
  // Whitespace fails to load, but SaveSettings starts from an empty object when the trimmed text
  // is empty.
  ASSERT_TRUE(SaveSettings(dir.path(), Settings{}));
  EXPECT_EQ(ReadFile(dir / "settings.json"), "{\n  \"preventSleep\": false\n}\n");

  // An array, a cut-off object and a bare string give nothing to merge into, so the file must stay
  // as it was.
  for (std::string bad : {"[1, 2]", "{\"a\":", "\"text\""}) {
    WriteFile(dir / "settings.json", bad);
    EXPECT_EQ(SaveSettings(dir.path(), Settings{}).error().message, "settings.json 无法读取。") << bad;
    EXPECT_EQ(ReadFile(dir / "settings.json"), bad);
  }
  // Valid JSON of the wrong type: a string where a bool belongs fails in FromJSON and is reported
  // like broken text.
  WriteFile(dir / "settings.json", R"({"preventSleep": "yes"})");
  EXPECT_EQ(readSettings(dir.path()).error().message, "settings.json 无法读取。");

  fs::remove(dir / "settings.json");
  fs::create_directories(dir / "settings.json/x");
  EXPECT_EQ(SaveSettings(dir.path(), Settings{}).error().message, "settings.json 无法读取。");
}

}  // namespace
}  // namespace store

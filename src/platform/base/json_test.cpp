/*
 * Tests the JSON codec from both ends: the exact text it writes, and what it accepts or refuses
 * when reading. Written text is checked against literal strings, read back by ParseJSON and, in
 * one test, by Python as an independent reader. The decoding tests use two small records, Inner
 * and Outer, whose FromJSON functions are picked up by DecodeText, so one call runs parsing, key
 * lookup and type checks together.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "testing/helpers.h"
#include "testing/support.h"

namespace base {
namespace {

TEST(MarshalUTF8, WritesRawUTF8AndOnlyTheStoreEscapes) {
  // "<>&", U+2028, an emoji, U+0001 and a backslash followed by u0041.
  std::string s = "<>&\xE2\x80\xA8\xF0\x9F\x98\x80\x01\\u0041";
  Json v = Json::object();
  v["text"] = s;
  EXPECT_EQ(MarshalUTF8(v), "{\"text\":\"<>&\xE2\x80\xA8\xF0\x9F\x98\x80\\u0001\\\\u0041\"}");

  auto back = ParseJSON(MarshalUTF8(v));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["text"].get<std::string>(), s);
}

TEST(MarshalUTF8, PythonReadsBackTheSameString) {
  testing_support::TempDir dir;
  std::string s = "<>&\xE2\x80\xA8\xF0\x9F\x98\x80\x01\\u0041";
  Json v = Json::object();
  v["text"] = s;
  auto path = dir / "record.json";
  ASSERT_TRUE(WriteAtomic(path, MarshalUTF8(v, 2) + "\n", 0644));
  auto out = dir / "out.txt";
  testing_support::HelperOptions python;
  // With -c the arguments after the program text start at sys.argv[1], so that is the record and
  // sys.argv[2] the output. Python writes the string as bytes, which leaves no newline or locale
  // conversion to hide a difference.
  python.argv = {"python3", "-c",
                 "import json,sys; d=json.load(open(sys.argv[1], encoding='utf-8')); "
                 "open(sys.argv[2], 'wb').write(d['text'].encode('utf-8'))",
                 path.string(), out.string()};
  python.fds = {{2, 2}};
  std::string error;
  auto status = testing_support::RunHelper(python, std::chrono::seconds(60), &error);
  ASSERT_TRUE(status) << error;
  ASSERT_EQ(*status, 0);
  EXPECT_EQ(testing_support::ReadFile(out), s);
}

TEST(MarshalUTF8, InvalidBytesBecomeReplacementCharacters) {
  Json v = Json::object();
  // FF cannot occur in UTF-8, and E4 B8 is a three-byte character missing its last byte, so three
  // marks are expected.
  v["a"] = std::string("x\xFFy\xE4\xB8z");
  // One U+FFFD per bad byte, never an exception.
  EXPECT_EQ(MarshalUTF8(v), "{\"a\":\"x\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBDz\"}");
}

TEST(MarshalUTF8, IndentAndShortEscapes) {
  Json v = Json::object();
  v["b"] = "\"\\\b\f\n\r\t\x1f";
  v["a"] = Json::array();
  EXPECT_EQ(MarshalUTF8(v, 2), "{\n  \"b\": \"\\\"\\\\\\b\\f\\n\\r\\t\\u001f\",\n  \"a\": []\n}");
}

TEST(MarshalEscaped, EscapesHTMLAndLineSeparators) {
  Json v = Json::object();
  // The two separators stand side by side to show that skipping the bytes of one lands exactly on
  // the start of the next.
  v["h"] = "a<b>&\xE2\x80\xA8\xE2\x80\xA9";
  EXPECT_EQ(MarshalEscaped(v), "{\"h\":\"a\\u003cb\\u003e\\u0026\\u2028\\u2029\"}");
}

TEST(SortKeys, SortsFreeFormObjectsBytewise) {
  // Byte order puts C (0x43) before a (0x61) and b (0x62), and é last because its first byte is
  // 0xC3. The object inside the array has to be sorted as well.
  Json v = Json::parse(R"({"b":1,"a":{"z":1,"B":2},"é":0,"C":[{"y":1,"x":2}]})");
  EXPECT_EQ(MarshalUTF8(SortKeys(v)), R"({"C":[{"x":2,"y":1}],"a":{"B":2,"z":1},"b":1,"é":0})");
}

TEST(ParseJSON, IsLenientAboutBrokenText) {
  auto lone = ParseJSON(R"({"a":"x\ud800y","b":"\ud83d\ude00"})");
  ASSERT_TRUE(lone);
  EXPECT_EQ((*lone)["a"].get<std::string>(), "x\xEF\xBF\xBDy");
  EXPECT_EQ((*lone)["b"].get<std::string>(), "\xF0\x9F\x98\x80");

  auto bad = ParseJSON("{\"a\":\"\xFF\"}");
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["a"].get<std::string>(), "\xEF\xBF\xBD");

  EXPECT_FALSE(ParseJSON("{\"a\":"));
  // 20000 open brackets exceed kMaxJSONDepth (10000), so the text is refused before the parser
  // runs.
  EXPECT_FALSE(ParseJSON(std::string(20000, '[')));
  // An escaped backslash before "u" is not an escape.
  auto esc = ParseJSON(R"({"a":"\\ud800"})");
  ASSERT_TRUE(esc);
  EXPECT_EQ((*esc)["a"].get<std::string>(), "\\ud800");
}

struct Inner {
  std::string name;
  int64_t count = 0;
};
Status FromJSON(const Json& j, Inner& v) {
  ObjectReader r(j);
  if (auto s = r.Get("name", v.name); !s) return s;
  return r.Get("count", v.count);
}

// The defaults "keep" and 7 differ from an empty string and zero, so a field that was wrongly
// reset shows up in the checks.
struct Outer {
  std::string title = "keep";
  bool on = false;
  int n = 7;
  double ratio = 0;
  Time at;
  std::vector<std::string> list;
  bool listPresent = false;
  std::optional<Inner> inner;
  std::map<std::string, std::string> env;
};
Status FromJSON(const Json& j, Outer& v) {
  ObjectReader r(j);
  // The list is built before the loop starts, so each Get runs even if an earlier one failed. The
  // first failure in this order is returned, and other fields may already be set by then.
  for (auto s : {r.Get("title", v.title), r.Get("on", v.on), r.Get("n", v.n), r.Get("ratio", v.ratio),
                 r.Get("at", v.at), r.Get("list", v.list), r.Get("inner", v.inner), r.Get("env", v.env)})
    if (!s) return s;
  // Find rather than Has: a list that is present but null counts as present too.
  v.listPresent = r.Find("list") != nullptr;
  return Ok();
}

// A file cut off inside a long string: the error quotes only the start of what was read.
TEST(ParseJSON, AnErrorQuotesLittleOfTheText) {
  const std::string secret(3000, 'x');
  // The text ends inside the string, so the parser's message would quote the whole 3000
  // characters.
  auto r = ParseJSON("{\"instructions\":\"" + secret);
  ASSERT_FALSE(r);
  EXPECT_LT(r.error().message.size(), 300u) << r.error().message;
  EXPECT_NE(r.error().message.find("xxxx…"), std::string::npos) << r.error().message;
  auto shortOne = ParseJSON("{\"a\": nope}");
  ASSERT_FALSE(shortOne);
  // A quote of 40 characters or fewer is kept whole. The parser gives up at the o, where null
  // would need a u.
  EXPECT_NE(shortOne.error().message.find("last read: '\"a\": no'"), std::string::npos) << shortOne.error().message;
}

TEST(ObjectReader, LenientRules) {
  struct Case {
    const char* json;
    bool ok;
    std::string title;
    int n;
    bool listPresent;
    size_t listSize;
  };
  const Case cases[] = {
      {R"({})", true, "keep", 7, false, 0},                                   // missing keys keep values
      {R"({"title":null,"n":null})", true, "keep", 7, false, 0},              // null leaves the field
      {R"({"TITLE":"upper","N":3})", true, "upper", 3, false, 0},             // case-insensitive
      {R"({"Title":"fold","title":"exact"})", true, "exact", 7, false, 0},    // exact match first
      {R"({"unknown":[1,2],"list":[]})", true, "keep", 7, true, 0},           // present but empty
      {R"({"list":["a",null,"b"]})", true, "keep", 7, true, 3},
      {R"({"n":1.5})", false, "", 0, false, 0},                               // no silent truncation
      {R"({"n":99999999999})", false, "", 0, false, 0},                       // out of range
      {R"({"title":5})", false, "", 0, false, 0},
      {R"({"list":"x"})", false, "", 0, false, 0},
      {R"({"on":"true"})", false, "", 0, false, 0},
      {R"({"at":"yesterday"})", false, "", 0, false, 0},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so the defaults are there to be kept or overwritten.
    Outer o;
    auto s = DecodeText(c.json, o);
    EXPECT_EQ(s.has_value(), c.ok) << c.json;
    // Refused texts are checked for failure alone; the values in their rows are placeholders.
    if (!c.ok || !s) continue;
    EXPECT_EQ(o.title, c.title) << c.json;
    EXPECT_EQ(o.n, c.n) << c.json;
    EXPECT_EQ(o.listPresent, c.listPresent) << c.json;
    EXPECT_EQ(o.list.size(), c.listSize) << c.json;
  }
}

TEST(ObjectReader, NestedRecordsMapsAndTimes) {
  Outer o;
  // "Name" reaches name through the case-insensitive pass, and the whole number 2 is accepted for
  // a double.
  ASSERT_TRUE(DecodeText(
      R"({"inner":{"Name":"x","count":3},"env":{"b":"2","a":"1"},"at":"2024-05-06T07:08:09.5+08:00","ratio":2})", o));
  ASSERT_TRUE(o.inner);
  EXPECT_EQ(o.inner->name, "x");
  EXPECT_EQ(o.inner->count, 3);
  EXPECT_EQ(o.env.size(), 2u);
  // The offset and the half second must survive; the time is not converted to UTC.
  EXPECT_EQ(FormatRFC3339Nano(o.at), "2024-05-06T07:08:09.5+08:00");
  EXPECT_EQ(o.ratio, 2.0);

  Outer bad;
  // An error inside a nested record has to come out through the optional that holds it.
  EXPECT_FALSE(DecodeText(R"({"inner":{"count":"3"}})", bad));
  EXPECT_FALSE(DecodeText(R"({"inner":[1]})", bad));
}

}  // namespace
}  // namespace base

/*
 * Exercises skill parsing on literal strings, then library loading and the skill tool on real
 * folders in a temporary directory. The Skill helper writes those folders, and SkillModel plays a
 * scripted model so that a whole agent run can be checked without a real one.
 */
#include "agent/skill.h"

#include <gtest/gtest.h>

#include "agentkit/agent.h"
#include "testing/support.h"

namespace agent {
namespace {

namespace ts = testing_support;

// Takes a string rather than a char because "长" is three bytes in UTF-8.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(SkillFile, BomAndCrlfReadLikeTheirLfTwin) {
  std::string lf = "---\nname: x\ndescription: 读表格\n---\n# 表格\n\n第一步\n";
  // The three leading bytes are the UTF-8 byte order mark. Left in place, it would hide the
  // opening "---" and the description with it.
  std::string crlf = "\xEF\xBB\xBF---\r\nname: x\r\ndescription: 读表格\r\n---\r\n# 表格\r\n\r\n第一步\r\n";
  EXPECT_EQ(splitSkill(crlf), splitSkill(lf));
  // Trimming affects the ends of the body, while the blank line inside it stays.
  EXPECT_EQ(splitSkill(lf), std::make_pair(std::string("读表格"), std::string("# 表格\n\n第一步")));
  EXPECT_EQ(SkillFront(crlf), "读表格");
}

TEST(SkillFile, DescriptionRulesOfBothReaders) {
  // Both readers get the same text because their fallbacks differ. With a heading first, the turn
  // takes "# 标题" while the store skips it for "正文第一行". With bad YAML, the turn keeps the block as
  // body and so shows "---", while the store reads past it to "body".
  struct Case {
    const char* name;
    std::string text;
    std::string turn;   // parseSkillMarkdown's description
    std::string store;  // SkillFront
  } cases[] = {
      {"no description, heading first", "---\nname: x\n---\n\n# 标题\n正文第一行\n", "# 标题", "正文第一行"},
      {"bad yaml", "---\n: [\n---\n# H\nbody\n", "---", "body"},
      {"no closing line", "---\ndescription: d\n", "---", "---"},
      {"nothing at all", " \n\n", "myskill", ""},
      {"no front matter", "\n  你好  \n", "你好", "你好"},
      {"non-text description", "---\ndescription: [a, b]\n---\nbody\n", "---", "body"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSkillMarkdown("myskill", "/tmp", c.text).front.description, c.turn) << c.name;
    EXPECT_EQ(SkillFront(c.text), c.store) << c.name;
  }
  // Front matter that doesn't decode stays in the content, so the model still sees everything that
  // was written; the final newline is all that goes.
  auto bad = parseSkillMarkdown("s", "/tmp", "---\n: [\n---\n# H\nbody\n");
  EXPECT_EQ(bad.content, "---\n: [\n---\n# H\nbody");
}

TEST(SkillFile, LongDescriptionIsCutByCharacters) {
  auto cut = parseSkillMarkdown("s", "/tmp", "---\ndescription: " + Repeat("长", 200) + "\n---\nbody");
  // The limit counts characters, not bytes: 200 of them take 600 bytes, and 160 remain plus the
  // ellipsis. A description of exactly 160 is left whole, with no ellipsis.
  EXPECT_EQ(cut.front.description, Repeat("长", 160) + "…");
  auto whole = parseSkillMarkdown("s", "/tmp", "---\ndescription: " + Repeat("长", 160) + "\n---\nbody");
  EXPECT_EQ(whole.front.description, Repeat("长", 160));
  EXPECT_EQ(SkillFront("---\ndescription: " + Repeat("长", 200) + "\n---\n"), Repeat("长", 200));
}

TEST(SkillFile, ValidIDs) {
  for (const char* ok : {"pdf", "ext--web", "技能", "a.b"}) EXPECT_TRUE(validSkillID(ok)) << ok;
  // The loop variable is a std::string so that the NUL case keeps its three bytes. As a C string
  // it would shrink to "a", which is a valid id.
  for (std::string bad : std::vector<std::string>{"", ".", "..", " a", "a ", "a/b", "a\\b", std::string("a\0b", 3)}) EXPECT_FALSE(validSkillID(bad)) << bad;
}

void Skill(const ts::TempDir& tmp, const std::string& rel, const std::string& text) {
  std::filesystem::create_directories(tmp / rel);
  ts::WriteFile(tmp / rel / "SKILL.md", text);
}

TEST(SkillBackend, BotSkillsShadowExtensionSkills) {
  ts::TempDir tmp;
  Skill(tmp, "skills/pdf", "---\ndescription: 自己的 PDF\n---\n自己的正文");
  Skill(tmp, "skills/sheet", "表格正文");
  Skill(tmp, "ext/pdf", "扩展的 PDF");
  Skill(tmp, "ext/web", "---\ndescription: 网页\n---\n网页正文");
  std::filesystem::create_directories(tmp / "skills/empty");  // no SKILL.md
  // Of these names two load: " pdf " after trimming, and "sheet". The second "pdf" is a duplicate,
  // ".." is not a valid id, "empty" has a folder but no SKILL.md, and "missing" has no folder.
  auto loaded = newSkillBackend((tmp / "skills").string(), {" pdf ", "pdf", "..", "empty", "sheet", "missing"},
                                {{"pdf", (tmp / "ext/pdf").string()}, {" ext--web ", " " + (tmp / "ext/web").string()}, {"x", " "}});
  ASSERT_TRUE(loaded.any);
  auto list = loaded.backend->List(base::Context::Background());
  ASSERT_TRUE(list);
  // Two own skills plus one extension: the extension's "pdf" is already taken, and "x" has a blank
  // folder.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "pdf");
  EXPECT_EQ((*list)[0].description, "自己的 PDF");
  EXPECT_EQ((*list)[1].name, "sheet");
  EXPECT_EQ((*list)[1].description, "表格正文");
  // The id comes from the source's name, not from its folder, which is called "web".
  EXPECT_EQ((*list)[2].name, "ext--web");
  ASSERT_EQ(loaded.extras.size(), 1u);
  // Name and folder are both recorded trimmed, though they were passed with spaces.
  EXPECT_EQ(loaded.extras[0], (SkillSource{"ext--web", (tmp / "ext/web").string()}));
  auto pdf = loaded.backend->Get(base::Context::Background(), "pdf");
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->content, "自己的正文");
  // The folder shows which "pdf" won, independently of its text.
  EXPECT_EQ(pdf->base_dir, (tmp / "skills/pdf").string());
  auto missing = loaded.backend->Get(base::Context::Background(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "没有这个技能：nope");
}

// A model that asks for two skills and then answers with what the tool gave back.
class SkillModel : public agentkit::ChatBackend {
 public:
  base::Result<agentkit::ModelMessage> Generate(const base::Context&, const std::vector<agentkit::ModelMessage>& msgs,
                                                const agentkit::CallOptions& opts) override {
    // Names pile up over both model calls, so the test looks at the first entry and not at the
    // count.
    for (const auto& t : opts.tools) tools.push_back(t.name);
    if (msgs.back().role == agentkit::kRoleTool) {
      // Both tool calls go out in one reply, so their results are the last two messages, in call
      // order: "sheet", then "nope".
      results = {msgs[msgs.size() - 2].content, msgs.back().content};
      return agentkit::AssistantMessage("完");
    }
    agentkit::ToolCall a{std::nullopt, "c1", "function", {"skill", R"({"name":"sheet"})"}};
    agentkit::ToolCall b{std::nullopt, "c2", "function", {"skill", R"({"name":"nope"})"}};
    return agentkit::AssistantMessage("", {a, b});
  }
  base::Result<agentkit::StreamReader> Stream(const base::Context&, const std::vector<agentkit::ModelMessage>&,
                                              const agentkit::CallOptions&) override {
    // Streaming fails on purpose, so the test depends on the run going through Generate.
    return base::Fail("不用流式");
  }
  std::vector<std::string> tools;
  std::vector<std::string> results;
};

TEST(SkillHandler, SkillToolOrNothing) {
  ts::TempDir tmp;
  Skill(tmp, "skills/sheet", "表格正文");
  Request r;
  // The spaces check that skillHandler trims the folder before it is used.
  r.SkillDir = " " + (tmp / "skills").string() + " ";
  r.Skills = {"sheet"};
  auto on = skillHandler(base::Context::Background(), r);
  ASSERT_TRUE(on.on);
  ASSERT_TRUE(on.middleware);

  auto model = std::make_shared<SkillModel>();
  agentkit::AgentConfig cfg;
  cfg.name = "bot";
  cfg.model = model;
  cfg.middlewares = {on.middleware};
  auto agent = agentkit::NewChatModelAgent(cfg);
  ASSERT_TRUE(agent);
  agentkit::Runner runner({*agent, false, nullptr});
  auto events = runner.Run(base::Context::Background(), {agentkit::UserMessage("做表")});
  while (auto ev = events.Next()) ASSERT_FALSE(ev->err) << ev->err->message;
  EXPECT_EQ(model->tools.front(), "skill");
  ASSERT_EQ(model->results.size(), 2u);
  EXPECT_NE(model->results[0].find("表格正文"), std::string::npos);
  // An unknown skill doesn't end the run: the library's error text reaches the model as an
  // ordinary tool result.
  EXPECT_EQ(model->results[1], "没有这个技能：nope");

  Request none;
  none.SkillDir = (tmp / "skills").string();
  none.Skills = {"missing"};
  // Neither the bot's name nor the extra folder exists, so the library stays empty and the handler
  // must report skills as off.
  none.ExtraSkills = {{"x", (tmp / "nowhere").string()}};
  auto off = skillHandler(base::Context::Background(), none);
  EXPECT_FALSE(off.on);
  EXPECT_FALSE(off.middleware);
  EXPECT_TRUE(off.extras.empty());
}

}  // namespace
}  // namespace agent

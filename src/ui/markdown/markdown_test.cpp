/*
 * Checks the Markdown parser, its cache and its drawing. Parse results are turned into short
 * strings by the Show functions and compared whole, so a case fails on a wrong block, span, style
 * or order alike. The cache tests count parses instead of looking inside. The drawn tests run a
 * headless host, draw frames and then read back what the host reports as texts and links, so a
 * frame has to be drawn before anything is looked up.
 */
#include "markdown/markdown.h"

#include <gtest/gtest.h>

#include <functional>

#include "gui/host.h"

namespace markdown {
namespace {

// The structure of a document in a compact notation: blocks by kind, spans with their styles.
std::string Spans(const gui::RichContent& rc) {
  // Marks come in a fixed order (weight, size, italic, strike, code, mono, colour, link), each
  // followed by a space, with the text last. `**a**` gives "[w700 a]", and a line break gives a
  // span holding the raw newline. Expected strings must keep this order.
  std::string out;
  for (const gui::Span& s : rc.spans) {
    out += "[";
    if (s.weight > 0) out += "w" + std::to_string(s.weight) + " ";
    if (s.size > 0) out += "s" + std::to_string(int(s.size)) + " ";
    if (s.italic) out += "i ";
    if (s.strike) out += "del ";
    if (s.code) out += "code ";
    if (s.mono) out += "mono ";
    if (s.hasColor) out += "c ";
    if (!s.link.empty()) out += "<" + s.link + "> ";
    out += s.text + "]";
  }
  return out;
}

// Leaf kinds return from the switch. Containers and images fall through to the code below it,
// which recurses into the children.
std::string Show(const Block& b) {
  switch (b.kind) {
    case BlockKind::Paragraph: return "P" + Spans(*b.rich);
    case BlockKind::Heading: return "H" + std::to_string(b.level) + Spans(*b.rich);
    case BlockKind::Rule: return "HR";
    case BlockKind::Literal: return std::string(b.mono ? "MONO(" : "LIT(") + b.text + ")";
    case BlockKind::Code: return "CODE(" + b.language + "|" + b.text + ")";
    case BlockKind::Table: {
      std::string out = "TABLE" + std::to_string(b.columns) + "(";
      // One letter per column, so the aligns of `|---|--:|:-:|` read "lrc" ahead of the first row.
      for (CellAlign a : b.aligns) out += a == CellAlign::Right ? "r" : a == CellAlign::Center ? "c" : "l";
      for (const auto& row : b.rows) {
        out += "|";
        // A row shorter than the table holds null cells, shown as "_": `| 1 | 2 |` under three
        // columns becomes "[1][2]_". The null check has to come before the dereference.
        for (const auto& cell : row) out += cell ? Spans(*cell) : std::string("_");
      }
      return out + ")";
    }
    default: break;
  }
  // A block with an image path is shown by that path whatever its kind, so this test comes before
  // the containers are named. What is left and is not a quote, list or item prints as SPLIT.
  if (!b.image.empty()) return "IMG(" + b.image + ")";
  std::string out = b.kind == BlockKind::Quote ? "QUOTE{" : b.kind == BlockKind::List ? "LIST{" : b.kind == BlockKind::Item ? "ITEM{" : "SPLIT{";
  for (size_t i = 0; i < b.children.size(); ++i) out += (i ? "," : "") + Show(b.children[i]);
  return out + "}";
}

// Top-level blocks are joined by a space and nested ones by a comma, which lets an expected string
// tell "QUOTE{P[quoted]} HR" from a rule inside the quote. A document without blocks gives the
// empty string.
std::string Show(const Document& d) {
  std::string out;
  for (size_t i = 0; i < d.blocks.size(); ++i) out += (i ? " " : "") + Show(d.blocks[i]);
  return out;
}

// Knows one member, 小助手, and one kind of local image, which makes mentions and chat images
// predictable without an application behind them.
Context TestContext() {
  Context c;
  c.splitMentions = [](std::string_view text) {
    std::vector<MentionPart> parts;
    const std::string name = "小助手";
    size_t a = 0;
    // Positions are bytes. The name takes 9 bytes in UTF-8, so in "hi @小助手 there" the mention is
    // found at 3 and the search goes on at 3 + 1 + 9 = 13, where " there" starts.
    for (size_t at; (at = text.find("@" + name, a)) != std::string_view::npos; a = at + 1 + name.size()) {
      // No empty plain part is made when a mention opens the text or directly follows another one.
      if (at > a) parts.push_back(MentionPart{std::string(text.substr(a, at - a))});
      parts.push_back(MentionPart{"", true, name, true, gui::Color{10, 20, 30, 255}});
    }
    if (a < text.size()) parts.push_back(MentionPart{std::string(text.substr(a))});
    return parts;
  };
  // Destinations that do not start with "chat-" are refused, and the parser then shows the image's
  // alt text, or its address when there is no alt text.
  c.localImage = [](std::string_view dest) -> std::optional<std::string> {
    if (dest.rfind("chat-", 0) == 0) return std::string(dest);
    return std::nullopt;
  };
  return c;
}

// Some expectations are easy to misread. List numbers are written as "1. " and "2. " even when the
// source says 0 twice, and `3)` becomes "3. ". The four backslashes in the `bs` case are two in
// the Markdown and one after Markdown's own unescaping, which is enough to lose the link. Links
// that are not accepted keep their text without an address, and one with neither an accepted
// address nor text vanishes.
TEST(Markdown, BlocksAndSpansOfTheEdgeCases) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"  \n\t ", ""},
      {"plain words", "P[plain words]"},
      {"[a]: https://x.test", "LIT([a]: https://x.test)"},
      {"# Title\n### Small", "H1[w600 s15 Title] H3[w600 s14 Small]"},
      {"one\ntwo", "P[one][\n][two]"},
      {"***both*** ~~gone~~ `a\\*b`", "P[w700 i both][ ][del gone][ ][code a\\*b]"},
      {"[ftp](ftp://x.test/f) [](https://x.test/p)", "P[ftp][ ][<https://x.test/p> https://x.test/p]"},
      {"[bad](<https://x.test/a b>) [bs](https://x.test/a\\\\b)", "P[bad][ ][bs]"},
      {"see https://x.test/page now", "P[see ][<https://x.test/page> https://x.test/page][ now]"},
      {"<mail@x.test>", "P[mail@x.test]"},
      {"0. a\n0. b", "LIST{ITEM{P[1. ][a]},ITEM{P[2. ][b]}}"},
      {"3) c", "LIST{ITEM{P[3. ][c]}}"},
      {"- x", "LIST{ITEM{P[• ][x]}}"},
      {"- [x] done", "LIST{ITEM{P[• [x] ][done]}}"},
      {"- a\n  - b", "LIST{ITEM{P[• ][a],LIST{ITEM{P[• ][b]}}}}"},
      {"-", "LIST{ITEM{LIT(•)}}"},
      {"| a | b | c |\n|---|--:|:-:|\n| 1 | 2 |", "TABLE3(lrc|[w600 a][w600 b][w600 c]|[1][2]_)"},
      {"x ![](chat-1.png) y", "SPLIT{P[x ],IMG(chat-1.png),P[ y]}"},
      {"![alt text](https://x.test/i.png) ![](https://x.test/j.png)", "P[alt text][ ][https://x.test/j.png]"},
      {"hi @小助手 there", "P[hi ][w600 c @小助手][ there]"},
      {"\\* &amp; x", "P[* & x]"},
      {"```  go  \nfmt.Println()\n```", "CODE(go|fmt.Println())"},
      {"    indented", "CODE(|indented)"},
      {"> quoted\n\n---", "QUOTE{P[quoted]} HR"},
      {"<div>\nhi\n</div>", "LIT(<div>\nhi\n</div>)"},
  };
  const Context ctx = TestContext();
  for (const Case& c : cases) {
    // The source text is printed on a mismatch, and EXPECT lets the remaining cases run.
    EXPECT_EQ(Show(Parse(c.text, ctx)), c.want) << c.text;
  }
}

// An empty result means the address is refused. Accepted ones come back trimmed at both ends but
// otherwise as typed, capitals included. A space, backslash or control character inside refuses
// the whole address instead of being removed.
TEST(Markdown, HttpURLAcceptsOnlyCleanWebAddresses) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" https://x.test/a?b=1 ", "https://x.test/a?b=1"},
      {"HTTP://X.test", "HTTP://X.test"},
      {"javascript:alert(1)", ""},
      {"file:///etc/passwd", ""},
      {"ftp://x.test", ""},
      {"https://", ""},
      {"https:///path", ""},
      {"https://x.test/a b", ""},
      {"https://x.test/a\\b", ""},
      {"https://x.test/\x01", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HttpURL(c.in), c.want) << c.in;
}

// The same id with the same text must not parse again. The same id with new text must, and must
// return the new document.
TEST(Markdown, CacheParsesAMessageOnceUntilItsTextChanges) {
  Cache cache;
  const Context ctx = TestContext();
  cache.Get("m1", "**a**", ctx);
  cache.Get("m1", "**a**", ctx);
  EXPECT_EQ(cache.parses(), 1u);
  EXPECT_EQ(Show(cache.Get("m1", "**a** b", ctx)), "P[w700 a][ b]");
  EXPECT_EQ(cache.parses(), 2u);
}

TEST(Markdown, CacheParsesAMessageAgainUnderAnotherLook) {
  // Members joining, leaving or renamed change how the same text is cut at mentions.
  Cache cache;
  // No mention splitter is set here, so the mention stays part of the plain text. The id and text
  // are the same in both calls, which leaves the differing look number as the reason for the
  // second parse.
  Context noMembers;
  noMembers.look = 1;
  Context withMember = TestContext();
  withMember.look = 2;
  EXPECT_EQ(Show(cache.Get("m1", "hi @小助手", noMembers)), "P[hi @小助手]");
  EXPECT_EQ(Show(cache.Get("m1", "hi @小助手", withMember)), "P[hi ][w600 c @小助手]");
  EXPECT_EQ(cache.parses(), 2u);
  cache.Get("m1", "hi @小助手", withMember);
  EXPECT_EQ(cache.parses(), 2u);
}

// Kept documents are bounded by the bytes of their texts too: a few huge replies do not stay
// parsed and laid out long after they were shown, while many ordinary ones do.
TEST(Markdown, CacheKeepsFewHugeTextsAndManySmallOnes) {
  Cache cache;
  const Context ctx = TestContext();
  // Just over half the byte limit: two such texts already exceed kCacheBytes, so four cannot all
  // be kept although their number is tiny.
  const std::string huge(kCacheBytes / 2 + 1, 'a');
  for (int i = 0; i < 4; ++i) cache.Get("huge" + std::to_string(i), huge + std::to_string(i), ctx);
  EXPECT_LE(cache.size(), 2u);
  cache.Get("huge3", huge + "3", ctx);  // the latest is still kept
  EXPECT_EQ(cache.parses(), 4u);
  // huge3 is still held when these start, so together they are one more than the entry limit
  // allows. The size must settle at exactly that limit.
  for (size_t i = 0; i < kCacheEntries; ++i) cache.Get("m" + std::to_string(i), "a short line " + std::to_string(i), ctx);
  EXPECT_EQ(cache.size(), kCacheEntries);
  // One huge text on its own is kept while it is the latest.
  cache.Get("alone", std::string(kCacheBytes * 2, 'b'), ctx);
  // Read after the first Get, so an unchanged count shows that the second one found the text,
  // although it alone is twice the byte limit.
  const uint64_t parses = cache.parses();
  cache.Get("alone", std::string(kCacheBytes * 2, 'b'), ctx);
  EXPECT_EQ(cache.parses(), parses);
}

// Draws a text headless in a column of the given width (as a reply's bubble would hold it).
class Drawn {
 public:
  Drawn() {
    auto h = gui::Host::Open(gui::HostOptions{.width = 600, .height = 500, .headless = true, .readSystemPrefs = false});
    // A constructor cannot use ASSERT_TRUE, which returns from the function it stands in, so the
    // failure is recorded with EXPECT_TRUE.
    EXPECT_TRUE(h) << h.error().message;
    if (h) host = std::move(*h);
    // Opened addresses are recorded instead of being handed to a browser. The callback holds
    // `this`, so the object must stay where it is while the host lives.
    host->SetLinkOpener([this](const std::string& url) { opened.push_back(url); });
  }
  // The cache key is "m" for whatever text is given, so drawing another text replaces the earlier
  // document, as an edited message would. Two frames are drawn per call.
  void Draw(const std::string& text, float width = 400) {
    for (int i = 0; i < 2; ++i) {
      host->DrawFrame([&](gui::Frame& f) {
        // A content column of the given width holding a bubble as wide as its text, as a reply's row does.
        gui::Element& root = f.Column().Padding(20).AlignItems(gui::Align::Start);
        gui::Element& col = f.Column().Width(width).MinWidth(0).AlignItems(gui::Align::Start);
        gui::Element& bubble = f.Column().Padding(8, 12).Radius(16).Fill(f.theme().surface);
        bubble.Add(markdownText(f, cache, "m", text, TestContext()));
        col.Add(bubble);
        root.Add(col);
        f.Render(root);
        if (probe) probe(bubble);
      });
    }
  }
  // The results point into the host's own list. Read them before drawing again.
  std::vector<const gui::A11yEntry*> Role(const std::string& role) const {
    std::vector<const gui::A11yEntry*> out;
    for (const gui::A11yEntry& e : host->Accessibility()) {
      if (e.role == role) out.push_back(&e);
    }
    return out;
  }

  std::unique_ptr<gui::Host> host;
  Cache cache;
  std::vector<std::string> opened;
  std::function<void(gui::Element&)> probe;
};

// A reply of thousands of blocks, or a table of thousands of rows, in a list's row lays out only
// what is near the view, wherever the list is scrolled, and shows the right part there: the first
// at the top, the last at the end, and in between what the row's height puts there.
TEST(MarkdownDrawn, ALongReplyInAListRowLaysOutOnlyWhatIsNearTheView) {
  auto h = gui::Host::Open(gui::HostOptions{.width = 600, .height = 500, .headless = true, .readSystemPrefs = false});
  ASSERT_TRUE(h) << h.error().message;
  gui::Host& host = **h;
  constexpr int kParts = 3000;
  std::string paragraphs, table = "| 行 | 内容 |\n|---|---|\n";
  // Each paragraph and each table row starts with "第 i 段", which lets one reader of part numbers
  // serve both texts.
  for (int i = 0; i < kParts; ++i) {
    paragraphs += "第 " + std::to_string(i) + " 段：这一段有一些文字，足够折成两三行，some English words as well.\n\n";
    table += "| 第 " + std::to_string(i) + " 段 | 单元格 |\n";
  }
  for (const std::string& text : {paragraphs, table}) {
    SCOPED_TRACE(text == table ? "table" : "paragraphs");
    // A fresh cache per text, since both are drawn under the key "m".
    Cache cache;
    // The list has three rows: a short one, the long reply, and another short one. The neighbours
    // show whether the list really reached the top or the end.
    auto draw = [&] {
      host.DrawFrame([&](gui::Frame& f) {
        gui::ListSpec spec;
        spec.count = 3;
        spec.followEnd = false;
        spec.rowKey = [](size_t i) { return std::to_string(i); };
        spec.build = [&](size_t i) -> gui::Element& {
          gui::Element& row = f.Column().Padding(8, 20).MinWidth(0);
          if (i == 1) {
            row.Add(markdownText(f, cache, "m", text, TestContext()));
          } else {
            row.Add(f.Text(i == 0 ? "上一条" : "下一条"));
          }
          return row;
        };
        gui::Element& root = f.Column();
        root.Add(f.List("chat", std::move(spec)).Grow());
        f.Render(root);
      });
    };
    // These pointers lead into the cached document. They stay good because the draws ask the same
    // cache for the same key, text and look, so the document is not parsed again.
    std::vector<gui::RichContent*> texts;
    for (const Block& b : cache.Get("m", text, TestContext()).blocks) {
      if (b.rich) texts.push_back(b.rich.get());
      for (const auto& row : b.rows)
        for (const auto& cell : row)
          if (cell) texts.push_back(cell.get());
    }
    // The texts one frame lays out: their kept layouts are dropped, a frame drawn, and counted.
    auto laidOut = [&] {
      for (gui::RichContent* rc : texts) rc->layouts = {};
      draw();
      int n = 0;
      for (gui::RichContent* rc : texts) n += rc->layouts[0] != nullptr;
      return n;
    };
    // The part numbers whose boxes overlap the 500-point view, in the host's order. A box at y =
    // -10 with height 18 counts; one at y = -20 ends at -2 and does not.
    auto shown = [&] {
      std::vector<int> out;
      for (const gui::A11yEntry& e : host.Texts()) {
        int i = -1;
        if (std::sscanf(e.label.c_str(), "第 %d 段", &i) == 1 && e.box.y + e.box.h > 0 && e.box.y < 500) out.push_back(i);
      }
      return out;
    };
    auto has = [&](const std::string& label) {
      for (const gui::A11yEntry& e : host.Texts())
        if (e.label == label) return true;
      return false;
    };
    // Puts the pointer over the list so that the wheel turns reach it.
    host.MouseMove(300, 250);
    for (int i = 0; i < 3; ++i) draw();
    EXPECT_TRUE(has("上一条"));
    std::vector<int> top = shown();
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(top.front(), 0);
    // 300 is a tenth of the 3000 paragraphs, and about a twentieth of the table's 6002 cells (3000
    // rows and the header, two cells each).
    EXPECT_LT(laidOut(), 300);

    // Far down the reply: the part there, in order and without a gap.
    for (int i = 0; i < 25; ++i) {
      host.Wheel(-60);
      draw();
    }
    std::vector<int> middle = shown();
    ASSERT_GE(middle.size(), 3u);
    EXPECT_GT(middle.front(), 100);
    // The view must be inside the reply, not already at its end, or the check for gaps would say
    // nothing about the middle.
    EXPECT_LT(middle.back(), kParts - 1);
    // Consecutive numbers rule out a gap, a repeated part and a wrong order at once.
    for (size_t k = 1; k < middle.size(); ++k) EXPECT_EQ(middle[k], middle[k - 1] + 1);
    EXPECT_LT(laidOut(), 300);

    // The end: the last part, then the row after the reply.
    for (int i = 0; i < 400; ++i) {
      host.Wheel(-200);
      draw();
    }
    for (int i = 0; i < 3; ++i) draw();
    std::vector<int> end = shown();
    ASSERT_FALSE(end.empty());
    EXPECT_EQ(end.back(), kParts - 1);
    EXPECT_TRUE(has("下一条"));
    EXPECT_LT(laidOut(), 300);
    // Back to the top.
    for (int i = 0; i < 400; ++i) {
      host.Wheel(200);
      draw();
    }
    for (int i = 0; i < 3; ++i) draw();
    top = shown();
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(top.front(), 0);
  }
}

TEST(MarkdownDrawn, TableColumnsLineUpAndCellsWrapOnlyWhenTheTableDoesNotFit) {
  Drawn d;
  auto box = [&](const std::string& label) {
    for (const gui::A11yEntry& e : d.host->Texts())
      if (e.label == label) return e.box;
    // Records the missing label and returns an empty box, so the remaining checks still run.
    ADD_FAILURE() << label;
    return gui::Rect{};
  };
  // The height of one line is measured rather than written down, so the checks do not depend on
  // the font.
  const float line = [&] {
    d.Draw("x");
    return box("x").h;
  }();
  d.Draw("| name | value |\n|---|---|\n| hello | world |\n| 1 | row49985 |");
  for (const char* cell : {"name", "value", "hello", "world", "1", "row49985"}) EXPECT_NEAR(box(cell).h, line, 0.5) << cell;
  EXPECT_NEAR(box("name").x, box("hello").x, 0.5);
  EXPECT_NEAR(box("value").x, box("world").x, 0.5);
  EXPECT_NEAR(box("world").x, box("row49985").x, 0.5);

  // Squeezed: the long cell wraps, its row holds it, and the next row starts below it.
  d.Draw("| n | v |\n|---|---|\n| 1 | rowbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2 |\n| 2 | next |", 160);
  const gui::Rect wrapped = box("rowbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2");
  // One line is 1.0 and two are about 2.0 times the line height, so 1.5 separates wrapped from not
  // wrapped.
  EXPECT_GT(wrapped.h, line * 1.5f);
  EXPECT_GE(box("next").y, wrapped.y + wrapped.h);
  EXPECT_NEAR(box("1").x, box("2").x, 0.5);
}

TEST(MarkdownDrawn, WebLinksAreLinkElementsThatOpenTheirAddress) {
  Drawn d;
  const std::string text =
      "详见 [说明 **文档**](https://example.test/docs)，[ftp](ftp://x.test/f)，[](https://x.test/p) 和 https://x.test/page 。";
  d.Draw(text);
  std::vector<std::string> labels;
  for (const gui::A11yEntry* e : d.Role("link")) labels.push_back(e->label);
  // The ftp link is missing because it is drawn as plain text. A link without text is labelled by
  // its address, and one made of several styled spans is a single entry with their texts joined.
  EXPECT_EQ(labels, (std::vector<std::string>{"说明 文档", "https://x.test/p", "https://x.test/page"}));
  const gui::A11yEntry* doc = d.host->FindLabel("说明 文档");
  ASSERT_NE(doc, nullptr);
  EXPECT_GT(doc->box.w, 20);
  // Copied before the next Draw, after which the entry pointer must no longer be used.
  const gui::Vec2 at = doc->box.Center();
  // Move, press and release each get frames of their own, as they would in use. The one address in
  // `opened` shows that the whole click opens the link once.
  d.host->MouseMove(at.x, at.y);
  d.Draw(text);
  d.host->MouseButton(true);
  d.Draw(text);
  d.host->MouseButton(false);
  d.Draw(text);
  EXPECT_EQ(d.opened, (std::vector<std::string>{"https://example.test/docs"}));
}

TEST(MarkdownDrawn, TextThatStartsWithALineBreakDraws) {
  // The text after a chat image starts with the line's break: a rich text whose first span is "\n".
  Drawn d;
  d.Draw("前面 ![](chat-1.png)\n后面");
  bool shown = false;
  for (const gui::A11yEntry& e : d.host->Texts()) shown = shown || e.label == "\n后面";
  EXPECT_TRUE(shown);
}

// Levels of blocks (quotes, lists, items) below a block, itself included.
int Depth(const Block& b) {
  // A block without children has depth 1. Nested emphasis and links live inside spans and do not
  // count.
  int most = 0;
  for (const Block& k : b.children) most = std::max(most, Depth(k));
  return most + 1;
}

TEST(Markdown, NestingOfAnyDepthDrawsWithTheDeepPartAsPlainText) {
  struct Case {
    const char* name;
    std::string text;
    std::string deepText;  // what the deepest level still shows
  };
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The first three cases nest blocks, where the depth limit is tested. The last three nest spans,
  // which must parse and draw without exhausting the stack.
  const Case cases[] = {
      {"quotes", repeat(">", 20000) + " 最里面", "最里面"},
      {"quotes on lines", repeat("> ", 3000) + "a\n" + repeat("> ", 3000) + "b", "b"},
      {"lists", repeat("- ", 20000) + "项", "项"},
      {"emphasis", repeat("*", 50000) + "字" + repeat("*", 50000), "字"},
      {"links", repeat("[", 20000) + "链" + repeat("](https://x.test/)", 20000), "链"},
      {"strikethrough", repeat("~~a ", 20000) + "删" + repeat(" a~~", 20000), "删"},
  };
  auto h = gui::Host::Open(gui::HostOptions{.width = 600, .height = 800, .headless = true, .readSystemPrefs = false});
  ASSERT_TRUE(h) << h.error().message;
  const Context ctx = TestContext();
  for (const Case& c : cases) {
    const Document doc = Parse(c.text, ctx);
    ASSERT_FALSE(doc.blocks.empty()) << c.name;
    // Depth and Show recurse once per level, as any walk over the blocks does, so the parser must
    // bound the levels: 20000 quote marks may give at most 80.
    for (const Block& b : doc.blocks) EXPECT_LE(Depth(b), 80) << c.name;
    Cache cache;
    (*h)->DrawFrame([&](gui::Frame& f) {
      gui::Element& root = f.Scroll("md").Width(gui::Length::Share()).Height(gui::Length::Share());
      root.Add(markdownText(f, cache, "deep", c.text, ctx));
      f.Render(root);
    });
    bool shown = false;
    // Searched for as a part of the label, because markers beyond the limit may remain as text
    // around it.
    for (const gui::A11yEntry& e : (*h)->Texts()) shown = shown || e.label.find(c.deepText) != std::string::npos;
    EXPECT_TRUE(shown) << c.name;
  }
}

}  // namespace
}  // namespace markdown

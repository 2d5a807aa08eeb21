/*
 * Turns Markdown text into a tree of blocks once, then builds GUI elements from those blocks on
 * each frame that draws them. Parse has cmark read the text, and Builder walks the resulting tree
 * twice over: block nodes become Block values, and the inline nodes inside them become styled
 * spans. Cache::Get keeps the parsed documents and parses again only when the text or the look
 * changes. Build turns blocks into elements, and for a long document only those near the view. The
 * heights drawn in one frame are recorded in BlockPlaces and decide in the next which blocks are
 * near, so that state is shared between cached documents and paint callbacks.
 */
#include "markdown/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "base/utf8.h"
#include "gui/open.h"

namespace markdown {
namespace {

// Sizes of the blocks, in layout units.
constexpr float kHeading1Size = 15;
// Headings of level 2 and deeper share this size; only level 1 takes the larger one.
constexpr float kHeadingSize = 14;
// A lower bound, applied with max to headings and table header cells, so bold text of weight 700
// inside them keeps its weight.
constexpr int kHeadingWeight = 600;
constexpr float kCodeSize = 12;
constexpr float kCaptionSize = 11;
// The box handed to drawImage as the largest size of a chat image.
constexpr float kImageW = 240, kImageH = 160;
constexpr float kTableRadius = 8;
// Counted once for each side: a column's measured width grows by twice this.
constexpr float kCellPadX = 8;
// A table asks for the width its columns want, up to this: a wider one takes what its place gives.
constexpr float kTableMinLimit = 2000;
// Nesting deeper than this (quotes in quotes, emphasis in emphasis) is shown as plain text: the
// walk below and the element tree recurse once per level, and a reply may nest thousands deep.
constexpr int kMaxBlockDepth = 32;
// Counted apart from the block depth, so deep quotes leave the full allowance for emphasis inside
// them.
constexpr int kMaxInlineDepth = 32;

// Extension nodes such as tables get their type numbers when the extension is registered, so they
// can't be case labels in a switch and are told apart by this name instead.
std::string_view TypeName(cmark_node* n) {
  const char* s = cmark_node_get_type_string(n);
  return s != nullptr ? std::string_view(s) : std::string_view();
}

// Copies the text, so the result outlives the cmark tree. Nodes that carry no literal give an
// empty string.
std::string Literal(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  return s != nullptr ? std::string(s) : std::string();
}

// cmark ends a code block's literal with a line feed, which would otherwise be drawn as an empty
// last line. Line feeds inside the text stay.
std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Used for list markers that stand alone: "3. " becomes "3.".
std::string TrimRightBlanks(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// The look reached so far on the way down the inline tree. It is handed on by value, so what one
// node sets holds for its own subtree and not for its siblings.
struct Style {
  int weight = 0;
  bool italic = false, strike = false, code = false;
  std::string link;
};

// Counts one level of nesting for as long as it lives.
struct Deeper {
  explicit Deeper(int& d) : depth(d) { ++depth; }
  ~Deeper() { --depth; }
  // A copy would take its level off a second time when destroyed and let the walk go deeper than
  // the limit.
  Deeper(const Deeper&) = delete;
  Deeper& operator=(const Deeper&) = delete;
  int& depth;
};

// Holds the state of one parse. It keeps a view of the source and a reference to the context, so
// both must outlive it; Parse creates it as a local and drops it before returning.
class Builder {
 public:
  Builder(std::string_view source, const Context& ctx) : src_(source), ctx_(ctx) {}

  // The children of a container block; past the nesting limit the container's source lines.
  void Blocks(cmark_node* parent, std::vector<Block>& out) {
    // The document itself takes the first level. With 31 quotes open inside it the counter stands
    // at 32, so the next quote still becomes a Quote block, but its content is one literal holding
    // its source lines, quote signs included.
    if (blockDepth_ >= kMaxBlockDepth) {
      LiteralBlock(SourceSpan(parent), false, out);
      return;
    }
    Deeper d(blockDepth_);
    for (cmark_node* c = cmark_node_first_child(parent); c != nullptr; c = cmark_node_next(c)) BlockOf(c, out);
  }

  // Appends what one block node gives to out: usually one block, none for an empty leaf, or
  // several when an unknown container is dissolved into its children.
  void BlockOf(cmark_node* n, std::vector<Block>& out) {
    const cmark_node_type t = cmark_node_get_type(n);
    const std::string_view name = TypeName(n);
    switch (t) {
      case CMARK_NODE_PARAGRAPH:
      case CMARK_NODE_HEADING:
        Paragraph(n, {}, out);
        return;
      case CMARK_NODE_THEMATIC_BREAK: {
        Block b;
        b.kind = BlockKind::Rule;
        out.push_back(std::move(b));
        return;
      }
      case CMARK_NODE_BLOCK_QUOTE: {
        Block b;
        b.kind = BlockKind::Quote;
        Blocks(n, b.children);
        out.push_back(std::move(b));
        return;
      }
      case CMARK_NODE_LIST:
        List(n, out);
        return;
      case CMARK_NODE_CODE_BLOCK: {
        Block b;
        b.kind = BlockKind::Code;
        b.text = TrimTrailingNewlines(Literal(n));
        int len = 0, off = 0;
        char ch = 0;
        // Indented code has no fence and so no info string; its language stays empty and
        // BuildBlock draws no caption. For fenced code the whole trimmed info string is kept, not
        // just its first word.
        if (cmark_node_get_fenced(n, &len, &off, &ch) != 0) {
          const char* info = cmark_node_get_fence_info(n);
          b.language = std::string(base::utf8::TrimSpace(info != nullptr ? info : ""));
        }
        // The code is held twice: the span is what gets drawn, while b.text is where
        // EstimateHeight counts the lines.
        b.rich = std::make_shared<gui::RichContent>();
        b.rich->spans.push_back(gui::Span{.text = b.text, .size = kCodeSize, .mono = true});
        out.push_back(std::move(b));
        return;
      }
      // HTML is shown as its source text and not interpreted.
      case CMARK_NODE_HTML_BLOCK:
        LiteralBlock(TrimTrailingNewlines(Literal(n)), false, out);
        return;
      default:
        break;
    }
    if (name == "table") {
      Table(n, out);
      return;
    }
    // A container of a type not handled above adds no block of its own: its children land in the
    // same list as its siblings.
    if (cmark_node_first_child(n) != nullptr) {
      Blocks(n, out);
      return;
    }
    const std::string lit = TrimTrailingNewlines(Literal(n));
    if (!lit.empty()) LiteralBlock(lit, false, out);
  }

  // Empty text adds no block, so callers can pass on an empty SourceSpan or literal without
  // checking.
  void LiteralBlock(std::string text, bool mono, std::vector<Block>& out) {
    if (text.empty()) return;
    Block b;
    b.kind = BlockKind::Literal;
    b.mono = mono;
    b.rich = std::make_shared<gui::RichContent>();
    gui::Span s;
    s.text = text;
    s.mono = mono;
    if (mono) s.size = kCodeSize;
    b.rich->spans.push_back(std::move(s));
    // The move comes last because the span above still copies from text.
    b.text = std::move(text);
    out.push_back(std::move(b));
  }

  // A paragraph or heading; a paragraph holding chat images is cut into text and image chunks.
  void Paragraph(cmark_node* n, const std::string& prefix, std::vector<Block>& out) {
    // With a prefix the block is made even for an empty paragraph, as the list marker in it must
    // still show.
    if (cmark_node_first_child(n) == nullptr && prefix.empty()) return;
    const bool heading = cmark_node_get_type(n) == CMARK_NODE_HEADING;
    // LocalImage calls ctx_.localImage without a check, and calling an empty std::function throws,
    // so this test has to come first. Headings are not split; an image in one shows as its
    // alternative text.
    if (!heading && ctx_.localImage) {
      bool split = false;
      // Looks at direct children only. An image inside a link or emphasis does not split the
      // paragraph and is written as text by Inline.
      for (cmark_node* c = cmark_node_first_child(n); c != nullptr; c = cmark_node_next(c)) {
        if (cmark_node_get_type(c) == CMARK_NODE_IMAGE && LocalImage(c)) split = true;
      }
      if (split) {
        SplitParagraph(n, prefix, out);
        return;
      }
    }
    Block b;
    b.kind = heading ? BlockKind::Heading : BlockKind::Paragraph;
    b.rich = std::make_shared<gui::RichContent>();
    if (heading) b.level = cmark_node_get_heading_level(n);
    if (!prefix.empty()) Emit(*b.rich, prefix, Style{});
    for (cmark_node* c = cmark_node_first_child(n); c != nullptr; c = cmark_node_next(c)) Inline(c, Style{}, *b.rich);
    // Done after the inline walk, so it reaches all spans, those from mentions and inline code
    // included. The size is overwritten, the weight only raised.
    if (heading) {
      for (gui::Span& s : b.rich->spans) {
        s.weight = std::max(s.weight, kHeadingWeight);
        s.size = b.level == 1 ? kHeading1Size : kHeadingSize;
      }
    }
    out.push_back(std::move(b));
  }

  // Requires ctx_.localImage to be set. Paragraph checks that before it calls this or
  // SplitParagraph. A missing destination is asked for as an empty name.
  std::optional<std::string> LocalImage(cmark_node* img) {
    const char* url = cmark_node_get_url(img);
    return ctx_.localImage(url != nullptr ? url : "");
  }

  // Cuts the paragraph into runs: text, image, text gives an Images block with three children, a
  // Paragraph, an image chunk and a Paragraph. Image chunks are known later by their non-empty
  // image name.
  void SplitParagraph(cmark_node* n, const std::string& prefix, std::vector<Block>& out) {
    Block col;
    col.kind = BlockKind::Images;
    // The content of the text chunk being filled, null when none is open. It shares ownership with
    // the chunk, so it stays valid when the chunk is moved into col.children or that vector
    // reallocates.
    std::shared_ptr<gui::RichContent> text;
    bool firstText = true;
    for (cmark_node* c = cmark_node_first_child(n); c != nullptr; c = cmark_node_next(c)) {
      std::optional<std::string> image;
      if (cmark_node_get_type(c) == CMARK_NODE_IMAGE) image = LocalImage(c);
      if (image) {
        // Closes the open text chunk, so that text after the image starts a new one instead of
        // joining the text before it.
        text.reset();
        Block chunk;
        chunk.kind = BlockKind::Images;
        chunk.image = *image;
        col.children.push_back(std::move(chunk));
        continue;
      }
      if (!text) {
        Block chunk;
        chunk.kind = BlockKind::Paragraph;
        chunk.rich = std::make_shared<gui::RichContent>();
        text = chunk.rich;
        // The marker goes in front of the first text chunk, even when an image comes before that
        // chunk.
        if (firstText && !prefix.empty()) Emit(*text, prefix, Style{});
        firstText = false;
        col.children.push_back(std::move(chunk));
      }
      Inline(c, Style{}, *text);
    }
    // No text chunk was opened, so the paragraph holds images alone: the marker becomes a literal
    // of its own after them.
    if (firstText && !prefix.empty()) {
      LiteralBlock(TrimRightBlanks(prefix), false, col.children);
    }
    out.push_back(std::move(col));
  }

  // Takes a nesting level itself, as it walks its items without going through Blocks. Items take
  // none, so a list within a list costs one level and not two.
  void List(cmark_node* n, std::vector<Block>& out) {
    if (blockDepth_ >= kMaxBlockDepth) {
      LiteralBlock(SourceSpan(n), false, out);
      return;
    }
    Deeper d(blockDepth_);
    Block list;
    list.kind = BlockKind::List;
    const bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
    // Numbering counts on from the first item's number and ignores those written on later items: a
    // list starting at 3 gives "3. ", "4. ", "5. ". A start below 1 is raised to 1.
    int number = std::max(1, cmark_node_get_list_start(n));
    for (cmark_node* c = cmark_node_first_child(n); c != nullptr; c = cmark_node_next(c)) {
      // A task list item still has the item type and passes this test; only its type string
      // differs.
      if (cmark_node_get_type(c) != CMARK_NODE_ITEM) {
        BlockOf(c, list.children);
        continue;
      }
      std::string marker = ordered ? std::to_string(number++) + ". " : "• ";
      // A task list item starts with its box.
      if (TypeName(c) == "tasklist") marker += cmark_gfm_extensions_get_tasklist_item_checked(c) ? "[x] " : "[ ] ";
      Block item;
      item.kind = BlockKind::Item;
      cmark_node* first = cmark_node_first_child(c);
      if (first == nullptr) {
        LiteralBlock(TrimRightBlanks(marker), false, item.children);
      } else {
        // The first child not yet handled. A leading paragraph takes the marker into its own text
        // and is stepped over; when the item opens with something else, such as a code block, the
        // marker stands on a line above it and the loop starts at that first child.
        cmark_node* rest = first;
        if (cmark_node_get_type(first) == CMARK_NODE_PARAGRAPH) {
          Paragraph(first, marker, item.children);
          rest = cmark_node_next(first);
        } else {
          LiteralBlock(TrimRightBlanks(marker), false, item.children);
        }
        for (; rest != nullptr; rest = cmark_node_next(rest)) BlockOf(rest, item.children);
      }
      list.children.push_back(std::move(item));
    }
    out.push_back(std::move(list));
  }

  // Collects the rows as they come, then makes them rectangular: afterwards each row has t.columns
  // cells and aligns has as many entries. BuildBlock indexes both by column without further
  // checks.
  void Table(cmark_node* n, std::vector<Block>& out) {
    Block t;
    t.kind = BlockKind::Table;
    t.columnWidths = std::make_shared<Block::ColumnWidths>();
    t.rowPlaces = std::make_shared<BlockPlaces>();
    const uint16_t declared = cmark_gfm_extensions_get_table_columns(n);
    const uint8_t* al = cmark_gfm_extensions_get_table_alignments(n);
    size_t widest = 0;
    for (cmark_node* row = cmark_node_first_child(n); row != nullptr; row = cmark_node_next(row)) {
      std::vector<std::shared_ptr<gui::RichContent>> cells;
      const bool head = cmark_gfm_extensions_get_table_row_is_header(row) != 0;
      // Only a header row that comes first counts, since BuildBlock draws row 0 as the header
      // whenever this flag is set.
      if (head && t.rows.empty()) t.header = true;
      for (cmark_node* cell = cmark_node_first_child(row); cell != nullptr; cell = cmark_node_next(cell)) {
        if (cmark_node_first_child(cell) == nullptr) {
          // An empty cell is kept as null to hold its column, so the cells after it don't move
          // left.
          cells.push_back(nullptr);
          continue;
        }
        auto rc = std::make_shared<gui::RichContent>();
        for (cmark_node* c = cmark_node_first_child(cell); c != nullptr; c = cmark_node_next(c)) Inline(c, Style{}, *rc);
        if (head) {
          for (gui::Span& s : rc->spans) s.weight = std::max(s.weight, kHeadingWeight);
        }
        cells.push_back(std::move(rc));
      }
      widest = std::max(widest, cells.size());
      t.rows.push_back(std::move(cells));
    }
    t.columns = std::max<size_t>(declared, widest);
    // A table without rows or columns can't be drawn as a grid, so its source lines are shown in
    // monospace.
    if (t.rows.empty() || t.columns == 0) {
      LiteralBlock(SourceSpan(n), true, out);
      return;
    }
    for (size_t i = 0; i < t.columns; ++i) {
      // cmark's array covers the declared columns only. Columns beyond them, found in a wider row,
      // are not looked up and align left.
      const uint8_t a = (al != nullptr && i < declared) ? al[i] : 0;
      t.aligns.push_back(a == 'r' ? CellAlign::Right : a == 'c' ? CellAlign::Center : CellAlign::Left);
    }
    // Fills short rows with null cells: with 3 columns, a row of 2 gets an empty third.
    for (auto& r : t.rows) r.resize(t.columns);
    out.push_back(std::move(t));
  }

  // The whole source lines a node covers.
  std::string SourceSpan(cmark_node* n) {
    // cmark counts lines from 1; a first line of 0 means the node has no position, and the result
    // is then empty.
    const int first = cmark_node_get_start_line(n), last = cmark_node_get_end_line(n);
    if (first <= 0 || last < first) return {};
    std::string out;
    int line = 1;
    size_t i = 0;
    while (i <= src_.size() && line <= last) {
      const size_t e = std::min(src_.find('\n', i), src_.size());
      if (line >= first) {
        out.append(src_.substr(i, e - i));
        out += '\n';
      }
      ++line;
      i = e + 1;
    }
    return TrimTrailingNewlines(out);
  }

  // ---------------------------------------------------------------- inlines
  void Inline(cmark_node* n, Style st, gui::RichContent& rc) {
    const cmark_node_type t = cmark_node_get_type(n);
    switch (t) {
      case CMARK_NODE_TEXT:
        Emit(rc, Literal(n), st);
        return;
      // A soft break is kept as a line break too, so single line feeds in a reply show as they
      // were written.
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        Emit(rc, "\n", st);
        return;
      case CMARK_NODE_CODE: {
        // The code flag also makes Emit leave the text whole, so a name in inline code is not
        // turned into a mention.
        Style s = st;
        s.code = true;
        Emit(rc, Literal(n), s);
        return;
      }
      case CMARK_NODE_HTML_INLINE:
        Emit(rc, Literal(n), st);
        return;
      case CMARK_NODE_EMPH:
        st.italic = true;
        Children(n, st, rc);
        return;
      case CMARK_NODE_STRONG:
        st.weight = 700;
        Children(n, st, rc);
        return;
      case CMARK_NODE_LINK: {
        const char* url = cmark_node_get_url(n);
        const std::string dest = url != nullptr ? url : "";
        // Empty when the address may not be opened. The link's text is then still shown but
        // carries no link; a link without text shows its address instead, linked only if it
        // passed.
        const std::string ok = HttpURL(dest);
        if (cmark_node_first_child(n) != nullptr) {
          if (!ok.empty()) st.link = ok;
          Children(n, st, rc);
        } else if (!ok.empty()) {
          st.link = ok;
          Emit(rc, ok, st);
        } else if (!dest.empty()) {
          Emit(rc, dest, st);
        }
        return;
      }
      // Chat images directly in a paragraph were taken out by SplitParagraph. An image that
      // arrives here is written as its alternative text or, if that is blank, its destination.
      case CMARK_NODE_IMAGE: {
        std::string alt = std::string(base::utf8::TrimSpace(Plain(n)));
        if (alt.empty()) {
          const char* url = cmark_node_get_url(n);
          alt = url != nullptr ? url : "";
        }
        Emit(rc, alt, st);
        return;
      }
      default:
        break;
    }
    if (TypeName(n) == "strikethrough") {
      st.strike = true;
      Children(n, st, rc);
      return;
    }
    // Inline nodes of an unknown type keep their content: a container passes the style on, a leaf
    // shows its literal.
    if (cmark_node_first_child(n) != nullptr) {
      Children(n, st, rc);
    } else {
      Emit(rc, Literal(n), st);
    }
  }

  // Past the nesting limit the children's text is emitted in the style reached so far.
  void Children(cmark_node* n, const Style& st, gui::RichContent& rc) {
    // Plain doesn't recurse, so this ends the descent however deep the tree goes on. Emphasis and
    // links further down lose their style, but their text is kept.
    if (inlineDepth_ >= kMaxInlineDepth) {
      Emit(rc, Plain(n), st);
      return;
    }
    Deeper d(inlineDepth_);
    for (cmark_node* c = cmark_node_first_child(n); c != nullptr; c = cmark_node_next(c)) Inline(c, st, rc);
  }

  // The text of the inline nodes below n, line breaks as line feeds (iterative: any depth).
  std::string Plain(cmark_node* n) {
    std::string out;
    cmark_iter* it = cmark_iter_new(n);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
      cmark_node* c = cmark_iter_get_node(it);
      // The iterator reports a container on entering and on leaving it; taking only the entry
      // visits each node once. The node n itself adds nothing.
      if (ev != CMARK_EVENT_ENTER || c == n) continue;
      const cmark_node_type t = cmark_node_get_type(c);
      if (t == CMARK_NODE_TEXT || t == CMARK_NODE_CODE || t == CMARK_NODE_HTML_INLINE) {
        out += Literal(c);
      } else if (t == CMARK_NODE_SOFTBREAK || t == CMARK_NODE_LINEBREAK) {
        out += '\n';
      }
    }
    // The iterator belongs to this function; the nodes still belong to the tree.
    cmark_iter_free(it);
    return out;
  }

  // All inline text becomes spans here, so the style and the mentions are handled in one place.
  // Empty text gives no span.
  void Emit(gui::RichContent& rc, const std::string& text, const Style& st) {
    if (text.empty()) return;
    auto span = [&](std::string t) {
      gui::Span s;
      s.text = std::move(t);
      s.weight = st.weight;
      s.italic = st.italic;
      s.strike = st.strike;
      s.code = st.code;
      s.link = st.link;
      return s;
    };
    // Inline code and conversations without a splitter give one span for the whole text.
    if (st.code || !ctx_.splitMentions) {
      rc.spans.push_back(span(text));
      return;
    }
    // The returned vector lives as long as the loop, which lets the parts be moved out of it.
    for (MentionPart& p : ctx_.splitMentions(text)) {
      if (!p.member) {
        if (!p.text.empty()) rc.spans.push_back(span(std::move(p.text)));
        continue;
      }
      // A mention shows the member's display name, not the text that was matched. It keeps the
      // surrounding italic, strike and link, and has a weight of at least 600, so inside bold text
      // it stays at 700.
      gui::Span s = span("@" + p.name);
      s.weight = std::max(600, st.weight);
      s.hasColor = p.hasColor;
      s.color = p.color;
      rc.spans.push_back(std::move(s));
    }
  }

 private:
  std::string_view src_;
  const Context& ctx_;
  int blockDepth_ = 0, inlineDepth_ = 0;
};

// The caller owns the parser and must free it.
cmark_parser* NewParser() {
  static std::once_flag once;
  // Extensions can only be found by name once they are registered, and call_once does that a
  // single time even if several threads parse.
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
  cmark_parser* p = cmark_parser_new(CMARK_OPT_DEFAULT);
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    // An extension that isn't found is left out, and its syntax then stays ordinary text.
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(p, ext);
  }
  return p;
}

uint64_t Hash(std::string_view s) { return std::hash<std::string_view>{}(s) ^ s.size(); }

}  // namespace

std::string HttpURL(std::string_view text) { return gui::WebAddress(text); }

Document Parse(std::string_view text, const Context& ctx) {
  Document doc;
  // The returned document has no blocks but does have its own empty places, which Cache::Get
  // relies on.
  if (base::utf8::TrimSpace(text).empty()) return doc;
  cmark_parser* p = NewParser();
  cmark_parser_feed(p, text.data(), text.size());
  cmark_node* root = cmark_parser_finish(p);
  Builder b(text, ctx);
  if (cmark_node_first_child(root) == nullptr) {
    b.LiteralBlock(std::string(text), false, doc.blocks);
  } else {
    b.Blocks(root, doc.blocks);
  }
  // The blocks hold copies of the text, so nothing in the document points into the tree any more.
  cmark_node_free(root);
  cmark_parser_free(p);
  return doc;
}

void BlockPlaces::Record(size_t block, float blockWidth, float height) {
  // Heights belong to one width, since text wraps differently at another. The comparison is with
  // the width last adopted: from 560, a draw at 560.4 keeps the heights, while one at 561 marks
  // them all as not drawn and adopts 561.
  if (std::fabs(blockWidth - width) > 0.5f) {
    std::fill(heights.begin(), heights.end(), -1.0f);
    width = blockWidth;
  }
  // The recording runs at paint time and the places can be shared by documents, so the index is
  // checked against the present size.
  if (block < heights.size()) heights[block] = height;
}

std::string PlainText(const gui::RichContent& rc) {
  std::string out;
  for (const gui::Span& s : rc.spans) out += s.text;
  return out;
}

namespace {

gui::Element& Rich(gui::Frame& f, const std::shared_ptr<gui::RichContent>& rc) { return f.Rich(rc).MinWidth(0); }

// The part of a block near the view, from the block's own top (see Build): a long table builds
// only its rows there.
struct Window {
  // Doubles, since they are compared with sums over all the heights of a very long document.
  double from = 0, to = 0;
};

// Adds n items to `into`, a column with gaps of `gap` whose first item starts at `start`: those
// within the window are built (build(i, where it starts)) and say where they were drawn; each run of the others
// stands as space of their height, drawn or guessed (guess(i)), gaps within it included.
void BuildNear(gui::Frame& f, gui::Element& into, const std::shared_ptr<BlockPlaces>& kept, size_t n, float gap,
               double start, const Window& window, const std::function<float(size_t)>& guess,
               const std::function<gui::Element&(size_t, double)>& build) {
  BlockPlaces& places = *kept;
  // Keeps the heights already recorded and marks added items as not drawn.
  places.heights.resize(n, -1.0f);
  // skipped is the height of the open run of items left out. Below 0 means there is no run, which
  // keeps it distinct from a run of height 0.
  double y = start, skipped = -1;
  auto standIn = [&] {
    if (skipped >= 0) into.Add(f.Column().Height(float(skipped)));
    skipped = -1;
  };
  for (size_t i = 0; i < n; ++i) {
    const float h = places.heights[i] >= 0 ? places.heights[i] : guess(i);
    // Both ends count as near. With a window of 100 to 300, items of 50 and a gap of 6, the first
    // item (0 to 50) is left out, the second (56 to 106) is built, and so on up to the one
    // starting at 280.
    if (y + h >= window.from && y <= window.to) {
      standIn();
      gui::Element& item = build(i, y);
      // The real height is known only after layout, so it is recorded while painting and used from
      // the next frame on. The callback holds its own share of the places, which keeps them alive
      // until then.
      item.PaintOver([kept, i](ImDrawList*, const gui::Rect& box) { kept->Record(i, box.w, box.h); });
      into.Add(item);
    } else {
      skipped = skipped < 0 ? h : skipped + gap + h;
    }
    y += h + gap;
  }
  // Without this a run reaching the last item would be lost, and the column would be too short.
  standIn();
}

// Builds one block with its children. Only Build passes a window, and nested calls don't hand it
// on, so a table inside a quote or list builds all its rows. The result is null when there is
// nothing to draw.
gui::Element* BuildBlock(gui::Frame& f, const Block& b, const std::vector<std::string>& skip, const ImageFn& drawImage,
                         std::optional<Window> window = std::nullopt) {
  const gui::Theme& t = f.theme();
  switch (b.kind) {
    case BlockKind::Paragraph:
    case BlockKind::Heading:
      return &Rich(f, b.rich);
    case BlockKind::Literal:
      return &Rich(f, b.rich);
    case BlockKind::Rule:
      return &f.Row().Height(1).Width(gui::Length::Share()).Fill(t.border);
    case BlockKind::Quote: {
      gui::Element& c = f.Column().MinWidth(0).Padding(0, 0, 0, 10).Gap(4);
      for (const Block& k : b.children) c.Add(BuildBlock(f, k, skip, drawImage));
      return &c;
    }
    case BlockKind::List:
    case BlockKind::Item: {
      gui::Element& c = f.Column().MinWidth(0).Gap(2);
      for (const Block& k : b.children) c.Add(BuildBlock(f, k, skip, drawImage));
      return &c;
    }
    case BlockKind::Code: {
      gui::Element& c = f.Column().MinWidth(0).Padding(8, 10).Radius(8).Gap(4).Fill(t.background).Border(1, t.border);
      if (!b.language.empty()) c.Add(f.Text(b.language).FontSize(kCaptionSize).Foreground(t.mutedText));
      c.Add(&Rich(f, b.rich));
      return &c;
    }
    case BlockKind::Images: {
      // A text chunk or an image not in skip is enough. If the caller already shows all the images
      // and there is no text, no column is made.
      bool any = false;
      for (const Block& k : b.children) {
        if (k.image.empty() || std::find(skip.begin(), skip.end(), k.image) == skip.end()) any = true;
      }
      if (!any) return nullptr;
      gui::Element& c = f.Column().MinWidth(0).Gap(6);
      for (const Block& k : b.children) {
        if (!k.image.empty()) {
          if (std::find(skip.begin(), skip.end(), k.image) != skip.end()) continue;
          if (drawImage) c.Add(drawImage(f, k.image, kImageW, kImageH));
        } else {
          c.Add(BuildBlock(f, k, skip, drawImage));
        }
      }
      return &c;
    }
    case BlockKind::Table: {
      // Columns as wide as their widest cell on one line, as far as the table may be that wide:
      // every row shares its width out in those proportions, so the columns line up, a table that
      // fits needs no wrapping, and one that does not fit gives up width in proportion.
      Block::ColumnWidths fallback;
      // The measured widths are kept in the shared object the block points to, so they last across
      // frames although the block is const. A block without one measures into the local fallback
      // each time.
      Block::ColumnWidths& cw = b.columnWidths ? *b.columnWidths : fallback;
      // A changed font size makes the widths stale; a wrong count means they haven't been measured
      // yet.
      if (cw.size != t.fontSize || cw.widths.size() != b.columns) {
        cw.size = t.fontSize;
        cw.widths.assign(b.columns, 0);
        for (const auto& row : b.rows) {
          for (size_t c = 0; c < b.columns && c < row.size(); ++c) {
            if (row[c]) cw.widths[c] = std::max(cw.widths[c], f.MeasureRich(*row[c], t.fontSize, 400).x);
          }
        }
        // Rounding up and 2 units to spare keep the widest cell on one line: 41.3 becomes 42 + 16
        // + 2 = 60.
        for (float& w : cw.widths) w = std::ceil(w) + kCellPadX * 2 + 2;
      }
      // For columns of 60, 80 and 100 this is 1 + 2 gaps + 240 = 243, and the grid asks for 245:
      // the cells and gaps take 242, its padding 2, and 1 is left over.
      float total = 1 + float(b.columns > 0 ? b.columns - 1 : 0);
      for (float w : cw.widths) total += w;
      // The grid lines are the grid's own fill showing through its padding and the gaps of 1
      // between the filled cells.
      gui::Element& grid =
          f.Column().MinWidth(std::min(total + 2, kTableMinLimit)).Padding(1).Gap(1).Radius(kTableRadius).Clip().Fill(t.border);
      auto buildRow = [&](size_t r) -> gui::Element& {
        const bool head = b.header && r == 0;
        gui::Element& row = f.Row().Gap(1);
        for (size_t c = 0; c < b.columns; ++c) {
          gui::Element& cell =
              f.Column().MinWidth(0).Grow(cw.widths[c]).Padding(6, kCellPadX).Fill(head ? t.surface : t.background);
          // The grid clips to its box, not its rounded corners: the corner cells round with it,
          // or their square corners would cover the grid line there.
          uint8_t corners = 0;
          // The tests are independent, as one cell may be several corners: in a table of a single
          // row, the first cell rounds both top left and bottom left.
          if (r == 0 && c == 0) corners |= gui::Element::kCornerTopLeft;
          if (r == 0 && c + 1 == b.columns) corners |= gui::Element::kCornerTopRight;
          if (r + 1 == b.rows.size() && c == 0) corners |= gui::Element::kCornerBottomLeft;
          if (r + 1 == b.rows.size() && c + 1 == b.columns) corners |= gui::Element::kCornerBottomRight;
          // The cells lie 1 inside the grid's edge, so their radius is 1 smaller to follow its
          // curve.
          if (corners != 0) cell.Radius(kTableRadius - 1).RoundCorners(corners);
          // A null cell still gets its box and fill, or the line colour would show in its place.
          if (const auto& rc = b.rows[r][c]) {
            const gui::Align a = b.aligns[c] == CellAlign::Right    ? gui::Align::End
                                 : b.aligns[c] == CellAlign::Center ? gui::Align::Center
                                                                    : gui::Align::Start;
            cell.Add(Rich(f, rc).TextAlign(a));
          }
          row.Add(cell);
        }
        return row;
      };
      // Short tables, and those built without a window, build all their rows.
      if (!window || b.rows.size() < kPlacedBlocks || !b.rowPlaces) {
        for (size_t r = 0; r < b.rows.size(); ++r) grid.Add(buildRow(r));
        return &grid;
      }
      // A long table builds its rows near the view; the others stand as space of their height.
      const float guess = f.MeasureText("国", t.fontSize, 400).y + 13;
      // The gap and start of 1 repeat the grid's Gap(1) and Padding(1); if they differed, the
      // computed row positions would drift from the drawn ones.
      BuildNear(f, grid, b.rowPlaces, b.rows.size(), 1, 1, *window, [guess](size_t) { return guess; },
                [&](size_t r, double) -> gui::Element& { return buildRow(r); });
      return &grid;
    }
  }
  return nullptr;
}

// Used both as the column's gap and in BuildNear's sums, which must agree for the computed
// positions to match the layout.
constexpr float kBlockGap = 6;
// How far beyond the part of a row in view a long document still builds its blocks: the row's
// own header and padding, and room to scroll before the next frame.
constexpr double kPlacedMargin = 1200;

// A guess at a block's height at a width, for a block not drawn there yet.
float EstimateHeight(const gui::Frame& f, const Block& b, float width) {
  // Needs no text measuring: it assumes an average character 0.8 of the font size wide. At size 14
  // and width 560 that is 50 to a line, so 120 characters give 3 lines of 20.3, about 61. An error
  // lasts only until the block is drawn and its height recorded.
  const float size = f.theme().fontSize, line = size * 1.45f;
  auto lines = [&](size_t points) {
    const float perLine = std::max(1.0f, width / (size * 0.8f));
    return std::max(1.0f, std::ceil(float(points) / perLine));
  };
  // Adds a gap after each child and takes the last one off again; without children the height is
  // 0, not minus the gap.
  auto children = [&](float gap) {
    float h = 0;
    for (const Block& k : b.children) h += EstimateHeight(f, k, width) + gap;
    return b.children.empty() ? 0.0f : h - gap;
  };
  switch (b.kind) {
    case BlockKind::Paragraph:
    case BlockKind::Heading:
    case BlockKind::Literal: {
      size_t points = 0;
      if (b.rich)
        for (const gui::Span& sp : b.rich->spans) points += base::utf8::Count(sp.text);
      return lines(points) * line * (b.kind == BlockKind::Heading ? 1.3f : 1.0f);
    }
    case BlockKind::Rule: return 1;
    // Counts the written lines and ignores wrapping.
    case BlockKind::Code: return float(std::count(b.text.begin(), b.text.end(), '\n') + 1) * line + 40;
    case BlockKind::Table: return float(b.rows.size()) * (line + 13) + 2;
    case BlockKind::Images: return 200;
    case BlockKind::Quote:
    case BlockKind::List:
    case BlockKind::Item: return children(4);
  }
  return line;
}

}  // namespace

// Looks at top-level blocks only, which matches Build: a long table nested in a quote gets no
// window and doesn't count.
bool Placed(const Document& doc) {
  if (doc.blocks.size() >= kPlacedBlocks) return true;
  for (const Block& b : doc.blocks)
    if (b.kind == BlockKind::Table && b.rows.size() >= kPlacedBlocks) return true;
  return false;
}

gui::Element& Build(gui::Frame& f, const Document& doc, const std::vector<std::string>& skip, const ImageFn& drawImage) {
  gui::Element& col = f.Column().MinWidth(0).Gap(kBlockGap);
  const std::optional<gui::Frame::Span1D> view = f.RowInView();
  // Without a view, or for a short document, all blocks are built and no heights are recorded.
  if (!view || !doc.places || !Placed(doc)) {
    for (const Block& b : doc.blocks) col.Add(BuildBlock(f, b, skip, drawImage));
    return col;
  }
  BlockPlaces& places = *doc.places;
  // Before anything has been drawn there is no width to go by, so the first guesses assume 560.
  const float width = places.width > 0 ? places.width : 560;
  // Estimating walks all the text, so it is repeated only when the width or the number of blocks
  // has changed, not on each frame.
  if (places.guessedAt != width || places.guesses.size() != doc.blocks.size()) {
    places.guesses.resize(doc.blocks.size());
    for (size_t i = 0; i < doc.blocks.size(); ++i) places.guesses[i] = EstimateHeight(f, doc.blocks[i], width);
    places.guessedAt = width;
  }
  const Window window{view->top - kPlacedMargin, view->bottom + kPlacedMargin};
  BuildNear(
      f, col, doc.places, doc.blocks.size(), kBlockGap, 0, window, [&](size_t i) { return places.guesses[i]; },
      [&](size_t i, double top) -> gui::Element& {
        // A block in a holder of its own: what it says of where it was drawn is the block's.
        gui::Element& holder = f.Column().MinWidth(0);
        // The window is shifted to the block's own top: for a window of 1000 to 4000 and a block
        // at 900, a table inside works with 100 to 3100.
        holder.Add(BuildBlock(f, doc.blocks[i], skip, drawImage, Window{window.from - top, window.to - top}));
        return holder;
      });
  return col;
}

const Document& Cache::Get(const std::string& messageKey, std::string_view text, const Context& ctx) {
  const uint64_t h = Hash(text);
  Entry* e = map_.Find(messageKey);
  // The hash stands for the text, so no copy of it is kept for comparing.
  if (e == nullptr || e->hash != h || e->look != ctx.look) {
    Document doc = Parse(text, ctx);
    ++parses_;
    // The look is part of the key, so the same text under another look starts with places of its
    // own.
    const uint64_t byText = h * 1099511628211ull ^ ctx.look;
    if (auto known = placesByText_.find(byText); known != placesByText_.end()) {
      // The map holds weak pointers: places live only while a document or a pending paint callback
      // holds them, and an expired one leaves the new document with its own.
      if (std::shared_ptr<BlockPlaces> same = known->second.lock()) doc.places = same;
    }
    // Applies only if no heights came from an equal text. The length test comes before the substr,
    // and the hash of the old length shows that the beginning is unchanged.
    if (e != nullptr && e->look == ctx.look && e->doc.places && doc.places->heights.empty() && text.size() > e->length &&
        Hash(text.substr(0, e->length)) == e->hash) {
      // The text grew at its end (a streaming reply): its blocks but the last stand where they
      // were drawn.
      const BlockPlaces& was = *e->doc.places;
      // The last block may still be growing, so its height is dropped: 10 blocks with 10 heights
      // keep 9. With blocks but no heights, 0 - 1 wraps to the largest size_t, and the min two
      // lines below brings it back to 0.
      const size_t kept = std::min(was.heights.size(), e->doc.blocks.size()) - (e->doc.blocks.empty() ? 0 : 1);
      // The width must come along, or the first Record would see a different width and clear the
      // heights taken over here.
      doc.places->width = was.width;
      doc.places->heights.assign(was.heights.begin(), was.heights.begin() + std::ptrdiff_t(std::min(kept, was.heights.size())));
    }
    // Clears out only keys whose places are gone, and only once the map has grown past twice the
    // cache's entry limit, so the full scan stays rare.
    if (placesByText_.size() > 2 * kCacheEntries) std::erase_if(placesByText_, [](const auto& p) { return p.second.expired(); });
    // Has to come before the Put, which moves doc away. The old entry e is also no longer read
    // from there on, as Put replaces it.
    placesByText_[byText] = doc.places;
    e = &map_.Put(messageKey, Entry{h, ctx.look, text.size(), std::move(doc)}, text.size());
  }
  // The reference points into the cache, and a later Get may replace or drop the entry, so use it
  // before calling Get again.
  return e->doc;
}

gui::Element& markdownText(gui::Frame& f, Cache& cache, const std::string& messageKey, std::string_view text,
                           const Context& ctx, const std::vector<std::string>& skip, const ImageFn& drawImage,
                           bool* placed) {
  // Set first, so that the caller's flag is also defined on the early return for blank text.
  if (placed != nullptr) *placed = false;
  if (base::utf8::TrimSpace(text).empty()) return f.Column();
  const Document& doc = cache.Get(messageKey, text, ctx);
  if (placed != nullptr) *placed = Placed(doc);
  return Build(f, doc, skip, drawImage);
}

}  // namespace markdown

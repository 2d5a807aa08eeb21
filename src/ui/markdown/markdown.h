#pragma once
// Bot replies, prompts and reasoning as Markdown (CommonMark with GitHub's tables,
// strikethrough, autolinks and task lists). A text is parsed once into blocks of styled spans;
// the blocks are kept per message together with the layouts of their paragraphs, so a frame
// that draws a message again neither parses nor wraps it again.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/lru.h"
#include "gui/frame.h"

namespace markdown {

// A piece of running text cut at mentions: plain text, or a member's name after "@".
struct MentionPart {
  std::string text;
  bool member = false;
  std::string name;        // display name of the member
  bool hasColor = false;   // the member's swatch shade
  gui::Color color;
};

// What the text of one conversation needs: its members for mentions and its chat images.
struct Context {
  // Cuts a text at mentions of the conversation's members; null: no mentions.
  std::function<std::vector<MentionPart>(std::string_view)> splitMentions;
  // The chat image a Markdown image destination names, if it is one of the conversation's.
  std::function<std::optional<std::string>(std::string_view)> localImage;
  // A fingerprint of what splitMentions cuts and colours by (the members' names, kinds and
  // colours, the theme): a kept document made under another one is parsed again.
  uint64_t look = 0;
};

enum class BlockKind { Paragraph, Heading, Rule, Quote, List, Item, Code, Table, Literal, Images };

enum class CellAlign { Left, Center, Right };

struct BlockPlaces;

struct Block {
  BlockKind kind = BlockKind::Paragraph;
  int level = 0;                                // heading level
  std::shared_ptr<gui::RichContent> rich;       // paragraph, heading, literal, and each text chunk
  std::string text;                             // code, literal
  std::string language;                         // code
  bool mono = false;                            // literal
  std::vector<Block> children;                  // quote, list (items), item, images (chunks)
  std::string image;                            // an image chunk: the chat image's name
  // Tables.
  size_t columns = 0;
  std::vector<CellAlign> aligns;                // one per column
  std::vector<std::vector<std::shared_ptr<gui::RichContent>>> rows;  // header first; null: empty cell
  bool header = false;
  // The columns' widths on one line (the widest cell of each, padding included), measured once at
  // the font size they were measured at: every row shares the table's width out by them.
  struct ColumnWidths {
    float size = 0;
    std::vector<float> widths;
  };
  std::shared_ptr<ColumnWidths> columnWidths;  // set for a table
  // Where a long table's rows were drawn, as a long document's blocks (see BlockPlaces).
  std::shared_ptr<BlockPlaces> rowPlaces;      // set for a table
};

// Where a long document's blocks were drawn: their heights at one width (below 0: not drawn at
// it yet), so that a long reply builds only the blocks near the view (see Build).
struct BlockPlaces {
  float width = -1;
  std::vector<float> heights;
  // Guesses for the blocks not drawn yet, made once for the width they were made at.
  float guessedAt = -1;
  std::vector<float> guesses;
  void Record(size_t block, float blockWidth, float height);
};

struct Document {
  std::vector<Block> blocks;
  std::shared_ptr<BlockPlaces> places = std::make_shared<BlockPlaces>();
};

// The trimmed address when it may be opened: http or https, a host, and no blank, control
// character or backslash. Empty otherwise.
std::string HttpURL(std::string_view text);

// Parses a text. Blank text gives no block; a text whose document has no node (only link
// reference definitions, say) gives one literal block of the untrimmed text.
Document Parse(std::string_view text, const Context& ctx);

// Plain text of spans (tests, copying).
std::string PlainText(const gui::RichContent& rc);

// The elements of a document. skip: chat images the caller already shows; drawImage draws a
// chat image fitted into the given box (null: image chunks draw nothing). A document of many
// blocks built as a list's row builds only the blocks near the part of the row in view; the
// others stand as space of the height they were drawn at (or an estimate of it), so a reply of
// megabytes costs a frame no more than a screenful of it.
inline constexpr size_t kPlacedBlocks = 48;
// Whether a document is long enough for that: many blocks, or a table of many rows (which then
// builds only its rows near the view).
bool Placed(const Document& doc);
using ImageFn = std::function<gui::Element*(gui::Frame&, const std::string& name, float maxW, float maxH)>;
gui::Element& Build(gui::Frame& f, const Document& doc, const std::vector<std::string>& skip = {},
                    const ImageFn& drawImage = nullptr);

// Parsed documents by message, dropped least recently used beyond kCacheEntries, or beyond
// kCacheBytes of their texts (a document laid out takes tens of times its text: a few huge
// replies would otherwise hold hundreds of megabytes long after they were shown). A message's
// entry is replaced when its text changes (a streaming reply) or the context's look does (the
// conversation's members changed).
inline constexpr size_t kCacheEntries = 2000;
inline constexpr size_t kCacheBytes = size_t(4) << 20;

class Cache {
 public:
  const Document& Get(const std::string& messageKey, std::string_view text, const Context& ctx);
  size_t size() const { return map_.size(); }
  uint64_t parses() const { return parses_; }

 private:
  struct Entry {
    uint64_t hash = 0;
    uint64_t look = 0;
    size_t length = 0;
    Document doc;
  };
  base::Lru<Entry> map_{kCacheEntries, kCacheBytes};
  uint64_t parses_ = 0;
  // Where the blocks of a text went, by the text and look: a streamed reply stored under its own
  // key, or a text shown by two messages, starts from the heights already drawn.
  std::unordered_map<uint64_t, std::weak_ptr<BlockPlaces>> placesByText_;
};

// Parses (through the cache) and builds: what the message rows call. placed, when given, says
// whether the document is long enough to build only its blocks near the view: its holder should
// then take the full width it may have (not its content's, which changes with the blocks built).
gui::Element& markdownText(gui::Frame& f, Cache& cache, const std::string& messageKey, std::string_view text,
                           const Context& ctx, const std::vector<std::string>& skip = {},
                           const ImageFn& drawImage = nullptr, bool* placed = nullptr);

}  // namespace markdown

/*
 * Turns a stored conversation into model messages within a token budget, and keeps a running
 * exchange inside that budget before a model call. For stored lines, history validates, cuts
 * over-long earlier lines, calls fitHistory and converts what remains with schemaLine. fitHistory
 * asks SummaryEstimator for the size of the text summarizeLines would build, so the rules of those
 * two must change together. During a run, turnGuard calls compactToolResults, then fitState, then
 * adds its system notes. It can meet the same messages again on later calls, so clipping and
 * folding recognise their own marks.
 */
#include "agent/context.h"

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"
#include "browser/snapshot.h"

namespace agent {

namespace u = base::utf8;
using agentkit::ModelMessage;

// ---- Estimates ------------------------------------------------------------------------------------

namespace {

// Character counts of a text; the estimate depends on nothing else, so the counts of a joined
// text are the sums of its pieces' counts.
struct Counts {
  int64_t ascii = 0;
  int64_t non = 0;  // characters outside ASCII, an invalid byte counting as one
  int64_t chars() const { return ascii + non; }
  Counts& operator+=(const Counts& o) {
    ascii += o.ascii;
    non += o.non;
    return *this;
  }
  friend Counts operator+(Counts a, const Counts& b) { return a += b; }
};

// ASCII bytes take the short path without decoding. For the rest, Decode reports the length to
// step over, and the ok flag is ignored because an invalid byte still counts as a character.
Counts countOf(std::string_view s) {
  Counts c;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      c.ascii++;
      i++;
      continue;
    }
    size_t len = 0;
    bool ok = false;
    u::Decode(s, i, len, ok);
    c.non++;
    i += len;
  }
  return c;
}

// Rounding happens once, on the totals: 2 non-ASCII and 5 ASCII characters give 2 + 2 = 4. Joined
// text can therefore estimate lower than its pieces do separately, as two single letters cost 1
// each but 1 together. Add Counts rather than estimates where an exact match is needed.
int64_t est(const Counts& c) {
  if (c.chars() == 0) return 0;
  return std::max<int64_t>(1, c.non + (c.ascii + 3) / 4);
}

// Widening comes before the multiplication, since a large window times 80 would overflow an int.
// The division rounds down, so a window of 1001 gives 800.
int64_t budgetOf(int window) { return static_cast<int64_t>(window) * kBudgetPercent / 100; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Pictures cost tokens only on user lines, because schemaLine sends none for an assistant line.
int64_t lineEstimate(const Line& l) {
  int64_t t = est(countOf(l.Content));
  if (l.Role == agentkit::kRoleUser) t += static_cast<int64_t>(kImageTokens) * static_cast<int64_t>(l.Images.size());
  return t;
}

// Sums are kept in 64 bits and saturate here, so a huge conversation reads as very large instead
// of wrapping to a negative number.
int clampInt(int64_t v) { return static_cast<int>(std::min<int64_t>(v, INT32_MAX)); }

}  // namespace

int estimateTokens(std::string_view text) { return clampInt(est(countOf(text))); }

int estimateLines(const std::vector<Line>& lines) {
  int64_t t = 0;
  for (const auto& l : lines) t += lineEstimate(l);
  return clampInt(t);
}

namespace {
int64_t schemaEstimate(const ModelMessage& m) {
  int64_t t = est(countOf(m.content));
  for (const auto& p : m.user_input_parts)
    if (p.type == agentkit::kPartImageURL) t += kImageTokens;
  return t;
}
// Starting at an index lets fitState measure the current turn after the messages before it have
// been moved from.
int64_t schemaEstimate(const std::vector<ModelMessage>& msgs, size_t from = 0) {
  int64_t t = 0;
  for (size_t i = from; i < msgs.size(); i++) t += schemaEstimate(msgs[i]);
  return t;
}
}  // namespace

int estimateSchema(const std::vector<ModelMessage>& msgs) { return clampInt(schemaEstimate(msgs)); }

// ---- Checks and messages ----------------------------------------------------------------------------

bool lineHasBody(const Line& line) {
  // Whitespace alone is no body, and neither is a picture entry without bytes, since pictureParts
  // would drop it.
  if (!u::TrimSpace(line.Content).empty()) return true;
  for (const auto& im : line.Images)
    if (!im.Data.empty()) return true;
  return false;
}

// Success guarantees a non-empty list that ends in a user line with a body, which history relies
// on when it converts the last line. The limits are in bytes, not characters.
base::Status validateHistory(const Request& req) {
  const auto& lines = req.Messages;
  if (lines.empty()) return base::Fail(std::string(kNothingToSendText));
  if (req.Instructions.size() > kMaxTextBytes) return base::Fail(std::string(kInstructionsTooLongText));
  const Line& last = lines.back();
  if (last.Role != agentkit::kRoleUser || !lineHasBody(last)) return base::Fail(std::string(kNothingToSendText));
  if (last.Content.size() > kMaxTextBytes) return base::Fail(std::string(kMessageTooLongText));
  // Earlier lines over the byte limit are no reason to refuse: they are cut when sent
  // (sendableLines). Refusing them would lock the chat for good after one long bot reply.
  for (const auto& l : lines) {
    if (l.Role != agentkit::kRoleUser && l.Role != agentkit::kRoleAssistant)
      return base::Fail(std::string(kUnsendableText));
  }
  return base::Ok();
}

namespace {
// A text over kMaxTextBytes cut to at most that many bytes, ending with the clip mark.
std::string clipLineText(std::string_view text) {
  if (text.size() <= kMaxTextBytes) return std::string(text);
  // Whole characters only (an invalid byte is a character of its own, as in the estimate), so
  // the cut never leaves half a character before the mark.
  const size_t room = kMaxTextBytes - kClippedTail.size();
  size_t end = 0;
  // The mark takes 27 bytes in UTF-8, leaving room for 19973. With three-byte characters the loop
  // stops at 19971, as the next one would end at 19974, and the result is 19998 bytes long.
  while (end < room) {
    size_t len = 0;
    bool ok = false;
    u::Decode(text, end, len, ok);
    if (end + len > room) break;
    end += len;
  }
  return std::string(text.substr(0, end)) + std::string(kClippedTail);
}

// The lines as they are sent: every line but the last cut to the byte limit. The caller's lines
// (what the chat stores) stay whole; a copy is made only when some line needs the cut.
const std::vector<Line>& sendableLines(const std::vector<Line>& lines, std::vector<Line>& cut) {
  // The result refers either to the caller's lines or to cut, so both must outlive its use.
  // Writing the condition as i + 1 < size also keeps an empty list from underflowing.
  bool any = false;
  for (size_t i = 0; i + 1 < lines.size() && !any; i++) any = lines[i].Content.size() > kMaxTextBytes;
  if (!any) return lines;
  cut = lines;
  clipEarlierLines(cut);
  return cut;
}

}  // namespace

// A cut line ends up within the limit, so running this twice changes nothing. The last line is
// left alone because validateHistory refuses it when it is too long.
void clipEarlierLines(std::vector<Line>& lines) {
  for (size_t i = 0; i + 1 < lines.size(); i++)
    if (lines[i].Content.size() > kMaxTextBytes) lines[i].Content = clipLineText(lines[i].Content);
}

namespace {

std::string base64(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte above 0x7F would otherwise be
    // sign-extended and spoil the neighbouring bits.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  // One or two leftover bytes are padded to a full group of four. The single byte "M" (77) gives
  // indexes 19 and 16, hence "TQ==".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool hasPictures(const Line& l) {
  for (const auto& im : l.Images)
    if (!im.Data.empty()) return true;
  return false;
}
}  // namespace

std::vector<agentkit::ContentPart> pictureParts(const std::vector<Image>& images) {
  std::vector<agentkit::ContentPart> out;
  for (const auto& im : images) {
    if (im.Data.empty()) continue;
    agentkit::ContentPart p;
    p.type = agentkit::kPartImageURL;
    p.image = agentkit::ImagePart{"", base64(im.Data), im.MIME.empty() ? std::string("image/png") : im.MIME};
    out.push_back(std::move(p));
  }
  return out;
}

// Only user lines carry real pictures. Every other role becomes an assistant message, which is
// correct only after validateHistory has refused roles other than user and assistant.
ModelMessage schemaLine(const Line& line) {
  if (line.Role == agentkit::kRoleUser) {
    ModelMessage m = agentkit::UserMessage(line.Content);
    m.user_input_parts = pictureParts(line.Images);
    return m;
  }
  // An assistant line with nothing but pictures would otherwise be sent as empty text, so the note
  // stands in for them.
  if (u::TrimSpace(line.Content).empty() && hasPictures(line)) return agentkit::AssistantMessage(std::string(kImageNote));
  return agentkit::AssistantMessage(line.Content);
}

base::Result<std::vector<ModelMessage>> history(int reserve, const Request& req) {
  if (auto s = validateHistory(req); !s) return base::Fail(s.error());
  // Fitting and its summaries work on the cut lines, so the estimates count what is sent.
  std::vector<Line> cut;
  // The local cut must stay alive through this call, since the argument may refer to it.
  // fitHistory returns its own vector, so nothing refers to cut afterwards.
  auto fitted = fitHistory(sendableLines(req.Messages, cut), req.ContextTokens, reserve);
  std::vector<ModelMessage> out;
  out.reserve(fitted.size());
  for (size_t i = 0; i < fitted.size(); i++) {
    // Empty earlier lines are dropped only after fitting, so they still count towards the line
    // limit for an unknown window. The last line needs no test, as validation has already required
    // a body.
    if (i + 1 < fitted.size() && !lineHasBody(fitted[i])) continue;
    out.push_back(schemaLine(fitted[i]));
  }
  return out;
}

// ---- Summaries --------------------------------------------------------------------------------------

std::string oneLine(const Line& line) {
  std::string s = line.Content;
  // Each summary entry must stay on one line, because SummaryEstimator assumes exactly one line
  // break at the end of an entry.
  std::replace(s.begin(), s.end(), '\n', ' ');
  s = std::string(u::TrimSpace(s));
  // The note goes in before the empty test, so a line with only pictures reads as having pictures,
  // not as empty. It also comes before the length cut and can be lost to it, in which case
  // withFoldedImage adds one for the whole summary.
  if (!line.Images.empty() && !contains(s, kImageNote)) s += kImageNote;
  if (s.empty()) s = kEmptyNote;
  if (u::Count(s) > kSummaryLineRunes) s = std::string(u::Cut(s, kSummaryLineRunes));
  return s;
}

std::string withFoldedImage(std::string text, const std::vector<Line>& lines) {
  if (contains(text, kImageNote)) return text;
  for (const auto& l : lines)
    if (!l.Images.empty()) return text + std::string(kImageNote);
  return text;
}

namespace {

std::string summaryHead(size_t n) { return std::string(kSummaryHead) + std::to_string(n) + " 条：\n"; }
std::string summaryShort(size_t n) { return std::string(kSummaryHead) + std::to_string(n) + " 条。"; }

std::string summaryEntry(const Line& l) {
  return std::string("- ") + (l.Role == agentkit::kRoleAssistant ? "助手" : "用户") + "：" + oneLine(l) + "\n";
}

}  // namespace

// Lists entries from the oldest line on and stops at the first that does not fit, so the newest of
// the folded lines are the ones left out. The count in the head still covers them all.
Line summarizeLines(const std::vector<Line>& lines, int budget) {
  const size_t n = lines.size();
  const std::string head = summaryHead(n);
  Line out;
  out.Role = agentkit::kRoleUser;
  Counts tc = countOf(head);
  // For a one-digit count the head estimates to 13, so a budget of 20 gives the short sentence
  // without entries and 21 is the least that starts a list.
  if (budget < est(tc) + 8) {
    out.Content = withFoldedImage(summaryShort(n), lines);
    return out;
  }
  std::string text = head;
  size_t k = 0;
  for (; k < n; k++) {
    std::string e = summaryEntry(lines[k]);
    Counts ce = countOf(e);
    // Only the head and entries are held to the budget. The partial mark and picture note come
    // later and can push the result over it, which is why fitHistory checks the whole estimate
    // again.
    if (est(tc) + est(ce) > budget || static_cast<size_t>(tc.chars() + ce.chars()) > kSummaryRunes) break;
    text += e;
    tc += ce;
  }
  if (k < n) text += kSummaryPartial;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text = withFoldedImage(std::move(text), lines);
  if (u::Count(text) > kSummaryRunes) text = std::string(u::Cut(text, kSummaryRunes));
  out.Content = std::move(text);
  return out;
}

namespace {

// Estimates the summary of the first i lines for every i in one pass over the lines: the
// entries do not depend on i, so their counts are summed once, and the place where a summary
// stops is found by a search over running maxima instead of by building the text.
class SummaryEstimator {
 public:
  // "- 用户：" and at least one character and a line break.
  static constexpr size_t kMinEntryRunes = 7;

  // Prefix arrays have n + 1 places, with index j describing the first j lines. marker_ tells
  // whether an entry shows the picture note, image_ whether a line has pictures, even if its note
  // was cut off.
  explicit SummaryEstimator(const std::vector<Line>& lines) {
    const size_t n = lines.size();
    entry_est_.resize(n);
    pre_.resize(n + 1);
    marker_.assign(n + 1, false);
    image_.assign(n + 1, false);
    for (size_t j = 0; j < n; j++) {
      std::string e = summaryEntry(lines[j]);
      Counts c = countOf(e);
      entry_est_[j] = est(c);
      pre_[j + 1] = pre_[j] + c;
      marker_[j + 1] = marker_[j] || contains(e, kImageNote);
      image_[j + 1] = image_[j] || !lines[j].Images.empty();
    }
    partial_ = countOf(kSummaryPartial);
    note_ = countOf(kImageNote);
  }

  // The estimate of summarizeLines(first i lines, budget).
  int64_t Estimate(size_t i, int64_t budget) {
    Counts hc = countOf(summaryHead(i));
    // This must mirror the short branch of summarizeLines, including the picture note that
    // withFoldedImage appends.
    if (budget < est(hc) + 8) {
      Counts c = countOf(summaryShort(i));
      if (image_[i]) c += note_;
      return est(c);
    }
    size_t digits = std::to_string(i).size();
    if (digits != max_digits_) Rebuild(hc, digits);
    // Entries stop at the character limit …
    // An entry has at least kMinEntryRunes characters, so the search range is bounded.
    size_t limit = i;
    {
      // Prefix counts only grow, so a binary search finds the first entry past the limit. With
      // 4000 characters and at least 7 per entry, 572 entries already exceed it, and searching
      // further is pointless.
      size_t lo = 0, hi = std::min(i, kSummaryRunes / kMinEntryRunes + 1);  // first j over the limit
      while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (hc.chars() + pre_[mid + 1].chars() > static_cast<int64_t>(kSummaryRunes))
          hi = mid;
        else
          lo = mid + 1;
      }
      limit = std::min(i, lo);
    }
    // … or at the first entry that does not fit the budget.
    size_t lo = 0, hi = limit;
    // Running maxima never fall, so the first one above the budget marks the entry where the loop
    // in summarizeLines would break.
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (run_max_[mid] > budget)
        hi = mid;
      else
        lo = mid + 1;
    }
    size_t k = lo;
    Counts c = hc + pre_[k];
    if (k < i)
      c += partial_;
    else
      c.ascii -= 1;  // the final line break goes
    // The note is missing when no listed entry shows it, although one of the i lines has a
    // picture, perhaps a line that was not listed.
    if (!marker_[k] && image_[i]) c += note_;
    // Listed text stays within the limit, so any excess comes from the marks appended after it.
    // Those are entirely non-ASCII, and the cut is therefore taken from that count alone.
    if (c.chars() > static_cast<int64_t>(kSummaryRunes)) c.non -= c.chars() - static_cast<int64_t>(kSummaryRunes);
    return est(c);
  }

 private:
  // Running maxima of "estimate of the text so far plus that of the entry" for a head of this
  // many digits; rebuilt only when the number of digits changes.
  void Rebuild(const Counts& hc, size_t digits) {
    max_digits_ = digits;
    run_max_.resize(entry_est_.size());
    int64_t m = INT64_MIN;
    for (size_t j = 0; j < entry_est_.size(); j++) {
      m = std::max(m, est(hc + pre_[j]) + entry_est_[j]);
      run_max_[j] = m;
    }
  }

  std::vector<int64_t> entry_est_;
  // Counts of the first j entries without the head, which is added per query because its length
  // varies.
  std::vector<Counts> pre_;
  std::vector<bool> marker_;
  std::vector<bool> image_;
  std::vector<int64_t> run_max_;
  size_t max_digits_ = 0;
  Counts partial_;
  Counts note_;
};

}  // namespace

size_t firstKeepable(size_t n, int window, const std::function<int64_t(size_t)>& atLeast) {
  if (n == 0) return 0;
  if (window <= 0) return n > kUnknownWindowLines ? n - kUnknownWindowLines : 0;
  // A line is kept only with every later one, and all of them within the budget.
  const int64_t budget = budgetOf(window);
  int64_t later = 0;
  // With window 1000 the budget is 800. Five lines of at least 300 each reach 900 at index 2, so 3
  // is returned. The reserve and the summary are not counted, so fitHistory may keep fewer lines
  // than this allows.
  for (size_t i = n; i-- > 0;) {
    later += std::max<int64_t>(0, atLeast(i));
    if (later > budget) return std::min(i + 1, n - 1);
  }
  return 0;
}

// Prefers everything whole, then a summary plus the longest possible tail, and finally the last
// line alone, which is returned even if it exceeds the budget by itself.
std::vector<Line> fitHistory(const std::vector<Line>& lines, int window, int reserve) {
  const size_t n = lines.size();
  if (n == 0) return {};
  if (window <= 0) {
    if (n > kUnknownWindowLines) return std::vector<Line>(lines.end() - kUnknownWindowLines, lines.end());
    return lines;
  }
  const int64_t budget = budgetOf(window);
  const int64_t res = std::max(0, reserve);
  // suffix[i]: estimate of lines[i..]
  std::vector<int64_t> suffix(n + 1, 0);
  for (size_t i = n; i-- > 0;) suffix[i] = suffix[i + 1] + lineEstimate(lines[i]);
  if (suffix[0] + res <= budget) return lines;
  const int64_t last = suffix[n - 1];
  // Formatting every line for the estimator is worthwhile only if something is left beside the
  // last line.
  if (res + last < budget) {
    SummaryEstimator summary(lines);
    // The smallest i folds the fewest lines, so the first success is the best one. With budget
    // 800, reserve 100 and lines of 400, 300 and 250, i = 1 keeps 550 and leaves 150 for the
    // summary.
    for (size_t i = 1; i < n; i++) {
      const int64_t kept = suffix[i];
      const int64_t room = budget - res - kept;
      if (room < kMinSummaryRoom) continue;
      if (res + kept + summary.Estimate(i, room) > budget) continue;
      std::vector<Line> out;
      out.reserve(n - i + 1);
      out.push_back(summarizeLines(std::vector<Line>(lines.begin(), lines.begin() + i), clampInt(room)));
      out.insert(out.end(), lines.begin() + i, lines.end());
      return out;
    }
  }
  return {lines.back()};
}

// ---- The turn guard ------------------------------------------------------------------------------------

bool browserSnapshot(const ModelMessage& m) {
  if (m.role != agentkit::kRoleTool) return false;
  const auto& n = m.tool_name;
  if (n != "browser_open" && n != "browser_read" && n != "browser_type" && n != "browser_click") return false;
  // A page that is already folded still counts as a snapshot, so later passes keep treating it as
  // a page.
  return contains(m.content, browser::kSnapMarker) || contains(m.content, kFoldedPage);
}

// Keeps the first line as the title and the second as the address, dropping the rest. Text without
// a line break is all title, a blank address is left out, and an already folded page comes back
// unchanged.
std::string stubPage(std::string_view text) {
  if (contains(text, kFoldedPage)) return std::string(text);
  size_t a = text.find('\n');
  std::string_view first = text.substr(0, a);
  std::string_view second;
  if (a != std::string_view::npos) {
    size_t b = text.find('\n', a + 1);
    second = text.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
  }
  std::string title(u::TrimSpace(first));
  if (title.empty()) title = browser::kNoTitle;
  std::string address(u::TrimSpace(second));
  std::string out = title + "\n";
  if (!address.empty()) out += address + "\n";
  out += kFoldedPage;
  return out;
}

std::string clipTool(std::string_view text) {
  // Clipped text is longer than the limit, being the cut text plus the mark. Without this test it
  // would be cut and marked again on every pass.
  if (text.ends_with(kClippedTail) || text == kFoldedResult || contains(text, kFoldedPage)) return std::string(text);
  if (u::Count(text) > kToolResultRunes) return std::string(u::Cut(text, kToolResultRunes)) + std::string(kClippedTail);
  return std::string(text);
}

// The newest snapshot is left whole, even beyond the length limit for other results. If there is
// none, last equals the size and matches no index.
void compactToolResults(std::vector<ModelMessage>& msgs) {
  size_t last = msgs.size();
  for (size_t i = msgs.size(); i-- > 0;)
    if (browserSnapshot(msgs[i])) {
      last = i;
      break;
    }
  for (size_t i = 0; i < msgs.size(); i++) {
    auto& m = msgs[i];
    if (m.role != agentkit::kRoleTool) continue;
    if (!browserSnapshot(m))
      m.content = clipTool(m.content);
    else if (i != last)
      m.content = stubPage(m.content);
  }
}

// Spares the newest tool result of any kind, so the page that compactToolResults left whole is
// folded too if another result follows it. Only contents change; the messages keep their number
// and order.
void shrinkOlderTools(std::vector<ModelMessage>& msgs) {
  size_t last = msgs.size();
  for (size_t i = msgs.size(); i-- > 0;)
    if (msgs[i].role == agentkit::kRoleTool) {
      last = i;
      break;
    }
  for (size_t i = 0; i < msgs.size(); i++) {
    auto& m = msgs[i];
    if (m.role != agentkit::kRoleTool || i == last) continue;
    if (contains(m.content, kFoldedPage) || contains(m.content, kFoldedResult)) continue;
    m.content = browserSnapshot(m) ? stubPage(m.content) : std::string(kFoldedResult);
  }
}

// A note already present in a system message is not added twice. Otherwise it joins the first
// system message on a line of its own, or becomes a new one at the front.
void appendSystemNote(std::vector<ModelMessage>& msgs, std::string_view note) {
  for (const auto& m : msgs)
    if (m.role == agentkit::kRoleSystem && contains(m.content, note)) return;
  for (auto& m : msgs) {
    if (m.role != agentkit::kRoleSystem) continue;
    while (!m.content.empty() && m.content.back() == '\n') m.content.pop_back();
    m.content += "\n";
    m.content += note;
    return;
  }
  msgs.insert(msgs.begin(), agentkit::SystemMessage(std::string(note)));
}

// Folds what precedes the last user message and keeps the current turn in order. System messages
// are not folded; they move ahead of the summary. Without a user message, only the shrinking of
// tool results applies.
std::vector<ModelMessage> fitState(std::vector<ModelMessage> msgs, int window) {
  if (window <= 0 || msgs.empty()) return msgs;
  const int64_t budget = budgetOf(window);
  if (schemaEstimate(msgs) <= budget) return msgs;
  size_t user = msgs.size();
  for (size_t i = msgs.size(); i-- > 0;)
    if (msgs[i].role == agentkit::kRoleUser) {
      user = i;
      break;
    }
  if (user != msgs.size() && user >= 1) {
    std::vector<ModelMessage> kept;
    std::vector<Line> lines;
    for (size_t i = 0; i < user; i++) {
      auto& m = msgs[i];
      if (m.role == agentkit::kRoleSystem) {
        kept.push_back(std::move(m));
        continue;
      }
      Line l;
      // A summary knows two speakers only, so earlier tool results are listed as user lines.
      l.Role = m.role == agentkit::kRoleAssistant ? agentkit::kRoleAssistant : agentkit::kRoleUser;
      l.Content = std::move(m.content);
      lines.push_back(std::move(l));
    }
    if (!lines.empty()) {
      // Messages before user have been moved from, so only the tail may be measured here. The
      // minimum still allows a short summary when the current turn alone fills the budget.
      int64_t room = std::max<int64_t>(kMinSummaryRoom, budget - schemaEstimate(msgs, user));
      Line s = summarizeLines(lines, clampInt(room));
      kept.push_back(agentkit::UserMessage(std::move(s.Content)));
    }
    for (size_t i = user; i < msgs.size(); i++) kept.push_back(std::move(msgs[i]));
    msgs = std::move(kept);
  }
  // Folding history may not be enough, since the current turn can hold large results. The outcome
  // is returned even if it remains over budget.
  if (schemaEstimate(msgs) > budget) shrinkOlderTools(msgs);
  return msgs;
}

base::Status turnGuard::BeforeModelRewriteState(const base::Context&, agentkit::AgentState& state,
                                                const agentkit::ModelCallInfo&) {
  // The count is never reset, so one guard object measures one run.
  calls_++;
  // Clipping comes first so that fitState measures the shorter texts and folds history only if
  // they are still too large.
  compactToolResults(state.messages);
  state.messages = fitState(std::move(state.messages), window_);
  const bool offers = !state.tools.empty() || !state.deferred_tools.empty();
  // The warning belongs to exactly one call: if no tools are on offer at that call, it is not made
  // up later.
  if (offers && calls_ == kWarnCall && !warned_) {
    warned_ = true;
    appendSystemNote(state.messages, kWarnNote);
  }
  // Both tool lists are cleared together with the note, so the model is told to answer at the same
  // moment its tools disappear. The notes are added after fitting and are not part of the measured
  // size.
  if (offers && calls_ >= kLastCall && !stopped_) {
    stopped_ = true;
    state.tools.clear();
    state.deferred_tools.clear();
    appendSystemNote(state.messages, kLastNote);
  }
  return base::Ok();
}

}  // namespace agent

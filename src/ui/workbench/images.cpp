#include "workbench/images.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <memory>
#include <mutex>
#include <set>

#include "base/utf8.h"
#include "store/images.h"

namespace workbench {
namespace {

std::string_view trim(std::string_view s) { return base::utf8::TrimSpace(s); }

bool blank(std::string_view s) { return trim(s).empty(); }

struct docFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
using doc = std::unique_ptr<cmark_node, docFree>;

// CommonMark with the GitHub extensions the workbench uses everywhere (tables, strikethrough,
// autolinks, task lists). The extensions register once per process; a parser per call keeps the
// readers free of shared state.
doc parse(std::string_view text) {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
  cmark_parser* p = cmark_parser_new(CMARK_OPT_DEFAULT);
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(p, ext);
  }
  cmark_parser_feed(p, text.data(), text.size());
  doc root(cmark_parser_finish(p));
  cmark_parser_free(p);
  return root;
}

std::string_view literal(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  return s ? std::string_view(s) : std::string_view();
}

bool localImageNode(cmark_node* n) {
  if (cmark_node_get_type(n) != CMARK_NODE_IMAGE) return false;
  const char* url = cmark_node_get_url(n);
  return url && localImageName(url).second;
}

}  // namespace

std::pair<std::string, bool> localImageName(std::string_view target) {
  std::string_view t = trim(target);
  if (t.empty() || t.find("://") != std::string_view::npos) return {"", false};
  if (t.substr(0, 2) == "./") t.remove_prefix(2);
  if (t.substr(0, 7) == "images/") t.remove_prefix(7);
  if (t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos) return {"", false};
  if (!store::ValidImageName(t)) return {"", false};
  return {std::string(t), true};
}

std::vector<std::string> localMarkdownImages(std::string_view text) {
  std::vector<std::string> out;
  if (blank(text) || text.find("](") == std::string_view::npos) return out;
  doc root = parse(text);
  cmark_iter* it = cmark_iter_new(root.get());
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(n) != CMARK_NODE_IMAGE) continue;
    const char* url = cmark_node_get_url(n);
    if (!url) continue;
    auto [name, ok] = localImageName(url);
    if (ok) out.push_back(std::move(name));
  }
  cmark_iter_free(it);
  return out;
}

std::vector<std::string> replyMedia(std::string_view text, const std::vector<std::string>& stored) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string_view name) {
    std::string n(trim(name));
    if (n.empty() || seen.count(n)) return;
    seen.insert(n);
    out.push_back(std::move(n));
  };
  for (const auto& s : stored) add(s);
  for (const auto& s : localMarkdownImages(text)) add(s);
  return out;
}

bool markdownHasProse(std::string_view text) {
  if (blank(text)) return false;
  doc root = parse(text);
  cmark_iter* it = cmark_iter_new(root.get());
  bool prose = false;
  for (cmark_event_type ev; !prose && (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* n = cmark_iter_get_node(it);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE:
      case CMARK_NODE_HTML_BLOCK:
        prose = !blank(literal(n));
        break;
      case CMARK_NODE_CODE_BLOCK:
        prose = !blank(literal(n));
        break;
      default:
        // A local picture is drawn as a picture: its alt text is not prose.
        if (localImageNode(n)) cmark_iter_reset(it, n, CMARK_EVENT_EXIT);
        break;
    }
  }
  cmark_iter_free(it);
  return prose;
}

std::pair<size_t, bool> localImageSpan(std::string_view text, size_t pos, std::string_view name) {
  if (text.substr(pos, 2) != "![") return {0, false};
  size_t close = text.find(']', pos + 2);
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != '(') return {0, false};
  size_t end = text.find(')', close + 2);
  if (end == std::string_view::npos) return {0, false};
  std::string_view target = trim(text.substr(close + 2, end - close - 2));
  if (size_t ws = target.find_first_of(" \t\n"); ws != std::string_view::npos) target = trim(target.substr(0, ws));
  while (!target.empty() && (target.front() == '<' || target.front() == '>')) target.remove_prefix(1);
  while (!target.empty() && (target.back() == '<' || target.back() == '>')) target.remove_suffix(1);
  auto [local, ok] = localImageName(target);
  if (!ok || local != name) return {0, false};
  return {end + 1, true};
}

std::string tidyStripped(std::string_view text) {
  // Whole blank lines at both ends go; the first kept line keeps its indentation.
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  size_t first = 0, last = lines.size();
  while (first < last && blank(lines[first])) ++first;
  while (last > first && blank(lines[last - 1])) --last;
  std::string out;
  for (size_t i = first; i < last; ++i) {
    if (i > first) out += '\n';
    out += i + 1 == last ? base::utf8::TrimRightSpace(lines[i]) : lines[i];
  }
  return out;
}

std::string stripLocalImageMarkdown(std::string_view text, std::string_view name) {
  if (name.empty() || text.find("![") == std::string_view::npos) return tidyStripped(text);

  // Copy line by line, noting which lines lost a reference.
  struct line {
    std::string text;
    bool touched = false;
  };
  std::vector<line> lines(1);
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '!' && i + 1 < text.size() && text[i + 1] == '[' && (i == 0 || text[i - 1] != '\\')) {
      auto [end, ok] = localImageSpan(text, i, name);
      if (ok) {
        // A reference spans no line break of its own in practice; one that does still ends the
        // line it started in.
        for (size_t j = i; j < end; ++j)
          if (text[j] == '\n') lines.emplace_back();
        lines.back().touched = true;
        i = end;
        continue;
      }
    }
    if (c == '\n') {
      lines.emplace_back();
    } else {
      lines.back().text.push_back(c);
    }
    ++i;
  }

  // A line that held only references goes, and the blank lines on both sides of it become one
  // (none at the ends of the text). Other lines stay as they were.
  std::vector<line> kept;
  bool cut = false;  // a removed line lies between the last kept line and the next one
  for (auto& l : lines) {
    if (l.touched && blank(l.text)) {
      while (kept.size() >= 2 && blank(kept.back().text) && blank(kept[kept.size() - 2].text)) kept.pop_back();
      cut = true;
      continue;
    }
    if (l.touched) l.text = std::string(base::utf8::TrimRightSpace(l.text));
    if (cut && blank(l.text) && !kept.empty() && blank(kept.back().text)) continue;
    if (!blank(l.text)) cut = false;
    kept.push_back(std::move(l));
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\n';
    out += kept[i].text;
  }
  return tidyStripped(out);
}

}  // namespace workbench

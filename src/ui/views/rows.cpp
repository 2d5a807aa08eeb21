// Message rows: the user's lines on the right in the accent colour, a bot's on the left with its
// face and name and its reply as Markdown, the pictures and video chips of a line, and the
// one-second "已复制" hint after a copy.
#include <algorithm>

#include "base/lru.h"
#include "base/utf8.h"
#include "face/face.h"
#include "people/people.h"
#include "views/thread_parts.h"
#include "workbench/images.h"
#include "workbench/turn.h"

namespace views {
namespace {

using workbench::App;
using workbench::conversation;

// The cap takes effect from a thread width of 692, since 692 - 40 - 72 = 580; narrower threads
// shrink the column with them.
constexpr float kContentMax = 580;
constexpr std::chrono::milliseconds kCopyHint{1000};

// An author id without a member record gives null, which messageRow treats as the user's side. The
// pointer leads into app.members, so it is only for use while the record stays there.
const workbench::member* memberOf(const App& app, const std::string& id) {
  auto it = app.members.find(id);
  return it == app.members.end() ? nullptr : &it->second;
}

markdown::Cache& markdownCache(gui::Frame& ctx) { return ctx.State().Get<markdown::Cache>("markdown:cache"); }

// What a text's mentions are cut and coloured by: the conversation's members (names, kinds and
// colours, in order) and the theme. Kept texts made under another look are made again, so a
// member who joined, left or was renamed shows in old lines as in new ones.
uint64_t mentionLook(const std::vector<const workbench::member*>& members, bool dark) {
  // The theme is part of the value because mention colours differ between dark and light.
  uint64_t look = std::hash<bool>{}(dark);
  for (const workbench::member* m : members) {
    // Multiplying before each addition makes the order of members and fields count, so the same
    // names in another order also count as a new look.
    look = look * 1099511628211ull + std::hash<std::string>{}(m->Name);
    look = look * 1099511628211ull + std::hash<std::string>{}(m->Kind);
    look = look * 1099511628211ull + std::hash<std::string>{}(m->Color);
  }
  return look;
}

// The user's lines as spans, kept per message like the bots' Markdown: built again only when the
// text or the look changes.
struct userText {
  // Both values must match for a kept text to be used again. The text itself is not stored, only
  // its hash.
  uint64_t textHash = 0, look = 0;
  std::shared_ptr<gui::RichContent> rich;
};
struct userTexts {
  base::Lru<userText> map{markdown::kCacheEntries};
};

// What a bot's reply shows besides its text (its chat images, stored or named in its Markdown)
// and whether it has text to show, kept per message like its Markdown: finding them parses the
// whole reply, which a long one must not pay in every frame.
struct replyShape {
  // Covers the message's stored image names as well as its text, so a changed picture list also
  // makes the entry stale.
  uint64_t textHash = 0;
  std::vector<std::string> media;
  bool hasText = false;
};
struct replyShapes {
  base::Lru<replyShape> map{markdown::kCacheEntries};
};

// The reference points into the cache, where a later Put may replace or drop the entry; messageRow
// therefore copies the fields out at once.
const replyShape& shapeOf(gui::Frame& ctx, const std::string& rowKey, const workbench::message& m) {
  uint64_t h = std::hash<std::string_view>{}(m.Content);
  for (const std::string& image : m.Images) h = h * 1099511628211ull + std::hash<std::string>{}(image);
  auto& kept = ctx.State().Get<replyShapes>("reply-shapes").map;
  replyShape* s = kept.Find(rowKey);
  if (s == nullptr || s->textHash != h) {
    // Runs for a missing entry and for a stale one alike: putting under the same row key replaces
    // the old shape.
    s = &kept.Put(rowKey, replyShape{h, workbench::replyMedia(m.Content, m.Images), workbench::markdownHasProse(m.Content)});
  }
  return *s;
}

// Clears the row's message marks on every way out of the content column.
struct rowMarks {
  App& app;
  // Must be a named local that lives until the column is complete. The app holds one set of marks,
  // so two of these must not overlap: the inner one would clear the outer one's marks.
  rowMarks(App& a, const std::string& key, const std::string& conv, int64_t id) : app(a) {
    app.imageMenuKey = key;
    app.imageMenuConv = conv;
    app.imageMenuID = id;
  }
  ~rowMarks() {
    app.imageMenuKey.clear();
    app.imageMenuConv.clear();
    app.imageMenuID = 0;
    // Normally reset already after the text is drawn; this covers leaving the block early, so one
    // row's skip list cannot reach the next row.
    app.markdownSkip.reset();
  }
};

}  // namespace

// The further 280 goes off only while the detail panel is open on a conversation: a window of 1280
// leaves 700 with it and 980 without.
float threadWidth(gui::Frame& ctx, const App& app) {
  return ctx.WindowSize().x - 300 - (app.detailOpen && !app.activeID.empty() ? 280 : 0);
}

// With a thread of 420 this gives 420 - 112 = 308. The floor of 80 keeps the width positive in a
// very narrow window, where the subtraction can fall below zero.
float contentWidth(gui::Frame& ctx, const App& app) {
  // A row keeps 20 at each side and 36 for the face or its spacer.
  return std::clamp(threadWidth(ctx, app) - 40 - 72, 80.0f, kContentMax);
}

// No value means the member has no colour of its own and the caller keeps its plain text colour.
std::optional<gui::Color> mentionColor(const workbench::member& m, bool dark) {
  if (m.Color.empty()) return std::nullopt;
  const face::Swatch& s = face::SwatchOf(m.Color);
  return dark ? s.Shade : s.Light;
}

// Empty when there is no reasoning or when it merely repeats the reply; both are trimmed first, so
// " Hi\n" against "Hi" also counts as a repeat.
std::string thoughtText(std::string_view reasoning, std::string_view reply) {
  const std::string_view r = base::utf8::TrimSpace(reasoning);
  if (r.empty() || r == base::utf8::TrimSpace(reply)) return {};
  return std::string(r);
}

// Replies go through the Markdown cache, the user's lines through a span cache of their own.
// cacheKey has to be unique across conversations, which is why messageRow passes conversation id
// and message id together. Only the Markdown path can set full; for the user's lines it stays
// false.
gui::Element& messageText(gui::Frame& ctx, App& app, std::string_view text, const conversation& conv, bool user,
                          const std::string& cacheKey, bool* full) {
  if (full != nullptr) *full = false;
  const bool dark = ctx.theme().dark;
  const std::vector<const workbench::member*> members = app.membersOf(&conv);
  if (!user) {
    markdown::Context mc;
    mc.look = mentionLook(members, dark);
    // The member list is captured by value because the local vector ends with this call; the
    // records it points to still belong to the app.
    mc.splitMentions = [members, dark](std::string_view t) {
      std::vector<markdown::MentionPart> out;
      for (const workbench::contentPart& part : workbench::splitMentions(t, members)) {
        markdown::MentionPart mp;
        if (part.Member != nullptr) {
          mp.member = true;
          mp.name = part.Member->Name;
          // In a reply a mention takes its member's shade in either theme (the bubble is not the
          // accent fill of the user's own lines).
          if (!part.Member->Color.empty()) {
            mp.hasColor = true;
            mp.color = face::SwatchOf(part.Member->Color).Shade;
          }
        } else {
          mp.text = part.Text;
        }
        out.push_back(std::move(mp));
      }
      return out;
    };
    mc.localImage = chatImageTarget;
    // The draw callback keeps this address, so the conversation has to outlive every use of the
    // callback.
    const conversation* cp = &conv;
    markdown::ImageFn draw = [&app, cp](gui::Frame& f, const std::string& name, float maxW, float maxH) -> gui::Element* {
      return &drawChatImage(f, app, cp, name, maxW, maxH);
    };
    // messageRow sets the skip list just before the call; without one, no picture is left out of
    // the text.
    std::vector<std::string> skip = app.markdownSkip ? *app.markdownSkip : std::vector<std::string>{};
    return markdown::markdownText(ctx, markdownCache(ctx), cacheKey, text, mc, skip, draw, full);
  }
  const gui::Color plain = ctx.theme().textOnAccent;
  // The plain colour is written into the spans below, so a changed accent text colour has to
  // rebuild them even when members and theme mode are the same.
  const uint64_t look = mentionLook(members, dark) ^ plain.Packed();
  const uint64_t textHash = std::hash<std::string_view>{}(text) ^ text.size();
  auto& cache = ctx.State().Get<userTexts>("user-text:cache").map;
  userText* kept = cache.Find(cacheKey);
  if (kept == nullptr || kept->textHash != textHash || kept->look != look) {
    auto rich = std::make_shared<gui::RichContent>();
    for (const workbench::contentPart& part : workbench::splitMentions(text, members)) {
      gui::Span s;
      s.hasColor = true;
      s.color = plain;
      if (part.Member != nullptr) {
        s.text = "@" + part.Member->Name;
        s.weight = 600;
        // A member without a colour keeps the plain one and stands out by weight alone.
        if (auto c = mentionColor(*part.Member, dark)) s.color = *c;
      } else {
        s.text = part.Text;
      }
      rich->spans.push_back(std::move(s));
    }
    // A text that yields no parts still gets one empty span, so the content handed to the frame
    // has at least one.
    if (rich->spans.empty()) {
      gui::Span s;
      s.hasColor = true;
      s.color = plain;
      rich->spans.push_back(std::move(s));
    }
    // kept is null or stale here and must be pointed at the new entry before it is read below.
    kept = &cache.Put(cacheKey, userText{textHash, look, std::move(rich)});
  }
  return ctx.Rich(kept->rich).Foreground(plain);
}

gui::Element& imageStrip(gui::Frame& ctx, App& app, const conversation& conv, const std::vector<std::string>& names,
                         bool user, const theme::Palette&) {
  // With no minimum width and with clipping, a long row of pictures is cut at the column's edge
  // instead of widening it.
  gui::Element& strip = ctx.Row()
                            .Gap(8)
                            .MinWidth(0)
                            .Clip()
                            .AlignItems(gui::Align::Start)
                            .Label(user ? "图片条 用户" : "图片条 回复", "group");
  for (const std::string& n : names) {
    if (user) {
      strip.Add(drawFramedImage(ctx, app, &conv, n, 136, 96, 12));
    } else {
      strip.Add(drawChatImage(ctx, app, &conv, n, 240, 160));
    }
  }
  return strip;
}

// There is one key and one deadline for the whole app, so a second copy moves the hint to the new
// message and restarts its second.
void showCopied(gui::Frame& ctx, App& app, const std::string& key) {
  app.copiedKey = key;
  app.copiedUntil = base::Time::FromUnixNanos(app.now().UnixNanos() +
                                              std::chrono::duration_cast<std::chrono::nanoseconds>(kCopyHint).count());
  // This frame comes when the hint is due to end, so that it goes away even if nothing else causes
  // a redraw.
  ctx.RequestFrameAfter(kCopyHint);
  // The copy is made once the rows of this frame are built: the next frame shows the hint.
  ctx.RequestFrameAfter(std::chrono::milliseconds(0));
}

void markCopied(gui::Frame& ctx, App& app, const std::string& key, const std::string& text) {
  ctx.CopyText(text);
  showCopied(ctx, app, key);
}

// Has to run in the frames while a hint is up: it clears the key once the deadline is reached and
// otherwise asks for a frame at that time.
void expireCopyHint(gui::Frame& ctx, App& app) {
  if (app.copiedKey.empty()) return;
  const base::Time now = app.now();
  if (now < app.copiedUntil) {
    const int64_t left = app.copiedUntil.UnixNanos() - now.UnixNanos();
    // The division rounds down, so one is added to wake after the deadline: with 250,400,000 ns
    // left, 250 ms would be too early and 251 ms is enough.
    ctx.RequestFrameAfter(std::chrono::milliseconds(left / 1'000'000 + 1));
    return;
  }
  app.copiedKey.clear();
}

void copyHintOnly(gui::Frame& ctx, App& app, const gui::Element& el, const std::string& key) {
  // Rows call this for their own key and at most the copied one passes. An open overlay suppresses
  // the hint, which would otherwise be an overlay of its own above it.
  if (overlayOpen(app) || app.copiedKey.empty() || app.copiedKey != key || app.copiedUntil.IsZero()) return;
  gui::Element& row = ctx.Row().Key("bubble-actions:" + key).AlignItems(gui::Align::Center);
  row.Add(ctx.Text("已复制").FontSize(12).Foreground(ctx.theme().mutedText).SingleLine().Label("已复制", "status"));
  gui::OverlaySpec spec;
  spec.key = "bubble-actions:" + key;
  spec.anchor = &el;
  spec.placement = gui::Placement::Below;
  spec.gap = -2;
  // A click elsewhere leaves the hint alone; only its deadline, another copy or an open overlay
  // ends it.
  spec.dismissOnOutside = false;
  ctx.Overlay(row, std::move(spec));
}

// index must be valid for conv.Messages. An element comes back in every case, empty for a bot
// message with nothing to show, so the caller can add it without a check.
gui::Element& messageRow(gui::Frame& ctx, App& app, conversation& conv, size_t index, bool still, FrameMaps& maps,
                         const theme::Palette& p) {
  const workbench::message& m = conv.Messages[index];
  const workbench::member* author = memberOf(app, m.AuthorID);
  // Because a missing author counts as the user, author is not null wherever user is false; the
  // face and name code below relies on this.
  const bool user = author == nullptr || author->Kind == "human";
  const std::string_view trimmed = base::utf8::TrimSpace(m.Content);
  std::vector<std::string> media;
  bool hasText = false;
  if (user) {
    hasText = !trimmed.empty();
    media = m.Images;
  } else {
    const replyShape& shape = shapeOf(ctx, conv.ID + "/" + std::to_string(m.ID), m);
    media = shape.media;
    hasText = shape.hasText;
  }
  const std::string key = std::to_string(m.ID);
  gui::Element& outer = ctx.Column().Width(gui::Length::Share()).Key("row:" + conv.ID + "/" + key);
  if (!user && !hasText && media.empty() && m.Videos.empty()) return outer;  // nothing to show
  outer.Padding(2, 20).Gap(4);
  const workbench::message* prev = index > 0 ? &conv.Messages[index - 1] : nullptr;
  // Looks only at the message directly before, so a time label between two messages of one author
  // does not bring back the face and name.
  const bool sameAuthor = prev != nullptr && prev->AuthorID == m.AuthorID;
  const bool newMinute = prev == nullptr || !workbench::sameMinute(prev->At, m.At);
  const bool hasMedia = !media.empty() || !m.Videos.empty();
  // Only a message with pictures or videos and no text goes without a bubble. A user message with
  // nothing at all still gets an empty one.
  const bool bubbleShown = hasText || !hasMedia;

  if (newMinute) {
    const std::string when = workbench::conversationWhen(m.At, app.now());
    outer.Add(ctx.Text(when)
                  .FontSize(12)
                  .Foreground(p.Theme.mutedText)
                  .TextAlign(gui::Align::Center)
                  .Width(gui::Length::Share())
                  .Label(when, "time"));
  }
  gui::Element& line = ctx.Row().Width(gui::Length::Share()).Gap(8).AlignItems(gui::Align::Start);
  if (user) line.JustifyContent(gui::Justify::End);
  if (!user) {
    if (sameAuthor) {
      // Takes the width of the face, so follow-up lines start at the same left edge as the first.
      line.Add(ctx.Row().Size(28, 1).NoShrink());
    } else {
      line.Add(people::memberFace(ctx, author, false, still, false, 28).NoShrink().Label("头像 " + author->Name, "img"));
    }
  }
  gui::Element& col = ctx.Column()
                          .MinWidth(0)
                          .Width(contentWidth(ctx, app))
                          .Gap(hasMedia && hasText ? 8 : 4)
                          .AlignItems(user ? gui::Align::End : gui::Align::Start);
  if (!user && !sameAuthor && author != nullptr) {
    col.Add(ctx.Text(author->Name).FontSize(12).Weight(500).Label("作者 " + author->Name, "text"));
  }
  {
    // The enclosing braces end the marks before the column joins the line; text, pictures and
    // videos must be built inside them.
    rowMarks marks(app, key, conv.ID, m.ID);
    gui::Element* strip = nullptr;
    gui::Element* videos = nullptr;
    // The user's pictures stand above the bubble, a bot's below it, hence the two mirrored blocks.
    if (user) {
      if (!media.empty()) col.Add(strip = &imageStrip(ctx, app, conv, media, true, p));
      if (!m.Videos.empty()) col.Add(videos = &videoColumn(ctx, app, conv, m.Videos, true));
    }
    if (bubbleShown) {
      gui::Element& bubble = ctx.Column()
                                 .Key("bubble:" + conv.ID + "/" + key)
                                 .Padding(8, 12)
                                 .Radius(16)
                                 .Gap(6)
                                 .Fill(user ? p.Theme.accent : p.Muted)
                                 .SelectsTextAsOne()
                                 .Label("消息 " + key, "group");
      if (hasText) {
        // These pictures get their own strip, so the Markdown must leave them out or they would
        // appear twice.
        app.markdownSkip = media;
        bool full = false;
        bubble.Add(messageText(ctx, app, m.Content, conv, user, conv.ID + "/" + key, &full));
        if (full) bubble.Width(gui::Length::Share());
        app.markdownSkip.reset();
      }
      // The map entry made here is also what keeps an open menu alive: drawMessageMenu closes it
      // when the key is not found.
      trackBubble(maps, app, bubble, key, conv.ID, m.ID, false);
      col.Add(bubble);
      copyHintOnly(ctx, app, bubble, key);
    }
    if (!user) {
      if (!media.empty()) col.Add(strip = &imageStrip(ctx, app, conv, media, false, p));
      if (!m.Videos.empty()) col.Add(videos = &videoColumn(ctx, app, conv, m.Videos, false));
    }
    if (!bubbleShown) {
      // Without a bubble the pictures, or else the videos, stand in as anchor for the message's
      // menu and copy hint. No right-press handler is set on the anchor here.
      gui::Element* anchor = strip != nullptr ? strip : videos;
      if (anchor != nullptr) {
        maps.bubbles[bubbleMapKey(conv.ID, key)] = anchor;
        copyHintOnly(ctx, app, *anchor, key);
      }
    }
  }
  line.Add(col);
  if (user) line.Add(ctx.Row().Size(28, 1).NoShrink());
  outer.Add(line);
  return outer;
}

}  // namespace views

#pragma once
// The pieces of the thread column shared between its files: the header's in-place rename, the
// message rows, the composer, chat images and videos, the message menu and the question cards.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "gui/frame.h"
#include "markdown/markdown.h"
#include "theme/theme.h"
#include "views/views.h"
#include "workbench/app.h"

namespace views {

// ---- thread.cpp ----
// A name that can be renamed in place (double click); commit gets the previous name after the
// field already holds the new one. key: "group:<id>" or "bot:<id>".
gui::Element& headerName(gui::Frame& ctx, workbench::App& app, const std::string& key, const std::string& label,
                         std::string& name, std::function<void(const std::string& prev)> commit);

// ---- rows.cpp ----
// The key of a bubble in the frame's bubble map.
inline std::string bubbleMapKey(std::string_view convID, std::string_view bubbleKey) {
  return std::string(convID) + "/" + std::string(bubbleKey);
}
// One stored message as a row of the list (an empty bot line gives an empty row).
gui::Element& messageRow(gui::Frame& ctx, workbench::App& app, workbench::conversation& conv, size_t index, bool still,
                         FrameMaps& maps, const theme::Palette& p);
// A bubble's content: Markdown for a bot, plain text with coloured mentions for the user. full,
// when given, says whether the bubble should take its full width (a long reply builds only what
// is near the view, and must not change width with it).
gui::Element& messageText(gui::Frame& ctx, workbench::App& app, std::string_view text,
                          const workbench::conversation& conv, bool user, const std::string& cacheKey,
                          bool* full = nullptr);
gui::Element& imageStrip(gui::Frame& ctx, workbench::App& app, const workbench::conversation& conv,
                         const std::vector<std::string>& names, bool user, const theme::Palette& p);
// The "已复制" hint under the element while that key's hint shows.
void copyHintOnly(gui::Frame& ctx, workbench::App& app, const gui::Element& el, const std::string& key);
void markCopied(gui::Frame& ctx, workbench::App& app, const std::string& key, const std::string& text);
void showCopied(gui::Frame& ctx, workbench::App& app, const std::string& key);
void expireCopyHint(gui::Frame& ctx, workbench::App& app);
// The reasoning worth showing beside a reply (empty when it only repeats it).
std::string thoughtText(std::string_view reasoning, std::string_view reply);
// The mention colour of a member: its swatch in the theme, none for an empty colour id.
std::optional<gui::Color> mentionColor(const workbench::member& m, bool dark);
// The width of the thread column: the window less the sidebar and the open detail panel.
float threadWidth(gui::Frame& ctx, const workbench::App& app);
// The width of a row's content column: at most 580, less when the thread is narrower.
float contentWidth(gui::Frame& ctx, const workbench::App& app);
// Whether a window-sized layer (dialog, trace, settings, store, preview) is over the thread.
bool overlayOpen(const workbench::App& app);

// ---- media.cpp ----
struct chatPicture {
  gui::TextureId texture = 0;
  int width = 0, height = 0;
};
// The decoded picture of a file, through the cache; none while it is missing or undecodable.
std::optional<chatPicture> chatBitmap(gui::Frame& ctx, workbench::App& app, const std::string& path);
std::optional<chatPicture> imageBitmap(gui::Frame& ctx, workbench::App& app, const workbench::conversation* conv,
                                       const std::string& name);
// The size an image of w × h takes fitted into maxW × maxH (never enlarged).
std::pair<float, float> fitImage(int w, int h, float maxW, float maxH);
gui::Element& drawChatImage(gui::Frame& ctx, workbench::App& app, const workbench::conversation* conv,
                            const std::string& name, float maxW, float maxH);
// A chat image of a given chat, which need not be the conversation's active one, fitted the same
// way; outside message rows, so without the preview click and the image menu.
gui::Element& drawChatImageOf(gui::Frame& ctx, workbench::App& app, const std::string& convID,
                              const std::string& chatID, const std::string& name, float maxW, float maxH);
// The chat image a Markdown image destination names ("gen-1.png", "./images/image-2.png"), if any.
std::optional<std::string> chatImageTarget(std::string_view dest);
gui::Element& drawFramedImage(gui::Frame& ctx, workbench::App& app, const workbench::conversation* conv,
                              const std::string& name, float w, float h, float radius);
gui::Element& videoColumn(gui::Frame& ctx, workbench::App& app, const workbench::conversation& conv,
                          const std::vector<std::string>& names, bool user);
void revealChatVideo(workbench::App& app, const std::string& convID, const std::string& name);
// Puts a chat image of the active chat on the clipboard; false when it cannot be read. The file
// is read at once and converted to PNG on a task; a later frame's finishImageCopy puts the result
// on the clipboard and shows the "已复制" hint under hintKey.
bool copyChatImage(gui::Frame& ctx, workbench::App& app, const workbench::conversation* conv, const std::string& name,
                   const std::string& hintKey);
// Every frame: hands a finished conversion to the clipboard (the file itself when the picture did
// not convert); nothing when the image was deleted meanwhile.
void finishImageCopy(gui::Frame& ctx, workbench::App& app);
// The conversion a copy's task runs: a picture's bytes to PNG data (empty when they do not decode
// within the limits); replaceable for tests.
extern std::function<std::string(std::string_view bytes)> clipboardConverter;
// Shows a file in the file manager; replaceable for tests. Default: nothing, an error.
extern std::function<base::Status(const std::string& path)> fileRevealer;

// ---- msgmenu.cpp ----
// Enters the bubble into the map and gives it the message menu gesture.
void trackBubble(FrameMaps& maps, workbench::App& app, gui::Element& el, const std::string& key,
                 const std::string& convID, int64_t msgID, bool live);
// The image menu of one picture of the message whose row is being drawn.
void openImageMenu(workbench::App& app, gui::Element& el, const std::string& key, const std::string& convID,
                   int64_t msgID, const std::string& image);

// ---- composer.cpp ----
gui::Element& composer(gui::Frame& ctx, workbench::App& app, workbench::conversation& conv, bool still,
                       const theme::Palette& p);
struct mentionWord {
  int at = -1;
  std::string query;
  bool found = false;
};
mentionWord mentionAt(std::string_view text, int caret);
std::vector<const workbench::member*> mentionChoices(const workbench::App& app, const workbench::conversation& conv,
                                                     std::string_view query);
bool composerSpread(gui::Frame& ctx, const workbench::App& app, const std::string& draft, bool force);

// ---- cards.cpp ----
// The waiting question and confirm cards of the conversation, and the live browser question when
// the conversation is the one whose turn is running (nothing elsewhere).
void pauseCards(gui::Frame& ctx, workbench::App& app, const workbench::conversation& conv, gui::Element& into,
                const theme::Palette& p);
void browserConfirmCard(gui::Frame& ctx, workbench::App& app, const workbench::conversation& conv,
                        gui::Element& into, const theme::Palette& p);

}  // namespace views

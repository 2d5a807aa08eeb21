#pragma once
// Local images in replies: a Markdown image whose target is the bare name of a picture of the
// message's own chat ("gen-1.png", "./images/gen-1.png"). The message rows, the Markdown renderer
// and the deletion of one picture all read references with these functions, so they agree on what
// counts as one.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace workbench {

// The chat image name a Markdown image target refers to, and whether it refers to one.
std::pair<std::string, bool> localImageName(std::string_view target);
// The local image names referenced by the text, in document order, repeats included.
std::vector<std::string> localMarkdownImages(std::string_view text);
// The pictures a message shows: its stored names (trimmed, no empties, no repeats), then the text's
// local references not listed yet.
std::vector<std::string> replyMedia(std::string_view text, const std::vector<std::string>& stored);
// Whether the text shows anything besides its local images.
bool markdownHasProse(std::string_view text);
// The text without its references to one picture. Only the references and the blank lines they
// leave behind go: the rest of the reply keeps its layout (code and list indentation included).
std::string stripLocalImageMarkdown(std::string_view text, std::string_view name);
// For a "![" at pos: the end of a raw "![alt](target)" reference to exactly name.
std::pair<size_t, bool> localImageSpan(std::string_view text, size_t pos, std::string_view name);
// Drops blank lines at both ends of the text; white space inside it is kept.
std::string tidyStripped(std::string_view text);

}  // namespace workbench

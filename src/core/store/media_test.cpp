/*
 * Checks how chat images and videos are named, numbered, stored, read and removed. The first test
 * covers name patterns and paths without touching the disk, the second derives the next free name
 * from files on disk plus reserved names, and the third writes real files to check modes, size
 * limits and removal. Errors are compared by their message, which the two helpers turn into plain
 * strings.
 */
#include <gtest/gtest.h>

#include "store/images.h"
#include "store/videos.h"
#include "testing/support.h"

namespace store {
namespace {

namespace ts = testing_support;
namespace fs = std::filesystem;

std::string Msg(const base::Status& s) { return s ? std::string("ok") : s.error().message; }
// Gives the value or the error message as one string, so a single EXPECT_EQ covers both outcomes.
// Paths need their own branch because they must be converted with string().
template <class T>
std::string Got(const base::Result<T>& r) {
  if (!r) return r.error().message;
  if constexpr (std::is_same_v<T, fs::path>)
    return r->string();
  else
    return *r;
}

TEST(Media, Names) {
  for (std::string ok : {"image-1.png", "gen-123456789.webp", "image-007.jpeg", "gen-2.jpg"})
    EXPECT_TRUE(ValidImageName(ok)) << ok;
  // The explicit length 12 keeps the NUL byte after the 11 characters of "image-1.png"; a plain
  // literal would stop before it and be a valid name. Upper-case extensions, ten digits, folder
  // parts and a trailing line feed are refused too.
  for (std::string bad : std::vector<std::string>{"image-1.PNG", "image-1234567890.png", "img-1.png", "gen-1.gif", "image-.png",
                          "a/image-1.png", "..\\image-1.png", "", "image-1.png\n", std::string("image-1.png\0", 12)})
    EXPECT_EQ(Msg(ValidImageName(bad)), "图片文件名不正确。") << bad;
  for (std::string ok : {"vid-1.mp4", "vid-000000001.webm"}) EXPECT_TRUE(ValidVideoName(ok)) << ok;
  for (std::string bad : {"vid-1.MP4", "vid-1.mov", "video-1.mp4", "vid-1234567890.mp4", "x/vid-1.mp4", ""})
    EXPECT_EQ(Msg(ValidVideoName(bad)), "视频文件名不正确。") << bad;
  // Leading zeros do not change the number, and a name with another prefix gives -1 instead of an
  // index.
  EXPECT_EQ(imageIndex("image-007.jpeg", "image"), 7);
  EXPECT_EQ(imageIndex("image-007.jpeg", "gen"), -1);
  EXPECT_EQ(videoIndex("vid-12.webm"), 12);

  EXPECT_EQ(Got(ChatImagePath("/data", "dm-bot-a", "chat-x", "gen-2.png")), "/data/threads/dm-bot-a/chats/chat-x/images/gen-2.png");
  EXPECT_EQ(Got(ChatVideoPath("/data", "dm-bot-a", "chat-x", "vid-2.mp4")), "/data/threads/dm-bot-a/chats/chat-x/videos/vid-2.mp4");
  // The folder checks come before the name check.
  EXPECT_EQ(Got(ChatImagePath("", "dm-bot-a", "chat-x", "bad")), "还没有配置目录。");
  // Both the folder id and the file name are bad here; the message shows that the id is judged
  // first.
  EXPECT_EQ(Got(ChatVideoPath("/data", "..", "chat-x", "bad")), "这个标识不能当作文件夹名称。");
}

TEST(Media, NextFreeNames) {
  ts::TempDir tmp;
  const fs::path root = tmp.path();
  EXPECT_EQ(Got(NextImageName(root, "dm-b", "chat-x", "image", ".jpg", {})), "image-1.jpg");  // no folder yet
  fs::path images = root / "threads/dm-b/chats/chat-x/images";
  ts::WriteFile(images / "gen-4.png", "x");
  ts::WriteFile(images / "image-2.png", "x");
  ts::WriteFile(images / "image-6.webp.tmp", "x");  // not a name: no index
  // The highest "image" index is 5, from the reserved name, against 2 on disk, so 6 is next. The
  // .tmp file would have pushed it to 7 had it counted.
  EXPECT_EQ(Got(NextImageName(root, "dm-b", "chat-x", "image", ".webp", {"image-5.webp"})), "image-6.webp");
  // Each prefix counts on its own: gen-4 on disk leads to 5, and the reserved image-5 plays no
  // part.
  EXPECT_EQ(Got(NextImageName(root, "dm-b", "chat-x", "gen", ".png", {"image-5.webp"})), "gen-5.png");
  EXPECT_EQ(Got(NextImageName(root, "dm-b", "chat-x", "image", ".png", {"image-3.png", "image-4.png"})), "image-5.png");
  // Never reused downwards: with 3 and 7 present the next is 8.
  ts::WriteFile(images / "gen-7.jpg", "x");
  EXPECT_EQ(Got(NextImageName(root, "dm-b", "chat-x", "gen", ".jpg", {})), "gen-8.jpg");
  // A reserved name of another extension still counts for the index.
  EXPECT_EQ(Got(NextImageName(root, "dm-b", "chat-x", "gen", ".png", {"gen-009.webp"})), "gen-10.png");
  // Nine digits is the end: no name past it is handed out.
  EXPECT_EQ(Got(NextImageName(root, "dm-b", "chat-x", "gen", ".png", {"gen-999999999.png"})), "图片文件名不正确。");
  // The root is empty, yet the name error comes back, so prefix and extension are checked before
  // the root. The extension needs its dot and lower case.
  for (auto [prefix, ext] : {std::pair{"img", ".png"}, {"image", ".gif"}, {"image", "png"}, {"image", ".PNG"}})
    EXPECT_EQ(Got(NextImageName("", "dm-b", "chat-x", prefix, ext, {})), "图片文件名不正确。") << prefix << ext;

  EXPECT_EQ(Got(NextVideoName(root, "dm-b", "chat-x", ".mp4", {})), "vid-1.mp4");
  ts::WriteFile(root / "threads/dm-b/chats/chat-x/videos/vid-3.webm", "x");
  // Index 3 on disk and the reserved 4 give 5; .webm and .mp4 share one count.
  EXPECT_EQ(Got(NextVideoName(root, "dm-b", "chat-x", ".mp4", {"vid-4.mp4"})), "vid-5.mp4");
  EXPECT_EQ(Got(NextVideoName(root, "dm-b", "chat-x", ".mov", {})), "视频文件名不正确。");
}

TEST(Media, SaveReadRemove) {
  ts::TempDir tmp;
  const fs::path root = tmp.path();
  EXPECT_EQ(Msg(SaveChatImage(root, "dm-b", "chat-x", "image-1.png", "")), "没有可写入的图片。");
  // The hex escape ends at P, which is no hex digit, so these are four bytes. The content need not
  // be a full image.
  ASSERT_TRUE(SaveChatImage(root, "dm-b", "chat-x", "image-1.png", "\x89PNG"));
  fs::path file = root / "threads/dm-b/chats/chat-x/images/image-1.png";
  EXPECT_EQ(ts::Mode(file), 0600u);
  EXPECT_EQ(ts::Mode(file.parent_path()), 0700u);
  // Saving under an existing name replaces the content.
  ASSERT_TRUE(SaveChatImage(root, "dm-b", "chat-x", "image-1.png", "new"));
  EXPECT_EQ(Got(ReadChatImage(root, "dm-b", "chat-x", "image-1.png")), "new");

  // Exactly the limit can be read back, and one byte more is refused on reading with the same
  // message as an empty file.
  std::string limit(kMaxChatImageBytes, 'i');
  ASSERT_TRUE(SaveChatImage(root, "dm-b", "chat-x", "gen-1.png", limit));
  EXPECT_EQ(ReadChatImage(root, "dm-b", "chat-x", "gen-1.png")->size(), kMaxChatImageBytes);
  ASSERT_TRUE(SaveChatImage(root, "dm-b", "chat-x", "gen-2.png", limit + "i"));  // no limit on saving
  EXPECT_EQ(Got(ReadChatImage(root, "dm-b", "chat-x", "gen-2.png")), "没有可写入的图片。");
  ts::WriteFile(file.parent_path() / "gen-3.png", "");
  EXPECT_EQ(Got(ReadChatImage(root, "dm-b", "chat-x", "gen-3.png")), "没有可写入的图片。");
  auto missing = ReadChatImage(root, "dm-b", "chat-x", "gen-4.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, base::ErrorKind::NotFound);

  EXPECT_TRUE(RemoveChatImage(root, "dm-b", "chat-x", "image-1.png"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(RemoveChatImage(root, "dm-b", "chat-x", "image-9.png"));  // never saved
  EXPECT_EQ(Msg(RemoveChatImage(root, "dm-b", "chat-x", "../image-1.png")), "图片文件名不正确。");

  // For videos the limit holds on saving: exactly the limit passes, one byte more is refused and
  // leaves no file behind.
  std::string video(kMaxChatVideoBytes, 'v');
  ASSERT_TRUE(SaveChatVideo(root, "dm-b", "chat-x", "vid-1.mp4", video));
  fs::path vfile = root / "threads/dm-b/chats/chat-x/videos/vid-1.mp4";
  EXPECT_EQ(fs::file_size(vfile), kMaxChatVideoBytes);
  EXPECT_EQ(ts::Mode(vfile), 0600u);
  video.push_back('v');
  EXPECT_EQ(Msg(SaveChatVideo(root, "dm-b", "chat-x", "vid-2.mp4", video)), "没有可写入的视频。");
  EXPECT_EQ(Msg(SaveChatVideo(root, "dm-b", "chat-x", "vid-2.mp4", "")), "没有可写入的视频。");
  EXPECT_FALSE(fs::exists(vfile.parent_path() / "vid-2.mp4"));
  EXPECT_TRUE(RemoveChatVideo(root, "dm-b", "chat-x", "vid-1.mp4"));
  // Removing the same video twice succeeds, as the goal of having no such file is already met.
  EXPECT_TRUE(RemoveChatVideo(root, "dm-b", "chat-x", "vid-1.mp4"));
  EXPECT_FALSE(fs::exists(vfile));
}

}  // namespace
}  // namespace store

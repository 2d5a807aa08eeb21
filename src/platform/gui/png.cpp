/*
 * Writes an image as a PNG through stb_image_write, after checking that its buffer holds exactly
 * four bytes per pixel.
 */
#include "gui/png.h"

#include <stb_image_write.h>

namespace gui {

base::Status WritePng(const std::filesystem::path& path, const Image& image) {
  // Widening to size_t first keeps the product out of int arithmetic.
  if (image.width <= 0 || image.height <= 0 || image.rgba.size() != size_t(image.width) * image.height * 4) {
    return base::Fail("图片尺寸不正确。", base::ErrorKind::Invalid);
  }
  if (stbi_write_png(path.c_str(), image.width, image.height, 4, image.rgba.data(), image.width * 4) == 0) {
    return base::Fail("没能写入图片 " + path.string() + "。", base::ErrorKind::Io);
  }
  return base::Ok();
}

}  // namespace gui

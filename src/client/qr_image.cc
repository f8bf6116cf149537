#include "client/qr_image.h"

#include <png.h>
#include <zbar.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/files.h"

namespace tessaro::client {

namespace {

// A picture larger than this is not a QR code worth decoding.
constexpr png_uint_32 kMaxSide = 8192;

}  // namespace

base::Result<std::string> ReadQRCodeFromPNG(const std::string& path) {
  using namespace zbar;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return base::Err(platform::SysError("open", path, errno));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_stdio(&image, f.get()) == 0) {
    return base::Err("无法读取 PNG 图片 " + path + "：" + image.message);
  }
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    png_image_free(&image);
    return base::Err("图片尺寸不适合二维码：" + path);
  }
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> gray(PNG_IMAGE_SIZE(image));
  // A transparent pixel counts as white, as on the console's page.
  png_color white{255, 255, 255};
  if (png_image_finish_read(&image, &white, gray.data(), 0, nullptr) == 0) {
    std::string msg = image.message;
    png_image_free(&image);
    return base::Err("无法读取 PNG 图片 " + path + "：" + msg);
  }
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  zbar_image_t* zimg = zbar_image_create();
  zbar_image_set_format(zimg, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(zimg, image.width, image.height);
  zbar_image_set_data(zimg, gray.data(), gray.size(), nullptr);
  std::optional<std::string> text;
  if (zbar_scan_image(scanner, zimg) > 0) {
    for (const zbar_symbol_t* s = zbar_image_first_symbol(zimg); s != nullptr; s = zbar_symbol_next(s)) {
      if (zbar_symbol_get_type(s) == ZBAR_QRCODE) {
        text = std::string(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
        break;
      }
    }
  }
  zbar_image_destroy(zimg);
  zbar_image_scanner_destroy(scanner);
  if (!text) return base::Err("图片中没有可读的二维码：" + path);
  return *text;
}

}  // namespace tessaro::client

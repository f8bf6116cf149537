/*
 * Turns text into a square matrix of modules, then draws that matrix as an SVG path or a
 * grey-scale PNG. The encoder adds the quiet zone, so both renderers draw the matrix edge to edge,
 * and both refuse an empty one. A failed step returns an error result, which the combined
 * functions pass on.
 */
#include "webui/qr.h"

#include <fmt/format.h>
#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tessaro::webui {

namespace {

constexpr int kQuietZone = 4;
constexpr int kPNGModulePixels = 8;
constexpr int kPNGFallbackSize = 512;
// A raster this large is refused rather than allocated (a version 40 code
// at 8 pixels per module is about 1500 pixels wide).
constexpr int kMaxPNGSide = 8192;
constexpr uint8_t kDarkPixel = 0x00;
constexpr uint8_t kLightPixel = 0xFF;

}  // namespace

base::Result<qrMatrix> encodeQRMatrix(const std::string& text) {
  // A null result carries its reason only in errno, so a value left by an earlier call must be
  // cleared or it would be reported as this failure.
  errno = 0;
  // Version 0 lets the library pick the smallest symbol that fits. The text is passed as a C
  // string, so encoding stops at the first NUL byte.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), &QRcode_free);
  if (!code) {
    int e = errno;
    if (e == ERANGE) return base::Err("content too long to encode");
    return base::Err(base::Errorf("qr encode: {}", e != 0 ? std::strerror(e) : "failed"));
  }
  qrMatrix m;
  int w = code->width;
  if (w <= 0) return m;
  // The smallest symbol has 21 modules a side, which gives 21 + 2 * 4 = 29.
  m.size = w + 2 * kQuietZone;
  m.dark.assign(static_cast<size_t>(m.size) * m.size, false);
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w; ++x) {
      // Only the lowest bit of each library byte says dark or light; the higher bits describe the
      // module's role.
      if (code->data[y * w + x] & 1) {
        m.dark[static_cast<size_t>(y + kQuietZone) * m.size + (x + kQuietZone)] = true;
      }
    }
  }
  return m;
}

base::Result<std::string> renderQRSVG(const qrMatrix& m) {
  const int n = m.size;
  if (n <= 0) return base::Err("empty qr bitmap");
  std::string out;
  out.reserve(static_cast<size_t>(n) * n / 2);
  out += fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {} {}\" shape-rendering=\"crispEdges\">", n,
      n);
  out += fmt::format("<rect width=\"{}\" height=\"{}\" fill=\"#ffffff\"/>", n, n);
  out += "<path fill=\"#000000\" d=\"";
  for (int y = 0; y < n; ++y) {
    int x = 0;
    while (x < n) {
      if (!m.at(x, y)) {
        ++x;
        continue;
      }
      int end = x;
      while (end < n && m.at(end, y)) ++end;
      int run = end - x;
      // Seven dark modules from x = 4 in row 4 become "M4,4h7v1h-7z", a closed box one unit high.
      out += fmt::format("M{},{}h{}v1h-{}z", x, y, run, run);
      x = end;
    }
  }
  out += "\"/></svg>";
  return out;
}

base::Result<std::string> encodeQRSVG(const std::string& text) {
  auto m = encodeQRMatrix(text);
  if (!m) return base::Err(m.error());
  return renderQRSVG(*m);
}

base::Result<std::string> renderQRPNG(const qrMatrix& m, int modulePixels, int fixedSize) {
  const int n = m.size;
  if (n <= 0) return base::Err("empty qr bitmap");
  const int side = modulePixels > 0 ? n * modulePixels : fixedSize;
  if (side <= 0 || side > kMaxPNGSide)
    return base::Err(base::Errorf("qr png: image size {} out of range", side));
  if (modulePixels <= 0 && side < n)
    return base::Err(base::Errorf("qr png: {} pixels cannot show {} modules", side, n));

  std::vector<uint8_t> pixels(static_cast<size_t>(side) * side);
  for (int py = 0; py < side; ++py) {
    // In fixed-size mode each pixel samples the module it falls in: with 29 modules on 512 pixels,
    // row 17 gives 493 / 512 = 0 and row 18 gives 522 / 512 = 1. Modules may therefore differ by
    // one pixel in width.
    int my = modulePixels > 0 ? py / modulePixels : static_cast<int>(static_cast<int64_t>(py) * n / side);
    for (int px = 0; px < side; ++px) {
      int mx = modulePixels > 0 ? px / modulePixels : static_cast<int>(static_cast<int64_t>(px) * n / side);
      pixels[static_cast<size_t>(py) * side + px] = m.at(mx, my) ? kDarkPixel : kLightPixel;
    }
  }

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(side);
  image.height = static_cast<png_uint_32>(side);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // With a null buffer this call only computes the size needed; the second call writes into a
  // buffer of that size.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), side, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    return base::Err(base::Errorf("qr png: {}", msg));
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), side, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    return base::Err(base::Errorf("qr png: {}", msg));
  }
  png_image_free(&image);
  // The second call sets size to the bytes really written.
  out.resize(size);
  return out;
}

base::Result<std::string> encodeQRPNG(const std::string& text) {
  auto m = encodeQRMatrix(text);
  if (!m) return base::Err(m.error());
  auto png = renderQRPNG(*m, kPNGModulePixels, 0);
  if (png) return png;
  // The largest symbol has 177 + 8 = 185 modules, so 512 pixels are enough for any code.
  return renderQRPNG(*m, 0, kPNGFallbackSize);
}

}  // namespace tessaro::webui

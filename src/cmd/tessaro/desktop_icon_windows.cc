// Part of the desktop library only; the entry package's folder glob sees this
// file too and must get nothing from it.
#ifdef TESSARO_DESKTOP_LIBRARY

// Windows has no cairo here: the icon's few shapes (rounded rectangles, one
// outlined, a vertical gradient, a soft glow) are drawn by a small
// supersampling rasterizer, and the image is written as a PNG with stored
// (uncompressed) deflate blocks, which every PNG reader takes.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/tessaro/desktop_icon.h"

namespace tessaro::cmd {

namespace {

// The same proportions as the Linux drawing, as fractions of the side.
constexpr double kTileRadius = 0.22;
constexpr double kPhoneLeft = 0.27, kPhoneTop = 0.16, kPhoneWidth = 0.28, kPhoneHeight = 0.54;
constexpr double kPhoneRadius = 0.07, kPhoneStroke = 0.055;
constexpr double kSquareLeft = 0.62, kSquareTop = 0.44, kSquareSide = 0.15, kSquareRadius = 0.035;
constexpr double kBarLeft = 0.24, kBarTop = 0.78, kBarWidth = 0.52, kBarHeight = 0.06;
constexpr int kGlowLayers = 4;
constexpr int kSamples = 4;  // per axis and pixel

struct rgba {
  double r = 0, g = 0, b = 0, a = 0;  // premultiplied
};

struct roundRect {
  double x, y, w, h, r;
  bool contains(double px, double py) const {
    if (px < x || py < y || px > x + w || py > y + h) return false;
    double rr = std::min(r, std::min(w, h) / 2);
    double cx = std::clamp(px, x + rr, x + w - rr);
    double cy = std::clamp(py, y + rr, y + h - rr);
    double dx = px - cx, dy = py - cy;
    return dx * dx + dy * dy <= rr * rr;
  }
  roundRect grown(double d) const { return {x - d, y - d, w + 2 * d, h + 2 * d, std::max(0.0, r + d)}; }
};

class canvas {
 public:
  explicit canvas(int side) : side_(side), px_(size_t(side) * side) {}

  // Paints colour (r, g, b, alpha) where `inside` holds, weighted by the
  // share of sub-samples inside.
  template <typename Inside, typename Colour>
  void paint(Inside inside, Colour colour) {
    for (int y = 0; y < side_; ++y) {
      for (int x = 0; x < side_; ++x) {
        int hits = 0;
        for (int sy = 0; sy < kSamples; ++sy) {
          for (int sx = 0; sx < kSamples; ++sx) {
            if (inside(x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples)) ++hits;
          }
        }
        if (hits == 0) continue;
        std::array<double, 4> c = colour(y + 0.5);
        double a = c[3] * hits / double(kSamples * kSamples);
        rgba& d = px_[size_t(y) * side_ + x];
        d.r = c[0] * a + d.r * (1 - a);
        d.g = c[1] * a + d.g * (1 - a);
        d.b = c[2] * a + d.b * (1 - a);
        d.a = a + d.a * (1 - a);
      }
    }
  }

  // Straight (not premultiplied) RGBA bytes, row by row.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out;
    out.reserve(px_.size() * 4);
    for (const rgba& p : px_) {
      auto chan = [&](double v) {
        double s = p.a > 0 ? v / p.a : 0;
        return static_cast<uint8_t>(std::lround(std::clamp(s, 0.0, 1.0) * 255));
      };
      out.push_back(chan(p.r));
      out.push_back(chan(p.g));
      out.push_back(chan(p.b));
      out.push_back(static_cast<uint8_t>(std::lround(std::clamp(p.a, 0.0, 1.0) * 255)));
    }
    return out;
  }

 private:
  int side_;
  std::vector<rgba> px_;
};

std::vector<uint8_t> drawIcon(int size) {
  double s = size;
  canvas c(size);
  roundRect tile{0, 0, s, s, kTileRadius * s};
  c.paint([&](double x, double y) { return tile.contains(x, y); },
          [&](double y) {
            double t = y / s;
            return std::array<double, 4>{0.13 + (0.05 - 0.13) * t, 0.16 + (0.07 - 0.16) * t,
                                         0.22 + (0.10 - 0.22) * t, 1.0};
          });
  double stroke = std::max(1.0, kPhoneStroke * s);
  roundRect phone{kPhoneLeft * s, kPhoneTop * s, kPhoneWidth * s, kPhoneHeight * s, kPhoneRadius * s};
  roundRect outer = phone.grown(stroke / 2), inner = phone.grown(-stroke / 2);
  c.paint([&](double x, double y) { return outer.contains(x, y) && !inner.contains(x, y); },
          [](double) {
            return std::array<double, 4>{0.91, 0.94, 1.0, 1.0};
          });
  roundRect square{kSquareLeft * s, kSquareTop * s, kSquareSide * s, kSquareSide * s, kSquareRadius * s};
  c.paint([&](double x, double y) { return square.contains(x, y); },
          [](double) {
            return std::array<double, 4>{1, 1, 1, 1};
          });
  roundRect bar{kBarLeft * s, kBarTop * s, kBarWidth * s, kBarHeight * s, kBarHeight * s / 2};
  for (int i = kGlowLayers; i >= 1; --i) {
    roundRect glow = bar.grown(i * std::max(0.5, 0.012 * s));
    c.paint([&](double x, double y) { return glow.contains(x, y); },
            [](double) {
              return std::array<double, 4>{0.22, 0.82, 1.0, 0.10};
            });
  }
  c.paint([&](double x, double y) { return bar.contains(x, y); },
          [](double) {
            return std::array<double, 4>{0.36, 0.88, 1.0, 1.0};
          });
  return c.bytes();
}

uint32_t crc32Of(const std::string& data, size_t from) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = from; i < data.size(); ++i) c = table[(c ^ uint8_t(data[i])) & 0xff] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void putBE32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void putChunk(std::string& png, const char* type, const std::string& body) {
  putBE32(png, static_cast<uint32_t>(body.size()));
  size_t start = png.size();
  png += type;
  png += body;
  putBE32(png, crc32Of(png, start));
}

// The image data as a zlib stream of stored blocks.
std::string storedZlib(const std::string& raw) {
  std::string z = "\x78\x01";
  constexpr size_t kMaxBlock = 65535;
  size_t at = 0;
  do {
    size_t n = std::min(kMaxBlock, raw.size() - at);
    bool last = at + n == raw.size();
    z += static_cast<char>(last ? 1 : 0);
    z += static_cast<char>(n & 0xff);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xff);
    z += static_cast<char>((~n >> 8) & 0xff);
    z.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  uint32_t a = 1, b = 0;
  for (unsigned char ch : raw) {
    a = (a + ch) % 65521;
    b = (b + a) % 65521;
  }
  putBE32(z, (b << 16) | a);
  return z;
}

}  // namespace

std::string renderAppIconPNG(int size) {
  if (size <= 0) return "";
  std::vector<uint8_t> pixels = drawIcon(size);
  std::string raw;
  raw.reserve(pixels.size() + size_t(size));
  for (int y = 0; y < size; ++y) {
    raw += '\0';  // no filter
    raw.append(reinterpret_cast<const char*>(pixels.data()) + size_t(y) * size * 4, size_t(size) * 4);
  }
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  putBE32(ihdr, uint32_t(size));
  putBE32(ihdr, uint32_t(size));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter choice, no interlace
  putChunk(png, "IHDR", ihdr);
  putChunk(png, "IDAT", storedZlib(raw));
  putChunk(png, "IEND", "");
  return png;
}

}  // namespace tessaro::cmd

#endif  // TESSARO_DESKTOP_LIBRARY

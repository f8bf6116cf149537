// Part of the desktop libraries only; the entry package's folder glob sees
// this file too and must get nothing from it.
#ifdef TESSARO_DESKTOP_LIBRARY

#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "cmd/tessaro/desktop_icon.h"
#include "platform/files.h"

namespace tessaro::cmd {

namespace {

// Draws the application icon with cairo and stores it as PNG files in an icon theme tree, one per
// entry of kAppIconSizes. For each size writeAppIcons creates the folder, then calls
// renderAppIconPNG, which has drawIcon paint an off-screen surface and collects the encoded bytes
// in a string through appendPNG. An empty string is how rendering reports failure, and
// writeAppIcons turns it into an error. The first error ends the run, and files already written
// for earlier sizes stay on disk.
constexpr mode_t kIconDirMode = 0755;
constexpr mode_t kIconFileMode = 0644;

// Proportions of the drawing, as fractions of the icon's side.
constexpr double kTileRadius = 0.22;
constexpr double kPhoneLeft = 0.27, kPhoneTop = 0.16, kPhoneWidth = 0.28, kPhoneHeight = 0.54;
constexpr double kPhoneRadius = 0.07, kPhoneStroke = 0.055;
constexpr double kSquareLeft = 0.62, kSquareTop = 0.44, kSquareSide = 0.15, kSquareRadius = 0.035;
constexpr double kBarLeft = 0.24, kBarTop = 0.78, kBarWidth = 0.52, kBarHeight = 0.06;
constexpr int kGlowLayers = 4;

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  // Beyond half the shorter side the corner arcs would overlap: a 10 by 4 box asked for radius 3
  // gets 2.
  r = std::min(r, std::min(w, h) / 2);
  // Without a new sub-path, cairo_arc would draw a line from any current point to the first
  // corner.
  cairo_new_sub_path(cr);
  // Angles grow clockwise on screen because y points down, so the corners run top right, bottom
  // right, bottom left, top left; cairo adds the straight edges between arcs.
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void drawIcon(cairo_t* cr, double s) {
  // Dark rounded tile.
  roundedRect(cr, 0, 0, s, s, kTileRadius * s);
  cairo_pattern_t* tile = cairo_pattern_create_linear(0, 0, 0, s);
  cairo_pattern_add_color_stop_rgb(tile, 0, 0.13, 0.16, 0.22);
  cairo_pattern_add_color_stop_rgb(tile, 1, 0.05, 0.07, 0.10);
  cairo_set_source(cr, tile);
  cairo_fill(cr);
  // The context holds its own reference to the pattern, so this drops only the local one.
  cairo_pattern_destroy(tile);

  // The tall outlined rounded rectangle; the line stays at least a pixel wide.
  double stroke = std::max(1.0, kPhoneStroke * s);
  roundedRect(cr, kPhoneLeft * s, kPhoneTop * s, kPhoneWidth * s, kPhoneHeight * s, kPhoneRadius * s);
  cairo_set_source_rgb(cr, 0.91, 0.94, 1.0);
  cairo_set_line_width(cr, stroke);
  // The line is centred on the path: at side 100 it is 5.5 wide and reaches 2.75 to each side of
  // the left edge at 27.
  cairo_stroke(cr);

  // The small white rounded square beside it.
  roundedRect(cr, kSquareLeft * s, kSquareTop * s, kSquareSide * s, kSquareSide * s, kSquareRadius * s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);

  // The glowing bar below: wider, fainter layers under a bright core.
  for (int i = kGlowLayers; i >= 1; --i) {
    // At side 256 one step is 3.07 pixels, so the layers reach about 12.3, 9.2, 6.1 and 3.1 beyond
    // the bar; below about 42 the half-pixel minimum applies.
    double grow = i * std::max(0.5, 0.012 * s);
    roundedRect(cr, kBarLeft * s - grow, kBarTop * s - grow, kBarWidth * s + 2 * grow,
                kBarHeight * s + 2 * grow, (kBarHeight * s) / 2 + grow);
    // The layers add up: where all four overlap, coverage is 1 - 0.9^4, about 0.34.
    cairo_set_source_rgba(cr, 0.22, 0.82, 1.0, 0.10);
    cairo_fill(cr);
  }
  roundedRect(cr, kBarLeft * s, kBarTop * s, kBarWidth * s, kBarHeight * s, kBarHeight * s / 2);
  cairo_set_source_rgb(cr, 0.36, 0.88, 1.0);
  cairo_fill(cr);
}

// Cairo hands over the PNG in several pieces, so each call must append, not replace.
cairo_status_t appendPNG(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string renderAppIconPNG(int size) {
  if (size <= 0) return "";
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  std::string png;
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    cairo_t* cr = cairo_create(surface);
    drawIcon(cr, size);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    // A failed write can leave part of a PNG behind; clearing it keeps empty as the failure sign.
    if (cairo_surface_write_to_png_stream(surface, appendPNG, &png) != CAIRO_STATUS_SUCCESS) png.clear();
  }
  cairo_surface_destroy(surface);
  return png;
}

base::Result<AppIconFiles> writeAppIcons(const std::string& dataDir) {
  namespace fs = std::filesystem;
  AppIconFiles out;
  out.themeDir = (fs::path(dataDir) / "icons").string();
  for (int size : kAppIconSizes) {
    fs::path dir = fs::path(out.themeDir) / "hicolor" / fmt::format("{}x{}", size, size) / "apps";
    if (auto st = platform::MkdirAll(dir.string(), kIconDirMode); !st) return base::Err(st.error());
    std::string png = renderAppIconPNG(size);
    if (png.empty()) return base::Err(base::Errorf("draw icon {}x{}", size, size));
    std::string path = (dir / (std::string(kAppIconName) + ".png")).string();
    if (auto st = platform::WriteFileAtomic(path, png, kIconFileMode, ".tessaro-icon-"); !st) {
      return base::Err(st.error());
    }
    out.files.push_back(path);
  }
  return out;
}

}  // namespace tessaro::cmd

#endif  // TESSARO_DESKTOP_LIBRARY

// The application icon: drawn in code at each of its sizes (with cairo on
// Linux, by a small rasterizer of its own on Windows) and written as PNG
// files into an icon-theme folder under the local data directory, where the
// window and the tray indicator find it (Linux), or as one icon file with
// every size (Windows). Stateless; safe from any thread.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "base/error.h"

namespace tessaro::cmd {

inline constexpr std::array<int, 7> kAppIconSizes = {16, 24, 32, 48, 64, 128, 256};
inline constexpr const char* kAppIconName = "tessaro";
inline constexpr const char* kAppIconFileName = "Tessaro.ico";

// The icon at `size` × `size` pixels as PNG bytes (empty when drawing fails).
std::string renderAppIconPNG(int size);

// An icon file holding the icon at every size of kAppIconSizes as 32-bit
// PNG-compressed images, smallest first (empty when drawing fails).
std::string renderAppIconICO();

struct AppIconFiles {
  std::string themeDir;            // <dataDir>/icons, the indicator's theme path
  std::vector<std::string> files;  // one PNG per size, smallest first
};

// Linux: writes <dataDir>/icons/hicolor/<n>x<n>/apps/tessaro.png for every
// size (folders 0755, files 0644, older files replaced whole).
base::Result<AppIconFiles> writeAppIcons(const std::string& dataDir);

}  // namespace tessaro::cmd

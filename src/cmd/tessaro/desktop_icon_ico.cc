// Part of the desktop libraries only; the entry package's folder glob sees
// this file too and must get nothing from it.
#ifdef TESSARO_DESKTOP_LIBRARY

#include <cstdint>
#include <string>

#include "cmd/tessaro/desktop_icon.h"

namespace tessaro::cmd {

namespace {

void putLE16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void putLE32(std::string& out, uint32_t v) {
  putLE16(out, static_cast<uint16_t>(v & 0xffff));
  putLE16(out, static_cast<uint16_t>(v >> 16));
}

constexpr size_t kIconDirBytes = 6;
constexpr size_t kIconEntryBytes = 16;

}  // namespace

std::string renderAppIconICO() {
  std::string images[kAppIconSizes.size()];
  for (size_t i = 0; i < kAppIconSizes.size(); ++i) {
    images[i] = renderAppIconPNG(kAppIconSizes[i]);
    if (images[i].empty()) return "";
  }
  std::string out;
  putLE16(out, 0);  // reserved
  putLE16(out, 1);  // an icon
  putLE16(out, static_cast<uint16_t>(kAppIconSizes.size()));
  uint32_t offset = static_cast<uint32_t>(kIconDirBytes + kIconEntryBytes * kAppIconSizes.size());
  for (size_t i = 0; i < kAppIconSizes.size(); ++i) {
    int side = kAppIconSizes[i];
    // 256 is written as 0.
    out += static_cast<char>(side >= 256 ? 0 : side);
    out += static_cast<char>(side >= 256 ? 0 : side);
    out += '\0';      // no palette
    out += '\0';      // reserved
    putLE16(out, 1);  // planes
    putLE16(out, 32);
    putLE32(out, static_cast<uint32_t>(images[i].size()));
    putLE32(out, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const std::string& img : images) out += img;
  return out;
}

}  // namespace tessaro::cmd

#endif  // TESSARO_DESKTOP_LIBRARY

/*
 * Looks up the console page's compiled-in files by name and derives their content type from the
 * extension. Open probes for index.html once, so whoever holds an AssetDir from it knows that the
 * page can be read.
 */
#include "webui/assets.h"

#include "base/strings.h"

namespace tessaro::webui {

namespace {

constexpr const char* kIndexName = "index.html";

}  // namespace

base::Result<AssetDir> AssetDir::Open() {
  AssetDir dir;
  dir.assets_ = &embeddedAssets();
  if (!dir.Read(kIndexName)) return base::Err("open embedded assets: index.html is missing");
  return dir;
}

std::optional<std::string_view> AssetDir::Read(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // The directory is flat: any further separator names nothing.
  if (path.empty() || path.find('/') != std::string_view::npos) return std::nullopt;
  // A plain scan is enough for a handful of files; names must match exactly, including letter
  // case.
  for (const auto& a : *assets_) {
    if (a.name == path) return a.data;
  }
  return std::nullopt;
}

std::string contentTypeForName(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  // Only the last extension counts, in lower case: "a.min.JS" gives ".js" and so text/javascript.
  std::string ext = base::ToLowerASCII(name.substr(dot));
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "";
}

}  // namespace tessaro::webui

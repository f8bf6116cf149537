// The console page's files (index.html, app.js, style.css, favicon.svg),
// compiled into the program at build time. The table is immutable and safe
// to read from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessaro::webui {

struct EmbeddedAsset {
  std::string_view name;  // file name without directory, e.g. "app.js"
  std::string_view data;
};

// Every embedded file, in build order.
const std::vector<EmbeddedAsset>& embeddedAssets();

// A read-only view of the embedded files as one flat directory.
class AssetDir {
 public:
  // Fails when the page itself is missing from the build.
  static base::Result<AssetDir> Open();

  // The file at a slash-separated path below the directory ("/app.js" and
  // "app.js" name the same file); nullopt for anything else.
  std::optional<std::string_view> Read(std::string_view path) const;

 private:
  const std::vector<EmbeddedAsset>* assets_ = nullptr;
};

// The Content-Type for a file name by its extension ("" when unknown).
std::string contentTypeForName(std::string_view name);

}  // namespace tessaro::webui

// Reads the text of the QR code in a PNG image (the console's pairing QR
// saved or photographed as a file), through libpng and zbar. Pure apart from
// reading the file; safe from any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace tessaro::client {

// The text of the first QR code in the image; an error when the file is not
// a PNG or holds no readable QR code.
base::Result<std::string> ReadQRCodeFromPNG(const std::string& path);

}  // namespace tessaro::client

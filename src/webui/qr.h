// The pairing QR code as images: a compact SVG drawn from the module matrix
// with one path of horizontal runs, and a PNG raster. Both use error
// correction level L and a quiet zone of four light modules. Pure functions;
// safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tessaro::webui {

// N × N modules, true = dark, quiet zone included (N = symbol size + 8).
struct qrMatrix {
  int size = 0;
  std::vector<bool> dark;  // row-major
  bool at(int x, int y) const { return dark[static_cast<size_t>(y) * size + x]; }
};

// Encodes `text` at level L. Fails when the text does not fit a QR code.
base::Result<qrMatrix> encodeQRMatrix(const std::string& text);

// The SVG document of a matrix: viewBox N × N, a white square and one black
// path with an "M x,y h L v1 h -L z" sub-path per horizontal run of dark
// modules. "empty qr bitmap" for an empty matrix.
base::Result<std::string> renderQRSVG(const qrMatrix& m);

// encodeQRMatrix followed by renderQRSVG.
base::Result<std::string> encodeQRSVG(const std::string& text);

// A black-on-white grey-scale PNG: `modulePixels` pixels per module when it is
// above 0, else an image of exactly `fixedSize` pixels square.
base::Result<std::string> renderQRPNG(const qrMatrix& m, int modulePixels, int fixedSize);

// The PNG of the pairing route: 8 × 8 pixels per module, and a 512 × 512
// image when that cannot be made.
base::Result<std::string> encodeQRPNG(const std::string& text);

}  // namespace tessaro::webui

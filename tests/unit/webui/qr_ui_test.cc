// The QR drawings and the state document's pure parts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/strings.h"
#include "webui/qr.h"
#include "webui/ui_state.h"

namespace tessaro::webui {
namespace {

// Checks the QR drawings, the JSON form of the UI state and the export file names without starting
// a server. Matrices filled by hand pin the exact SVG text, while encoded ones are checked through
// rules that hold for every QR symbol size. The state goes to JSON text and back, and documents
// with wrong types must be rejected. The last test changes the time zone of the process and puts
// it back.
qrMatrix blankMatrix(int n) {
  qrMatrix m;
  m.size = n;
  m.dark.assign(static_cast<size_t>(n) * n, false);
  return m;
}

TEST(QRSVG, OneSubPathPerHorizontalRun) {
  qrMatrix m = blankMatrix(12);
  // Modules are stored row by row, so 2 * 12 + x is column x of row 2. Columns 4 to 6 merge into
  // "M4,2h3v1h-3z" and column 9 stands alone. Column 11 is the last, so its run must be ended by
  // the edge of the row.
  for (int x : {4, 5, 6, 9}) m.dark[2 * 12 + x] = true;
  m.dark[5 * 12 + 11] = true;
  auto svg = renderQRSVG(m);
  ASSERT_TRUE(svg);
  EXPECT_EQ(*svg,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 12 12\" shape-rendering=\"crispEdges\">"
            "<rect width=\"12\" height=\"12\" fill=\"#ffffff\"/>"
            "<path fill=\"#000000\" d=\"M4,2h3v1h-3zM9,2h1v1h-1zM11,5h1v1h-1z\"/></svg>");
  EXPECT_EQ(renderQRSVG(qrMatrix{}).error().Message(), "empty qr bitmap");
}

TEST(QRSVG, RealCodesStartInsideTheQuietZone) {
  for (const char* text : {"x", "bellwyn://relay?d=QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo"}) {
    auto m = encodeQRMatrix(text);
    ASSERT_TRUE(m);
    // A QR symbol has 17 + 4 * version modules a side, and the quiet zone adds four on both sides:
    // version 2 gives 25 + 8 = 33, and 33 - 8 - 17 = 8 divides by four.
    EXPECT_EQ((m->size - 8 - 17) % 4, 0) << "symbol size plus quiet zone";
    auto svg = encodeQRSVG(text);
    ASSERT_TRUE(svg);
    // The top row of the corner finder pattern is seven dark modules and then a light one, so the
    // first run is the same for any text.
    EXPECT_NE(svg->find("d=\"M4,4h7v1h-7z"), std::string::npos) << *svg;
  }
  std::string huge(8000, 'a');
  EXPECT_FALSE(encodeQRSVG(huge));
  EXPECT_FALSE(encodeQRPNG(huge));
}

// Each char goes through uint8_t first; a signed char of 0x80 or more would otherwise fill the
// upper bits. The bytes 00 00 02 00 give 512.
uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

TEST(QRPNG, EightPixelsPerModuleOrTheFixedSize) {
  auto m = encodeQRMatrix("bellwyn://relay?d=abc");
  ASSERT_TRUE(m);
  auto png = encodeQRPNG("bellwyn://relay?d=abc");
  ASSERT_TRUE(png);
  // The signature takes 8 bytes, the chunk length 4 and the type 4, so width starts at 16 and
  // height at 20, ending at 24.
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  EXPECT_EQ(be32(*png, 16), uint32_t(8 * m->size));
  EXPECT_EQ(be32(*png, 20), uint32_t(8 * m->size));

  auto fixed = renderQRPNG(*m, 0, 512);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(be32(*fixed, 16), 512u);
  // Three pixels cannot hold even the smallest symbol, which is 29 modules wide with its quiet
  // zone.
  EXPECT_FALSE(renderQRPNG(*m, 0, 3));
  EXPECT_FALSE(renderQRPNG(qrMatrix{}, 8, 0));
}

TEST(UIStateJSON, RoundTripAndTypeErrors) {
  UIState u;
  u.Snapshot.IsRunning = true;
  u.Snapshot.BoundPort = 49295;
  u.Snapshot.QRPairingURL = "bellwyn://relay?d=x";
  u.AppVersion = "3.2.0";
  u.GOOS = "linux";
  u.LANMode = true;
  auto text = base::DumpJSON(UIStateToJSON(u));
  EXPECT_EQ(text.find("\"gitTag\""), std::string::npos) << "empty tag is omitted";
  auto back = DecodeUIState(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->Snapshot.IsRunning);
  EXPECT_EQ(back->Snapshot.BoundPort, 49295);
  EXPECT_EQ(back->Snapshot.QRPairingURL, "bellwyn://relay?d=x");
  EXPECT_EQ(back->AppVersion, "3.2.0");
  EXPECT_TRUE(back->LANMode);

  for (const char* bad : {"", "[]", "{\"isRunning\":1}", "{\"boundPort\":70000}", "{\"boundPort\":-1}",
                          "{\"appVersion\":3}", "{\"boundPort\":1.5}"}) {
    EXPECT_FALSE(DecodeUIState(bad)) << bad;
  }
  // A null leaves the field at its default instead of being a type error, and unknown keys are
  // skipped.
  EXPECT_TRUE(DecodeUIState("{\"isRunning\":null,\"unknown\":[1,2]}"));
}

TEST(ExportName, PlatformPrefixAndLocalStamp) {
  struct Case {
    const char* token;
    const char* prefix;
  } cases[] = {{"mac", "Mac"},         {" NAS ", "NAS"},   {"box", "Box"},
               {"ios", "iOS"},         {"linux", "Linux"}, {"android", "Android"},
               {"windows", "Windows"}, {"", "Windows"},    {"toaster", "Windows"}};
  for (const auto& c : cases) EXPECT_EQ(exportFilePrefix(c.token), c.prefix) << c.token;

  const char* oldTZ = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string saved = oldTZ ? oldTZ : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-03-07 09:05:01 UTC: the hour before ten keeps its zero.
  auto t = std::chrono::system_clock::from_time_t(1772874301);
  EXPECT_EQ(exportTimestamp(t), "20260307-090501");
  if (oldTZ) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace tessaro::webui

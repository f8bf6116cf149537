/*
 * Checks the conversion between a Config record and its JSON text in both directions. One filled
 * record and one literal text are a matched pair: encoding the record must give exactly that text,
 * and decoding the encoder's output must give the record again. The other cases hand written JSON
 * to the decoder and fix where it is lenient, as with letter case, unknown keys, nulls and broken
 * UTF-8, and where it must return an error.
 */
#include "profile/config.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaro::profile {
namespace {

// Must stay in step with kFullConfigText, value for value. The second device has no ip or
// broadcastIP, so the pair also covers empty keys being left out inside a list element.
Config fullConfig() {
  Config cfg;
  cfg.ID = "0f8c2a4e-6b1d-4c3e-9a7f-2d5e8b1c4a90";
  cfg.Secret = "q89cWjZRsCi51vMuIJrDu25qNeURlEd46eAaTJaDt00";
  cfg.Name = "客厅 NAS";
  cfg.Port = 49295;
  cfg.CustomHost = "home.example.net";
  cfg.SignalURL = "https://ntfy.example.org";
  cfg.RelayEnabled = true;
  cfg.ServicePresets = {"ps5", "lan_web"};
  cfg.ExtraTCPPorts = {8443};
  cfg.ExtraUDPPorts = {27015, 27016};
  cfg.WOLDevices = {{"d1", "NAS", "AA:BB:CC:DD:EE:FF", "192.168.1.20", "192.168.1.255"},
                    {"d2", "PC", "11:22:33:44:55:66", "", ""}};
  cfg.MaxConcurrentSessions = 4;
  return cfg;
}

// The line break before the closing delimiter belongs to the expected text: the encoder ends its
// output with a newline.
constexpr const char* kFullConfigText = R"({
  "id": "0f8c2a4e-6b1d-4c3e-9a7f-2d5e8b1c4a90",
  "secret": "q89cWjZRsCi51vMuIJrDu25qNeURlEd46eAaTJaDt00",
  "name": "客厅 NAS",
  "port": 49295,
  "customHost": "home.example.net",
  "signalURL": "https://ntfy.example.org",
  "relayEnabled": true,
  "servicePresets": [
    "ps5",
    "lan_web"
  ],
  "extraTCPPorts": [
    8443
  ],
  "extraUDPPorts": [
    27015,
    27016
  ],
  "wolDevices": [
    {
      "id": "d1",
      "name": "NAS",
      "mac": "AA:BB:CC:DD:EE:FF",
      "ip": "192.168.1.20",
      "broadcastIP": "192.168.1.255"
    },
    {
      "id": "d2",
      "name": "PC",
      "mac": "11:22:33:44:55:66"
    }
  ],
  "maxConcurrentSessions": 4
}
)";

TEST(ConfigText, FullRecordIsWrittenInFieldOrderWithTwoBlankIndent) {
  EXPECT_EQ(EncodeConfig(fullConfig()), kFullConfigText);
}

// Empty strings, empty lists and a zero maxConcurrentSessions lose their keys, while id, secret,
// name, port and relayEnabled are written even when they hold nothing.
TEST(ConfigText, EmptyOptionalKeysAreLeftOutButRequiredOnesStay) {
  Config cfg;
  cfg.ID = "x";
  EXPECT_EQ(EncodeConfig(cfg), R"({
  "id": "x",
  "secret": "",
  "name": "",
  "port": 0,
  "relayEnabled": false
}
)");
}

TEST(ConfigText, WrittenTextReadsBackToTheSameRecord) {
  auto back = DecodeConfig(EncodeConfig(fullConfig()));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, fullConfig());
}

TEST(ConfigText, KeysMatchInAnyLetterCaseAndUnknownKeysAreIgnored) {
  // The unknown key "Extra" sits inside a device, so unknown keys are skipped at that level too
  // and not just at the top.
  auto cfg = DecodeConfig(R"({"ID": "a", "SECRET": "s", "Port": 1234, "RELAYENABLED": true,
    "future": {"nested": [1, 2]}, "servicepresets": ["xbox"], "WolDevices": [{"MAC": "m", "Extra": 1}]})");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->ID, "a");
  EXPECT_EQ(cfg->Secret, "s");
  EXPECT_EQ(cfg->Port, 1234);
  EXPECT_TRUE(cfg->RelayEnabled);
  EXPECT_EQ(cfg->ServicePresets, std::vector<std::string>{"xbox"});
  ASSERT_EQ(cfg->WOLDevices.size(), 1u);
  EXPECT_EQ(cfg->WOLDevices[0].MAC, "m");
}

// A null inside a list is not dropped: it becomes an empty string and the list keeps its length of
// 2. A text that is only null counts as a record without keys, not as a wrong shape.
TEST(ConfigText, MissingAndNullKeysLeaveZeroValues) {
  auto cfg =
      DecodeConfig(R"({"id": null, "port": null, "relayEnabled": null, "servicePresets": [null, "ps5"]})");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->ID, "");
  EXPECT_EQ(cfg->Port, 0);
  EXPECT_FALSE(cfg->RelayEnabled);
  EXPECT_EQ(cfg->ServicePresets, (std::vector<std::string>{"", "ps5"}));
  EXPECT_TRUE(DecodeConfig("null").has_value());
}

TEST(ConfigText, OfTwoSpellingsOfOneKeyTheLaterWins) {
  // Both spellings match the same field, so the order in the text decides.
  auto cfg = DecodeConfig(R"({"id": "first", "ID": "second"})");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->ID, "second");
}

TEST(ConfigText, InvalidUTF8InsideStringsIsReplacedNotFatal) {
  auto cfg = DecodeConfig("{\"id\": \"a\", \"name\": \"PC\xff\xfe\"}");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  // Each bad byte gets its own U+FFFD of three bytes, so the 4-byte name grows to 8 bytes.
  EXPECT_EQ(cfg->Name, "PC\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Values are not converted to fit. A number in quotes is no port, 49295.0 is refused although it
// is whole, and 65536 is one past what 16 bits hold. One bad element, such as 70000 after a valid
// 80, fails the whole text.
TEST(ConfigText, WrongShapesAreErrors) {
  for (const char* text : {
           "",
           "   ",
           "[]",
           "\"config\"",
           "42",
           "{\"id\": 7}",
           "{\"port\": \"49295\"}",
           "{\"port\": 65536}",
           "{\"port\": -1}",
           "{\"port\": 49295.0}",
           "{\"port\": 4.9e4}",
           "{\"relayEnabled\": \"yes\"}",
           "{\"relayEnabled\": 1}",
           "{\"servicePresets\": \"ps5\"}",
           "{\"servicePresets\": [1]}",
           "{\"extraTCPPorts\": [80, 70000]}",
           "{\"extraUDPPorts\": {\"a\": 1}}",
           "{\"wolDevices\": {}}",
           "{\"wolDevices\": [\"aa:bb\"]}",
           "{\"wolDevices\": [{\"mac\": false}]}",
           "{\"maxConcurrentSessions\": 1.5}",
           "{\"maxConcurrentSessions\": 99999999999999999999}",
           "{\"id\": \"a\"} trailing",
           "{\"id\": \"a\"",
           "\x00\x01\x02garbage",
       }) {
    EXPECT_FALSE(DecodeConfig(text).has_value()) << text;
  }
}

TEST(ConfigText, DeepNestingInAnUnknownKeyDoesNotCrash) {
  // 100000 open brackets would exhaust the stack of a parser that calls itself for each level. The
  // text is valid JSON, so decoding must also succeed and still deliver the id.
  std::string deep = "{\"id\": \"a\", \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto cfg = DecodeConfig(deep);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->ID, "a");
}

}  // namespace
}  // namespace tessaro::profile

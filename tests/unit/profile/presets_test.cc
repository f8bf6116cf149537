/*
 * Checks the table of service presets, the clean-up of preset and port lists, and the final set of
 * allowed ports. Text typed by a user goes through ParseCSVPresets or ParseCSVPortList, which
 * yield lists without repeats; ResolveAllowedPorts then joins the ports of the chosen presets with
 * the extra ones. One rule runs through the preset tests: "ps5" is added to a normalised list that
 * lacks it, and its ports are allowed even when nobody asked for them.
 */
#include "profile/presets.h"

#include <gtest/gtest.h>

namespace tessaro::profile {
namespace {

using Names = std::vector<std::string>;
using Ports = std::vector<uint16_t>;

TEST(ServicePresets, TableHasFourRowsInDisplayOrderWithTheirPorts) {
  auto table = ServicePresetTable();
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0].ID, "ps5");
  EXPECT_EQ(table[1].ID, "moonlight");
  EXPECT_EQ(table[2].ID, "xbox");
  EXPECT_EQ(table[3].ID, "lan_web");
  EXPECT_EQ(table[0].Label, "PS5 / PS4 遥控游玩");
  // The table keeps its own port order, with 987 last. Sorting happens only when the allowed ports
  // are resolved.
  EXPECT_EQ(table[0].UDPPorts, (Ports{9296, 9297, 9302, 987}));
  EXPECT_EQ(table[2].UDPPorts, (Ports{5050, 9002, 3074}));
  EXPECT_TRUE(table[3].UDPPorts.empty());
  EXPECT_EQ(table[3].TCPPorts.size(), 15u);
}

TEST(ServicePresets, LookupIgnoresCaseAndSurroundingSpace) {
  struct Case {
    const char* name;
    const char* want;  // nullptr: not found
  };
  for (const Case& c : std::initializer_list<Case>{{"ps5", "ps5"},
                                                   {"  MoonLight\t", "moonlight"},
                                                   {"LAN_WEB", "lan_web"},
                                                   {"lan web", nullptr},
                                                   {"", nullptr},
                                                   {"ps4", nullptr}}) {
    const ServicePreset* p = FindServicePreset(c.name);
    if (c.want == nullptr) {
      EXPECT_EQ(p, nullptr) << c.name;
    } else {
      ASSERT_NE(p, nullptr) << c.name;
      EXPECT_EQ(p->ID, c.want);
    }
  }
}

// "ps5" goes to the front only if it is missing; if listed, it keeps its place, as in "lan_web",
// "ps5". In the fourth case the repeated "xbox" and the unknown "nope" drop out, then "ps5" is put
// before "xbox" and "moonlight".
TEST(ServicePresets, NormalisedListsAlwaysHoldPs5) {
  struct Case {
    Names in;
    Names want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, {"ps5"}},
           {{"xbox"}, {"ps5", "xbox"}},
           {{"lan_web", "ps5"}, {"lan_web", "ps5"}},
           {{" XBOX ", "xbox", "nope", "Moonlight"}, {"ps5", "xbox", "moonlight"}},
           {{"ps5", "PS5", "ps5 "}, {"ps5"}},
       }) {
    EXPECT_EQ(NormalizeServicePresets(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

// Blank text gives an empty list without "ps5", whereas "unknown" does contain a field: it is
// dropped, and the normalised list then holds just "ps5".
TEST(ServicePresets, CSVTextSplitsAtEverySeparatorRun) {
  struct Case {
    const char* text;
    Names want;
  };
  for (const Case& c : std::vector<Case>{
           {"Moonlight; XBOX,moonlight", {"ps5", "moonlight", "xbox"}},
           {"lan_web ps5", {"lan_web", "ps5"}},
           {"xbox,,;;\t\n  moonlight", {"ps5", "xbox", "moonlight"}},
           {"", {}},
           {"  \t\n ", {}},
           {"unknown", {"ps5"}},
       }) {
    EXPECT_EQ(ParseCSVPresets(c.text), c.want) << c.text;
  }
}

// Port 0 is dropped silently here, while in typed text it is an error.
TEST(PortLists, NormalisingDropsZeroAndRepeatsAndSorts) {
  EXPECT_EQ(NormalizePortList({}), Ports{});
  EXPECT_EQ(NormalizePortList({443, 0, 80, 443, 65535, 1}), (Ports{1, 80, 443, 65535}));
  EXPECT_EQ(NormalizePortList({0, 0}), Ports{});
}

// Blank text is a valid empty list, not an error, and a leading plus sign is accepted.
TEST(PortLists, CSVTextParsesToSortedPorts) {
  struct Case {
    const char* text;
    Ports want;
  };
  for (const Case& c : std::vector<Case>{
           {"443,80 80", {80, 443}},
           {"", {}},
           {" \n ", {}},
           {"1;65535\t22", {1, 22, 65535}},
           {"+8080", {8080}},
       }) {
    auto got = ParseCSVPortList(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// One bad field fails the whole text, so the valid 80 in "80,65536" is not returned. A number too
// long for any integer type gives the same message as one out of range, and a quote inside the
// field is escaped with a backslash.
TEST(PortLists, CSVTextWithABadFieldFailsWithTheFieldQuoted) {
  struct Case {
    const char* text;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"0", "无效端口号：\"0\"（需为 1-65535）"},
           {"80,65536", "无效端口号：\"65536\"（需为 1-65535）"},
           {"abc", "无效端口号：\"abc\"（需为 1-65535）"},
           {"-1", "无效端口号：\"-1\"（需为 1-65535）"},
           {"80 99999999999999999999999", "无效端口号：\"99999999999999999999999\"（需为 1-65535）"},
           {"8\"0", "无效端口号：\"8\\\"0\"（需为 1-65535）"},
           {"1.5", "无效端口号：\"1.5\"（需为 1-65535）"},
       }) {
    auto got = ParseCSVPortList(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// No presets still means the ps5 ports, now in ascending order, so 987 leads the UDP list. The set
// and the list hold the same ports.
TEST(AllowedPorts, EmptyPresetListResolvesToPs5Ports) {
  AllowedPorts got = ResolveAllowedPorts({}, {}, {});
  EXPECT_EQ(got.TCPList, Ports{9295});
  EXPECT_EQ(got.UDPList, (Ports{987, 9296, 9297, 9302}));
  EXPECT_EQ(got.TCP, PortSet{9295});
}

TEST(AllowedPorts, PresetsAndExtraPortsUnite) {
  AllowedPorts got = ResolveAllowedPorts({"ps5", "moonlight"}, {}, {});
  EXPECT_TRUE(got.TCP.count(48010));
  EXPECT_TRUE(got.UDP.count(48010));
  EXPECT_EQ(got.TCPList, (Ports{9295, 47984, 47989, 47990, 48010}));

  // ps5 was not named, yet its UDP ports 987, 9296, 9297 and 9302 are present. The extra TCP port
  // 9295 is also one of its ports and appears once, 9002 comes from xbox, and 5000 goes to UDP
  // only.
  got = ResolveAllowedPorts({"xbox"}, {8080, 9295}, {5000});
  EXPECT_EQ(got.TCPList, (Ports{8080, 9002, 9295}));
  EXPECT_EQ(got.UDPList, (Ports{987, 3074, 5000, 5050, 9002, 9296, 9297, 9302}));
}

}  // namespace
}  // namespace tessaro::profile

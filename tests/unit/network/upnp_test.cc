#include "network/upnp.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "network/udp.h"
#include "test_server.h"

namespace tessaro::network {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;

TEST(UPnPCandidates, FromAddressMaskAndPrefix) {
  struct Case {
    LANInfo lan;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"eth0", "192.168.31.7", "255.255.255.0", "192.168.31"},
       {"192.168.31.1", "192.168.31.254", "239.255.255.250"}},
      {{"eth0", "192.168.31.7", "255.255.0.0", "192.168.31"},
       {"192.168.0.1", "192.168.255.254", "192.168.31.1", "192.168.31.254", "239.255.255.250"}},
      {{"eth0", "10.1.2.3", "bad", "10.1.2"}, {"10.1.2.1", "10.1.2.254", "239.255.255.250"}},
      {{"eth0", "", "", ""}, {"239.255.255.250"}},
  };
  for (const auto& c : cases) EXPECT_EQ(gatewayCandidates(c.lan), c.want) << c.lan.IP << "/" << c.lan.Netmask;
}

TEST(UPnPSSDP, LocationHeader) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n",
       "http://192.168.1.1:5000/rootDesc.xml"},
      {"HTTP/1.1 200 OK\r\n  LoCaTiOn  :   http://10.0.0.1/d.xml   \r\n", "http://10.0.0.1/d.xml"},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://[fe80::1]:5000/rootDesc.xml\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nLOCATION: /rootDesc.xml\r\n", ""},
      {"HTTP/1.1 200 OK\r\nLOCATION:\r\n", ""},
      {"HTTP/1.1 200 OK\r\nST: x\r\n", ""},
      {"LOCATION: http://192.168.1.1/a\n", "http://192.168.1.1/a"},  // a lone line without CRLF
      {"", ""},
      {"\xff\xfe:\x00LOCATION", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(extractSSDPHeaderLocation(in), want) << in;
}

TEST(UPnPXML, TagValueFaultAndCode) {
  EXPECT_EQ(tagValue("a", "<a> x </a>"), "x");
  EXPECT_EQ(tagValue("a", "<a>1</a><a>2</a>"), "1");
  EXPECT_EQ(tagValue("a", "<u:a>1</u:a>"), "");
  EXPECT_EQ(tagValue("a", "<a>open only"), "");
  EXPECT_EQ(tagValue("a", "</a><a>"), "");
  EXPECT_EQ(tagValue("a", "</a><a>v</a>"), "v");
  EXPECT_EQ(tagValue("", "<></>"), "");

  const std::pair<const char*, std::optional<int>> faults[] = {
      {"<NewExternalIPAddress>1.2.3.4</NewExternalIPAddress>", std::nullopt},
      {"<s:Fault><UPnPError><errorCode>718</errorCode></UPnPError></s:Fault>", 718},
      {"<UPnPError><errorCode> 725 </errorCode></UPnPError>", 725},
      {"<s:Fault>no code</s:Fault>", -1},
      {"<s:Fault><errorCode>abc</errorCode></s:Fault>", -1},
      {"<s:Fault><errorCode>99999999999</errorCode></s:Fault>", -1},
  };
  for (const auto& [text, want] : faults) {
    EXPECT_EQ(hasFault(text), want.has_value()) << text;
    EXPECT_EQ(faultCode(text), want) << text;
  }
}

constexpr const char* kDescription = R"(<?xml version="1.0"?>
<root><device><friendlyName> Lab Router </friendlyName><serviceList>
<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>
<controlURL>/ctl/PPP</controlURL></service>
<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType>
<controlURL>/ctl/IPConn</controlURL></service>
<service><serviceType>urn:schemas-upnp-org:service:WANIPv6FirewallControl:1</serviceType>
<controlURL>/ctl/IP6FCtl</controlURL></service>
<service><serviceType>urn:x:missing-control</serviceType></service>
</serviceList></device></root>)";

TEST(UPnPDescription, ServicesResolvedAgainstLocationOrURLBase) {
  auto services = parseServices(kDescription, "http://192.168.1.1:5000/rootDesc.xml");
  ASSERT_EQ(services.size(), 3u);
  EXPECT_EQ(services[0].ServiceType, "urn:schemas-upnp-org:service:WANPPPConnection:1");
  EXPECT_EQ(services[0].ControlURL, "http://192.168.1.1:5000/ctl/PPP");
  EXPECT_EQ(services[2].ControlURL, "http://192.168.1.1:5000/ctl/IP6FCtl");

  std::string withBase = std::string("<URLBase>http://10.0.0.1:49000/</URLBase>") + kDescription;
  services = parseServices(withBase, "http://192.168.1.1:5000/rootDesc.xml");
  ASSERT_EQ(services.size(), 3u);
  EXPECT_EQ(services[1].ControlURL, "http://10.0.0.1:49000/ctl/IPConn");

  services = parseServices("<service><serviceType>t</serviceType><controlURL>ctl</controlURL></service>",
                           "http://10.0.0.1/dir/desc.xml");
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].ControlURL, "http://10.0.0.1/dir/ctl");
  EXPECT_TRUE(parseServices("no services here", "http://10.0.0.1/").empty());
  EXPECT_TRUE(parseServices("<service><service>", "http://10.0.0.1/").empty());
}

TEST(UPnPSOAP, EnvelopeCarriesActionArgumentsAndNamespace) {
  std::string env =
      soapEnvelope("urn:schemas-upnp-org:service:WANIPConnection:1", "GetSpecificPortMappingEntry",
                   {{"NewRemoteHost", ""}, {"NewExternalPort", "49295"}, {"NewProtocol", "UDP"}});
  EXPECT_EQ(
      env,
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
      "<u:GetSpecificPortMappingEntry xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
      "<NewRemoteHost></NewRemoteHost><NewExternalPort>49295</NewExternalPort><NewProtocol>UDP</NewProtocol>"
      "</u:GetSpecificPortMappingEntry></s:Body></s:Envelope>\r\n");
  // A hostile service type cannot break out of its attribute.
  EXPECT_NE(soapEnvelope("a\"><x", "A", {}).find("xmlns:u=\"a&quot;&gt;&lt;x\""), std::string::npos);
}

// A scripted gateway: answers the description and the SOAP actions, keeps a
// port mapping table, and records every action it was asked for.
class FakeGateway {
 public:
  bool permanentOnly = false;     // 725 unless the lease is 0
  bool faultWithoutCode = false;  // AddPortMapping answers a bare fault
  std::string description = kDescription;
  std::map<std::string, std::string> mappings;  // external port -> description

  FakeGateway()
      : server_([this](int fd, const std::string& req) { ScriptedServer::Send(fd, handle(req)); }) {}

  std::string Location() { return server_.URL("/rootDesc.xml"); }
  std::vector<std::string> Actions() {
    std::lock_guard<std::mutex> lock(mu_);
    return actions_;
  }
  // Changes the script while requests may be in flight.
  void Configure(const std::function<void(FakeGateway&)>& change) {
    std::lock_guard<std::mutex> lock(mu_);
    change(*this);
  }
  std::string Mapping(const std::string& port) {
    std::lock_guard<std::mutex> lock(mu_);
    return mappings.count(port) ? mappings[port] : "";
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }

 private:
  static std::string answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }
  static std::string fault(int code) {
    return answer(500, "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>" + std::to_string(code) +
                           "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>");
  }
  std::string handle(const std::string& req) {
    std::lock_guard<std::mutex> lock(mu_);
    if (req.rfind("GET /rootDesc.xml", 0) == 0) return answer(200, description);
    auto sa = req.find("SOAPAction: \"");
    if (sa == std::string::npos) return answer(404, "");
    auto hash = req.find('#', sa);
    std::string action = req.substr(hash + 1, req.find('"', hash) - hash - 1);
    std::string body = req.substr(req.find("\r\n\r\n") + 4);
    actions_.push_back(action);
    bodies_.push_back(body);
    std::string port = tagValue("NewExternalPort", body);
    if (action == "GetExternalIPAddress") {
      return answer(200, "<u:R><NewExternalIPAddress>11.0.0.7</NewExternalIPAddress></u:R>");
    }
    if (action == "AddPortMapping") {
      if (faultWithoutCode) return answer(500, "<s:Fault>nope</s:Fault>");
      if (permanentOnly && tagValue("NewLeaseDuration", body) != "0") return fault(725);
      if (mappings.count(port)) return fault(718);
      mappings[port] = tagValue("NewPortMappingDescription", body);
      return answer(200, "<u:AddPortMappingResponse/>");
    }
    if (action == "GetSpecificPortMappingEntry") {
      if (!mappings.count(port)) return fault(714);
      return answer(
          200, "<u:R><NewPortMappingDescription>" + mappings[port] + "</NewPortMappingDescription></u:R>");
    }
    if (action == "DeletePortMapping") {
      mappings.erase(port);
      return answer(200, "<u:DeletePortMappingResponse/>");
    }
    if (action == "AddPinhole") {
      if (tagValue("InternalClient", body) == "2001:db8::bad") return fault(606);
      return answer(200, "<u:AddPinholeResponse><UniqueID>1</UniqueID></u:AddPinholeResponse>");
    }
    return fault(401);
  }

  std::mutex mu_;
  std::vector<std::string> actions_, bodies_;
  ScriptedServer server_;
};

const LANInfo kLAN{"eth0", "192.168.1.20", "255.255.255.0", "192.168.1"};

TEST(UPnPSetup, MapsThePortAndReportsWANAndName) {
  FakeGateway gw;
  auto r = setupUPnPFromLocation(*base::Context::Background(), gw.Location(), kLAN, {}, 49295);
  EXPECT_EQ(r.FriendlyName, "Lab Router");
  EXPECT_EQ(r.RouterWANIPv4, "11.0.0.7");
  EXPECT_TRUE(r.IPv4Mapped);
  EXPECT_FALSE(r.IPv6Pinhole);
  EXPECT_EQ(gw.Actions(), (std::vector<std::string>{"GetExternalIPAddress", "AddPortMapping"}));
  std::string add = gw.Bodies()[1];
  EXPECT_NE(add.find("<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:2\">"
                     "<NewRemoteHost></NewRemoteHost><NewExternalPort>49295</NewExternalPort>"
                     "<NewProtocol>UDP</NewProtocol><NewInternalPort>49295</NewInternalPort>"
                     "<NewInternalClient>192.168.1.20</NewInternalClient><NewEnabled>1</NewEnabled>"
                     "<NewPortMappingDescription>Tessaro</NewPortMappingDescription>"
                     "<NewLeaseDuration>3600</NewLeaseDuration></u:AddPortMapping>"),
            std::string::npos)
      << add;
  EXPECT_EQ(gw.Mapping("49295"), "Tessaro");
}

TEST(UPnPSetup, MappingFaultPaths) {
  struct Case {
    const char* what;
    std::function<void(FakeGateway&)> prepare;
    bool mapped;
    std::vector<std::string> actions;  // after GetExternalIPAddress
  };
  const std::vector<Case> cases = {
      {"725 retries once with a permanent lease",
       [](FakeGateway& g) { g.permanentOnly = true; },
       true,
       {"AddPortMapping", "AddPortMapping"}},
      {"718 with our own mapping deletes and adds again",
       [](FakeGateway& g) { g.mappings["49295"] = "Tessaro"; },
       true,
       {"AddPortMapping", "GetSpecificPortMappingEntry", "DeletePortMapping", "AddPortMapping"}},
      {"718 with another owner's mapping leaves it alone",
       [](FakeGateway& g) { g.mappings["49295"] = "Tessaro-like other app"; },
       false,
       {"AddPortMapping", "GetSpecificPortMappingEntry"}},
      {"718 after the permanent retry keeps the permanent lease",
       [](FakeGateway& g) {
         g.permanentOnly = true;
         g.mappings["49295"] = "Tessaro";
       },
       true,
       {"AddPortMapping", "AddPortMapping", "GetSpecificPortMappingEntry", "DeletePortMapping",
        "AddPortMapping"}},
      {"a fault without errorCode is final",
       [](FakeGateway& g) { g.faultWithoutCode = true; },
       false,
       {"AddPortMapping"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeGateway gw;
    gw.Configure(c.prepare);
    auto r = setupUPnPFromLocation(*base::Context::Background(), gw.Location(), kLAN, {}, 49295);
    EXPECT_EQ(r.IPv4Mapped, c.mapped);
    EXPECT_EQ(r.RouterWANIPv4, "11.0.0.7");
    auto actions = gw.Actions();
    ASSERT_FALSE(actions.empty());
    actions.erase(actions.begin());
    EXPECT_EQ(actions, c.actions);
    if (c.mapped) {
      EXPECT_EQ(gw.Mapping("49295"), "Tessaro");
      EXPECT_NE(
          gw.Bodies().back().find(std::string("<NewLeaseDuration>") + (gw.permanentOnly ? "0" : "3600")),
          std::string::npos);
    }
  }
}

TEST(UPnPSetup, ServiceChoiceAndPinholes) {
  FakeGateway gw;
  // Only the PPP connection and the IPv6 firewall: PPP is used; one of two
  // pinholes succeeding sets the flag.
  gw.Configure([](FakeGateway& g) {
    g.description =
        "<friendlyName>R</friendlyName>"
        "<service><serviceType>urn:schemas-upnp-org:service:WANIPv6FirewallControl:1</serviceType>"
        "<controlURL>/fw</controlURL></service>"
        "<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
        "<controlURL>/ppp</controlURL></service>";
  });
  auto r = setupUPnPFromLocation(*base::Context::Background(), gw.Location(), kLAN,
                                 {"2001:db8::bad", "2001:db8::5"}, 40000);
  EXPECT_TRUE(r.IPv4Mapped);
  EXPECT_TRUE(r.IPv6Pinhole);
  auto actions = gw.Actions();
  EXPECT_EQ(actions,
            (std::vector<std::string>{"GetExternalIPAddress", "AddPortMapping", "AddPinhole", "AddPinhole"}));
  EXPECT_NE(
      gw.Bodies()[3].find("<RemoteHost></RemoteHost><RemotePort>0</RemotePort>"
                          "<InternalClient>2001:db8::5</InternalClient><InternalPort>40000</InternalPort>"
                          "<Protocol>17</Protocol><LeaseTime>3600</LeaseTime>"),
      std::string::npos);

  // No connection service: pinholes alone.
  FakeGateway fwOnly;
  fwOnly.Configure([](FakeGateway& g) {
    g.description =
        "<service><serviceType>urn:schemas-upnp-org:service:WANIPv6FirewallControl:1</serviceType>"
        "<controlURL>/fw</controlURL></service>";
  });
  r = setupUPnPFromLocation(*base::Context::Background(), fwOnly.Location(), kLAN, {"2001:db8::5"}, 40000);
  EXPECT_FALSE(r.IPv4Mapped);
  EXPECT_TRUE(r.IPv6Pinhole);
  EXPECT_EQ(r.RouterWANIPv4, "");
}

TEST(UPnPSetup, UnreachableOrEmptyDescriptionGivesEmptyResult) {
  int port;
  {
    ScriptedServer gone([](int, const std::string&) {});
    port = gone.Port();
  }
  auto r = setupUPnPFromLocation(*base::Context::Background(),
                                 "http://127.0.0.1:" + std::to_string(port) + "/d.xml", kLAN, {}, 1);
  EXPECT_EQ(r.FriendlyName, "");
  EXPECT_FALSE(r.IPv4Mapped);
  FakeGateway empty;
  empty.Configure([](FakeGateway& g) { g.description = ""; });
  r = setupUPnPFromLocation(*base::Context::Background(), empty.Location(), kLAN, {}, 1);
  EXPECT_FALSE(r.IPv4Mapped);
  EXPECT_TRUE(empty.Actions().empty());
}

// The search runs on loopback against a responder on an ephemeral port: an
// answer with an IPv6 literal location is passed over for the next one.
TEST(UPnPSearch, FirstUsableLocationWins) {
  auto ctx = base::Context::Background();
  auto responder = ListenUDP4(*ctx, "127.0.0.1:0");
  ASSERT_TRUE(responder);
  std::string seen;
  std::thread t([&] {
    std::array<uint8_t, 2048> buf;
    auto d = responder->RecvFrom(*ctx, buf, 5s);
    if (!d) return;
    seen = base::AsString({buf.data(), d->size});
    (void)responder->SendTo(base::AsBytes("HTTP/1.1 200 OK\r\nLOCATION: http://[fe80::1]/d.xml\r\n\r\n"),
                            d->from);
    (void)responder->SendTo(base::AsBytes("HTTP/1.1 200 OK\r\nLocation: http://127.0.0.1:1/d.xml\r\n\r\n"),
                            d->from);
  });
  std::string loc =
      findIGDLocationOnPort(*ctx, "127.0.0.1", "", {"not-an-ip", "127.0.0.1"}, responder->LocalAddr().port);
  t.join();
  EXPECT_EQ(loc, "http://127.0.0.1:1/d.xml");
  EXPECT_EQ(seen,
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
  EXPECT_EQ(seen.size(), 137u);
}

TEST(UPnPSearch, SilenceEndsAfterTwoSecondsAndCancelEarlier) {
  auto root = base::Context::Background();
  auto quiet = ListenUDP4(*root, "127.0.0.1:0");
  ASSERT_TRUE(quiet);
  auto start = base::Clock::now();
  EXPECT_EQ(findIGDLocationOnPort(*root, "127.0.0.1", "", {"127.0.0.1"}, quiet->LocalAddr().port), "");
  auto took = base::Clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);

  auto [ctx, cancel] = base::WithTimeout(root, 100ms);
  start = base::Clock::now();
  EXPECT_EQ(findIGDLocationOnPort(*ctx, "127.0.0.1", "", {"127.0.0.1"}, quiet->LocalAddr().port), "");
  EXPECT_LT(base::Clock::now() - start, 1500ms);
  cancel();
}

}  // namespace
}  // namespace tessaro::network

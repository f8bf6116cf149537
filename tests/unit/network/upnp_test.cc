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
  // The header name matches in any case and with blanks around it. An empty result means no usable
  // location: an IPv6 literal host, a relative path, an empty value or no such header.
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n",
       "http://192.168.1.1:5000/rootDesc.xml"},
      {"HTTP/1.1 200 OK\r\n  LoCaTiOn  :   http://10.0.0.1/d.xml   \r\n", "http://10.0.0.1/d.xml"},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://[fe80::1]:5000/rootDesc.xml\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nLOCATION: /rootDesc.xml\r\n", ""},
      {"HTTP/1.1 200 OK\r\nLOCATION:\r\n", ""},
      {"HTTP/1.1 200 OK\r\nST: x\r\n", ""},
      {"LOCATION: http://192.168.1.1/a\n", "http://192.168.1.1/a"},  // a lone line without CRLF
      // Bare line feeds between the lines, as some routers send them.
      {"HTTP/1.1 200 OK\nCACHE-CONTROL: max-age=120\nLOCATION: http://192.168.1.1:1900/igd.xml\nST: x\n\n",
       "http://192.168.1.1:1900/igd.xml"},
      {"", ""},
      {"\xff\xfe:\x00LOCATION", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(extractSSDPHeaderLocation(in), want) << in;
}

TEST(UPnPXML, TagValueFaultAndCode) {
  // The value is trimmed and the first element wins. A prefixed tag such as u:a does not match a
  // plain name.
  EXPECT_EQ(tagValue("a", "<a> x </a>"), "x");
  EXPECT_EQ(tagValue("a", "<a>1</a><a>2</a>"), "1");
  EXPECT_EQ(tagValue("a", "<u:a>1</u:a>"), "");
  EXPECT_EQ(tagValue("a", "<a>open only"), "");
  // The closing tag has to be looked for after the opening one. Here the only closing tag comes
  // first, so there is no value; in the next line the stray one is skipped and the real pair is
  // found.
  EXPECT_EQ(tagValue("a", "</a><a>"), "");
  EXPECT_EQ(tagValue("a", "</a><a>v</a>"), "v");
  EXPECT_EQ(tagValue("", "<></>"), "");

  // nullopt means no fault at all, and -1 means a fault whose code cannot be used: absent, not a
  // number, or too large for an int, as 99999999999 is. A UPnPError without an enclosing s:Fault
  // counts as a fault too.
  const std::pair<const char*, std::optional<int>> faults[] = {
      {"<NewExternalIPAddress>1.2.3.4</NewExternalIPAddress>", std::nullopt},
      {"<s:Fault><UPnPError><errorCode>718</errorCode></UPnPError></s:Fault>", 718},
      {"<UPnPError><errorCode> 725 </errorCode></UPnPError>", 725},
      {"<s:Fault>no code</s:Fault>", -1},
      {"<s:Fault><errorCode>abc</errorCode></s:Fault>", -1},
      {"<s:Fault><errorCode>99999999999</errorCode></s:Fault>", -1},
  };
  for (const auto& [text, want] : faults) {
    // The two functions must agree: faultCode has a value exactly when hasFault is true.
    EXPECT_EQ(hasFault(text), want.has_value()) << text;
    EXPECT_EQ(faultCode(text), want) << text;
  }
}

// PPP stands before IP here, so tests that expect the IP service show that the choice does not
// follow document order. The last service has no controlURL and must be dropped. This is also the
// description a FakeGateway serves unless a test replaces it.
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
  // Four services are listed, and the one without a controlURL is left out.
  ASSERT_EQ(services.size(), 3u);
  EXPECT_EQ(services[0].ServiceType, "urn:schemas-upnp-org:service:WANPPPConnection:1");
  // A control path that starts with a slash replaces the whole path of the location and keeps its
  // host and port.
  EXPECT_EQ(services[0].ControlURL, "http://192.168.1.1:5000/ctl/PPP");
  EXPECT_EQ(services[2].ControlURL, "http://192.168.1.1:5000/ctl/IP6FCtl");

  // When the description names a URLBase, that wins over the address the description was fetched
  // from.
  std::string withBase = std::string("<URLBase>http://10.0.0.1:49000/</URLBase>") + kDescription;
  services = parseServices(withBase, "http://192.168.1.1:5000/rootDesc.xml");
  ASSERT_EQ(services.size(), 3u);
  EXPECT_EQ(services[1].ControlURL, "http://10.0.0.1:49000/ctl/IPConn");

  // A path without a leading slash is resolved against the directory of the description:
  // /dir/desc.xml and ctl give /dir/ctl.
  services = parseServices("<service><serviceType>t</serviceType><controlURL>ctl</controlURL></service>",
                           "http://10.0.0.1/dir/desc.xml");
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].ControlURL, "http://10.0.0.1/dir/ctl");
  EXPECT_TRUE(parseServices("no services here", "http://10.0.0.1/").empty());
  // Services that are never closed must yield nothing, and parsing must still come to an end.
  EXPECT_TRUE(parseServices("<service><service>", "http://10.0.0.1/").empty());
}

TEST(UPnPSOAP, EnvelopeCarriesActionArgumentsAndNamespace) {
  // The whole envelope is compared, which fixes the order of the arguments and shows that an empty
  // argument is still written as an element.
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
  // The defaults describe another machine, since kLAN is 192.168.1.20. An entry given as just
  // {"OtherApp"} is therefore foreign to the client under test.
  struct Entry {
    std::string description;
    std::string client = "192.168.1.99";
    std::string internalPort = "49295";
  };
  bool permanentOnly = false;  // refusalCode unless the lease is 0
  int refusalCode = 725;
  bool faultWithoutCode = false;  // AddPortMapping answers a bare fault
  bool offerAnyPort = true;       // AddAnyPortMapping is answered
  // An answer that replaces every SOAP answer: an HTTP error page.
  std::string errorPage;
  std::string description = kDescription;
  std::string externalIP = "11.0.0.7";                 // what GetExternalIPAddress names
  // A control path without an entry gets fault 401, which stands for a router that does not say
  // what state it is in.
  std::map<std::string, std::string> statusByControl;  // GetStatusInfo answers, by control path
  std::map<std::string, Entry> mappings;               // external port -> entry

  FakeGateway()
      : server_([this](int fd, const std::string& req) { ScriptedServer::Send(fd, handle(req)); }) {}

  std::string Location() { return server_.URL("/rootDesc.xml"); }
  // Like the other getters this returns a copy made under the lock, so a test can inspect it while
  // the server keeps answering.
  std::vector<std::string> Actions() {
    std::lock_guard<std::mutex> lock(mu_);
    return actions_;
  }
  // Changes the script while requests may be in flight.
  void Configure(const std::function<void(FakeGateway&)>& change) {
    // mu_ is not recursive, so change must touch the fields directly and not call Mapping, Client
    // or another method that locks.
    std::lock_guard<std::mutex> lock(mu_);
    change(*this);
  }
  // An empty string means there is no entry for the port, or one with an empty description.
  std::string Mapping(const std::string& port) {
    std::lock_guard<std::mutex> lock(mu_);
    return mappings.count(port) ? mappings[port].description : "";
  }
  std::string Client(const std::string& port) {
    std::lock_guard<std::mutex> lock(mu_);
    return mappings.count(port) ? mappings[port].client : "";
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }
  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }

 private:
  // Content-Length and Connection: close let the client find the end of the body either way.
  static std::string answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }
  // UPnP errors travel as HTTP 500 with the code inside the SOAP fault, so a client must read the
  // body of a failed request to learn the reason.
  static std::string fault(int code) {
    return answer(500, "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>" + std::to_string(code) +
                           "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>");
  }
  // Answers one request and holds the lock throughout, so a change made by Configure falls between
  // two requests and never inside one. The description is served first and is not recorded. Any
  // other request needs a SOAPAction header and is recorded before it is judged, so refused
  // actions show up in the lists as well.
  std::string handle(const std::string& req) {
    std::lock_guard<std::mutex> lock(mu_);
    if (req.rfind("GET /rootDesc.xml", 0) == 0) return answer(200, description);
    auto sa = req.find("SOAPAction: \"");
    if (sa == std::string::npos) return answer(404, "");
    auto hash = req.find('#', sa);
    // The header has the form "service type#action", and the action is the text between # and the
    // closing quote.
    std::string action = req.substr(hash + 1, req.find('"', hash) - hash - 1);
    std::string body = req.substr(req.find("\r\n\r\n") + 4);
    // The 5 skips "POST ". For "POST /ctl/PPP HTTP/1.1" the next blank is at 13, so 8 characters
    // are taken: /ctl/PPP.
    std::string path = req.substr(5, req.find(' ', 5) - 5);
    actions_.push_back(action);
    bodies_.push_back(body);
    paths_.push_back(path);
    // This comes after the description and the recording: an error page spoils the SOAP calls
    // only, and the test can still see that they were made.
    if (!errorPage.empty()) return errorPage;
    std::string port = tagValue("NewExternalPort", body);
    if (action == "GetStatusInfo") {
      if (!statusByControl.count(path)) return fault(401);
      return answer(200,
                    "<u:R><NewConnectionStatus>" + statusByControl[path] + "</NewConnectionStatus></u:R>");
    }
    if (action == "GetExternalIPAddress") {
      return answer(200, "<u:R><NewExternalIPAddress>" + externalIP + "</NewExternalIPAddress></u:R>");
    }
    if (action == "AddPortMapping" || action == "AddAnyPortMapping") {
      if (faultWithoutCode) return answer(500, "<s:Fault>nope</s:Fault>");
      // Any lease other than 0 is refused, so only a retry that asks for a permanent mapping gets
      // through.
      if (permanentOnly && tagValue("NewLeaseDuration", body) != "0") return fault(refusalCode);
      std::string client = tagValue("NewInternalClient", body);
      if (action == "AddAnyPortMapping") {
        if (!offerAnyPort) return fault(401);
        // Counts up from the wanted port to the first free one: with 49295 taken the answer is
        // 49296.
        int p = std::stoi(port);
        while (mappings.count(std::to_string(p))) p++;
        port = std::to_string(p);
      } else if (mappings.count(port) && mappings[port].client != client) {
        // Only another client's entry is a conflict. The same client may add its port again and
        // overwrites the entry, which is what makes a renewal succeed.
        return fault(718);
      }
      // Both add actions end here, with port already replaced by the reserved one in the
      // AddAnyPortMapping case.
      mappings[port] = {tagValue("NewPortMappingDescription", body), client,
                        tagValue("NewInternalPort", body)};
      if (action == "AddAnyPortMapping")
        return answer(200, "<u:R><NewReservedPort>" + port + "</NewReservedPort></u:R>");
      return answer(200, "<u:AddPortMappingResponse/>");
    }
    if (action == "GetSpecificPortMappingEntry") {
      if (!mappings.count(port)) return fault(714);
      const Entry& e = mappings[port];
      return answer(200, "<u:R><NewInternalPort>" + e.internalPort + "</NewInternalPort><NewInternalClient>" +
                             e.client + "</NewInternalClient><NewPortMappingDescription>" + e.description +
                             "</NewPortMappingDescription></u:R>");
    }
    if (action == "DeletePortMapping") {
      // Deleting a port without an entry is answered with success too.
      mappings.erase(port);
      return answer(200, "<u:DeletePortMappingResponse/>");
    }
    if (action == "AddPinhole") {
      // One fixed address is refused so that a test can have one pinhole fail and the next
      // succeed.
      if (tagValue("InternalClient", body) == "2001:db8::bad") return fault(606);
      return answer(200, "<u:AddPinholeResponse><UniqueID>7</UniqueID></u:AddPinholeResponse>");
    }
    if (action == "UpdatePinhole" || action == "DeletePinhole") {
      // AddPinhole hands out the ID 7 every time, so any other ID counts as unknown.
      if (tagValue("UniqueID", body) != "7") return fault(704);
      return answer(200, "<u:R/>");
    }
    return fault(401);
  }

  std::mutex mu_;
  std::vector<std::string> actions_, bodies_, paths_;
  // Declared last so that it is built after, and destroyed before, the lists, the script and the
  // mutex its handler uses.
  ScriptedServer server_;
};

// The address here is what the client sends as NewInternalClient, and so what separates its own
// mappings from foreign ones.
const LANInfo kLAN{"eth0", "192.168.1.20", "255.255.255.0", "192.168.1"};
// The actions of the description above before any mapping: both
// connection services are asked for their state.
const std::vector<std::string> kChoice = {"GetStatusInfo", "GetStatusInfo", "GetExternalIPAddress"};

// Checks that the actions begin with kChoice and returns the rest. A shorter list comes back
// whole, so the caller's comparison fails and prints it, and no iterator runs past the end.
std::vector<std::string> afterChoice(std::vector<std::string> actions) {
  if (actions.size() < kChoice.size()) return actions;
  EXPECT_EQ(std::vector<std::string>(actions.begin(), actions.begin() + kChoice.size()), kChoice);
  return {actions.begin() + kChoice.size(), actions.end()};
}

TEST(UPnPSetup, MapsThePortAndReportsWANAndName) {
  FakeGateway gw;
  auto r = setupUPnPFromLocation(*base::Context::Background(), gw.Location(), kLAN, {}, 49295);
  EXPECT_EQ(r.FriendlyName, "Lab Router");
  EXPECT_EQ(r.RouterWANIPv4, "11.0.0.7");
  EXPECT_TRUE(r.IPv4Mapped);
  EXPECT_FALSE(r.IPv6Pinhole);
  EXPECT_TRUE(r.Problems.empty());
  EXPECT_EQ(afterChoice(gw.Actions()), (std::vector<std::string>{"AddPortMapping"}));
  // Requests 0 to 2 are those of kChoice, so index 3 is the AddPortMapping.
  std::string add = gw.Bodies()[3];
  // The namespace must be the type of the chosen service, version 2 included, since that is what
  // the description announced.
  EXPECT_NE(add.find("<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:2\">"
                     "<NewRemoteHost></NewRemoteHost><NewExternalPort>49295</NewExternalPort>"
                     "<NewProtocol>UDP</NewProtocol><NewInternalPort>49295</NewInternalPort>"
                     "<NewInternalClient>192.168.1.20</NewInternalClient><NewEnabled>1</NewEnabled>"
                     "<NewPortMappingDescription>Tessaro</NewPortMappingDescription>"
                     "<NewLeaseDuration>3600</NewLeaseDuration></u:AddPortMapping>"),
            std::string::npos)
      << add;
  EXPECT_EQ(gw.Mapping("49295"), "Tessaro");
  ASSERT_TRUE(r.Mapping);
  EXPECT_EQ(r.Mapping->ExternalPort, 49295);
  EXPECT_EQ(r.Mapping->LeaseSeconds, 3600);
}

// Error pages without a SOAP fault are failures, whatever they say.
TEST(UPnPSetup, HTTPErrorPagesAreNoSuccess) {
  const std::pair<int, const char*> pages[] = {
      {404, "<html><body>Not Found</body></html>"},
      {401, ""},
      {500, ""},
      {302, ""},
  };
  for (const auto& [status, body] : pages) {
    SCOPED_TRACE(status);
    FakeGateway gw;
    // The captures are named one by one because structured bindings cannot be captured by
    // reference before C++20. Copying body into a std::string also provides the size for
    // Content-Length.
    gw.Configure([&, status = status, body = std::string(body)](FakeGateway& g) {
      g.errorPage = "HTTP/1.1 " + std::to_string(status) +
                    " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                    body;
    });
    // An IPv6 address is passed as well, so the pinhole request meets the error page too.
    auto r = setupUPnPFromLocation(*base::Context::Background(), gw.Location(), kLAN, {"2001:db8::5"}, 49295);
    EXPECT_FALSE(r.IPv4Mapped);
    EXPECT_FALSE(r.IPv6Pinhole);
    EXPECT_EQ(r.RouterWANIPv4, "");
    std::string all;
    for (const auto& p : r.Problems) all += p + "\n";
    // The status has to appear in the reported problems, for instance as "HTTP 404", so that a
    // user can tell an error page from silence.
    EXPECT_NE(all.find("HTTP " + std::to_string(status)), std::string::npos) << all;
  }
}

// A router whose own outside address is private or reserved (miniupnpd
// behind a carrier-grade NAT) answers with no address or 0.0.0.0: no WAN
// address, but the router said it has none that is usable.
TEST(UPnPSetup, WANAddressTheRouterHides) {
  const std::pair<const char*, bool> answers[] = {
      {"11.0.0.7", false},   {"", true},          {"0.0.0.0", true},   {"garbage", true},
      {"2001:db8::1", true}, {"127.0.0.1", true}, {"224.0.0.1", true}, {"255.255.255.255", true},
      {"192.168.0.1", false}};  // private: kept, it means double NAT
  for (const auto& [ip, hidden] : answers) {
    SCOPED_TRACE(ip);
    FakeGateway gw;
    gw.Configure([ip = std::string(ip)](FakeGateway& g) { g.externalIP = ip; });
    auto r = setupUPnPFromLocation(*base::Context::Background(), gw.Location(), kLAN, {}, 49295);
    EXPECT_EQ(r.RouterWANHidden, hidden);
    EXPECT_EQ(r.RouterWANIPv4, hidden ? "" : ip);
  }
  // No answer at all is not a hidden address.
  FakeGateway gw;
  gw.Configure([](FakeGateway& g) {
    g.errorPage = "HTTP/1.1 500 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  });
  auto r = setupUPnPFromLocation(*base::Context::Background(), gw.Location(), kLAN, {}, 49295);
  EXPECT_FALSE(r.RouterWANHidden);
}

// The scope of the LAN the fake gateway sits on (loopback) and of another.
RouterScope loopbackScope() {
  return RouterScopeFor({"lo", "127.0.0.20", "255.0.0.0", "127.0.0"}, {"127.0.0.1"}, {});
}

// A description or control URL off the LAN is never asked, and the router's
// name loses its control characters.
TEST(UPnPSetup, URLsOffTheLANAreNeverFollowed) {
  auto ctx = base::Context::Background();
  {
    FakeGateway gw;
    gw.Configure([](FakeGateway& g) {
      g.description = std::string("<URLBase>http://203.0.113.5:49000/</URLBase>") + kDescription;
    });
    auto r = setupUPnPFromLocation(*ctx, gw.Location(), kLAN, {"2001:db8::5"}, 49295, loopbackScope());
    EXPECT_FALSE(r.IPv4Mapped);
    EXPECT_TRUE(gw.Actions().empty());
    ASSERT_FALSE(r.Problems.empty());
    EXPECT_NE(r.Problems.front().find("http://203.0.113.5:49000/"), std::string::npos) << r.Problems.front();
  }
  {
    FakeGateway gw;
    RouterScope other = RouterScopeFor({"eth0", "10.0.0.20", "255.0.0.0", "10.0.0"}, {"10.0.0.1"}, {});
    auto r = setupUPnPFromLocation(*ctx, gw.Location(), kLAN, {}, 49295, other);
    EXPECT_FALSE(r.IPv4Mapped);
    EXPECT_TRUE(gw.Paths().empty());
    EXPECT_EQ(r.FriendlyName, "");
  }
  FakeGateway gw;
  gw.Configure([](FakeGateway& g) {
    std::string d = kDescription;
    d.replace(d.find(" Lab Router "), 12, "Lab\x1b[2J Router\u202e\a");
    g.description = d;
  });
  auto r = setupUPnPFromLocation(*ctx, gw.Location(), kLAN, {}, 49295, loopbackScope());
  EXPECT_TRUE(r.IPv4Mapped);
  EXPECT_EQ(r.FriendlyName, "Lab[2J Router");
}

TEST(UPnPSetup, MappingFaultPaths) {
  struct Case {
    const char* what;
    std::function<void(FakeGateway&)> prepare;
    int mappedPort;                    // 0: no mapping
    std::vector<std::string> actions;  // after the service choice
    const char* lease = "3600";
  };
  const std::vector<Case> cases = {
      {"725 retries once with a permanent lease",
       [](FakeGateway& g) { g.permanentOnly = true; },
       49295,
       {"AddPortMapping", "AddPortMapping"},
       "0"},
      {"other refusals (402, 724) never ask for a permanent lease",
       [](FakeGateway& g) {
         g.permanentOnly = true;
         g.refusalCode = 724;
       },
       0,
       {"AddPortMapping"}},
      {"718 with our own mapping of this host deletes and adds again",
       [](FakeGateway& g) {
         // The padded client makes this gateway answer 718; the entry reads as ours.
         g.mappings["49295"] = {"Tessaro", "192.168.1.20 ", "49295"};
       },
       49295,
       {"AddPortMapping", "GetSpecificPortMappingEntry", "DeletePortMapping", "AddPortMapping"}},
      {"718 with another program's mapping: another port, the entry stays",
       [](FakeGateway& g) { g.mappings["49295"] = {"OtherApp"}; },
       49296,
       {"AddPortMapping", "GetSpecificPortMappingEntry", "AddAnyPortMapping"}},
      {"718 with our description from another host: never deleted",
       [](FakeGateway& g) {
         g.mappings["49295"] = {"Tessaro", "192.168.1.3"};
       },
       49296,
       {"AddPortMapping", "GetSpecificPortMappingEntry", "AddAnyPortMapping"}},
      {"718 without AddAnyPortMapping: a few other ports",
       [](FakeGateway& g) {
         g.offerAnyPort = false;
         g.mappings["49295"] = {"OtherApp"};
         g.mappings["49311"] = {"OtherApp"};
       },
       49327,
       {"AddPortMapping", "GetSpecificPortMappingEntry", "AddAnyPortMapping", "AddPortMapping",
        "AddPortMapping"}},
      {"a fault without errorCode is final",
       [](FakeGateway& g) { g.faultWithoutCode = true; },
       0,
       {"AddPortMapping"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeGateway gw;
    gw.Configure(c.prepare);
    auto r = setupUPnPFromLocation(*base::Context::Background(), gw.Location(), kLAN, {}, 49295);
    EXPECT_EQ(r.IPv4Mapped, c.mappedPort != 0);
    EXPECT_EQ(r.RouterWANIPv4, "11.0.0.7");
    EXPECT_EQ(afterChoice(gw.Actions()), c.actions);
    if (c.mappedPort != 0) {
      ASSERT_TRUE(r.Mapping);
      EXPECT_EQ(r.Mapping->ExternalPort, c.mappedPort);
      EXPECT_EQ(gw.Mapping(std::to_string(c.mappedPort)), "Tessaro");
      EXPECT_EQ(gw.Client(std::to_string(c.mappedPort)), "192.168.1.20");
      EXPECT_NE(gw.Bodies().back().find(std::string("<NewLeaseDuration>") + c.lease), std::string::npos);
    }
    // Another host's or program's entry is never removed.
    if (c.mappedPort != 49295 && c.mappedPort != 0) {
      EXPECT_NE(gw.Mapping("49295"), "");
    }
  }
}

// A connected service is preferred, then one that gives no state, then one that says it is down.
// When two are equal, the IP connection wins over PPP. With no answers at all, both are unknown
// and /ctl/IPConn is chosen.
TEST(UPnPSetup, ConnectedServiceIsChosen) {
  struct Case {
    std::map<std::string, std::string> status;
    std::string want;  // control path of the mapping
  };
  const Case cases[] = {
      {{{"/ctl/IPConn", "Disconnected"}, {"/ctl/PPP", "Connected"}}, "/ctl/PPP"},
      {{{"/ctl/IPConn", "Connected"}, {"/ctl/PPP", "Connected"}}, "/ctl/IPConn"},
      {{{"/ctl/IPConn", "Unconfigured"}}, "/ctl/PPP"},  // PPP does not say: better than down
      {{}, "/ctl/IPConn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    FakeGateway gw;
    gw.Configure([&](FakeGateway& g) { g.statusByControl = c.status; });
    auto r = setupUPnPFromLocation(*base::Context::Background(), gw.Location(), kLAN, {}, 49295);
    ASSERT_TRUE(r.Mapping);
    EXPECT_NE(r.Mapping->ControlURL.find(c.want), std::string::npos) << r.Mapping->ControlURL;
    // The mapping is the last request sent, so this checks where it really went and not just what
    // the result says.
    EXPECT_EQ(gw.Paths().back(), c.want);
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
  // With a single connection service there is nothing to choose, so no GetStatusInfo is sent. The
  // requests are therefore numbered from GetExternalIPAddress at 0.
  EXPECT_EQ(actions,
            (std::vector<std::string>{"GetExternalIPAddress", "AddPortMapping", "AddPinhole", "AddPinhole"}));
  EXPECT_NE(
      gw.Bodies()[3].find("<RemoteHost></RemoteHost><RemotePort>0</RemotePort>"
                          "<InternalClient>2001:db8::5</InternalClient><InternalPort>40000</InternalPort>"
                          "<Protocol>17</Protocol><LeaseTime>3600</LeaseTime>"),
      std::string::npos);
  // A refused pinhole leaves no entry here, so renewal and removal work only on what the router
  // granted.
  ASSERT_EQ(r.Pinholes.size(), 1u);
  EXPECT_EQ(r.Pinholes[0].Address, "2001:db8::5");
  EXPECT_EQ(r.Pinholes[0].UniqueID, "7");
  EXPECT_EQ(r.Problems.size(), 1u);  // the refused pinhole

  // Renewal: the same mapping again and UpdatePinhole with the pinhole's ID;
  // removal deletes both.
  std::string problem;
  EXPECT_TRUE(RenewUPnPMapping(*base::Context::Background(), *r.Mapping, &problem)) << problem;
  EXPECT_TRUE(RenewUPnPPinhole(*base::Context::Background(), r.Pinholes[0], &problem)) << problem;
  // A copy with an ID the gateway never gave out must fail, and its fault code 704 must reach the
  // problem text.
  auto stale = r.Pinholes[0];
  stale.UniqueID = "8";
  EXPECT_FALSE(RenewUPnPPinhole(*base::Context::Background(), stale, &problem));
  EXPECT_NE(problem.find("704"), std::string::npos) << problem;
  // Renewing the mapping was request 4 and the good pinhole renewal request 5; the stale one came
  // after them.
  EXPECT_NE(gw.Bodies()[5].find("<UniqueID>7</UniqueID><NewLeaseTime>3600</NewLeaseTime>"),
            std::string::npos);
  RemoveUPnP(*base::Context::Background(), r.Mapping, r.Pinholes);
  actions = gw.Actions();
  // Only the end of the list is compared, because the setup and the renewals stand before it.
  EXPECT_EQ(std::vector<std::string>(actions.end() - 2, actions.end()),
            (std::vector<std::string>{"DeletePortMapping", "DeletePinhole"}));
  EXPECT_EQ(gw.Mapping("40000"), "");

  // No connection service: pinholes alone.
  FakeGateway fwOnly;
  // Without a connection service nobody is asked for the outside address, so it stays empty while
  // the pinhole is still opened.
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

// Several devices answer the search: a media server without connection
// service is passed over for the gateway behind it.
TEST(UPnPSetup, EachGatewayUntilOneServes) {
  FakeGateway media, gateway;
  media.Configure([](FakeGateway& g) {
    g.description =
        "<friendlyName>NAS</friendlyName><service><serviceType>urn:x:ContentDirectory:1"
        "</serviceType><controlURL>/cd</controlURL></service>";
  });
  auto r = setupUPnPFromLocations(*base::Context::Background(), {media.Location(), gateway.Location()}, kLAN,
                                  {}, 49295);
  EXPECT_EQ(r.FriendlyName, "Lab Router");
  EXPECT_TRUE(r.IPv4Mapped);
  // The media server is ruled out by its description alone and never receives a SOAP action.
  EXPECT_TRUE(media.Actions().empty());
  // When no device serves, the name of the one that answered is still reported, so the result is
  // not blank.
  r = setupUPnPFromLocations(*base::Context::Background(), {media.Location()}, kLAN, {}, 49295);
  EXPECT_EQ(r.FriendlyName, "NAS");
  EXPECT_FALSE(r.IPv4Mapped);
}

TEST(UPnPSetup, UnreachableOrEmptyDescriptionGivesEmptyResult) {
  int port;
  {
    // The server lives just long enough to be given a port. After the block nothing should listen
    // there, and the connection is refused at once.
    ScriptedServer gone([](int, const std::string&) {});
    port = gone.Port();
  }
  auto r = setupUPnPFromLocation(*base::Context::Background(),
                                 "http://127.0.0.1:" + std::to_string(port) + "/d.xml", kLAN, {}, 1);
  EXPECT_EQ(r.FriendlyName, "");
  EXPECT_FALSE(r.IPv4Mapped);
  FakeGateway empty;
  // The gateway answers 200 with an empty body, so this covers a fetch that succeeds but names no
  // service, unlike the refused connection above.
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
  // Plays the routers: it waits for one search request and sends four answers to the address it
  // came from. seen is written in this thread and read only after the join.
  std::thread t([&] {
    std::array<uint8_t, 2048> buf;
    auto d = responder->RecvFrom(*ctx, buf, 5s);
    // If no request arrives, seen stays empty and the comparison at the end fails.
    if (!d) return;
    seen = base::AsString({buf.data(), d->size});
    (void)responder->SendTo(base::AsBytes("HTTP/1.1 200 OK\r\nLOCATION: http://[fe80::1]/d.xml\r\n\r\n"),
                            d->from);
    (void)responder->SendTo(base::AsBytes("HTTP/1.1 200 OK\r\nLocation: http://127.0.0.1:1/d.xml\r\n\r\n"),
                            d->from);
    // A second gateway, and the first one answering twice.
    (void)responder->SendTo(base::AsBytes("HTTP/1.1 200 OK\nLocation: http://127.0.0.1:2/d.xml\n\n"),
                            d->from);
    (void)responder->SendTo(base::AsBytes("HTTP/1.1 200 OK\r\nLocation: http://127.0.0.1:1/d.xml\r\n\r\n"),
                            d->from);
  });
  auto locs =
      findIGDLocationsOnPort(*ctx, "127.0.0.1", "", {"not-an-ip", "127.0.0.1"}, responder->LocalAddr().port);
  t.join();
  // Locations are kept in the order of arrival, and the repeated answer from the first gateway is
  // dropped.
  EXPECT_EQ(locs, (std::vector<std::string>{"http://127.0.0.1:1/d.xml", "http://127.0.0.1:2/d.xml"}));
  EXPECT_EQ(seen,
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
  EXPECT_EQ(seen.size(), 137u);
}

// Another LAN host floods the search with answers before the gateway does:
// only the gateway's answers count, and only its locations on the LAN.
TEST(UPnPSearch, OnlyTheGatewaysAnswersCount) {
  auto ctx = base::Context::Background();
  auto gateway = ListenUDP4(*ctx, "127.0.0.1:0");
  auto other = ListenUDP4(*ctx, "127.0.0.2:0");
  ASSERT_TRUE(gateway && other);
  std::thread t([&] {
    std::array<uint8_t, 2048> buf;
    auto d = gateway->RecvFrom(*ctx, buf, 5s);
    if (!d) return;
    for (int i = 0; i < 50; ++i) {
      std::string a =
          "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.2:" + std::to_string(1000 + i) + "/d.xml\r\n\r\n";
      (void)other->SendTo(base::AsBytes(a), d->from);
    }
    // Answers in the gateway's name (their source can be forged) naming
    // other LAN hosts: kept only after the gateway's own, four in all.
    for (int i = 0; i < 10; ++i) {
      std::string a =
          "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.3:" + std::to_string(2000 + i) + "/d.xml\r\n\r\n";
      (void)gateway->SendTo(base::AsBytes(a), d->from);
    }
    (void)gateway->SendTo(base::AsBytes("HTTP/1.1 200 OK\r\nLOCATION: http://203.0.113.9/d.xml\r\n\r\n"),
                          d->from);
    (void)gateway->SendTo(base::AsBytes("HTTP/1.1 200 OK\r\nLOCATION: http://router.lan/d.xml\r\n\r\n"),
                          d->from);
    (void)gateway->SendTo(base::AsBytes("HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:5/d.xml\r\n\r\n"),
                          d->from);
  });
  auto locs = findIGDLocationsOnPort(*ctx, "127.0.0.1", "", {"127.0.0.1"}, gateway->LocalAddr().port,
                                     loopbackScope());
  t.join();
  EXPECT_EQ(locs, (std::vector<std::string>{"http://127.0.0.1:5/d.xml", "http://127.0.0.3:2000/d.xml",
                                            "http://127.0.0.3:2001/d.xml", "http://127.0.0.3:2002/d.xml"}));
}

TEST(UPnPSearch, SilenceEndsAfterTwoSecondsAndCancelEarlier) {
  auto root = base::Context::Background();
  // The socket is bound but never answers. An unbound port could draw an ICMP error and end the
  // wait for a different reason.
  auto quiet = ListenUDP4(*root, "127.0.0.1:0");
  ASSERT_TRUE(quiet);
  auto start = base::Clock::now();
  EXPECT_TRUE(findIGDLocationsOnPort(*root, "127.0.0.1", "", {"127.0.0.1"}, quiet->LocalAddr().port).empty());
  auto took = base::Clock::now() - start;
  // The lower bound sits a little under two seconds to allow for timer rounding, and the upper one
  // leaves room for a busy machine.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);

  // The limit for this run is 1500 ms, below the two seconds of a full search, so passing it shows
  // that the 100 ms context ended the wait.
  auto [ctx, cancel] = base::WithTimeout(root, 100ms);
  start = base::Clock::now();
  EXPECT_TRUE(findIGDLocationsOnPort(*ctx, "127.0.0.1", "", {"127.0.0.1"}, quiet->LocalAddr().port).empty());
  EXPECT_LT(base::Clock::now() - start, 1500ms);
  cancel();
}

}  // namespace
}  // namespace tessaro::network

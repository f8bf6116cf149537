// Any bytes as what a local program sends the SOCKS proxy: the greeting, then
// the request after it. A parse never reads past the input, and a request
// that is done names an IPv4 target and a port other than 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client/socks.h"
#include "network/address.h"

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  auto g = client::ParseSocksGreeting(in);
  if (g.Consumed > size) std::abort();
  auto rest = in.subspan(g.State == client::SocksParse::Done ? g.Consumed : 0);
  auto r = client::ParseSocksRequest(rest);
  if (r.Consumed > rest.size()) std::abort();
  if (r.State == client::SocksParse::Done) {
    auto ip = network::ParseIP(r.TargetIPv4);
    if (!ip || !ip->Is4() || r.Port == 0) std::abort();
  }
  (void)client::SocksReplyForOpenError(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

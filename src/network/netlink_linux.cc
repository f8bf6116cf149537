/*
 * Asks the kernel for all IPv6 addresses in one rtnetlink dump and collects their flags by
 * interface index and address text. dumpIPv6AddressFlags owns the socket and feeds each received
 * buffer to parseAddressDumpChunk, which adds to the same map until it reports the end. The flags
 * stay in Linux encoding there; in6FlagsFromLinux translates them separately.
 */
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "network/address.h"
#include "network/interfaces.h"
#include "network/netlink.h"

namespace tessaro::network {

namespace {

constexpr size_t kRecvBuffer = 32 * 1024;
// A dump of a host's addresses takes microseconds; this only bounds a kernel
// that never finishes the reply.
constexpr int kRecvTimeoutMs = 1000;
// Bounds the receive loop should the end message never come.
constexpr int kMaxChunks = 4096;

// Reads a struct from an unaligned position of a checked range.
template <typename T>
T readAt(std::span<const uint8_t> buf, size_t off) {
  T v;
  std::memcpy(&v, buf.data() + off, sizeof(T));
  return v;
}

}  // namespace

// Translates bit by bit, since the two encodings number the same states differently: 0x21
// (temporary, deprecated) becomes 0x90. Of these only the temporary bit lies outside kIn6Unusable.
uint32_t in6FlagsFromLinux(uint32_t f) {
  uint32_t out = 0;
  if (f & IFA_F_TEMPORARY) out |= kIn6Temporary;
  if (f & IFA_F_DADFAILED) out |= kIn6Duplicated;
  if (f & IFA_F_DEPRECATED) out |= kIn6Deprecated;
  if (f & IFA_F_TENTATIVE) out |= kIn6Tentative;
  // IFA_F_NOPREFIXROUTE is not the BSD no-prefix state: network managers set
  // it on ordinary global addresses, so it must not exclude them.
  return out;
}

bool parseAddressDumpChunk(std::span<const uint8_t> buf, IPv6AddressFlags& out, bool& failed) {
  size_t off = 0;
  // `off` never exceeds buf.size(); otherwise this unsigned subtraction would wrap and let reads
  // run past the buffer.
  while (buf.size() - off >= sizeof(nlmsghdr)) {
    auto h = readAt<nlmsghdr>(buf, off);
    // A length that cannot be right leaves no way to find the next message, so the rest of the
    // buffer is dropped, but the dump goes on.
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > buf.size() - off) return true;
    std::span<const uint8_t> msg = buf.subspan(off, h.nlmsg_len);
    if (h.nlmsg_type == NLMSG_DONE) return false;
    if (h.nlmsg_type == NLMSG_ERROR) {
      failed = true;
      return false;
    }
    if (h.nlmsg_type == RTM_NEWADDR && msg.size() >= NLMSG_LENGTH(sizeof(ifaddrmsg))) {
      auto ifa = readAt<ifaddrmsg>(msg, NLMSG_HDRLEN);
      uint32_t flags = ifa.ifa_flags;
      std::optional<std::array<uint8_t, 16>> addr, local;
      size_t a = NLMSG_LENGTH(sizeof(ifaddrmsg));
      a = NLMSG_ALIGN(a);
      while (a + sizeof(rtattr) <= msg.size()) {
        auto ra = readAt<rtattr>(msg, a);
        if (ra.rta_len < sizeof(rtattr) || ra.rta_len > msg.size() - a) break;
        size_t payload = ra.rta_len - RTA_LENGTH(0);
        size_t data = a + RTA_LENGTH(0);
        // Only 16-byte payloads are taken, so an IPv4 address never enters the map.
        if ((ra.rta_type == IFA_ADDRESS || ra.rta_type == IFA_LOCAL) && payload == 16) {
          std::array<uint8_t, 16> b;
          std::memcpy(b.data(), msg.data() + data, 16);
          (ra.rta_type == IFA_ADDRESS ? addr : local) = b;
        } else if (ra.rta_type == IFA_FLAGS && payload == 4) {
          // The header's flag field has 8 bits; this attribute carries the full 32 and therefore
          // replaces it.
          flags = readAt<uint32_t>(msg, data);
        }
        a += RTA_ALIGN(ra.rta_len);
      }
      // IFA_LOCAL is the own address on point-to-point links; elsewhere only
      // IFA_ADDRESS is sent.
      auto own = local ? local : addr;
      if (ifa.ifa_family == AF_INET6 && own) out[ifa.ifa_index][IP::FromBytes16(*own).String()] = flags;
    }
    size_t step = NLMSG_ALIGN(h.nlmsg_len);
    // Padding may be absent after the last message: a length of 21 aligns to 24, which would step
    // beyond a 21-byte buffer.
    if (step > buf.size() - off) break;
    off += step;
  }
  return true;
}

std::optional<IPv6AddressFlags> dumpIPv6AddressFlags() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  timeval tv{0, kRecvTimeoutMs * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  struct {
    nlmsghdr h;
    ifaddrmsg m;
  } req{};
  // Header and ifaddrmsg lie back to back in `req`, 16 + 8 = 24 bytes, just as the kernel reads
  // them.
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  req.h.nlmsg_type = RTM_GETADDR;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.m.ifa_family = AF_INET6;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    close(fd);
    return std::nullopt;
  }
  IPv6AddressFlags out;
  std::array<uint8_t, kRecvBuffer> buf;
  bool failed = false;
  for (int i = 0; i < kMaxChunks; i++) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      failed = true;
      break;
    }
    if (!parseAddressDumpChunk(std::span<const uint8_t>(buf.data(), size_t(n)), out, failed)) break;
  }
  close(fd);
  // A dump that broke off is discarded whole, because an address missing from the map would read
  // as having no flags.
  if (failed) return std::nullopt;
  return out;
}

}  // namespace tessaro::network

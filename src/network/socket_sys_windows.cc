#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, which it needs.
#include <iphlpapi.h>
#include <mstcpip.h>
#include <mswsock.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "network/socket_sys.h"

namespace tessaro::network::sys {

namespace {

std::string narrow(const wchar_t* s) {
  if (s == nullptr || *s == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void startWinsock() {
  // call_once makes threads that arrive during the first startup wait for it to finish, so none of
  // them reaches a socket call too early. There is no matching WSACleanup: Winsock stays up until
  // the process ends.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Off: Windows would otherwise fail the next read with WSAECONNRESET after
// an ICMP "port unreachable" (or WSAENETRESET after "TTL expired") for an
// earlier send, which a relay's receive loop must not take for its end.
// Not in every SDK's headers; the value Windows defines.
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

void ignoreICMPErrors(SOCKET s) {
  BOOL off = FALSE;
  DWORD bytes = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
  WSAIoctl(s, SIO_UDP_NETRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
}

std::mutex shutMu;
std::unordered_set<int>& shutSockets() {
  static auto* set = new std::unordered_set<int>();  // lives for the process
  return *set;
}

// One empty datagram to the socket's own address (loopback when it listens
// on every address), sent from a socket of its own.
void wakeReader(SOCKET s) {
  sockaddr_storage self{};
  int len = sizeof self;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) != 0) return;
  if (self.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&self);
    // The wildcard address says where the socket listens but is no destination, so it is replaced
    // by loopback, which a wildcard socket also receives on. The port stays as getsockname gave
    // it.
    if (in->sin_addr.s_addr == htonl(INADDR_ANY)) in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (self.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&self);
    if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) in6->sin6_addr = in6addr_loopback;
  } else {
    return;
  }
  SOCKET waker = socket(self.ss_family, SOCK_DGRAM, IPPROTO_UDP);
  if (waker == INVALID_SOCKET) return;
  sendto(waker, "", 0, 0, reinterpret_cast<sockaddr*>(&self), len);
  closesocket(waker);
}

// The texts Linux gives for the errors both systems share, so a message reads
// the same on either.
constexpr std::pair<int, const char*> kLinuxTexts[] = {
    {WSAEINTR, "interrupted system call"},
    {WSAEBADF, "bad file descriptor"},
    {WSAEACCES, "permission denied"},
    {WSAEFAULT, "bad address"},
    {WSAEINVAL, "invalid argument"},
    {WSAEMFILE, "too many open files"},
    {WSAEWOULDBLOCK, "resource temporarily unavailable"},
    {WSAEINPROGRESS, "operation now in progress"},
    {WSAEALREADY, "operation already in progress"},
    {WSAENOTSOCK, "socket operation on non-socket"},
    {WSAEDESTADDRREQ, "destination address required"},
    {WSAEMSGSIZE, "message too long"},
    {WSAEPROTOTYPE, "protocol wrong type for socket"},
    {WSAENOPROTOOPT, "protocol not available"},
    {WSAEPROTONOSUPPORT, "protocol not supported"},
    {WSAEOPNOTSUPP, "operation not supported"},
    {WSAEAFNOSUPPORT, "address family not supported by protocol"},
    {WSAEADDRINUSE, "address already in use"},
    {WSAEADDRNOTAVAIL, "cannot assign requested address"},
    {WSAENETDOWN, "network is down"},
    {WSAENETUNREACH, "network is unreachable"},
    {WSAENETRESET, "network dropped connection on reset"},
    {WSAECONNABORTED, "software caused connection abort"},
    {WSAECONNRESET, "connection reset by peer"},
    {WSAENOBUFS, "no buffer space available"},
    {WSAEISCONN, "transport endpoint is already connected"},
    {WSAENOTCONN, "transport endpoint is not connected"},
    {WSAESHUTDOWN, "cannot send after transport endpoint shutdown"},
    {WSAETIMEDOUT, "connection timed out"},
    {WSAECONNREFUSED, "connection refused"},
    {WSAEHOSTDOWN, "host is down"},
    {WSAEHOSTUNREACH, "no route to host"},
};

}  // namespace

void StartSockets() { startWinsock(); }

namespace {

// A non-inheritable, non-blocking socket; INVALID_SOCKET with the error kept
// for WSAGetLastError when either step fails.
SOCKET newNonBlockingSocket(int family, int type, int protocol) {
  startWinsock();
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    // closesocket may overwrite the thread's last error, so the code from ioctlsocket is saved and
    // put back for the caller to read.
    int err = WSAGetLastError();
    closesocket(s);
    WSASetLastError(err);
    return INVALID_SOCKET;
  }
  return s;
}

}  // namespace

int NewDatagramSocket(int family) {
  SOCKET s = newNonBlockingSocket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return -1;
  ignoreICMPErrors(s);
  // Windows keeps socket handle values within 32 significant bits, so the int carries the handle
  // and a later cast restores it. Negative values remain for failure.
  return static_cast<int>(s);
}

void CloseSocket(int fd) {
  if (fd < 0) return;
  {
    std::lock_guard<std::mutex> lock(shutMu);
    // Has to come before closesocket: Windows may give the same number to the next socket, which
    // would look shut from birth if the old mark were still there.
    shutSockets().erase(fd);
  }
  closesocket(static_cast<SOCKET>(fd));
}

int ShutdownSocket(int fd) {
  if (fd < 0) return WSAENOTSOCK;
  {
    std::lock_guard<std::mutex> lock(shutMu);
    // Mark first, wake second. A reader woken before the mark was set would find WasShut false and
    // go back to waiting, with the wake-up datagram already spent.
    shutSockets().insert(fd);
  }
  wakeReader(static_cast<SOCKET>(fd));
  return 0;
}

bool WasShut(int fd) {
  std::lock_guard<std::mutex> lock(shutMu);
  return shutSockets().count(fd) > 0;
}

// Winsock keeps the error per thread and a later call can replace it, so read it on the same
// thread right after the failure.
int LastError() { return WSAGetLastError(); }

std::string ErrorText(int err) {
  // The table wins over the system's own text. A code it lacks goes to FormatMessage, and one
  // Windows does not know either becomes, for example, "winsock error 12345".
  for (const auto& [code, text] : kLinuxTexts) {
    if (code == err) return text;
  }
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(err), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<char*>(&text),
      0, nullptr);
  std::string s = n > 0 && text ? std::string(text, n) : "winsock error " + std::to_string(err);
  LocalFree(text);
  // System messages end in a full stop and a line break; both are cut because callers put this
  // text inside longer messages.
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.' || s.back() == ' '))
    s.pop_back();
  // The first capital is lowered to match the table, unless a second capital follows: "The handle"
  // becomes "the handle", while a word such as "TCP" keeps its form.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = char(s[0] - 'A' + 'a');
  }
  return s;
}

std::string StrError(int err) {
  std::string s = ErrorText(err);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = char(s[0] - 'a' + 'A');
  return s;
}

bool Interrupted(int err) { return err == WSAEINTR; }
bool WouldBlock(int err) { return err == WSAEWOULDBLOCK; }
bool LateICMPError(int err) {
  return err == WSAECONNRESET || err == WSAENETRESET || err == WSAEHOSTUNREACH || err == WSAENETUNREACH ||
         err == WSAECONNREFUSED;
}
int InvalidArgument() { return WSAEINVAL; }
bool ConnectionRefused(int err) { return err == WSAECONNREFUSED; }
bool HostUnreachable(int err) {
  return err == WSAEHOSTDOWN || err == WSAEHOSTUNREACH || err == WSAENETUNREACH;
}

bool SocketUnusable(int err) {
  switch (err) {
    case WSAEBADF:
    case WSAENOTSOCK:
    case WSAEINVAL:
    case WSAESHUTDOWN:
    case WSAEADDRNOTAVAIL:
    case WSAENETDOWN:
    case WSANOTINITIALISED:
      return true;
    default:
      return false;
  }
}

namespace {

// Wine refuses a non-blocking send with WSAEWOULDBLOCK while another thread
// of the process sends on the same socket, although the buffer has room; the
// sender would then wait and try again, at a few system calls a refusal.
// The datagram sends of one socket take turns instead: one lock per stripe of
// handles (a handle is a multiple of four), held for the one sendto only, so
// a wait for a full buffer never holds it. Sockets that share a stripe only
// take turns too.
constexpr size_t kSendStripes = 64;
std::mutex& sendLock(int fd) {
  static std::mutex locks[kSendStripes];
  return locks[(static_cast<unsigned>(fd) >> 2) % kSendStripes];
}

}  // namespace

long SendTo(int fd, const void* data, size_t size, const sockaddr* to, socklen_t len) {
  std::lock_guard<std::mutex> lock(sendLock(fd));
  return sendto(static_cast<SOCKET>(fd), static_cast<const char*>(data), static_cast<int>(size), 0, to, len);
}

// len is the capacity of from on entry and the length of the sender's address on return. A
// datagram longer than buf fails with WSAEMSGSIZE on Windows, so buf has to fit the largest one
// expected.
long RecvFrom(int fd, void* buf, size_t size, sockaddr* from, socklen_t* len) {
  // The socket is non-blocking.
  return recvfrom(static_cast<SOCKET>(fd), static_cast<char*>(buf), static_cast<int>(size), 0, from, len);
}

bool SetIntOption(int fd, int level, int name, int value) {
  DWORD v = static_cast<DWORD>(value);
  return setsockopt(static_cast<SOCKET>(fd), level, name, reinterpret_cast<const char*>(&v), sizeof v) == 0;
}

void ClaimPortExclusively(int fd) { SetIntOption(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1); }

std::optional<int> IntOption(int fd, int level, int name) {
  DWORD v = 0;
  int len = sizeof v;
  if (getsockopt(static_cast<SOCKET>(fd), level, name, reinterpret_cast<char*>(&v), &len) != 0)
    return std::nullopt;
  // Some options are one byte wide.
  if (len == 1) v &= 0xff;
  return static_cast<int>(v);
}

bool SetDontFragmentOption(int fd, bool isIPv6, bool on) {
  if (isIPv6) return SetIntOption(fd, IPPROTO_IPV6, IPV6_DONTFRAG, on ? 1 : 0);
  return SetIntOption(fd, IPPROTO_IP, IP_DONTFRAGMENT, on ? 1 : 0);
}

bool SetMulticastInterface4(int fd, unsigned ifindex) {
  // An address of the form 0.0.0.x names interface x.
  DWORD index = htonl(ifindex);
  return setsockopt(static_cast<SOCKET>(fd), IPPROTO_IP, IP_MULTICAST_IF,
                    reinterpret_cast<const char*>(&index), sizeof index) == 0;
}

bool SetMulticastInterface6(int fd, unsigned ifindex) {
  // Here the index goes in host byte order, unlike the IPv4 option, which needs it in network
  // order.
  DWORD index = ifindex;
  return setsockopt(static_cast<SOCKET>(fd), IPPROTO_IPV6, IPV6_MULTICAST_IF,
                    reinterpret_cast<const char*>(&index), sizeof index) == 0;
}

bool RouteSource(int family, const sockaddr* to, socklen_t len, sockaddr_storage* source,
                 socklen_t* sourceLen) {
  int fd = NewDatagramSocket(family);
  if (fd < 0) return false;
  SOCKET s = static_cast<SOCKET>(fd);
  // Connecting a UDP socket sends nothing: it makes the system choose a route, and getsockname
  // then shows the source address picked for it. sourceLen must hold the size of source on entry.
  bool ok = connect(s, to, len) == 0 && getsockname(s, reinterpret_cast<sockaddr*>(source), sourceLen) == 0;
  CloseSocket(fd);
  return ok;
}

// The interface rules and the interface list name an adapter by its friendly
// name ("Ethernet", "WLAN"), which if_nametoindex does not know (it takes
// the system's "ethernet_32768" form): the adapters are looked up by friendly
// name and by adapter name (its GUID) first.
unsigned InterfaceIndex(const std::string& name) {
  if (name.empty()) return 0;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(
        AF_UNSPEC,
        GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == NO_ERROR) {
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
      if (narrow(a->FriendlyName) != name && (a->AdapterName == nullptr || name != a->AdapterName)) continue;
      if (a->IfIndex != 0) return a->IfIndex;
      if (a->Ipv6IfIndex != 0) return a->Ipv6IfIndex;
    }
  }
  return if_nametoindex(name.c_str());
}

std::string InterfaceName(unsigned index) {
  char name[IF_NAMESIZE] = {0};
  return if_indextoname(index, name) ? std::string(name) : std::string();
}

int NewStreamSocket(int family) {
  SOCKET s = newNonBlockingSocket(family, SOCK_STREAM, IPPROTO_TCP);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

bool BindSocket(int fd, const sockaddr* addr, socklen_t len) {
  return bind(static_cast<SOCKET>(fd), addr, len) == 0;
}

bool BindAndListen(int fd, const sockaddr* addr, socklen_t len, int backlog) {
  // Windows takes a port out of TIME_WAIT without being asked; its
  // SO_REUSEADDR would let a second listener share the port.
  SetIntOption(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
  SOCKET s = static_cast<SOCKET>(fd);
  return bind(s, addr, len) == 0 && listen(s, backlog) == 0;
}

bool LocalAddress(int fd, sockaddr_storage* addr, socklen_t* len) {
  return getsockname(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(addr), len) == 0;
}

// A socket accepted from a non-blocking listener is non-blocking too.
int AcceptStream(int fd) {
  SOCKET s = accept(static_cast<SOCKET>(fd), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  // accept has no flag for this, so inheritance is cleared afterwards on the new handle.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(s);
}

int StartConnect(int fd, const sockaddr* to, socklen_t len) {
  return connect(static_cast<SOCKET>(fd), to, len) == 0 ? 0 : WSAGetLastError();
}

// A non-blocking connect reports "would block" where Linux says "in progress".
bool ConnectPending(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }

// Tells how a pending connect ended: its error, or 0 when none is stored. Reading SO_ERROR also
// clears it, so a second call does not repeat the code.
int PendingError(int fd) { return IntOption(fd, SOL_SOCKET, SO_ERROR).value_or(0); }

bool PrepareConnectedStream(int) { return true; }

long StreamRecv(int fd, void* buf, size_t size) {
  return recv(static_cast<SOCKET>(fd), static_cast<char*>(buf), static_cast<int>(size), 0);
}

long StreamSend(int fd, const void* data, size_t size) {
  return send(static_cast<SOCKET>(fd), static_cast<const char*>(data), static_cast<int>(size), 0);
}

void ShutdownStream(int fd, bool readOnly) {
  if (fd >= 0) shutdown(static_cast<SOCKET>(fd), readOnly ? SD_RECEIVE : SD_BOTH);
}

// Windows has no SIGPIPE; a send to a closed peer just returns an error.
void IgnoreBrokenPipes() {}

}  // namespace tessaro::network::sys

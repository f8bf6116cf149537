// The system side of the network layer's sockets: the socket headers, and
// the few calls whose forms differ between Linux (BSD sockets) and Windows
// (Winsock). Socket handles are ints on both: a 64-bit Windows process's
// handles fit in 32 bits. Every call is thread-safe (it works on the handle
// given only).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <optional>
#include <string>

namespace tessaro::network::sys {

// Starts the system's socket layer once per process (Winsock; nothing on
// Linux). The calls here start it themselves; code that makes sockets of its
// own (TCP) calls this first.
void StartSockets();

// A new datagram socket of the family (AF_INET, AF_INET6), not inherited by
// child processes; -1 with LastError() set when the system refuses. On
// Windows it is non-blocking and a late ICMP "port unreachable" for an
// earlier send does not fail its reads (SIO_UDP_CONNRESET off).
int NewDatagramSocket(int family);
void CloseSocket(int fd);
// Wakes every poller of the socket and makes further reads fail: on Linux
// the poll sees POLLHUP; Winsock has no such wake-up for a datagram socket,
// so the handle is marked shut and one empty datagram from loopback to the
// socket's own address wakes its poller. 0, or the system's error when the
// handle could not be shut (an unconnected socket is no error).
int ShutdownSocket(int fd);
// True once ShutdownSocket ran on the handle and it was not closed since
// (always false on Linux, where the poll tells).
bool WasShut(int fd);

// The last socket error of this thread, and its text (lower case, as network
// errors read).
int LastError();
std::string ErrorText(int err);
// The message as the C library's strerror gives it on Linux (upper-case
// first letter); on Windows the Linux message of the matching error.
std::string StrError(int err);
// Kinds of errors the read and write loops treat alike on both systems.
bool Interrupted(int err);
bool WouldBlock(int err);
// An ICMP error that belongs to an earlier send, not to this read.
bool LateICMPError(int err);
// The error value for "invalid argument".
int InvalidArgument();
// A connection the peer refused; a host or network out of reach.
bool ConnectionRefused(int err);
bool HostUnreachable(int err);
// An error after which the socket itself is of no more use (a closed or
// invalid handle, a vanished address or device), rather than a failure of
// one datagram.
bool SocketUnusable(int err);

// On Windows the sends of one socket take turns (a lock per stripe of handles,
// held for the call only): Wine refuses a send while another thread sends on
// the same socket.
long SendTo(int fd, const void* data, size_t size, const sockaddr* to, socklen_t len);
// Never blocks.
long RecvFrom(int fd, void* buf, size_t size, sockaddr* from, socklen_t* len);

bool SetIntOption(int fd, int level, int name, int value);
// Keeps the port the socket is about to bind its own: on Windows
// SO_EXCLUSIVEADDRUSE, without which another program's SO_REUSEADDR socket
// may bind the same port and take its traffic; Linux gives a port to one
// socket unless both ask to share (nothing to do). Best effort.
void ClaimPortExclusively(int fd);
std::optional<int> IntOption(int fd, int level, int name);
// IPv6: IPV6_DONTFRAG. IPv4: Linux's path-MTU discovery "do" or "want";
// Windows's IP_DONTFRAGMENT.
bool SetDontFragmentOption(int fd, bool isIPv6, bool on);

// The interface (by index; 0: the system's choice) through which multicast
// sent on the socket leaves. Linux takes an ip_mreqn for IPv4, Windows the
// index as an address in network byte order.
bool SetMulticastInterface4(int fd, unsigned ifindex);
bool SetMulticastInterface6(int fd, unsigned ifindex);

// The source address the system would use towards `to`: a datagram socket
// connected there (which consults the routing table and sends nothing), its
// local address read, then closed. False when there is no route.
bool RouteSource(int family, const sockaddr* to, socklen_t len, sockaddr_storage* source,
                 socklen_t* sourceLen);

// The index of the interface named `name` (its system name, or on Windows
// also its alias), 0 when there is none.
unsigned InterfaceIndex(const std::string& name);
// The system name of interface `index`, empty when there is none.
std::string InterfaceName(unsigned index);

// TCP streams (the relay's bridges to LAN hosts and the console's listening
// socket). Errors come back as with the datagram calls: -1 or false with
// LastError() set.

// A new non-blocking stream socket, not inherited by child processes.
int NewStreamSocket(int family);
bool BindSocket(int fd, const sockaddr* addr, socklen_t len);
// Binds a listening socket with address reuse (a port left in TIME_WAIT is
// taken again), never port sharing (a second listener is refused), then
// listens.
bool BindAndListen(int fd, const sockaddr* addr, socklen_t len, int backlog);
bool LocalAddress(int fd, sockaddr_storage* addr, socklen_t* len);
// The next connection waiting on a listening socket, non-blocking and not
// inherited; -1 when none waits or the system refuses.
int AcceptStream(int fd);
// Starts a connection: 0 when it is made at once, else the error;
// ConnectPending(err) when it goes on in the background (poll for
// writability, then PendingError).
int StartConnect(int fd, const sockaddr* to, socklen_t len);
bool ConnectPending(int err);
// The error a background connection ended with, 0 when it was made.
int PendingError(int fd);
// Puts a connected stream in the mode the bridges use: reads after a poll
// (Linux: blocking again; Windows: stays non-blocking), writes through
// StreamSend, which never blocks.
bool PrepareConnectedStream(int fd);
long StreamRecv(int fd, void* buf, size_t size);
// Never blocks, never raises SIGPIPE.
long StreamSend(int fd, const void* data, size_t size);
// Ends the stream for reading, or both ways. On Linux every poller of the
// socket sees it at once; Winsock wakes none (kShutdownWakesPollers), so
// there a waiter needs a wake-up of its own.
void ShutdownStream(int fd, bool readOnly);
#ifdef _WIN32
inline constexpr bool kShutdownWakesPollers = false;
#else
inline constexpr bool kShutdownWakesPollers = true;
#endif

// Writes to a socket whose peer has gone fail with an error instead of
// ending the process (Linux ignores SIGPIPE; nothing to do on Windows).
void IgnoreBrokenPipes();

}  // namespace tessaro::network::sys

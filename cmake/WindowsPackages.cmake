# What the Windows tree builds so far, read by both trees: the Linux tree
# makes one `windows` test per unit test program listed here.
set(TESSARO_WINDOWS_PACKAGES base buildinfo platform profile protocol network discovery)
set(TESSARO_WINDOWS_UNIT_TESTS base discovery network platform profile protocol)
set(TESSARO_WINDOWS_BENCH_DIRS protocol)

# Packages ported in part: the files built for Windows (a Linux-only file
# added to the package stays out), their dependencies and system libraries.
# The network package has its addresses, UDP sockets, interface snapshots
# and STUN so far; the HTTP client and UPnP wait for a MinGW libcurl.
# tests/unit/network names its tests.
set(TESSARO_WINDOWS_ONLY_network address.cc batch_io_windows.cc interfaces.cc interfaces_windows.cc stun.cc udp.cc
    socket_sys_windows.cc)
set(TESSARO_WINDOWS_DEPS_network base)
set(TESSARO_WINDOWS_LIBS_network ws2_32 iphlpapi)

# TESSARO_WINDOWS_SKIP_<package>: gtest names that Wine cannot serve, each
# with its reason in a comment.
#
# Wine binds a socket to an address that is none of its interfaces' (every
# 127.0.0.x but 127.0.0.1, or 192.0.2.1) as the wildcard instead of refusing,
# so consoles simulated on several loopback addresses all answer from
# 127.0.0.1, and a bind meant to fail succeeds.
set(TESSARO_WINDOWS_SKIP_discovery
    DiscoveryLoopback.ConsolesComeOutSortedByAddressAndNamedByAddressWhenNameless
    DiscoveryLoopback.AcceptsRepliesFromAddressesThatWereNotProbed
    DiscoveryLoopback.ScanSubnetProbesTheWholePrefixLessTheSkipSet
    DiscoveryLoopback.EmptyInputsAndSocketFailures
    DiscoveryLoopback.WakeRefusesBadInputBeforeOpeningASocket
    DiscoveryLoopback.SendWOLToAddrsSendsThreeRoundsToEveryTarget
    DiscoveryLoopback.SendWOLToAddrsReportsInputErrorsAsTheyAre)

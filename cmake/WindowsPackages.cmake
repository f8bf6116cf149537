# What the Windows tree builds so far, read by both trees: the Linux tree
# makes one `windows` test per unit test program listed here.
set(TESSARO_WINDOWS_PACKAGES base buildinfo platform profile protocol network)
set(TESSARO_WINDOWS_UNIT_TESTS base network platform profile protocol)
set(TESSARO_WINDOWS_BENCH_DIRS protocol)

# Packages ported in part: the files built for Windows (a Linux-only file
# added to the package stays out), their dependencies and system libraries.
# The network package has its addresses, UDP sockets, interface snapshots
# and STUN so far; the HTTP client and UPnP wait for a MinGW libcurl.
# tests/unit/network names its tests.
set(TESSARO_WINDOWS_ONLY_network address.cc interfaces.cc interfaces_windows.cc stun.cc udp.cc socket_sys_windows.cc)
set(TESSARO_WINDOWS_DEPS_network base)
set(TESSARO_WINDOWS_LIBS_network ws2_32 iphlpapi)

# TESSARO_WINDOWS_SKIP_<package>: gtest names that Wine cannot serve, each
# with its reason in a comment. None so far.

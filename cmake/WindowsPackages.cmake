# What the Windows tree builds so far, read by both trees: the Linux tree
# makes one `windows` test per unit test program listed here.
# The entry (cmd) comes last: tessaro.exe, with the relay, the console and
# the tray inside.
set(TESSARO_WINDOWS_PACKAGES base buildinfo platform profile protocol network discovery signaling relay webui cmd)
set(TESSARO_WINDOWS_UNIT_TESTS base cmd desktop discovery network platform profile protocol relay relay_diagnostics
    relay_eventlog signaling webui)
set(TESSARO_WINDOWS_BENCH_DIRS network protocol)

# Packages ported in part: the files built for Windows (a Linux-only file
# added to the package stays out), their dependencies and system libraries,
# as TESSARO_WINDOWS_ONLY_<package>, TESSARO_WINDOWS_DEPS_<package> and
# TESSARO_WINDOWS_LIBS_<package>. None at present.

# TESSARO_WINDOWS_SKIP_<package>: gtest names that Wine cannot serve, each
# with its reason in a comment.
#
# Wine binds a socket to an address that is none of its interfaces' (every
# 127.0.0.x but 127.0.0.1, or 192.0.2.1) as the wildcard instead of refusing,
# so consoles simulated on several loopback addresses all answer from
# 127.0.0.1, and a bind meant to fail succeeds.
set(TESSARO_WINDOWS_SKIP_discovery
    DiscoveryLoopback.ConsolesComeOutSortedByAddressAndNamedByAddressWhenNameless
    DiscoveryLoopback.KeepsABoundedNumberOfConsolesWithCleanTexts
    DiscoveryLoopback.AcceptsRepliesFromAddressesThatWereNotProbed
    DiscoveryLoopback.ScanSubnetProbesTheWholePrefixLessTheSkipSet
    DiscoveryLoopback.EmptyInputsAndSocketFailures
    DiscoveryLoopback.WakeRefusesBadInputBeforeOpeningASocket
    DiscoveryLoopback.SendWOLToAddrsSendsThreeRoundsToEveryTarget
    DiscoveryLoopback.SendWOLToAddrsReportsInputErrorsAsTheyAre)

# The same for the UPnP search: answers sent from 127.0.0.2 leave Wine from
# 127.0.0.1, the gateway's address, so the search cannot tell the gateway's
# own answers from another host's.
set(TESSARO_WINDOWS_SKIP_network_upnp UPnPSearch.OnlyTheGatewaysAnswersCount)

# The relay's handshake limits are kept per source address: the test floods
# from ten loopback addresses and marks the end from an eleventh, all of which
# Wine sends from 127.0.0.1. A phone's coalesced run needs a GSO send and a
# GRO read, which the Windows form of the batched I/O does not make.
set(TESSARO_WINDOWS_SKIP_relay RelayTest.HandshakeAnswersAndTheirLogLinesAreLimited
    RelayTest.ACoalescedRunFromAPhoneIsHandledDatagramByDatagram)

# The reaping test counts the kernel's threads and memory maps through /proc,
# which under Wine are those of Wine's own process, and it starts 10,000
# detached threads one after another: once, on two loaded processors, MinGW's
# threads library under Wine left the main thread yielding for ever with no
# task thread left to finish. What it checks (finished threads leave no stacks
# behind) is the Linux threads library's behaviour.
set(TESSARO_WINDOWS_SKIP_base TaskGroup.FinishedThreadsAreReapedWhileTheGroupGoesOn)

# Wine's "ROOT" store is the host's certificate list, read once: a
# certificate added to the current user's ROOT store does not show in it, so
# the test that trusts a CA through the store alone needs a real Windows.
set(TESSARO_WINDOWS_SKIP_network WindowsHTTPS.TheSystemCertificateStoreIsTrusted ${TESSARO_WINDOWS_SKIP_network_upnp})

# What the Windows tree builds so far, read by both trees: the Linux tree
# makes one `windows` test per unit test program listed here.
set(TESSARO_WINDOWS_PACKAGES base buildinfo platform profile protocol network)
set(TESSARO_WINDOWS_UNIT_TESTS base network platform profile protocol)
set(TESSARO_WINDOWS_BENCH_DIRS protocol)
# TESSARO_WINDOWS_SKIP_<package>: gtest names that Wine cannot serve, each
# with its reason in a comment. None so far.

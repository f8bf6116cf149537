# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix threads,
# so std::thread and std::mutex work). The third-party libraries built by
# tools/windows/third_party.sh live in <build tree>/third_party/prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TESSARO_MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TESSARO_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESSARO_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${TESSARO_MINGW_HOST}-windres)
set(CMAKE_AR ${TESSARO_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TESSARO_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT TESSARO_THIRD_PARTY_PREFIX)
  set(TESSARO_THIRD_PARTY_PREFIX ${CMAKE_BINARY_DIR}/third_party/prefix)
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${TESSARO_MINGW_HOST} ${TESSARO_THIRD_PARTY_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows programs carry the C and C++ runtimes inside, so they run under
# Wine (and on a user's machine) without MinGW's DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Windows 10 and later.
# gmtime_r and localtime_r, as on Linux.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN _POSIX_THREAD_SAFE_FUNCTIONS=200112L)

# The Windows tree (build-windows/, cross-compiled with
# cmake/mingw-w64-x86_64.cmake): the packages that have Windows forms and
# their unit tests. Third-party libraries come from the tree's
# third_party/prefix (tools/windows/third_party.sh builds them); fmt and the
# JSON library are header-only and come from the Debian headers of the Linux
# build, staged alone so no other Linux header is on the include path.
include(${CMAKE_CURRENT_LIST_DIR}/WindowsPackages.cmake)

set(TESSARO_SANITIZERS OFF)
set(TESSARO_TSAN OFF)
set(TESSARO_FUZZ OFF)
set(TESSARO_SANITIZER_TREE "")

set(prefix ${TESSARO_THIRD_PARTY_PREFIX})
if(NOT EXISTS ${prefix}/lib/libcrypto.a)
  message(FATAL_ERROR "${prefix} has no OpenSSL: run ./dev deps windows first")
endif()

set(staged ${PROJECT_BINARY_DIR}/third_party/host-headers)
foreach(dir fmt nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (./dev deps installs libfmt-dev and nlohmann-json3-dev)")
  endif()
  file(MAKE_DIRECTORY ${staged})
  file(CREATE_LINK /usr/include/${dir} ${staged}/${dir} SYMBOLIC)
endforeach()
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${staged}
                                          INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${staged})

set(OPENSSL_ROOT_DIR ${prefix})
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL 3 REQUIRED)

# The other libraries under the names the Linux tree gives them, so a
# package's CMakeLists.txt serves both trees. (libnatpmp has none: the
# archive does not serve its source.)
foreach(lib z png16 qrencode curl microhttpd)
  if(NOT EXISTS ${prefix}/lib/lib${lib}.a)
    message(FATAL_ERROR "${prefix} has no lib${lib}.a: run ./dev deps windows")
  endif()
endforeach()
set(ZLIB_ROOT ${prefix})
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
# Static imported libraries, so that what each needs follows it on the link
# line.
add_library(PkgConfig::QRENCODE STATIC IMPORTED)
set_target_properties(PkgConfig::QRENCODE PROPERTIES IMPORTED_LOCATION ${prefix}/lib/libqrencode.a
                                                     INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include)
add_library(PkgConfig::MICROHTTPD STATIC IMPORTED)
set_target_properties(PkgConfig::MICROHTTPD PROPERTIES IMPORTED_LOCATION ${prefix}/lib/libmicrohttpd.a
                                                       INTERFACE_LINK_LIBRARIES ws2_32
                                                       INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include)
# cpp-httplib's upstream header alone (header-only, plain HTTP), for the
# publish/subscribe server that the signaling tests run in-process.
if(EXISTS ${prefix}/include/httplib.h)
  add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
  # With OpenSSL, as Debian's build: the lab's server also speaks TLS.
  set_target_properties(PkgConfig::HTTPLIB PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include
                                                      INTERFACE_COMPILE_DEFINITIONS CPPHTTPLIB_OPENSSL_SUPPORT
                                                      INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ws2_32;crypt32")
endif()
# Static libcurl on OpenSSL and zlib; crypt32 serves the system's certificate
# store (CURLSSLOPT_NATIVE_CA).
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION ${prefix}/lib/libcurl.a
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;ws2_32;crypt32;bcrypt;advapi32;winmm"
  INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(GTest CONFIG REQUIRED PATHS ${prefix} NO_DEFAULT_PATH)
if(TESSARO_BENCH)
  find_package(benchmark CONFIG QUIET PATHS ${prefix} NO_DEFAULT_PATH)
  if(NOT benchmark_FOUND)
    set(TESSARO_BENCH OFF)
  endif()
  find_library(ISAL_LIBRARY isal PATHS ${prefix}/lib NO_DEFAULT_PATH)
  if(ISAL_LIBRARY)
    add_library(PkgConfig::ISAL INTERFACE IMPORTED)
    set_target_properties(PkgConfig::ISAL PROPERTIES INTERFACE_LINK_LIBRARIES ${ISAL_LIBRARY}
                                                     INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include)
  endif()
endif()

# Every Windows program of the tree runs under Wine only (tools/windows/wine_run.sh
# gives it a private prefix and a network namespace with loopback alone), also
# when ctest is run in this tree.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tools/windows/wine_run.sh)

include(CTest)
include(${CMAKE_CURRENT_LIST_DIR}/Tessaro.cmake)
set(TESSARO_TESTCODE_PCH_HEADERS ${PROJECT_SOURCE_DIR}/tests/windows/posix_env.h)

foreach(pkg ${TESSARO_WINDOWS_PACKAGES})
  if(DEFINED TESSARO_WINDOWS_ONLY_${pkg})
    # Ported in part: its own CMakeLists.txt is the Linux tree's.
    tessaro_package(${pkg} DIR ${PROJECT_SOURCE_DIR}/src/${pkg} DEPS ${TESSARO_WINDOWS_DEPS_${pkg}}
                    ONLY ${TESSARO_WINDOWS_ONLY_${pkg}} LIBS ${TESSARO_WINDOWS_LIBS_${pkg}})
  elseif(pkg STREQUAL "cmd")
    add_subdirectory(src/cmd/tessaro)
  else()
    add_subdirectory(src/${pkg})
  endif()
endforeach()
# Test support: the in-process publish/subscribe server (tools/labsim's
# other simulators are Linux programs for the lab).
if(TARGET PkgConfig::HTTPLIB)
  tessaro_package(labsim_pubsub DIR ${PROJECT_SOURCE_DIR}/tools/labsim/pubsub DEPS base LIBS PkgConfig::HTTPLIB
                  EXCLUDE main.cc)
endif()
foreach(pkg ${TESSARO_WINDOWS_UNIT_TESTS})
  add_subdirectory(tests/unit/${pkg})
endforeach()
if(TARGET tessaro)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsInstaller.cmake)
endif()
if(TESSARO_BENCH)
  foreach(dir ${TESSARO_WINDOWS_BENCH_DIRS})
    add_subdirectory(bench/${dir})
  endforeach()
endif()
tessaro_finish()

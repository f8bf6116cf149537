# Debian's build hardening for the programs this tree builds: the flags
# dpkg-buildflags gives with every hardening feature on (stack protector,
# _FORTIFY_SOURCE, format checks, read-only relocations bound at start;
# Debian's g++ builds position-independent executables by default). Only the
# hardening flags are taken: the build type keeps its optimisation and debug
# settings. Applied with g++ on a machine that has dpkg-buildflags, never to
# the fuzz tree; TESSARO_HARDENING=OFF turns it off.

find_program(TESSARO_DPKG_BUILDFLAGS dpkg-buildflags)
set(_hardening_default OFF)
if(TESSARO_DPKG_BUILDFLAGS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_CROSSCOMPILING
   AND NOT TESSARO_FUZZ)
  set(_hardening_default ON)
endif()
option(TESSARO_HARDENING "build with the hardening flags of dpkg-buildflags" ${_hardening_default})

# The flags of one dpkg-buildflags variable that harden the build.
function(tessaro_hardening_flags variable out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${TESSARO_DPKG_BUILDFLAGS} --get ${variable}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${variable} failed (set TESSARO_HARDENING=OFF to build without it)")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(kept "")
  foreach(f IN LISTS flags)
    if(f MATCHES "^-(fstack-protector|fstack-clash-protection|fcf-protection|D_FORTIFY_SOURCE|Wformat|Werror=format-security|Wl,-z,|pie$|fPIE$)")
      list(APPEND kept "${f}")
    endif()
  endforeach()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

if(TESSARO_HARDENING)
  tessaro_hardening_flags(CPPFLAGS _cpp)
  tessaro_hardening_flags(CXXFLAGS _cxx)
  tessaro_hardening_flags(LDFLAGS _ld)
  add_compile_options(${_cpp} ${_cxx})
  add_link_options(${_ld})
  string(REPLACE ";" " " _all "${_cpp};${_cxx};${_ld}")
  message(STATUS "Hardening flags from dpkg-buildflags: ${_all}")
endif()

# Install rules and Debian packages.
#
# Two install components, one package each:
#   headless  tessaro, its manual page, the systemd unit, the maintainer
#             scripts that add and remove the service user (package tessaro)
#   desktop   tessaro-desktop, the desktop entry and the icon theme files
#             (package tessaro-desktop, depends on tessaro)
#   away      tessaro-away, the away client for laptops, its manual page and
#             its systemd user unit (package tessaro-away, on its own: a
#             laptop away from home runs no base station)
# `cmake --install build [--prefix P]` installs both; `./dev package` (cpack
# with the DEB generator) builds build/packages/*.deb. Shared-library
# dependencies come from dpkg-shlibdeps, so the headless package names no
# toolkit.

include(GNUInstallDirs)
# cpack and `cmake --install` need only what the packages hold (tessaro-packaged), not every test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(_pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(_pkg_gen ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_pkg_gen})

# The packages' dates (changelog, manual page) are the commit's, so that the
# same commit gives the same packages: SOURCE_DATE_EPOCH when it is set,
# else the commit time of HEAD, else now.
set(_pkg_epoch "$ENV{SOURCE_DATE_EPOCH}")
find_package(Git QUIET)
if(_pkg_epoch STREQUAL "" AND GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE _pkg_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT _pkg_epoch MATCHES "^[0-9]+$")
  string(TIMESTAMP _pkg_epoch "%s" UTC)
endif()
set(_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${_pkg_epoch})
string(TIMESTAMP _pkg_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_saved_epoch}")

# tessaro(1), written from the README's option and file tables.
add_custom_command(OUTPUT ${_pkg_gen}/tessaro.1.gz
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${_pkg_epoch}
          ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/README.md -DOUT=${_pkg_gen}/tessaro.1
          -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
  COMMAND gzip -9nf ${_pkg_gen}/tessaro.1
  DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
  COMMENT "Writing the tessaro(1) manual page from README.md" VERBATIM)
add_custom_target(tessaro-manpage ALL DEPENDS ${_pkg_gen}/tessaro.1.gz)

# Debian's documentation files for each package.
foreach(pkg tessaro tessaro-desktop tessaro-away)
  file(MAKE_DIRECTORY ${_pkg_gen}/doc/${pkg})
  set(PACKAGE ${pkg})
  set(VERSION ${PROJECT_VERSION})
  set(DATE ${_pkg_date})
  configure_file(${_pkg_src}/copyright ${_pkg_gen}/doc/${pkg}/copyright @ONLY)
  configure_file(${_pkg_src}/changelog ${_pkg_gen}/doc/${pkg}/changelog @ONLY)
  add_custom_command(OUTPUT ${_pkg_gen}/doc/${pkg}/changelog.gz
    COMMAND gzip -9nc ${_pkg_gen}/doc/${pkg}/changelog > ${_pkg_gen}/doc/${pkg}/changelog.gz
    DEPENDS ${_pkg_gen}/doc/${pkg}/changelog VERBATIM)
  list(APPEND _pkg_docs ${_pkg_gen}/doc/${pkg}/changelog.gz)
endforeach()
add_custom_target(tessaro-package-docs ALL DEPENDS ${_pkg_docs})

# headless
install(TARGETS tessaro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT headless)
install(FILES ${_pkg_gen}/tessaro.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT headless)
# The unit names the program by the path it is installed at, known only when
# installing (cpack installs under /usr).
install(CODE "
  set(TESSARO_INSTALL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  if(DEFINED CPACK_PACKAGING_INSTALL_PREFIX)
    set(TESSARO_INSTALL_BINDIR \"\${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  endif()
  configure_file(${_pkg_src}/tessaro.service.in ${_pkg_gen}/tessaro.service @ONLY)
  message(STATUS \"tessaro.service runs \${TESSARO_INSTALL_BINDIR}/tessaro\")" COMPONENT headless)
install(FILES ${_pkg_gen}/tessaro.service DESTINATION lib/systemd/system COMPONENT headless)
install(FILES ${_pkg_gen}/doc/tessaro/copyright ${_pkg_gen}/doc/tessaro/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tessaro COMPONENT headless)
set(_components headless)

# desktop
if(TARGET tessaro-desktop)
  add_executable(tessaro-write-icons ${_pkg_src}/write_icons.cc)
  target_link_libraries(tessaro-write-icons PRIVATE tessaro_desktop tessaro_platform)
  set_target_properties(tessaro-write-icons PROPERTIES DISABLE_PRECOMPILE_HEADERS ON UNITY_BUILD OFF)
  add_custom_command(OUTPUT ${_pkg_gen}/icons.stamp
    COMMAND tessaro-write-icons ${_pkg_gen}/share
    COMMAND ${CMAKE_COMMAND} -E touch ${_pkg_gen}/icons.stamp
    DEPENDS tessaro-write-icons COMMENT "Drawing the application icon" VERBATIM)
  add_custom_target(tessaro-icons ALL DEPENDS ${_pkg_gen}/icons.stamp)

  install(TARGETS tessaro-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT desktop)
  install(FILES ${_pkg_src}/tessaro.desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications COMPONENT desktop)
  install(DIRECTORY ${_pkg_gen}/share/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons COMPONENT desktop)
  # One manual page covers both programs.
  file(CREATE_LINK tessaro.1.gz ${_pkg_gen}/tessaro-desktop.1.gz SYMBOLIC)
  install(FILES ${_pkg_gen}/tessaro-desktop.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT desktop)
  install(FILES ${_pkg_gen}/doc/tessaro-desktop/copyright ${_pkg_gen}/doc/tessaro-desktop/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tessaro-desktop COMPONENT desktop)
  list(APPEND _components desktop)
endif()

# away
if(TARGET tessaro-away)
  configure_file(${_pkg_src}/tessaro-away.1 ${_pkg_gen}/tessaro-away.1 @ONLY)
  add_custom_command(OUTPUT ${_pkg_gen}/tessaro-away.1.gz
    COMMAND gzip -9nc ${_pkg_gen}/tessaro-away.1 > ${_pkg_gen}/tessaro-away.1.gz
    DEPENDS ${_pkg_gen}/tessaro-away.1 VERBATIM)
  add_custom_target(tessaro-away-manpage ALL DEPENDS ${_pkg_gen}/tessaro-away.1.gz)
  install(TARGETS tessaro-away RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT away)
  install(FILES ${_pkg_gen}/tessaro-away.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT away)
  install(CODE "
    set(TESSARO_INSTALL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    if(DEFINED CPACK_PACKAGING_INSTALL_PREFIX)
      set(TESSARO_INSTALL_BINDIR \"\${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    endif()
    configure_file(${_pkg_src}/tessaro-away.service.in ${_pkg_gen}/tessaro-away.service @ONLY)" COMPONENT away)
  install(FILES ${_pkg_gen}/tessaro-away.service DESTINATION lib/systemd/user COMPONENT away)
  install(FILES ${_pkg_gen}/doc/tessaro-away/copyright ${_pkg_gen}/doc/tessaro-away/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tessaro-away COMPONENT away)
  list(APPEND _components away)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaro)
set(CPACK_PACKAGE_VENDOR "Bellwyn")
set(CPACK_PACKAGE_CONTACT "Tessaro developers <${TESSARO_SUPPORT_EMAIL}>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_HEADLESS_PACKAGE_NAME tessaro)
set(CPACK_DEBIAN_HEADLESS_PACKAGE_DEPENDS "adduser")
# The maintainer scripts call deb-systemd-helper and deb-systemd-invoke.
set(CPACK_DEBIAN_HEADLESS_PACKAGE_PREDEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_HEADLESS_PACKAGE_CONTROL_EXTRA ${_pkg_src}/postinst ${_pkg_src}/prerm ${_pkg_src}/postrm)
set(CPACK_DEBIAN_HEADLESS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_HEADLESS_DESCRIPTION "home base station for remote play (headless relay and service)
Tessaro runs on a Linux PC, NAS or mini PC in the home network and lets the
Bellwyn app on an iPhone or iPad use a PlayStation console and other home
services from anywhere. This package holds the program without the desktop
shell, its manual page and a systemd unit that runs it as a system service
under a user of its own.")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME tessaro-desktop)
# The window shows the console's Chinese texts: without a CJK font they are boxes.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "tessaro (= ${PROJECT_VERSION}), fonts-wqy-zenhei | fonts-noto-cjk")
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION "home base station for remote play (desktop window and tray)
Tessaro runs on a computer in the home network and lets the Bellwyn app on an
iPhone or iPad use a PlayStation console and other home services from
anywhere. This package holds the desktop program: the management console in
a window of its own, a tray icon, the desktop entry and the icon.")
set(CPACK_DEBIAN_AWAY_PACKAGE_NAME tessaro-away)
set(CPACK_COMPONENT_AWAY_DESCRIPTION "away client for laptops: home services through a Tessaro base station
Tessaro runs on a computer in the home network as a base station. This
package holds tessaro-away, which pairs a laptop with it and reaches the home
network's services from anywhere (SSH, web pages, remote desktops) through
local TCP and UDP forwards and a SOCKS5 proxy, with nothing to open on the
router, and a systemd user unit that keeps it running.")
include(CPack)

# Everything the packages hold, for ./dev package.
add_custom_target(tessaro-packaged)
add_dependencies(tessaro-packaged tessaro tessaro-manpage tessaro-package-docs)
if(TARGET tessaro-desktop)
  add_dependencies(tessaro-packaged tessaro-desktop tessaro-icons)
endif()
if(TARGET tessaro-away)
  add_dependencies(tessaro-packaged tessaro-away tessaro-away-manpage)
endif()

# The manual page names every option the program knows.
add_test(NAME packaging_manpage_options
  COMMAND bash ${_pkg_src}/manpage_test.sh $<TARGET_FILE:tessaro> ${_pkg_gen}/tessaro.1.gz)
set_tests_properties(packaging_manpage_options PROPERTIES LABELS unit TIMEOUT 60)

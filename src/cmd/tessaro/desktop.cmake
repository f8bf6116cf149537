# The desktop shell (GTK window with a WebKitGTK view, Ayatana AppIndicator
# tray) is built whenever its libraries are installed (./dev deps installs
# them) as tessaro_desktop, linked into the tessaro-desktop executable only.
# tessaro_desktop_headless is always built: the same calls without a window,
# for the tessaro executable, which maps no toolkit library and hands a
# desktop start over to tessaro-desktop. TESSARO_DESKTOP_TARGET names the
# shell library when there is one, and TESSARO_DESKTOP_FILES lists the sources
# that belong to these libraries rather than to the entry package.
#
# The sources only compile to something inside these libraries
# (TESSARO_DESKTOP_LIBRARY), so a folder glob that also picks them up gets
# empty objects.

#
# Windows: tessaro_desktop_win32 is the notification-area icon, its menu and
# the drawn icon file, apart from the relay (its tests need nothing more);
# tessaro_desktop adds the shell (browser form) and the tray's actions, and
# is linked into tessaro.exe itself.

set(TESSARO_DESKTOP_FILES desktop_gtk.cc desktop_icon_linux.cc desktop_icon_ico.cc desktop_tray.cc desktop_tray_view.cc desktop_headless.cc
    desktop_windows.cc desktop_tray_windows.cc desktop_icon_windows.cc)
set(_desktop_dir ${CMAKE_CURRENT_LIST_DIR})
# tessaro_package globs a folder; this one holds no sources, so the libraries
# get exactly the files named below.
set(_desktop_no_glob ${CMAKE_CURRENT_BINARY_DIR}/desktop-no-sources)

# The toolkit's compile flags (-pthread) differ from the shared precompiled
# header's, so these libraries parse their headers themselves. They stay one
# object per file: the window calls the headless loop, which lives in the
# executable, and a test that links only the tray must not pull the window in.
function(_tessaro_desktop_define name)
  foreach(sfx "" _asan _tsan)
    if(TARGET ${name}${sfx})
      target_compile_definitions(${name}${sfx} PRIVATE TESSARO_DESKTOP_LIBRARY)
      set_target_properties(${name}${sfx} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON UNITY_BUILD OFF)
    endif()
  endforeach()
endfunction()

if(WIN32)
  tessaro_package(desktop_win32 DIR ${_desktop_no_glob}
    SOURCES ${_desktop_dir}/desktop_tray_windows.cc ${_desktop_dir}/desktop_tray_view.cc ${_desktop_dir}/desktop_icon_ico.cc ${_desktop_dir}/desktop_icon_windows.cc
    DEPS base platform profile protocol discovery LIBS user32 shell32 gdi32)
  _tessaro_desktop_define(tessaro_desktop_win32)
  if(TARGET tessaro_relay)
    tessaro_package(desktop DIR ${_desktop_no_glob}
      SOURCES ${_desktop_dir}/desktop_windows.cc ${_desktop_dir}/desktop_tray.cc
      DEPS base platform relay desktop_win32)
    _tessaro_desktop_define(tessaro_desktop)
    set(TESSARO_DESKTOP_TARGET tessaro_desktop)
  else()
    # No relay in the tree yet: the Win32 side alone, for its tests.
    add_library(tessaro_desktop INTERFACE)
    target_link_libraries(tessaro_desktop INTERFACE tessaro_desktop_win32)
  endif()
  return()
endif()

tessaro_package(desktop_headless DIR ${_desktop_no_glob}
  SOURCES ${_desktop_dir}/desktop_headless.cc DEPS base)
_tessaro_desktop_define(tessaro_desktop_headless)

pkg_check_modules(TESSARO_DESKTOP_DEPS QUIET IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
if(TESSARO_DESKTOP_DEPS_FOUND)
  message(STATUS "Desktop shell: building tessaro-desktop with the GTK window and tray (gtk+-3.0, webkit2gtk-4.1, ayatana-appindicator3-0.1 found)")
  tessaro_package(desktop DIR ${_desktop_no_glob}
    SOURCES ${_desktop_dir}/desktop_gtk.cc ${_desktop_dir}/desktop_icon_linux.cc ${_desktop_dir}/desktop_icon_ico.cc
            ${_desktop_dir}/desktop_tray.cc ${_desktop_dir}/desktop_tray_view.cc
    DEPS base platform relay LIBS PkgConfig::TESSARO_DESKTOP_DEPS)
  _tessaro_desktop_define(tessaro_desktop)
  set(TESSARO_DESKTOP_TARGET tessaro_desktop)
else()
  message(STATUS "Desktop shell: SKIPPED, no tessaro-desktop in this build and desktop mode runs headless "
                 "(needs pkg-config modules gtk+-3.0, webkit2gtk-4.1 and ayatana-appindicator3-0.1; "
                 "./dev deps installs libgtk-3-dev, libwebkit2gtk-4.1-dev, libayatana-appindicator3-dev)")
  set(TESSARO_DESKTOP_TARGET "")
endif()

# tessaro.exe as a Windows program file: a GUI-subsystem program (no console
# window at a start from the Start menu or at login; process_windows.cc
# attaches to the console of the program that started it), with its icon,
# version information and manifest as resources, and shipped stripped, its
# debug information kept beside it in tessaro.exe.debug (linked by
# .gnu_debuglink, which gdb follows).
#
# The icon file is drawn at build time by the program's own icon code,
# compiled for the build machine (packaging/windows/write_ico.cc).
set(_pkg ${PROJECT_SOURCE_DIR}/packaging/windows)
find_program(TESSARO_HOST_CXX NAMES c++ g++ clang++ NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(_ico ${CMAKE_CURRENT_BINARY_DIR}/Tessaro.ico)
set(_ico_tool ${CMAKE_CURRENT_BINARY_DIR}/write_ico)
set(_ico_sources ${_pkg}/write_ico.cc ${CMAKE_CURRENT_SOURCE_DIR}/desktop_icon_ico.cc
                 ${CMAKE_CURRENT_SOURCE_DIR}/desktop_icon_windows.cc)
add_custom_command(OUTPUT ${_ico}
  COMMAND ${TESSARO_HOST_CXX} -std=c++20 -O2 -DTESSARO_DESKTOP_LIBRARY -I${PROJECT_SOURCE_DIR}/src ${_ico_sources}
          -o ${_ico_tool}
  COMMAND ${_ico_tool} ${_ico}
  DEPENDS ${_ico_sources} ${CMAKE_CURRENT_SOURCE_DIR}/desktop_icon.h
  COMMENT "Drawing the program icon Tessaro.ico" VERBATIM)

set(TESSARO_ICON_FILE ${_ico})
set(TESSARO_FILE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
set(TESSARO_FILE_VERSION_COMMAS ${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0)
set(TESSARO_MANIFEST_FILE ${CMAKE_CURRENT_BINARY_DIR}/tessaro.manifest)
configure_file(${_pkg}/tessaro.manifest ${TESSARO_MANIFEST_FILE} @ONLY)
configure_file(${_pkg}/tessaro.rc.in ${CMAKE_CURRENT_BINARY_DIR}/tessaro.rc @ONLY)
target_sources(tessaro PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/tessaro.rc)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/tessaro.rc PROPERTIES
  OBJECT_DEPENDS "${_ico};${TESSARO_MANIFEST_FILE}")
target_link_options(tessaro PRIVATE -mwindows)

set(_objcopy ${TESSARO_MINGW_HOST}-objcopy)
add_custom_command(TARGET tessaro POST_BUILD
  COMMAND ${_objcopy} --only-keep-debug $<TARGET_FILE:tessaro> $<TARGET_FILE:tessaro>.debug
  COMMAND ${_objcopy} --strip-all --add-gnu-debuglink=$<TARGET_FILE:tessaro>.debug $<TARGET_FILE:tessaro>
  WORKING_DIRECTORY $<TARGET_FILE_DIR:tessaro>
  COMMENT "Stripping tessaro.exe (debug information in tessaro.exe.debug)" VERBATIM)

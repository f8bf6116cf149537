# The Windows installer (NSIS): packages/Tessaro-<version>-setup.exe in the
# Windows tree, built with the tree when makensis is installed (./dev package
# windows builds it alone). packaging/windows/tessaro.nsi says what it holds.
find_program(TESSARO_MAKENSIS makensis)
if(NOT TESSARO_MAKENSIS)
  message(STATUS "Windows installer: SKIPPED (makensis not found; ./dev deps installs nsis)")
  return()
endif()
set(TESSARO_INSTALLER ${PROJECT_BINARY_DIR}/packages/Tessaro-${PROJECT_VERSION}-setup.exe)
add_custom_command(OUTPUT ${TESSARO_INSTALLER}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packages
  COMMAND ${TESSARO_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DEXE=$<TARGET_FILE:tessaro>
          -DOUTFILE=${TESSARO_INSTALLER} ${PROJECT_SOURCE_DIR}/packaging/windows/tessaro.nsi
  DEPENDS tessaro ${PROJECT_SOURCE_DIR}/packaging/windows/tessaro.nsi
  COMMENT "Building the Windows installer ${TESSARO_INSTALLER}" VERBATIM)
add_custom_target(tessaro-installer ALL DEPENDS ${TESSARO_INSTALLER})

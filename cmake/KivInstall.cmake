# Installation: the two shared libraries, their public headers, a CMake package
# (find_package(kivdiagnostics CONFIG) -> kivdiagnostics::kivdiagnostics, kivdiagnostics::kivlogger)
# and kivdiagnostics.pc. Three install components, one per Debian package (cmake/KivPackage.cmake):
#   runtime      the shared libraries (on Windows also the C++ runtime's DLLs)
#   development  headers, the .so links, import libraries, the .def file, CMake package, .pc
#   tool         kivdiag and its manual page
include(CMakePackageConfigHelpers)

install(TARGETS kivdiagnostics kivlogger EXPORT kivdiagnosticsTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES
  ${PROJECT_SOURCE_DIR}/components/kiv-diagnostics/include/kivdiagnostics/DiagnosticsWrapper.h
  ${PROJECT_SOURCE_DIR}/components/kiv-diagnostics/include/kivdiagnostics/Export.h
  ${PROJECT_SOURCE_DIR}/components/kiv-diagnostics/include/kivdiagnostics/kivdiagnostics.h
  ${KIV_VERSION_HEADER}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kivdiagnostics COMPONENT development)
if(WIN32 AND MINGW)
  install(FILES $<TARGET_FILE_DIR:kivdiagnostics>/kivdiagnostics.def
          DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/components/kivlogger/include/kivlogger
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development FILES_MATCHING PATTERN "*.h")

set(KIV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kivdiagnostics)
install(EXPORT kivdiagnosticsTargets NAMESPACE kivdiagnostics:: DESTINATION ${KIV_CMAKE_DIR}
        COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kivdiagnosticsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kivdiagnosticsConfig.cmake INSTALL_DESTINATION ${KIV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kivdiagnosticsConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kivdiagnosticsConfig.cmake
              ${PROJECT_BINARY_DIR}/kivdiagnosticsConfigVersion.cmake
        DESTINATION ${KIV_CMAKE_DIR} COMPONENT development)

# The .pc file carries no warning flags or build paths: only what a consumer needs. Its prefix
# is found relative to the file itself, so the package may be installed under any prefix.
file(RELATIVE_PATH KIV_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kivdiagnostics.pc.in
               ${PROJECT_BINARY_DIR}/kivdiagnostics.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kivdiagnostics.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The README and the changelog (the Windows archive carries them at its top instead).
if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)
endif()

# kivdiag, when it is built, to bin/, with its manual page where help2man made one
# (tools/kivdiag/CMakeLists.txt).
if(TARGET kivdiag)
  install(TARGETS kivdiag RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  if(KIVDIAG_MANUAL_PAGE)
    install(FILES ${KIVDIAG_MANUAL_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  endif()
endif()

# The Debian packages, made by CPack from the three install components (cmake/KivInstall.cmake):
#   libkivdiagnostics1     runtime      both shared libraries
#   libkivdiagnostics-dev  development  headers, .so links, CMake package, .pc, README, changelog
#   kivdiag                tool         kivdiag and its manual page
# scripts/package configures a build with CMAKE_INSTALL_PREFIX=/usr and runs "cpack -G DEB" in
# it. Dependencies on the system's libraries come from dpkg-shlibdeps; those between the three
# packages are written here. Each package holds, as Debian wants and lintian checks, a
# copyright file and the changelog in Debian's form (KIV_DEBIAN_DOCS, which scripts/package turns
# on); the runtime package has dpkg run ldconfig through a trigger.
if(NOT PROJECT_IS_TOP_LEVEL OR WIN32)
  return()
endif()

set(CPACK_PACKAGE_NAME kivdiagnostics)
# The packages' version: 1.1.0~dev before the release of 1.1.0 (CMakeLists.txt).
set(CPACK_PACKAGE_VERSION ${KIV_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "kivdiagnostics developers <kivdiagnostics@example.org>")
# The three are built from one source, whose name the changelogs give.
set(CPACK_DEBIAN_PACKAGE_SOURCE kivdiagnostics)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime development tool)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# kivdiag's libraries are in the runtime package, not on the system: dpkg-shlibdeps finds them
# in the build (and, finding no package of the system holding them, leaves them to the
# dependencies written below).
get_target_property(kiv_diagnostics_dir kivdiagnostics BINARY_DIR)
get_target_property(kiv_logger_dir kivlogger BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${kiv_diagnostics_dir} ${kiv_logger_dir})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# Each description: the summary line, then paragraphs of lines under 80 columns (CPack indents
# them as Debian wants and writes a blank line as " .").
string(CONCAT kiv_description_tail
  "kivdiagnostics is a C++ library with a C interface that a desktop\n"
  "communications client loads into its own process: components hand it\n"
  "diagnostics records from any thread without waiting, one background worker\n"
  "stores them in twelve sections, and on request it renders one\n"
  "self-contained HTML page or hands the stored records back.\n")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkivdiagnostics${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# ldconfig through the trigger (cmake/debian/triggers) instead of the postinst and postrm that
# CPack writes for libraries in /usr/lib: naming a postinst and a postrm here keeps CPack from
# writing its own, and as no such files exist none is added (CPack warns of each in its log).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
    ${PROJECT_BINARY_DIR}/no-maintainer-scripts/postinst
    ${PROJECT_BINARY_DIR}/no-maintainer-scripts/postrm)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A shlibs file: a program linked against these libraries depends on this version or later
# (the same major version keeps the interface, README.md "Versioning").
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # only the runtime package holds libraries
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
string(CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "diagnostics records rendered as an HTML page (shared libraries)\n${kiv_description_tail}\n"
    "This package holds the shared libraries libkivdiagnostics and libkivlogger.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkivdiagnostics-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
string(CONCAT CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "diagnostics records rendered as an HTML page (development files)\n${kiv_description_tail}\n"
    "This package holds the C++ and C headers, the CMake package, the pkg-config\n"
    "file, the README and the changelog.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME kivdiag)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
# Any version of the libraries with the same major version, from this one on.
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS
    "libkivdiagnostics${PROJECT_VERSION_MAJOR} (>= ${KIV_PACKAGE_VERSION})")
string(CONCAT CPACK_COMPONENT_TOOL_DESCRIPTION
    "feed diagnostics records through kivdiagnostics and write its page\n"
    "kivdiag reads records as JSON Lines (or uses a built-in sample), adds them\n"
    "through the kivdiagnostics library as a client does, and writes the HTML page\n"
    "the library renders, or the stored records as JSON.")

# The copyright file and the Debian changelog in each package's /usr/share/doc/<package>/.
option(KIV_DEBIAN_DOCS "Install the Debian packages' copyright files and changelogs" OFF)
if(KIV_DEBIAN_DOCS)
  find_program(KIV_GZIP gzip REQUIRED)
  set(kiv_changelog ${PROJECT_BINARY_DIR}/debian/changelog)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/debian)
  # gzip -n: the same bytes from one build to the next.
  add_custom_command(
    OUTPUT ${kiv_changelog}.gz
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/debian/changelog.sh ${PROJECT_SOURCE_DIR}/CHANGELOG.md
            ${CPACK_DEBIAN_PACKAGE_SOURCE} ${KIV_PACKAGE_VERSION} ${CPACK_PACKAGE_CONTACT}
            ${kiv_changelog}
    COMMAND ${KIV_GZIP} -9 -n -f ${kiv_changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/debian/changelog.sh
    COMMENT "Making the Debian changelog"
    VERBATIM)
  add_custom_target(kiv_debian_changelog ALL DEPENDS ${kiv_changelog}.gz)
  foreach(kiv_component runtime development tool)
    string(TOUPPER ${kiv_component} kiv_upper)
    set(kiv_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${kiv_upper}_PACKAGE_NAME})
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${kiv_changelog}.gz
            DESTINATION ${kiv_docdir} COMPONENT ${kiv_component})
  endforeach()
endif()

include(CPack)

# GoogleTest for a cross build. The host's installed GoogleTest libraries are Linux objects, so
# when cross-compiling, GoogleTest is built from the sources that Debian's package googletest
# installs, with the same toolchain and as static libraries (linked into each test program, which
# then imports only system DLLs). Defines GTest::gtest, GTest::gtest_main, GTest::gmock and
# GTest::gmock_main as find_package(GTest) does on the host. Only the targets that a test links
# are built.
include_guard(GLOBAL)

set(KIV_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
if(NOT EXISTS ${KIV_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${KIV_GTEST_SOURCE_DIR}: install the package "
                      "googletest or set KIV_GTEST_SOURCE_DIR.")
endif()

# GoogleTest's options follow normal variables (policy CMP0077); set inside a function, they reach
# GoogleTest's directory without changing the including project's variables or cache.
function(kiv_add_cross_gtest)
  set(INSTALL_GTEST OFF)
  set(BUILD_GMOCK ON)
  set(BUILD_SHARED_LIBS OFF)
  add_subdirectory(${KIV_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL)
endfunction()
kiv_add_cross_gtest()

foreach(kiv_gtest_target gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${kiv_gtest_target})
    add_library(GTest::${kiv_gtest_target} ALIAS ${kiv_gtest_target})
  endif()
endforeach()
set(GTest_FOUND TRUE)
set(GTEST_FOUND TRUE)

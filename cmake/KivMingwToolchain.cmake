# What the two MinGW-w64 toolchain files share (toolchain-i686-mingw.cmake,
# toolchain-x86_64-mingw.cmake): each sets KIV_MINGW_TRIPLE, CMAKE_SYSTEM_PROCESSOR and
# KIV_WINE_NAMES (the Wine loaders that run its programs, first found wins), then includes this.
set(CMAKE_SYSTEM_NAME Windows)

# The posix thread model: with GCC 12 the win32 model has no std::mutex or std::thread, which the
# store and GoogleTest need.
set(CMAKE_C_COMPILER ${KIV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KIV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KIV_MINGW_TRIPLE}-windres)

# The DLLs and programs link the shared C++ runtime, whose three DLLs the build copies beside them
# (cmake/KivWin32Runtime.cmake; KIV_WIN32_STATIC_RUNTIME links it statically instead). A runtime
# DLL that Wine cannot find makes a program exit with code 53 and no message.

# Windows finds a program's DLLs beside it (Wine too), so programs and DLLs share one folder.
if(NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endif()

# Programs (try_run, ctest, gtest_discover_tests) run through Wine, by way of a script that runs
# a program again when Wine itself crashes as the program exits (see the script). Debian keeps
# the 64-bit loader off PATH, in /usr/lib/wine.
find_program(KIV_WINE_PROGRAM NAMES ${KIV_WINE_NAMES} PATHS /usr/lib/wine)
if(NOT KIV_WINE_PROGRAM)
  list(GET KIV_WINE_NAMES 0 KIV_WINE_PROGRAM)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/run-under-wine.sh ${KIV_WINE_PROGRAM})

# Headers and libraries of the target come only from the MinGW-w64 sysroot; programs (code
# generators, wine) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KIV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Packages that the host's copies cannot serve directly. GoogleTest: built from its sources with
# this toolchain (cmake/KivCrossGTest.cmake). nlohmann_json, header-only: the host's headers, but
# through a shim that exposes only them (the host's /usr/include must stay off the cross
# compiler's path).
set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/cross/GTest CACHE PATH "GoogleTest for the cross build")
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/cross/nlohmann_json CACHE PATH
    "nlohmann_json for the cross build")

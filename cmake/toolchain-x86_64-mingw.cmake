# Cross build for 64-bit Windows (x86-64) with Debian's MinGW-w64 (package
# g++-mingw-w64-x86-64-posix), run under Wine's 64-bit loader (package wine64). Use:
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-x86_64-mingw.cmake
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KIV_MINGW_TRIPLE x86_64-w64-mingw32)
set(KIV_WINE_NAMES wine64 wine)
include(${CMAKE_CURRENT_LIST_DIR}/KivMingwToolchain.cmake)

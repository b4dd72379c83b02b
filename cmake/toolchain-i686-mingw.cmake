# Cross build for 32-bit Windows with Debian's MinGW-w64 (package g++-mingw-w64-i686-posix), run
# under Wine (packages wine, wine32:i386). Use:
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-mingw.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KIV_MINGW_TRIPLE i686-w64-mingw32)
set(KIV_WINE_NAMES wine)
include(${CMAKE_CURRENT_LIST_DIR}/KivMingwToolchain.cmake)

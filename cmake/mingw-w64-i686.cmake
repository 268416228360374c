# SPDX-License-Identifier: MIT
# Cross-builds for 32-bit Windows (x86) with mingw-w64, on Debian or Ubuntu:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake ...
# Test programs run under 32-bit Wine, in a prefix made for 32-bit Windows.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(VARNOLET_MINGW i686-w64-mingw32)
set(VARNOLET_WINE_ENVIRONMENT WINEARCH=win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

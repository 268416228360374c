# SPDX-License-Identifier: MIT
# Cross-builds for 64-bit Windows (x64) with mingw-w64, on Debian or Ubuntu:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake ...
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VARNOLET_MINGW x86_64-w64-mingw32)
set(VARNOLET_WINE_ENVIRONMENT "")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

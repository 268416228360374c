# SPDX-License-Identifier: MIT
# Cross-builds for 32-bit Windows (x86) with mingw-w64, on Debian or Ubuntu:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake ...
# As cmake/mingw-w64-x86_64.cmake, for the other triple. Test programs run
# under 32-bit Wine, in a Wine prefix of the build tree's own made for
# 32-bit Windows (WINEARCH=win32).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(VARNOLET_MINGW i686-w64-mingw32)

set(CMAKE_C_COMPILER ${VARNOLET_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARNOLET_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VARNOLET_MINGW}-windres)

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${VARNOLET_MINGW} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all WINEARCH=win32
                                  WINEPREFIX=${CMAKE_BINARY_DIR}/wine wine)

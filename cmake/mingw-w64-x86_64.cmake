# SPDX-License-Identifier: MIT
# Cross-builds for 64-bit Windows with mingw-w64, on Debian or Ubuntu:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake ...
# The -posix compilers, since GCC's win32 thread model has no std::mutex and
# GoogleTest needs one. Test programs run under Wine, in a Wine prefix of the
# build tree's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VARNOLET_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VARNOLET_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARNOLET_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VARNOLET_MINGW}-windres)

# Libraries and headers come from the mingw-w64 tree and from the prefixes
# named in CMAKE_PREFIX_PATH; programs from the build machine.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${VARNOLET_MINGW} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wine wine)

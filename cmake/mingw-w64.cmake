# SPDX-License-Identifier: MIT
# What the mingw-w64 toolchain files share, for the triple VARNOLET_MINGW
# they set: the -posix compilers, since GCC's win32 thread model has no
# std::mutex and GoogleTest needs one; libraries and headers from the
# mingw-w64 tree and from the prefixes named in CMAKE_PREFIX_PATH, programs
# from the build machine; test programs run under Wine, in a Wine prefix of
# the build tree's own, with the environment VARNOLET_WINE_ENVIRONMENT.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${VARNOLET_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARNOLET_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VARNOLET_MINGW}-windres)

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${VARNOLET_MINGW} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all ${VARNOLET_WINE_ENVIRONMENT}
                                  WINEPREFIX=${CMAKE_BINARY_DIR}/wine wine)

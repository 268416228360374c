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

# Wine's loader for the architecture, started directly: with 32-bit Wine
# installed, Debian's wine starts the 32-bit loader for every program, which
# cannot run a 64-bit one, nor run at all on a kernel without IA-32 code. A
# Wine without a loader of its own there (another packaging) is started as
# its wine starts it. tests/CMakeLists.txt gives the tests that start Wine
# themselves the same loader, first on their PATH.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86")
  set(VARNOLET_WINE_LOADER /usr/lib/wine/wine)
else()
  set(VARNOLET_WINE_LOADER /usr/lib/wine/wine64)
endif()
if(NOT EXISTS ${VARNOLET_WINE_LOADER})
  set(VARNOLET_WINE_LOADER wine)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all ${VARNOLET_WINE_ENVIRONMENT}
                                  WINEPREFIX=${CMAKE_BINARY_DIR}/wine ${VARNOLET_WINE_LOADER})

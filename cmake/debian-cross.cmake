# SPDX-License-Identifier: MIT
# What the Debian cross toolchain files share; each sets
# VARNOLET_CROSS_TRIPLET, VARNOLET_CROSS_EMULATOR and CMAKE_SYSTEM_PROCESSOR
# first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VARNOLET_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VARNOLET_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VARNOLET_CROSS_TRIPLET})

# Libraries and headers of the target's architecture only: the build
# machine's own library folders would come first in the search, and their
# libraries cannot be linked.
execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH
                OUTPUT_VARIABLE VARNOLET_BUILD_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
list(APPEND CMAKE_IGNORE_PATH /usr/lib/${VARNOLET_BUILD_MULTIARCH}
     /lib/${VARNOLET_BUILD_MULTIARCH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Test programs run through qemu-user; the target's loader and libraries are
# where multiarch put them.
set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNOLET_CROSS_EMULATOR})

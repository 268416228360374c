# SPDX-License-Identifier: MIT
# Cross-builds for 32-bit ARM Linux with hardware floating point (Debian's
# armhf, ARMv7) with Debian's cross toolchain and the armhf libraries that
# multiarch installs:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake ...
# Test programs run under qemu-user.
set(VARNOLET_CROSS_TRIPLET arm-linux-gnueabihf)
set(VARNOLET_CROSS_EMULATOR qemu-arm-static)
set(CMAKE_SYSTEM_PROCESSOR arm)
# The Debian package's architecture.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# SPDX-License-Identifier: MIT
# Cross-builds for 64-bit ARM Linux (Debian's arm64) with Debian's cross
# toolchain and the arm64 libraries that multiarch installs:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
# Test programs run under qemu-user.
set(VARNOLET_CROSS_TRIPLET aarch64-linux-gnu)
set(VARNOLET_CROSS_EMULATOR qemu-aarch64-static)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
# The Debian package's architecture.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

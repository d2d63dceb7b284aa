# Cross build for ARMv7 hard-float glibc boards with Debian 12's cross
# compiler (g++-arm-linux-gnueabihf: armv7-a, VFPv3-D16, Thumb-2), linked
# against Debian 11's C library (glibc 2.31) through a sysroot, so that the
# programs run on Debian 11, Raspberry Pi OS bullseye, Ubuntu 20.04 and every
# later glibc. Programs built here run on the build machine through qemu-user,
# against that same C library unless a test preset picks another.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(RTU_DEB_ARCH armhf CACHE STRING "Debian architecture of the programs")

include("${CMAKE_CURRENT_LIST_DIR}/debian-sysroot.cmake")
set(RTU_SYSROOT_SUITE bullseye)
rtu_debian_root(RTU_SYSROOT ${RTU_SYSROOT_SUITE} armhf libc6 libc6-dev linux-libc-dev)
rtu_sysroot_compiler(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc C
    "${RTU_SYSROOT}" arm-linux-gnueabihf)
rtu_sysroot_compiler(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++ CXX
    "${RTU_SYSROOT}" arm-linux-gnueabihf)

# Appended, not set: libraries built inside the build tree must stay visible.
list(APPEND CMAKE_FIND_ROOT_PATH "${RTU_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L "${RTU_SYSROOT}")

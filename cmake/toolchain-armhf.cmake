# Cross build for ARMv7 hard-float glibc boards with Debian 12's cross
# compiler (g++-arm-linux-gnueabihf: armv7-a, VFPv3-D16, Thumb-2), linked
# against Debian 11's C library through a sysroot, so that the programs run
# on every glibc from 2.17 on. Programs built here run on the build machine
# through qemu-arm, against that same C library unless a test preset picks
# another.

include("${CMAKE_CURRENT_LIST_DIR}/debian-sysroot.cmake")
rtu_debian_cross_toolchain(armhf arm-linux-gnueabihf armv7l qemu-arm)

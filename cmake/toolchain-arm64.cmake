# Cross build for 64-bit ARM glibc boards (arm64, AArch64) with Debian 12's
# cross compiler (g++-aarch64-linux-gnu), linked against Debian 11's C
# library through a sysroot, so that the programs run on every glibc from
# 2.17 on. Programs built here run on the build machine through
# qemu-aarch64, against that same C library unless a test preset picks
# another.

include("${CMAKE_CURRENT_LIST_DIR}/debian-sysroot.cmake")
rtu_debian_cross_toolchain(arm64 aarch64-linux-gnu aarch64 qemu-aarch64)

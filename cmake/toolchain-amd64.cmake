# x86-64 build with Debian 12's compiler, linked against Debian 11's C library
# (glibc 2.31) through a sysroot, so that the programs and their package run
# on Debian 11, Ubuntu 20.04 and every later glibc. The build machine runs
# them directly; the host-side test programs are built without the sysroot.

set(RTU_DEB_ARCH amd64 CACHE STRING "Debian architecture of the programs")

include("${CMAKE_CURRENT_LIST_DIR}/debian-sysroot.cmake")
set(RTU_SYSROOT_SUITE bullseye)
rtu_debian_root(RTU_SYSROOT ${RTU_SYSROOT_SUITE} amd64 libc6 libc6-dev linux-libc-dev)
rtu_sysroot_compiler(CMAKE_C_COMPILER gcc C "${RTU_SYSROOT}" x86_64-linux-gnu)
rtu_sysroot_compiler(CMAKE_CXX_COMPILER g++ CXX "${RTU_SYSROOT}" x86_64-linux-gnu)

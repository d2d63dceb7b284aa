# Flags for the programs and the static libmodbus, as the interface target
# rtu::build_flags: the hardening Debian packages get (dpkg-buildflags with
# hardening=+all for the architecture being built), and dropping unused code
# at link time. Optimisation and debug flags are left to the build type.

option(RTU_HARDENING "Build with Debian's hardening flags" ON)
option(RTU_GC_SECTIONS "Leave unused functions and data out of the programs" ON)

add_library(rtu_build_flags INTERFACE)
add_library(rtu::build_flags ALIAS rtu_build_flags)

# A board SDK's toolchain file names its target only through the compiler,
# so the Debian architecture comes from the compiler's GNU triplet (vendor
# parts such as "poky" are ignored), not from the build machine.
if(NOT DEFINED RTU_DEB_ARCH AND CMAKE_CROSSCOMPILING)
    execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine
        OUTPUT_VARIABLE _triplet OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND dpkg-architecture -t ${_triplet} -qDEB_HOST_ARCH
        OUTPUT_VARIABLE _arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # Yocto names hard-float ARM arm-poky-linux-gnueabi and says so in its flags.
    if(_arch STREQUAL "armel")
        separate_arguments(_cflags UNIX_COMMAND "${CMAKE_C_FLAGS}")
        execute_process(COMMAND ${CMAKE_C_COMPILER} ${_cflags} -dM -E -x c /dev/null
            OUTPUT_VARIABLE _macros ERROR_QUIET)
        if(_macros MATCHES "__ARM_PCS_VFP")
            set(_arch armhf)
        endif()
    endif()
    if(NOT _arch)
        message(FATAL_ERROR "No Debian architecture for the compiler's target "
            "'${_triplet}': give one with -DRTU_DEB_ARCH=...")
    endif()
    set(RTU_DEB_ARCH "${_arch}" CACHE STRING "Debian architecture of the programs")
elseif(NOT DEFINED RTU_DEB_ARCH)
    execute_process(COMMAND dpkg --print-architecture
        OUTPUT_VARIABLE _arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set(RTU_DEB_ARCH "${_arch}" CACHE STRING "Debian architecture of the programs")
endif()

if(RTU_HARDENING)
    find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
    foreach(_kind IN ITEMS CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                    DEB_HOST_ARCH=${RTU_DEB_ARCH} ${DPKG_BUILDFLAGS} --get ${_kind}
            OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE
            COMMAND_ERROR_IS_FATAL ANY)
        separate_arguments(_flags UNIX_COMMAND "${_flags}")
        list(FILTER _flags EXCLUDE REGEX "^-g$|^-O|^-ffile-prefix-map=|^-Wdate-time$")
        set(_${_kind} ${_flags})
    endforeach()
    target_compile_options(rtu_build_flags INTERFACE
        ${_CPPFLAGS}
        "$<$<COMPILE_LANGUAGE:C>:${_CFLAGS}>"
        "$<$<COMPILE_LANGUAGE:CXX>:${_CXXFLAGS}>")
    target_link_options(rtu_build_flags INTERFACE ${_LDFLAGS})
    message(STATUS "Hardening for ${RTU_DEB_ARCH}: ${_CPPFLAGS} ${_CXXFLAGS} ${_LDFLAGS}")
endif()

if(RTU_GC_SECTIONS)
    target_compile_options(rtu_build_flags INTERFACE -ffunction-sections -fdata-sections)
    target_link_options(rtu_build_flags INTERFACE -Wl,--gc-sections)
endif()

# Neither the source nor the build directory leaves its path in what is
# built (assertions, __FILE__), so the programs are the same bytes wherever
# they are built. The build directory is mapped last, as it may lie inside
# the source tree and the last matching map wins.
target_compile_options(rtu_build_flags INTERFACE
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" "-ffile-prefix-map=${CMAKE_BINARY_DIR}/=")

# Position-independent executables, for address space layout randomisation.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

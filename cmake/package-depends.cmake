# Read by cpack (CPACK_PROJECT_CONFIG_FILE): the package's Depends, computed
# by dpkg-shlibdeps from the shared libraries and symbol versions the built
# programs reference. In a sysroot build the C library's symbols file comes
# from the sysroot (its DEBIAN/ holds libc6's control files), so the versions
# are those of the oldest release the programs are built for, not this
# machine's. Built against this machine's C library (no RTU_MIN_GLIBC), the
# description gets the glibc the programs need: the highest GLIBC_ symbol
# version they reference. Expects RTU_PROGRAMS, RTU_DEB_ARCH, RTU_SYSROOT
# (may be empty), RTU_CROSS_SDK, RTU_MIN_GLIBC (may be empty) and
# RTU_READELF.

if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()

# The highest GLIBC_x.y version the programs reference, into out.
function(rtu_glibc_floor out)
    set(_highest 0)
    foreach(_program IN LISTS RTU_PROGRAMS)
        execute_process(COMMAND ${RTU_READELF} -W -V "${_program}"
            OUTPUT_VARIABLE _versions COMMAND_ERROR_IS_FATAL ANY)
        string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" _names "${_versions}")
        list(TRANSFORM _names REPLACE "Name: GLIBC_" "")
        foreach(_v IN LISTS _names)
            if(_v VERSION_GREATER _highest)
                set(_highest "${_v}")
            endif()
        endforeach()
    endforeach()
    if(NOT _highest)
        message(FATAL_ERROR "The programs reference no GLIBC_ symbol version: ${RTU_PROGRAMS}")
    endif()
    set(${out} "${_highest}" PARENT_SCOPE)
endfunction()

if(NOT RTU_MIN_GLIBC)
    rtu_glibc_floor(_floor)
    string(APPEND CPACK_PACKAGE_DESCRIPTION "
It needs glibc ${_floor} or later.")
    message(STATUS "The programs need glibc ${_floor}, the highest version they reference")
endif()

# A board SDK's sysroot has no dpkg metadata for its C library, and
# dpkg-shlibdeps would take this machine's instead (or a cross package's
# name). The package then asks for the C library the programs were linked
# against, the one stated minimum that is known to hold.
if(RTU_CROSS_SDK)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${RTU_MIN_GLIBC})")
    message(STATUS "Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}, the toolchain's glibc: "
        "its sysroot has no dpkg metadata for dpkg-shlibdeps")
    return()
endif()

set(_dir "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/shlibdeps")
set(_pkg "${_dir}/debian/${CPACK_PACKAGE_NAME}")
file(REMOVE_RECURSE "${_dir}")
file(MAKE_DIRECTORY "${_pkg}/DEBIAN" "${_pkg}/usr/bin")
file(WRITE "${_dir}/debian/control"
    "Source: ${CPACK_PACKAGE_NAME}\n\nPackage: ${CPACK_PACKAGE_NAME}\nArchitecture: any\n")
file(COPY ${RTU_PROGRAMS} DESTINATION "${_pkg}/usr/bin")

set(_files)
foreach(_program IN LISTS RTU_PROGRAMS)
    get_filename_component(_name "${_program}" NAME)
    list(APPEND _files "debian/${CPACK_PACKAGE_NAME}/usr/bin/${_name}")
endforeach()
set(_args)
if(RTU_SYSROOT)
    list(APPEND _args "-S${RTU_SYSROOT}")
endif()
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${RTU_DEB_ARCH}
            dpkg-shlibdeps -O ${_args} -e ${_files}
    WORKING_DIRECTORY "${_dir}"
    OUTPUT_VARIABLE _out
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
if(NOT _out MATCHES "^shlibs:Depends=(.+)$")
    message(FATAL_ERROR "dpkg-shlibdeps gave no Depends: ${_out}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
message(STATUS "Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")

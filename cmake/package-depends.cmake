# Read by cpack (CPACK_PROJECT_CONFIG_FILE): the package's Depends, computed
# by dpkg-shlibdeps from the shared libraries and symbol versions the built
# programs reference. In a sysroot build the C library's symbols file comes
# from the sysroot (its DEBIAN/ holds libc6's control files), so the versions
# are those of the oldest release the programs are built for, not this
# machine's. Expects RTU_PROGRAMS, RTU_DEB_ARCH, RTU_SYSROOT (may be empty),
# RTU_CROSS_SDK and RTU_MIN_GLIBC.

if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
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

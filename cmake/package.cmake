# Man pages, Debian documentation files and the .deb package (cpack -G DEB).

# The oldest glibc the programs are promised to run on, so the highest glibc
# symbol version they may reference; a test holds the built programs to it.
# Linked against an older release's C library (a sysroot), the newest
# functions they call are clock_gettime and clock_nanosleep, GLIBC_2.17.
# With a board SDK's toolchain, it is the version of the SDK's own C library,
# as its headers say. Linked against the build machine's, nothing is
# promised: that C library's headers pick the versions (glibc 2.34 moved
# __libc_start_main, 2.38 strtol and strtoul to their C23 forms), so the
# package takes its floor from the programs as built, when cpack runs
# (cmake/package-depends.cmake).
if(RTU_SYSROOT)
    set(RTU_MIN_GLIBC 2.17)
elseif(CMAKE_CROSSCOMPILING)
    set(_probe "${CMAKE_BINARY_DIR}/CMakeFiles/glibc-version.c")
    file(WRITE "${_probe}" "#include <features.h>\nrtu_glibc __GLIBC__ __GLIBC_MINOR__\n")
    separate_arguments(_cflags UNIX_COMMAND "${CMAKE_C_FLAGS}")
    if(CMAKE_SYSROOT)
        list(APPEND _cflags "--sysroot=${CMAKE_SYSROOT}")
    endif()
    execute_process(COMMAND ${CMAKE_C_COMPILER} ${_cflags} -E -P "${_probe}"
        OUTPUT_VARIABLE _out COMMAND_ERROR_IS_FATAL ANY)
    if(NOT _out MATCHES "rtu_glibc ([0-9]+) ([0-9]+)")
        message(FATAL_ERROR "The toolchain's C library is not glibc: ${_out}")
    endif()
    set(RTU_MIN_GLIBC "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
else()
    set(RTU_MIN_GLIBC "")
endif()

# Directories that installing (and so cpack) makes on the way get these modes,
# not the ones the umask gives: a package must never ship group-writable
# system directories such as ./usr/bin/. CPack takes this value as its own.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The maintainer is whoever signs the release (scripts/release/release.sh takes the
# name from the signing key's user id); any other build names nobody rather
# than an address nobody reads.
set(RTU_MAINTAINER "" CACHE STRING
    "The package's maintainer, 'Name <address>' (scripts/release/release.sh: the signing key's user id)")
if(RTU_MAINTAINER)
    set(CPACK_PACKAGE_CONTACT "${RTU_MAINTAINER}")
    set(RTU_MAINTAINER_STATEMENT "Maintainer of this release, whose key signs its SHA256SUMS:\n ${RTU_MAINTAINER}")
else()
    set(CPACK_PACKAGE_CONTACT "an unsigned build with no named maintainer <nobody@unsigned.invalid>")
    set(RTU_MAINTAINER_STATEMENT "This build is unsigned and from no named maintainer.")
endif()

# The changelog's entries are signed off by a stand-in that the package's
# maintainer replaces, so that the shipped changelog names the one who
# answers for the release and no address that reaches nobody.
set(_changelog_signer "rtu-register-tools release maintainer <maintainer@rtu-register-tools.invalid>")
file(READ "${PROJECT_SOURCE_DIR}/packaging/changelog" _changelog)
string(FIND "${_changelog}" " -- ${_changelog_signer}  " _signed)
if(_signed EQUAL -1)
    message(FATAL_ERROR "packaging/changelog: no entry signed off by '${_changelog_signer}'")
endif()
string(REPLACE " -- ${_changelog_signer}  " " -- ${CPACK_PACKAGE_CONTACT}  " _changelog "${_changelog}")
file(WRITE "${CMAKE_BINARY_DIR}/changelog" "${_changelog}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/packaging/changelog")

set(_gz_dir "${CMAKE_BINARY_DIR}/compressed")
set(_gz_files)
foreach(_file IN ITEMS "${PROJECT_SOURCE_DIR}/tool/rtu_read_reg.1" "${PROJECT_SOURCE_DIR}/tool/rtu_write_reg.1"
        "${CMAKE_BINARY_DIR}/changelog")
    get_filename_component(_name "${_file}" NAME)
    set(_gz "${_gz_dir}/${_name}.gz")
    # -n: no name or time stamp inside, so the package builds reproducibly.
    add_custom_command(OUTPUT "${_gz}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${_gz_dir}"
        COMMAND sh -c "gzip -9n -c '${_file}' > '${_gz}'"
        DEPENDS "${_file}"
        VERBATIM)
    list(APPEND _gz_files "${_gz}")
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${_gz_files})

# Where the linked libmodbus comes from, as the copyright file says it.
if(LIBMODBUS_MODIFIED)
    set(RTU_LIBMODBUS_ORIGIN "a MODIFIED copy of Debian's source package libmodbus
 ${LIBMODBUS_DEBIAN_VERSION} (its src/ differs from what the .dsc unpacks to;
 whoever changed it has its changes) with the project's patch")
elseif(LIBMODBUS_DSC)
    set(RTU_LIBMODBUS_ORIGIN "Debian's source package libmodbus
 ${LIBMODBUS_DEBIAN_VERSION} with the project's patch")
else()
    set(RTU_LIBMODBUS_ORIGIN "a libmodbus ${LIBMODBUS_UPSTREAM_VERSION} tree that is no Debian
 source package, with the project's patch")
endif()
configure_file(packaging/copyright.in "${CMAKE_BINARY_DIR}/copyright" @ONLY)

install(FILES "${_gz_dir}/rtu_read_reg.1.gz" "${_gz_dir}/rtu_write_reg.1.gz"
    DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${CMAKE_BINARY_DIR}/copyright" "${_gz_dir}/changelog.gz"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${RTU_PACKAGE_NAME}")
# The licence texts themselves, for boards without /usr/share/common-licenses
# (LGPL-2.1 section 6 wants a copy with the programs): libmodbus's own copy
# of its licence, from the tree the programs were linked from.
set(_licenses "${CMAKE_INSTALL_DATADIR}/doc/${RTU_PACKAGE_NAME}/licenses")
install(FILES "${LIBMODBUS_SOURCE_DIR}/COPYING.LESSER" DESTINATION "${_licenses}" RENAME LGPL-2.1)
install(FILES LICENSE DESTINATION "${_licenses}" RENAME BSD-2-Clause)
install(FILES packaging/runtime-exceptions DESTINATION "${_licenses}")

# cmake --build <build> --target uninstall (with the install's DESTDIR, if any).
add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
        -DOWN_NAME=${RTU_PACKAGE_NAME} -P ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
    VERBATIM)

set(CPACK_PACKAGE_NAME ${RTU_PACKAGE_NAME})
# A build against a changed libmodbus is not the release, and its version
# says so to dpkg, apt and an inventory: a local suffix after '+' sorts
# above the release it was made from, so apt does not take it back to the
# signed package, and below the next release, which still upgrades it.
set(RTU_PACKAGE_VERSION "${PROJECT_VERSION}")
if(LIBMODBUS_MODIFIED)
    string(APPEND RTU_PACKAGE_VERSION "+libmodbus.modified")
endif()
set(CPACK_PACKAGE_VERSION "${RTU_PACKAGE_VERSION}")
set(CPACK_PACKAGE_VENDOR "rtu-register-tools")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "read or write one Modbus RTU holding register")
if(RTU_DEB_ARCH STREQUAL "armhf")
    set(_built_for "This build is for ARMv7 hard-float (armhf) glibc boards; ARMv6 boards
(Raspberry Pi Zero and 1, whose Raspberry Pi OS is called armhf too) cannot
run it.")
elseif(RTU_DEB_ARCH STREQUAL "arm64")
    set(_built_for "This build is for 64-bit ARM (arm64, AArch64) glibc boards.")
else()
    set(_built_for "This build is for ${RTU_DEB_ARCH}.")
endif()
if(RTU_SYSROOT)
    string(APPEND _built_for "
It references no glibc symbol version above ${RTU_MIN_GLIBC}, so it runs with
glibc ${RTU_MIN_GLIBC} and later (Debian 8, Ubuntu 14.04 and later).")
elseif(RTU_MIN_GLIBC)
    string(APPEND _built_for "
It needs glibc ${RTU_MIN_GLIBC} or later.")
endif()
# The C libraries named are the ones the test presets run the suite against.
if(RTU_SYSROOT_SUITE)
    if(RTU_DEB_ARCH STREQUAL "armhf")
        string(APPEND _built_for "
Its test suite runs under qemu-arm with glibc 2.31, 2.36 and 2.41 (Debian 11,
12 and 13).")
    elseif(RTU_DEB_ARCH STREQUAL "arm64")
        string(APPEND _built_for "
Its test suite runs under qemu-aarch64 with glibc 2.31 and 2.36 (Debian 11
and 12).")
    else()
        string(APPEND _built_for "
Its test suite runs with glibc 2.31 and 2.36 (Debian 11 and 12).")
    endif()
endif()
set(CPACK_PACKAGE_DESCRIPTION
"rtu_read_reg reads one holding register of a Modbus RTU slave on a serial
line and prints it; rtu_write_reg writes one register, reads it back and
prints what the slave now holds. Both are meant for shells and scripts on
embedded Linux boards and are linked statically against libmodbus.
.
${_built_for}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${RTU_DEB_ARCH})
# Built-Using (Debian policy 7.8) names the source packages whose code the
# link puts into the programs and whose licence asks for their source to
# stay available: libmodbus, when it comes from Debian's source package.
# The other code the link adds is the C library's start files and
# libc_nonshared.a (glibc) and libgcc and libstdc++ (GCC), all under
# licences that allow linking them into any program without conditions
# (glibc's exception in those files, the GCC Runtime Library Exception), so
# they are not named: every dynamically linked Debian package holds the same
# and names neither.
# CPack has no variable for the field: cmake/package-built-using.cmake adds
# it to the .deb after CPack has made it.
set(RTU_BUILT_USING "")
if(LIBMODBUS_DSC AND NOT LIBMODBUS_MODIFIED)
    set(RTU_BUILT_USING "libmodbus (= ${LIBMODBUS_DEBIAN_VERSION})")
endif()
# Depends is computed by dpkg-shlibdeps when cpack runs, from the built
# programs.
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake" CONTENT "\
set(RTU_PROGRAMS \"$<TARGET_FILE:rtu_read_reg>;$<TARGET_FILE:rtu_write_reg>\")
set(RTU_DEB_ARCH \"${RTU_DEB_ARCH}\")
set(RTU_SYSROOT \"${RTU_SYSROOT}\")
set(RTU_CROSS_SDK \"$<AND:$<BOOL:${CMAKE_CROSSCOMPILING}>,$<NOT:$<BOOL:${RTU_SYSROOT}>>>\")
set(RTU_MIN_GLIBC \"${RTU_MIN_GLIBC}\")
set(RTU_READELF \"${CMAKE_READELF}\")
set(RTU_BUILT_USING \"${RTU_BUILT_USING}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/package-depends.cmake\")
")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package-built-using.cmake")
include(CPack)

# What a release records of this build (scripts/release/release.sh reads it): the
# Debian architecture, the glibc it needs, the compilers, the libmodbus
# source package and patches, and the .deb files the sysroot was made from.
list(GET CMAKE_C_COMPILER 0 _cc)
list(GET CMAKE_CXX_COMPILER 0 _cxx)
set(_facts "arch ${RTU_DEB_ARCH}\nmin-glibc ${RTU_MIN_GLIBC}\ncompiler ${_cc}\ncompiler ${_cxx}\n")
string(APPEND _facts "libmodbus-version ${LIBMODBUS_UPSTREAM_VERSION}\n")
string(APPEND _facts "libmodbus-debian-version ${LIBMODBUS_DEBIAN_VERSION}\n")
string(APPEND _facts "libmodbus-modified ${LIBMODBUS_MODIFIED}\n")
string(APPEND _facts "package-version ${RTU_PACKAGE_VERSION}\n")
string(APPEND _facts "libmodbus-dsc ${LIBMODBUS_DSC}\nlibmodbus-source ${LIBMODBUS_SOURCE_DIR}\n")
foreach(_p IN LISTS _patches)
    string(APPEND _facts "patch ${_p}\n")
endforeach()
if(RTU_SYSROOT AND EXISTS "${RTU_SYSROOT}/.debs")
    file(STRINGS "${RTU_SYSROOT}/.debs" _debs)
    foreach(_deb IN LISTS _debs)
        string(APPEND _facts "sysroot-deb ${RTU_SYSROOT_SUITE} ${_deb}\n")
    endforeach()
endif()
file(WRITE "${CMAKE_BINARY_DIR}/release-facts.txt" "${_facts}")

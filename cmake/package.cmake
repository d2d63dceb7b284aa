# Man pages, Debian documentation files and the .deb package (cpack -G DEB).

set(RTU_PACKAGE_NAME rtu-register-tools)
# The oldest glibc the programs run on, so the highest glibc symbol version
# they may reference; a test holds the built programs to it. A sysroot build
# (the toolchain file sets RTU_SYSROOT) gets its C library's version.
if(RTU_SYSROOT)
    file(STRINGS "${RTU_SYSROOT}/DEBIAN/control" _libc_version REGEX "^Version: ")
    string(REGEX REPLACE "^Version: ([0-9]+\\.[0-9]+).*" "\\1" RTU_MIN_GLIBC "${_libc_version}")
else()
    set(RTU_MIN_GLIBC 2.34)
endif()

# Directories that installing (and so cpack) makes on the way get these modes,
# not the ones the umask gives: a package must never ship group-writable
# system directories such as ./usr/bin/. CPack takes this value as its own.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(_gz_dir "${CMAKE_BINARY_DIR}/compressed")
set(_gz_files)
foreach(_file IN ITEMS tool/rtu_read_reg.1 tool/rtu_write_reg.1 packaging/changelog)
    get_filename_component(_name "${_file}" NAME)
    set(_gz "${_gz_dir}/${_name}.gz")
    # -n: no name or time stamp inside, so the package builds reproducibly.
    add_custom_command(OUTPUT "${_gz}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${_gz_dir}"
        COMMAND sh -c "gzip -9n -c '${PROJECT_SOURCE_DIR}/${_file}' > '${_gz}'"
        DEPENDS "${PROJECT_SOURCE_DIR}/${_file}"
        VERBATIM)
    list(APPEND _gz_files "${_gz}")
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${_gz_files})

configure_file(packaging/copyright.in "${CMAKE_BINARY_DIR}/copyright" @ONLY)

install(FILES "${_gz_dir}/rtu_read_reg.1.gz" "${_gz_dir}/rtu_write_reg.1.gz"
    DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${CMAKE_BINARY_DIR}/copyright" "${_gz_dir}/changelog.gz"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${RTU_PACKAGE_NAME}")

set(CPACK_PACKAGE_NAME ${RTU_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "rtu-register-tools")
set(CPACK_PACKAGE_CONTACT "rtu-register-tools maintainers <maintainers@rtu-register-tools.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "read or write one Modbus RTU holding register")
if(RTU_DEB_ARCH STREQUAL "armhf")
    set(_built_for "This build is for ARMv7 hard-float (armhf) glibc boards.")
else()
    set(_built_for "This build is for ${RTU_DEB_ARCH}.")
endif()
# The C libraries named last are the ones the test presets run the suite
# against.
if(RTU_SYSROOT)
    string(APPEND _built_for "
It is linked against the C library of Debian ${RTU_SYSROOT_SUITE}, so it runs with
glibc ${RTU_MIN_GLIBC} (Debian 11, Ubuntu 20.04) and later.")
    if(CMAKE_CROSSCOMPILING)
        string(APPEND _built_for " Its test suite runs under
qemu-arm with glibc 2.31, 2.36 and 2.41 (Debian 11, 12 and 13).")
    else()
        string(APPEND _built_for " Its test suite runs with
glibc 2.31 and 2.36 (Debian 11 and 12).")
    endif()
else()
    string(APPEND _built_for " It needs glibc ${RTU_MIN_GLIBC} or later.")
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
# Depends is computed by dpkg-shlibdeps when cpack runs, from the built
# programs.
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake" CONTENT "\
set(RTU_PROGRAMS \"$<TARGET_FILE:rtu_read_reg>;$<TARGET_FILE:rtu_write_reg>\")
set(RTU_DEB_ARCH \"${RTU_DEB_ARCH}\")
set(RTU_SYSROOT \"${RTU_SYSROOT}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/package-depends.cmake\")
")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_BUILT_USING "libmodbus (= ${LIBMODBUS_DEBIAN_VERSION})")
include(CPack)

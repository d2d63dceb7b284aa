# Man pages, Debian documentation files and the .deb package (cpack -G DEB).

set(RTU_PACKAGE_NAME rtu-register-tools)
# The highest glibc symbol version the programs may reference; a test holds
# the built programs to it.
set(RTU_MIN_GLIBC 2.34)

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
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${RTU_MIN_GLIBC})")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_BUILT_USING "libmodbus (= ${LIBMODBUS_DEBIAN_VERSION})")
include(CPack)

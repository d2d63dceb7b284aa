# Run by cpack after it has made the .deb (CPACK_POST_BUILD_SCRIPTS): adds
# the Built-Using field, for which CPack's DEB generator has no variable.
# The package is unpacked with dpkg-deb -R and built again with dpkg-deb -b
# from the same files, modes and times (SOURCE_DATE_EPOCH, when set, is the
# time of its members, as CPack has it), gzip-compressed as CPack makes it.
# Expects RTU_BUILT_USING (from CPACK_PROJECT_CONFIG_FILE); empty, the
# package stays as it is.

if(NOT CPACK_GENERATOR STREQUAL "DEB" OR RTU_BUILT_USING STREQUAL "")
    return()
endif()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "\\.deb$")
        continue()
    endif()
    set(tree "${deb}.tree")
    file(REMOVE_RECURSE "${tree}")
    # Under umask 022 the unpacked modes are the package's own, whatever the
    # umask cpack runs under.
    execute_process(COMMAND sh -c "umask 022 && dpkg-deb -R \"$0\" \"$1\"" "${deb}" "${tree}"
        COMMAND_ERROR_IS_FATAL ANY)
    file(READ "${tree}/DEBIAN/control" control)
    if(control MATCHES "\nBuilt-Using:")
        message(FATAL_ERROR "${deb} already has a Built-Using field")
    endif()
    string(REPLACE "\nDescription:" "\nBuilt-Using: ${RTU_BUILT_USING}\nDescription:"
        control "${control}")
    file(WRITE "${tree}/DEBIAN/control" "${control}")
    file(CHMOD "${tree}/DEBIAN/control" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -z9 --build "${tree}" "${deb}"
        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${tree}")
    message(STATUS "Built-Using: ${RTU_BUILT_USING} in ${deb}")
endforeach()

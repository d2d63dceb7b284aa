# Static libmodbus from Debian's source package (Debian's patches, security
# fixes included) plus the project's own patches, compiled directly by CMake:
# the upstream tarball ships no configure script, and the few settings the
# library needs on Linux with glibc fit in a small generated config.h.
#
# Result: the target modbus::modbus.

# The one source package, its version and the SHA256 of its files, whatever
# release the machine runs.
set(LIBMODBUS_PIN "${CMAKE_CURRENT_LIST_DIR}/libmodbus-source.sha256" CACHE FILEPATH
    "The Debian source package libmodbus is built from: its release, and the SHA256 of its files")
file(STRINGS "${LIBMODBUS_PIN}" _pinned_dsc REGEX "^[0-9a-f]+  libmodbus_.*\\.dsc$")
string(REGEX REPLACE ".*  libmodbus_(.*)\\.dsc$" "\\1" LIBMODBUS_PINNED_VERSION "${_pinned_dsc}")
string(REGEX REPLACE "^([0-9]+:)?(.*)-[^-]*$" "\\2" LIBMODBUS_UPSTREAM_VERSION "${LIBMODBUS_PINNED_VERSION}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${LIBMODBUS_PIN}")

include("${CMAKE_CURRENT_LIST_DIR}/cache-dir.cmake")
set(LIBMODBUS_SOURCE_CACHE "" CACHE PATH
    "Where Debian's libmodbus source package is downloaded and unpacked (empty: the download cache)")
set(LIBMODBUS_SOURCE_DIR "" CACHE PATH
    "An unpacked libmodbus ${LIBMODBUS_UPSTREAM_VERSION} source tree to use instead of downloading one")

if(NOT LIBMODBUS_SOURCE_DIR)
    # The download cache is asked at every configure, as for the sysroots:
    # configured again with another XDG_CACHE_HOME, a build tree takes both
    # from there.
    set(_cache "${LIBMODBUS_SOURCE_CACHE}")
    if(NOT _cache)
        rtu_cache_dir(_cache)
    endif()
    set(_fetched "${_cache}/libmodbus-${LIBMODBUS_PINNED_VERSION}")
    # Through the private apt state the sysroots' packages come through too:
    # the machine's apt configuration needs no deb-src entry. Downloaded
    # once; the cached files are checked against the pin at every configure.
    execute_process(
        COMMAND "${CMAKE_CURRENT_LIST_DIR}/../scripts/dev/fetch-debs.sh" --source "${_fetched}" "${LIBMODBUS_PIN}"
        RESULT_VARIABLE _rc
        ERROR_VARIABLE _err
        ERROR_STRIP_TRAILING_WHITESPACE)
    if(NOT _rc EQUAL 0)
        # One line, as the script words it: a leading space keeps CMake from
        # folding it.
        message(FATAL_ERROR " ${_err}")
    endif()
    set(LIBMODBUS_SOURCE_DIR "${_fetched}/libmodbus-${LIBMODBUS_UPSTREAM_VERSION}")
endif()

# The Debian source package the tree was unpacked from (dpkg-source -x
# leaves the .dsc beside it), for the package's copyright
# notice, its Built-Using field and the release's source files. An upstream
# tree has none: LIBMODBUS_DSC is then empty.
file(GLOB _dsc "${LIBMODBUS_SOURCE_DIR}/../libmodbus_${LIBMODBUS_UPSTREAM_VERSION}-*.dsc")
if(_dsc)
    list(GET _dsc -1 LIBMODBUS_DSC)
    get_filename_component(LIBMODBUS_DSC "${LIBMODBUS_DSC}" ABSOLUTE)
    string(REGEX REPLACE ".*/libmodbus_(.*)\\.dsc$" "\\1" LIBMODBUS_DEBIAN_VERSION "${LIBMODBUS_DSC}")
else()
    set(LIBMODBUS_DSC "")
    set(LIBMODBUS_DEBIAN_VERSION "${LIBMODBUS_UPSTREAM_VERSION}")
endif()

# A tree changed after dpkg-source unpacked it (a vendor's relink) is no
# longer the source package its .dsc names: the package must not claim that
# source in Built-Using, nor the copyright file and bill of materials name it
# as unmodified. The compiled part, src/, is compared with the .dsc's own,
# unpacked afresh (dpkg-source checks its files against the .dsc on the way).
set(LIBMODBUS_MODIFIED OFF)
if(LIBMODBUS_DSC)
    set(_pristine "${CMAKE_BINARY_DIR}/libmodbus-dsc")
    file(REMOVE_RECURSE "${_pristine}")
    execute_process(
        COMMAND dpkg-source --no-copy -x "${LIBMODBUS_DSC}" "${_pristine}"
        RESULT_VARIABLE _rc
        OUTPUT_QUIET ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "dpkg-source -x ${LIBMODBUS_DSC} failed, so ${LIBMODBUS_SOURCE_DIR} "
            "cannot be compared with it:\n${_err}")
    endif()
    execute_process(
        COMMAND diff -r -q "${_pristine}/src" "${LIBMODBUS_SOURCE_DIR}/src"
        RESULT_VARIABLE _rc
        OUTPUT_VARIABLE _changed)
    file(REMOVE_RECURSE "${_pristine}")
    if(_rc EQUAL 1)
        set(LIBMODBUS_MODIFIED ON)
        message(STATUS "libmodbus: ${LIBMODBUS_SOURCE_DIR}/src differs from "
            "${LIBMODBUS_DSC}, so the package names it as modified and has no Built-Using:\n${_changed}")
    elseif(NOT _rc EQUAL 0)
        message(FATAL_ERROR "Could not compare ${LIBMODBUS_SOURCE_DIR}/src with ${LIBMODBUS_DSC}")
    endif()
endif()

# Patch a private copy, redone only when the source or a patch changes so
# that reconfiguring does not rebuild the library. A changed, added or removed
# patch makes the next build reconfigure, and so re-patch and recompile.
file(GLOB _patches CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/patches/libmodbus-*.patch")
list(SORT _patches)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_patches})
set(_stamp_text "${LIBMODBUS_SOURCE_DIR}")
foreach(_p IN LISTS _patches)
    file(SHA256 "${_p}" _h)
    string(APPEND _stamp_text "\n${_p} ${_h}")
endforeach()
set(_patched "${CMAKE_BINARY_DIR}/libmodbus")
set(_stamp "${_patched}/patched.stamp")
set(_old_stamp_text "")
if(EXISTS "${_stamp}")
    file(READ "${_stamp}" _old_stamp_text)
endif()
if(NOT _old_stamp_text STREQUAL _stamp_text)
    file(REMOVE_RECURSE "${_patched}")
    file(COPY "${LIBMODBUS_SOURCE_DIR}/src" DESTINATION "${_patched}")
    # file(COPY) keeps the source's old times: a file a previous patch changed
    # and the new one leaves alone would look older than its object file.
    file(GLOB_RECURSE _copied "${_patched}/src/*")
    file(TOUCH ${_copied})
    foreach(_p IN LISTS _patches)
        execute_process(
            COMMAND patch -p1 --forward --batch --input "${_p}"
            WORKING_DIRECTORY "${_patched}"
            RESULT_VARIABLE _rc
            OUTPUT_QUIET)
        if(NOT _rc EQUAL 0)
            message(FATAL_ERROR "Could not apply ${_p} to libmodbus")
        endif()
    endforeach()
    file(WRITE "${_stamp}" "${_stamp_text}")
endif()

string(REPLACE "." ";" _parts "${LIBMODBUS_UPSTREAM_VERSION}")
list(GET _parts 0 LIBMODBUS_VERSION_MAJOR)
list(GET _parts 1 LIBMODBUS_VERSION_MINOR)
list(GET _parts 2 LIBMODBUS_VERSION_MICRO)
set(LIBMODBUS_VERSION ${LIBMODBUS_UPSTREAM_VERSION})
configure_file("${_patched}/src/modbus-version.h.in"
    "${_patched}/include/modbus-version.h" @ONLY)
# What configure would find on Linux with glibc 2.36; strlcpy is left out
# because glibc only gained it in 2.38.
file(CONFIGURE OUTPUT "${_patched}/private/config.h" CONTENT [[
#define HAVE_DECL_TIOCSRS485 1
#define HAVE_DECL_TIOCM_RTS 1
#define HAVE_BYTESWAP_H 1
#define HAVE_ACCEPT4 1
]])

add_library(modbus STATIC
    "${_patched}/src/modbus.c"
    "${_patched}/src/modbus-data.c"
    "${_patched}/src/modbus-rtu.c"
    "${_patched}/src/modbus-tcp.c")
add_library(modbus::modbus ALIAS modbus)
target_include_directories(modbus
    PUBLIC "${_patched}/src" "${_patched}/include"
    PRIVATE "${_patched}/private")
# Some sources include system headers before config.h, so the feature macro
# must come from the command line.
target_compile_definitions(modbus PRIVATE _GNU_SOURCE)
target_link_libraries(modbus PRIVATE rtu::build_flags)

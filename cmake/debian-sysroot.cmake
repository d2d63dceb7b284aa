# A sysroot unpacked from Debian binary packages of an older release, so that
# programs built with this machine's compilers link against that release's C
# library and run on it and on every later one. Used by the toolchain files;
# the downloads and the unpacked trees are cached outside the build tree, in
# the download cache (cmake/cache-dir.cmake).
#
# rtu_debian_root(<var> <suite> <arch> <package>...)
#   Sets <var> to a directory with the packages unpacked (dpkg-deb -x), made
#   on first use. The first package's control files (its symbols file) go to
#   DEBIAN/, where dpkg-shlibdeps -S looks for them. <var>/.debs lists the
#   .deb files the tree was unpacked from, one a line, for the release's
#   build record.
# rtu_sysroot_compiler(<var> <compiler> <lang> <sysroot> <triplet>)
#   Sets <var> to <compiler> with the arguments that make it build against
#   <sysroot> alone, as a list for CMAKE_<LANG>_COMPILER.
# rtu_debian_cross_toolchain(<arch> <triplet> <processor> <qemu>)
#   The whole of a cross toolchain file for one Debian architecture.

include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/cache-dir.cmake")

function(rtu_debian_root var suite arch)
    rtu_cache_dir(cache)
    set(root "${cache}/sysroot-${suite}-${arch}")
    set(debs "${cache}/debs/${suite}-${arch}")
    set(stamp "${root}/.unpacked")
    set(${var} "${root}" PARENT_SCOPE)

    # Two configures at once (other presets, other clones) make it only once.
    file(MAKE_DIRECTORY "${cache}")
    file(LOCK "${root}.lock" GUARD FUNCTION TIMEOUT 600)
    # A rebuild (RTU_BUILD_RECORD, a release's .buildinfo) takes each package
    # at the version and SHA256 its Sysroot-Packages name, not the archive's
    # of the day.
    set(fetched ${ARGN})
    set(pinned_debs)
    if(DEFINED ENV{RTU_BUILD_RECORD} AND NOT "$ENV{RTU_BUILD_RECORD}" STREQUAL "")
        set(record "$ENV{RTU_BUILD_RECORD}")
        set(fetched)
        foreach(package IN LISTS ARGN)
            file(STRINGS "${record}" line
                REGEX "^ ${suite} ${package}_[^ _]+_(${arch}|all)\\.deb [0-9a-f]+$")
            if(NOT line)
                message(FATAL_ERROR "The build record ${record} pins no version of ${package} "
                    "(${suite}, ${arch}) for the sysroot")
            endif()
            string(REGEX REPLACE "^ [^ ]+ ([^ ]+) ([0-9a-f]+)$" "\\1;\\2" line "${line}")
            list(GET line 0 deb_file)
            list(GET line 1 deb_sha256)
            string(REGEX REPLACE "^[^_]+_([^_]+)_.*" "\\1" deb_version "${deb_file}")
            string(REPLACE "%3a" ":" deb_version "${deb_version}")
            list(APPEND fetched "${package}=${deb_version}")
            list(APPEND pinned_debs "${deb_file}=${deb_sha256}")
        endforeach()
    endif()

    # The stamp lists the packages the tree was made from (and the hashes a
    # record pins, so that another record's are checked).
    list(JOIN fetched " " wanted)
    list(JOIN pinned_debs " " pins)
    if(EXISTS "${stamp}" AND EXISTS "${root}/.debs")
        file(READ "${stamp}" have)
        if(have STREQUAL "${wanted}${pins}")
            return()
        endif()
    endif()

    message(STATUS "Fetching ${suite} ${arch} packages for ${root}: ${wanted}")
    get_filename_component(fetch "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../scripts/dev/fetch-debs.sh"
        ABSOLUTE)
    execute_process(COMMAND "${fetch}" ${suite} ${arch} "${debs}" ${fetched}
        RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "Could not download ${wanted} from Debian ${suite} (${arch}); "
            "scripts/dev/fetch-debs.sh says why above.")
    endif()
    foreach(pin IN LISTS pinned_debs)
        string(REGEX REPLACE "=.*" "" deb_file "${pin}")
        string(REGEX REPLACE ".*=" "" deb_sha256 "${pin}")
        file(SHA256 "${debs}/${deb_file}" have_sha256)
        if(NOT have_sha256 STREQUAL deb_sha256)
            message(FATAL_ERROR "${debs}/${deb_file} has SHA256 ${have_sha256}; "
                "the build record ${record} pins ${deb_sha256}")
        endif()
    endforeach()

    file(REMOVE_RECURSE "${root}")
    set(unpacked)
    foreach(package IN LISTS fetched)
        # package or package=version (a file name has an epoch's colon as %3a)
        string(FIND "${package}" "=" eq)
        if(eq EQUAL -1)
            set(name "${package}")
            set(version "*")
        else()
            string(SUBSTRING "${package}" 0 ${eq} name)
            math(EXPR eq "${eq} + 1")
            string(SUBSTRING "${package}" ${eq} -1 version)
            string(REPLACE ":" "%3a" version "${version}")
        endif()
        file(GLOB deb "${debs}/${name}_${version}_${arch}.deb" "${debs}/${name}_${version}_all.deb")
        list(SORT deb COMPARE NATURAL)
        list(GET deb -1 deb)
        string(APPEND unpacked "${deb}\n")
        execute_process(COMMAND dpkg-deb -x "${deb}" "${root}" COMMAND_ERROR_IS_FATAL ANY)
        if(NOT EXISTS "${root}/DEBIAN")
            execute_process(COMMAND dpkg-deb -e "${deb}" "${root}/DEBIAN"
                COMMAND_ERROR_IS_FATAL ANY)
        endif()
    endforeach()

    # Links such as usr/lib/<triplet>/libm.so -> /lib/<triplet>/libm.so.6
    # would point into this machine's root; make them point inside the tree.
    file(GLOB_RECURSE links LIST_DIRECTORIES false "${root}/*")
    foreach(link IN LISTS links)
        if(IS_SYMLINK "${link}")
            file(READ_SYMLINK "${link}" target)
            if(IS_ABSOLUTE "${target}")
                get_filename_component(dir "${link}" DIRECTORY)
                file(RELATIVE_PATH target "${dir}" "${root}${target}")
                file(REMOVE "${link}")
                file(CREATE_LINK "${target}" "${link}" SYMBOLIC)
            endif()
        endif()
    endforeach()
    # From Debian 13 on, packages install into /usr only and /lib is
    # base-files' link to usr/lib.
    if(NOT EXISTS "${root}/lib" AND IS_DIRECTORY "${root}/usr/lib")
        file(CREATE_LINK usr/lib "${root}/lib" SYMBOLIC)
    endif()
    file(WRITE "${root}/.debs" "${unpacked}")
    file(WRITE "${stamp}" "${wanted}${pins}")
endfunction()

function(rtu_sysroot_compiler var compiler lang sysroot triplet)
    # Debian's compilers search their own C library headers (the cross
    # compilers' /usr/<triplet>/include, the native /usr/include) even with
    # --sysroot, and libstdc++'s headers #include_next the C library's. So
    # the standard directories are dropped and given again in the compiler's
    # own order, libstdc++'s and the compiler's first, the sysroot's C library
    # headers last. A header newer than the sysroot's glibc (such as
    # <sys/single_threaded.h>) is then not found, as on the old release.
    if(lang STREQUAL "CXX")
        set(x c++)
    else()
        set(x c)
    endif()
    execute_process(COMMAND ${compiler} -x${x} -E -v /dev/null
        OUTPUT_QUIET ERROR_VARIABLE out COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE ".*#include <...> search starts here:\n(.*)End of search list.*"
        "\\1" out "${out}")
    string(REGEX REPLACE "[ \t]*\n[ \t]*" ";" dirs "${out}")
    execute_process(COMMAND ${compiler} -print-file-name=include
        OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    get_filename_component(gcc_dir "${gcc_include}" DIRECTORY)
    get_filename_component(gcc_dir "${gcc_dir}" REALPATH)

    set(args --sysroot=${sysroot} -nostdinc)
    foreach(dir IN LISTS dirs)
        string(STRIP "${dir}" dir)
        if(dir STREQUAL "")
            continue()
        endif()
        get_filename_component(real "${dir}" REALPATH)
        string(FIND "${real}" "${gcc_dir}/" in_gcc_dir)
        if(real MATCHES "/c\\+\\+/" OR in_gcc_dir EQUAL 0)
            list(APPEND args -isystem "${real}")
        endif()
    endforeach()
    list(APPEND args
        -isystem "${sysroot}/usr/include/${triplet}"
        -isystem "${sysroot}/usr/include"
        # The start files (crt1.o, ...) and libc.so come from the sysroot too,
        # not from the compiler's own C library.
        -B "${sysroot}/usr/lib/${triplet}/"
        -L "${sysroot}/usr/lib/${triplet}"
        -L "${sysroot}/lib/${triplet}")
    set(${var} ${compiler} ${args} PARENT_SCOPE)
endfunction()

# rtu_debian_cross_toolchain(<arch> <triplet> <processor> <qemu>)
#   What a cross toolchain file sets: Debian 12's cross compilers for
#   <triplet>, Debian 11's C library for <arch> as their sysroot, and
#   qemu-user (<qemu>) on that sysroot to run what they build.
macro(rtu_debian_cross_toolchain arch triplet processor qemu)
    set(CMAKE_SYSTEM_NAME Linux)
    set(CMAKE_SYSTEM_PROCESSOR ${processor})
    set(RTU_DEB_ARCH ${arch} CACHE STRING "Debian architecture of the programs")

    set(RTU_SYSROOT_SUITE bullseye)
    rtu_debian_root(RTU_SYSROOT ${RTU_SYSROOT_SUITE} ${arch} libc6 libc6-dev linux-libc-dev)
    rtu_sysroot_compiler(CMAKE_C_COMPILER ${triplet}-gcc C "${RTU_SYSROOT}" ${triplet})
    rtu_sysroot_compiler(CMAKE_CXX_COMPILER ${triplet}-g++ CXX "${RTU_SYSROOT}" ${triplet})

    # Appended, not set: libraries built inside the build tree must stay visible.
    list(APPEND CMAKE_FIND_ROOT_PATH "${RTU_SYSROOT}")
    set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
    set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
    set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
    set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

    set(CMAKE_CROSSCOMPILING_EMULATOR ${qemu} -L "${RTU_SYSROOT}")
endmacro()

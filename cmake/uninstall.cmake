# The uninstall target: removes what `cmake --install` put in place, as the
# build tree's install_manifest.txt lists it, and the directories it made for
# this project alone. The manifest names the final paths, also after a staged
# install (DESTDIR=...), so the same DESTDIR must be given here: the staged
# copies are removed, never the live ones. Below a DESTDIR every directory
# left empty goes too; elsewhere only the project's own (its doc directory
# and what is under it),
# since bin/ or man1/ are shared with everything else.
#   cmake -DMANIFEST=<build>/install_manifest.txt -DOWN_NAME=<package> -P uninstall.cmake

if(NOT EXISTS "${MANIFEST}")
    message(FATAL_ERROR "Nothing to uninstall: ${MANIFEST} is missing (it is written by cmake --install)")
endif()

set(stage "$ENV{DESTDIR}")
file(STRINGS "${MANIFEST}" installed)
set(dirs)
foreach(file IN LISTS installed)
    set(path "${stage}${file}")
    if(EXISTS "${path}" OR IS_SYMLINK "${path}")
        message(STATUS "Removing ${path}")
        file(REMOVE "${path}")
    endif()
    get_filename_component(dir "${path}" DIRECTORY)
    list(APPEND dirs "${dir}")
endforeach()

# Deepest first, so that a parent is empty when its turn comes.
list(REMOVE_DUPLICATES dirs)
set(candidates)
foreach(dir IN LISTS dirs)
    set(chain)
    while(NOT dir STREQUAL "/" AND NOT dir STREQUAL "")
        if(stage)
            get_filename_component(real_stage "${stage}" REALPATH)
            get_filename_component(real_dir "${dir}" REALPATH)
            if(real_dir STREQUAL real_stage)
                break()
            endif()
            list(APPEND candidates "${dir}")
        else()
            # The project's own directory, and those made under it (licenses/).
            list(APPEND chain "${dir}")
            get_filename_component(name "${dir}" NAME)
            if(name STREQUAL OWN_NAME)
                list(APPEND candidates ${chain})
                set(chain)
            endif()
        endif()
        get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
endforeach()
list(REMOVE_DUPLICATES candidates)
list(SORT candidates ORDER DESCENDING)
foreach(dir IN LISTS candidates)
    file(GLOB left "${dir}/*" "${dir}/.*")
    if(IS_DIRECTORY "${dir}" AND NOT left)
        message(STATUS "Removing ${dir}/")
        file(REMOVE_RECURSE "${dir}")
    endif()
endforeach()

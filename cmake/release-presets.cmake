# Prints, one a line, the configure presets a release is built from: every
# visible preset in CMakePresets.json that builds for a Debian architecture
# through a toolchain file of its own (directly or through the presets it
# inherits). A preset added for a new architecture is part of the next
# release without a change here.
#   cmake -P cmake/release-presets.cmake

cmake_minimum_required(VERSION 3.25)

file(READ "${CMAKE_CURRENT_LIST_DIR}/../CMakePresets.json" presets)
string(JSON count LENGTH "${presets}" configurePresets)
math(EXPR last "${count} - 1")

# The index of the configure preset called <name>, in <var>.
function(preset_index var name)
    foreach(i RANGE ${last})
        string(JSON n GET "${presets}" configurePresets ${i} name)
        if(n STREQUAL name)
            set(${var} ${i} PARENT_SCOPE)
            return()
        endif()
    endforeach()
    message(FATAL_ERROR "CMakePresets.json: no configure preset ${name}")
endfunction()

# <var> is true when preset <i> or one it inherits names a toolchain file.
function(has_toolchain var i)
    string(JSON file ERROR_VARIABLE none GET "${presets}" configurePresets ${i} toolchainFile)
    if(NOT none)
        set(${var} TRUE PARENT_SCOPE)
        return()
    endif()
    string(JSON type ERROR_VARIABLE none TYPE "${presets}" configurePresets ${i} inherits)
    set(parents)
    if(type STREQUAL "STRING")
        string(JSON parents GET "${presets}" configurePresets ${i} inherits)
    elseif(type STREQUAL "ARRAY")
        string(JSON n LENGTH "${presets}" configurePresets ${i} inherits)
        math(EXPR n "${n} - 1")
        foreach(k RANGE ${n})
            string(JSON p GET "${presets}" configurePresets ${i} inherits ${k})
            list(APPEND parents "${p}")
        endforeach()
    endif()
    foreach(parent IN LISTS parents)
        preset_index(j "${parent}")
        has_toolchain(found ${j})
        if(found)
            set(${var} TRUE PARENT_SCOPE)
            return()
        endif()
    endforeach()
    set(${var} FALSE PARENT_SCOPE)
endfunction()

foreach(i RANGE ${last})
    string(JSON hidden ERROR_VARIABLE none GET "${presets}" configurePresets ${i} hidden)
    if(hidden)
        continue()
    endif()
    has_toolchain(found ${i})
    if(found)
        string(JSON name GET "${presets}" configurePresets ${i} name)
        # message() writes to standard error; the list is the script's output.
        execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${name}")
    endif()
endforeach()

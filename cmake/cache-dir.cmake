# rtu_cache_dir(<var>)
#   Sets <var> to the download cache directory, as scripts/dev/cache-dir.sh
#   prints it for every script and test too.

include_guard(GLOBAL)

function(rtu_cache_dir var)
    execute_process(COMMAND "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../scripts/dev/cache-dir.sh"
        OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(${var} "${dir}" PARENT_SCOPE)
endfunction()

# The lint checks (label lint): shellcheck, pyflakes3, clang-format and
# clang-tidy over the whole source tree, and the planted faults that show they
# catch what they are for. They check sources, not programs, so only the
# default preset turns them on (RTU_LINT), where the inner loop and the native
# stage run them. clang-tidy reads the build's compile_commands.json, which
# the default preset writes (CMAKE_EXPORT_COMPILE_COMMANDS).
option(RTU_LINT "Check every shell script, Python program and C++ source of the tree" OFF)
if(NOT RTU_LINT)
    return()
endif()

# The fuzzers build only in the sanitize preset, with clang's -fsanitize=fuzzer.
# Here their sources are plain C++ with the programs' headers, never built,
# so that the compile database holds them for clang-tidy.
add_library(lint_fuzzers OBJECT EXCLUDE_FROM_ALL
    ${PROJECT_SOURCE_DIR}/fuzz/fuzz_command_line.cpp
    ${PROJECT_SOURCE_DIR}/fuzz/fuzz_reply_path.cpp)
target_compile_features(lint_fuzzers PRIVATE cxx_std_20)
target_link_libraries(lint_fuzzers PRIVATE modbus::modbus)

add_test(NAME lint
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/dev/lint.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
add_test(NAME lint_catches COMMAND ${PROJECT_SOURCE_DIR}/scripts/dev/lint-plants.sh ${PROJECT_BINARY_DIR})
set_tests_properties(lint lint_catches PROPERTIES LABELS lint TIMEOUT 300)
# lint.sh exits 77 when a checker is missing: a skip, unless the tests are
# required (scripts/test.sh), where it fails.
if(NOT RTU_TESTS_REQUIRED)
    set_tests_properties(lint lint_catches PROPERTIES SKIP_RETURN_CODE 77)
endif()

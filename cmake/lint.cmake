# The lint checks (label lint): shellcheck and pyflakes3 over the whole source
# tree, and the planted faults that show they catch what they are for. They
# check sources, not programs, so only the default preset turns them on
# (RTU_LINT), where the inner loop and the native stage run them.
option(RTU_LINT "Check every shell script and Python program of the tree" OFF)
if(NOT RTU_LINT)
    return()
endif()

add_test(NAME lint COMMAND ${PROJECT_SOURCE_DIR}/scripts/dev/lint.sh ${PROJECT_SOURCE_DIR})
add_test(NAME lint_catches COMMAND ${PROJECT_SOURCE_DIR}/scripts/dev/lint-plants.sh)
set_tests_properties(lint lint_catches PROPERTIES LABELS lint TIMEOUT 300)
# lint.sh exits 77 when a checker is missing: a skip, unless the tests are
# required (scripts/test.sh), where it fails.
if(NOT RTU_TESTS_REQUIRED)
    set_tests_properties(lint lint_catches PROPERTIES SKIP_RETURN_CODE 77)
endif()

# The Windows build's tests run under Wine (scripts/wine-run.sh) in a prefix
# of the build folder's own. Each test program is one CTest entry with a
# timeout: starting Wine costs a second or two, once per program rather than
# once per test case.
set(ORV_WINEPREFIX ${PROJECT_BINARY_DIR}/wine CACHE PATH "Wine prefix of the Windows tests")
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh ${ORV_WINEPREFIX})
# The test folders whose programs are portable as they are.
set(ORV_WINDOWS_TEST_DIRS photon dispatch locations market trackers handlers)

function(orv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} orv_test_support GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()

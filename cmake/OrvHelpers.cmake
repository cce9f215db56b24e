# orv_library(NAME SOURCES... [DEPS targets...])
#   A subsystem library orv_NAME with src/ as its include root, so that code
#   includes "photon/parser.h", "dispatch/dispatch.h" and so on.
function(orv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(orv_${name} STATIC ${ARG_SOURCES})
  target_include_directories(orv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(orv_${name} PUBLIC ${ARG_DEPS})
endfunction()

# orv_test(NAME SOURCES... [DEPS targets...])
#   A GoogleTest executable NAME registered with CTest, one CTest entry per test,
#   each labelled NAME (so `ctest -L` can pick one program's tests).
function(orv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} orv_test_support GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS ${name})
endfunction()

# orv_bench(NAME SOURCES... [DEPS targets...])
#   A Google Benchmark executable built into <build>/bench/NAME.
function(orv_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# The CTest resource lock of every test that sends to or captures on the
# loopback game port (lo, UDP 5056): with one name for all of them `ctest -j`
# never runs two at once. tests/game_port_lock.py checks that they hold it.
set(ORV_GAME_PORT_LOCK orvane-lo5056)

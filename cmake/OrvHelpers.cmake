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

# orv_tsan_test(NAME)
#   NAME tests a threaded module: its tests also carry the label "tsan", and
#   the target tsan_tests builds it, so that `make test-tsan` builds and runs
#   under ThreadSanitizer exactly the programs marked so. gtest_discover_tests
#   cannot give a test two labels, so a file CTest reads after the discovered
#   tests adds the second one.
function(orv_tsan_test name)
  if(WIN32)
    return()
  endif()
  if(NOT TARGET tsan_tests)
    add_custom_target(tsan_tests)
  endif()
  add_dependencies(tsan_tests ${name})
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_tsan_label.cmake)
  file(WRITE ${file} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${name};tsan\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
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

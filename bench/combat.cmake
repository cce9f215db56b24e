orv_bench(bench_combat SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_combat.cpp DEPS orv_trackers orv_dispatch orv_photon)
# The fight is encoded with the tests' Photon byte builders.
target_include_directories(bench_combat PRIVATE ${CMAKE_SOURCE_DIR}/tests)

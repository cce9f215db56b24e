orv_bench(bench_photon SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_photon.cpp DEPS orv_photon)
# The benchmark builds its traffic with the tests' byte builders.
target_include_directories(bench_photon PRIVATE ${CMAKE_SOURCE_DIR}/tests)

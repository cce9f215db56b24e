orv_bench(bench_photon SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_photon.cpp DEPS orv_photon)
# The benchmark builds its traffic with the tests' byte builders.
target_include_directories(bench_photon PRIVATE ${CMAKE_SOURCE_DIR}/tests)

# The value model against a flat tape of tagged slots, on health batches.
orv_bench(bench_value_model SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_value_model.cpp DEPS orv_photon)
target_include_directories(bench_value_model PRIVATE ${CMAKE_SOURCE_DIR}/tests)

# The whole replay path against a bare libpcap read; the capture is written
# at start with the sample generator's encoders.
if(TARGET orv_replay_lib AND TARGET orv_samplegen_lib)
  orv_bench(bench_replay SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_replay.cpp DEPS orv_replay_lib orv_samplegen_lib)
endif()

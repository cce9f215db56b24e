# The proof-of-work solver's hash rate next to OpenSSL's one-shot SHA-256.
find_package(OpenSSL REQUIRED)
orv_bench(bench_pow SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_pow.cpp DEPS orv_pow OpenSSL::Crypto)

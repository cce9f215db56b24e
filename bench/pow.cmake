# The proof-of-work solver's hash rate next to OpenSSL's one-shot SHA-256.
find_package(OpenSSL REQUIRED)
orv_bench(bench_pow SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_pow.cpp DEPS orv_pow OpenSSL::Crypto)
# The solver's rate as a plain program, built for Windows too (tests/windows).
add_executable(pow_rate ${CMAKE_SOURCE_DIR}/bench/pow_rate.cpp)
target_link_libraries(pow_rate PRIVATE orv_pow)
set_target_properties(pow_rate PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)

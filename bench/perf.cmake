# The five everyday figures of the daemon in one run, each beside its
# reference: run bench/perf.sh (report only).
add_executable(bench_perf ${CMAKE_CURRENT_LIST_DIR}/perf.cpp)
target_link_libraries(bench_perf PRIVATE qova_testsupport qova_config qova_platform qova_api qova_auth qova_store)
add_dependencies(bench_perf qova)

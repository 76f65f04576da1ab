# The daemon's peak memory under hostile bursts at the sign-in route: a
# fresh qova serve per burst (report only).
add_executable(bench_auth_bursts ${CMAKE_CURRENT_LIST_DIR}/auth_bursts.cpp)
target_link_libraries(bench_auth_bursts PRIVATE qova_testsupport qova_config qova_platform PkgConfig::HTTPLIB)
target_compile_definitions(bench_auth_bursts PRIVATE QOVA_BENCH_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_auth_bursts qova)

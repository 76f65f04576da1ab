# The daemon's footprint and start time: runs the built qova serve on a
# temporary home (report only).
add_executable(bench_daemon ${CMAKE_CURRENT_LIST_DIR}/daemon.cpp)
target_link_libraries(bench_daemon PRIVATE qova_testsupport qova_config qova_platform PkgConfig::HTTPLIB)
target_compile_definitions(bench_daemon PRIVATE QOVA_BENCH_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_daemon qova)

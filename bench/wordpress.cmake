# One WordPress site provisioned through the built daemon on a temporary
# home, from Debian's package onto the real MariaDB (report only; needs root
# and Debian's nginx, php-fpm, MariaDB and wordpress).
add_executable(bench_wordpress ${CMAKE_CURRENT_LIST_DIR}/wordpress.cpp)
target_link_libraries(bench_wordpress PRIVATE qova_testsupport qova_config qova_platform)
target_compile_definitions(bench_wordpress PRIVATE QOVA_BENCH_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_wordpress qova)

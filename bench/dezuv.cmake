# A whole stack of 20 lean sites: Up to healthy and Down, beside starting the
# same nginx and php-fpm by hand from the same rendered files (report only;
# needs root and Debian's nginx and php-fpm).
add_executable(bench_dezuv ${CMAKE_CURRENT_LIST_DIR}/dezuv.cpp)
target_link_libraries(bench_dezuv PRIVATE qova_testsupport qova_dezuv qova_platform)

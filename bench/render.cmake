# Rendering the whole tree for 1,000 sites (report only).
if(NOT TARGET benchmark::benchmark)
  find_package(benchmark REQUIRED)
endif()
add_executable(bench_render ${CMAKE_CURRENT_LIST_DIR}/render.cpp)
target_link_libraries(bench_render PRIVATE qova_engine qova_config benchmark::benchmark)

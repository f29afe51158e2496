# Cost of building the route and chain tables, paid at every start of the console program.
add_executable(registry_bench ${CMAKE_CURRENT_SOURCE_DIR}/registry_bench.cpp)
target_link_libraries(registry_bench PRIVATE vantorix_engine_registry benchmark::benchmark)

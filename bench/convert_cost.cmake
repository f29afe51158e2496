# What `vantorix convert` costs beyond start-up and its engine: a conversion through a test pack
# whose wrapper only copies its input, against that wrapper run directly and `vantorix --version`.
include(${CMAKE_CURRENT_LIST_DIR}/frontend_support.cmake)
if(TARGET bench_real_support AND TARGET vantorix_test_origin)
  add_executable(convert_cost_bench ${CMAKE_CURRENT_LIST_DIR}/convert_cost_bench.cpp)
  target_link_libraries(convert_cost_bench PRIVATE bench_real_support vantorix_test_origin
                        benchmark::benchmark fmt::fmt)
  target_compile_definitions(convert_cost_bench PRIVATE VANTORIX_PROGRAM="$<TARGET_FILE:vantorix_for_tests>")
  add_dependencies(convert_cost_bench vantorix_for_tests)
endif()

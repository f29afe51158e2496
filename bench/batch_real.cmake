# `vantorix batch` of 200 real image conversions against the same vips commands under
# `xargs -P` at the same parallelism. Shares frontend_support.* with the front-end benchmark.
include(${CMAKE_CURRENT_LIST_DIR}/frontend_support.cmake)
if(TARGET bench_real_support AND TARGET vantorix_scheduler)
  add_executable(batch_real_bench ${CMAKE_CURRENT_LIST_DIR}/batch_real_bench.cpp)
  target_link_libraries(batch_real_bench PRIVATE bench_real_support vantorix_scheduler
                        benchmark::benchmark)
  target_compile_definitions(batch_real_bench PRIVATE VANTORIX_PROGRAM="$<TARGET_FILE:vantorix_for_tests>")
  add_dependencies(batch_real_bench vantorix_for_tests vantorix-sign-manifest)
endif()

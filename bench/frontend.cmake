# `vantorix convert` of a small PNG to WebP through the development origin's real bin/vips,
# against the same vips command run directly. Skips with a line when vips is missing.
include(${CMAKE_CURRENT_LIST_DIR}/frontend_support.cmake)
if(TARGET bench_real_support)
  add_executable(frontend_bench ${CMAKE_CURRENT_LIST_DIR}/frontend_bench.cpp)
  target_link_libraries(frontend_bench PRIVATE bench_real_support benchmark::benchmark)
  target_compile_definitions(frontend_bench PRIVATE VANTORIX_PROGRAM="$<TARGET_FILE:vantorix_for_tests>")
  add_dependencies(frontend_bench vantorix_for_tests vantorix-sign-manifest)
endif()

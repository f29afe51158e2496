# Extraction through the development origin against bsdtar alone, and how long a stopped
# extraction takes to end.
include(${CMAKE_CURRENT_LIST_DIR}/frontend_support.cmake)
if(TARGET bench_real_support AND TARGET vantorix_test_support)
  add_executable(extract_bench ${CMAKE_CURRENT_LIST_DIR}/extract_bench.cpp)
  target_link_libraries(extract_bench PRIVATE bench_real_support vantorix_test_support vantorix_platform
                        benchmark::benchmark fmt::fmt)
  target_compile_definitions(extract_bench PRIVATE
    VANTORIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VANTORIX_SIGNER="$<TARGET_FILE:vantorix-sign-manifest>"
    VANTORIX_PROGRAM="$<TARGET_FILE:vantorix_for_tests>")
  add_dependencies(extract_bench vantorix_for_tests vantorix-sign-manifest)
endif()

# What the real-conversion benchmarks share (frontend_support.*); included by their fragments,
# whichever comes first, and once more by the fragment glob.
if(TARGET bench_real_support OR NOT TARGET vantorix_for_tests OR NOT TARGET vantorix-sign-manifest)
  return()
endif()
add_library(bench_real_support STATIC ${CMAKE_CURRENT_LIST_DIR}/frontend_support.cpp)
target_link_libraries(bench_real_support PUBLIC fmt::fmt benchmark::benchmark)
target_include_directories(bench_real_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(bench_real_support PRIVATE
  VANTORIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  VANTORIX_SIGNER="$<TARGET_FILE:vantorix-sign-manifest>"
  VANTORIX_PROGRAM="$<TARGET_FILE:vantorix_for_tests>")

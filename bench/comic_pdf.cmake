# A comic book to PDF through the development origin (archives and images packs) against
# bsdtar and img2pdf alone on the same pages.
include(${CMAKE_CURRENT_LIST_DIR}/frontend_support.cmake)
if(TARGET bench_real_support)
  add_executable(comic_pdf_bench ${CMAKE_CURRENT_LIST_DIR}/comic_pdf_bench.cpp)
  target_link_libraries(comic_pdf_bench PRIVATE bench_real_support benchmark::benchmark fmt::fmt)
  target_compile_definitions(comic_pdf_bench PRIVATE
    VANTORIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VANTORIX_SIGNER="$<TARGET_FILE:vantorix-sign-manifest>"
    VANTORIX_PROGRAM="$<TARGET_FILE:vantorix_for_tests>")
  add_dependencies(comic_pdf_bench vantorix_for_tests vantorix-sign-manifest)
endif()

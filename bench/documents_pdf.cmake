# Long documents to PDF through the development origin's documents pack against LibreOffice
# on its own. Slow (minutes): scripts/bench runs it only when it is named.
include(${CMAKE_CURRENT_LIST_DIR}/frontend_support.cmake)
if(TARGET bench_real_support)
  add_executable(documents_pdf_bench ${CMAKE_CURRENT_LIST_DIR}/documents_pdf_bench.cpp)
  target_link_libraries(documents_pdf_bench PRIVATE bench_real_support benchmark::benchmark fmt::fmt)
  target_compile_definitions(documents_pdf_bench PRIVATE
    VANTORIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VANTORIX_SIGNER="$<TARGET_FILE:vantorix-sign-manifest>"
    VANTORIX_PROGRAM="$<TARGET_FILE:vantorix_for_tests>")
  add_dependencies(documents_pdf_bench vantorix_for_tests vantorix-sign-manifest)
endif()

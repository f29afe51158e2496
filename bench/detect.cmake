# Detection speed against a bare read loop and against libmagic, on one generated corpus.
pkg_check_modules(LIBMAGIC REQUIRED IMPORTED_TARGET libmagic)
add_executable(detect_bench ${CMAKE_CURRENT_SOURCE_DIR}/detect_bench.cpp)
target_link_libraries(detect_bench PRIVATE vantorix_formats PkgConfig::LIBMAGIC benchmark::benchmark)

# Pack installation over loopback HTTPS against tar and sha256sum of the same archive.
add_executable(install_bench ${CMAKE_CURRENT_SOURCE_DIR}/install_bench.cpp)
target_link_libraries(install_bench PRIVATE vantorix_pack_manager vantorix_pack_manager_testing
  benchmark::benchmark)

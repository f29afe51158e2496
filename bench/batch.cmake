# Batch scaling across permit counts, through the test origin's packs.
if(TARGET vantorix_orchestrator AND TARGET vantorix_test_origin)
  add_executable(batch_bench ${CMAKE_CURRENT_LIST_DIR}/batch_bench.cpp)
  target_link_libraries(batch_bench PRIVATE vantorix_orchestrator vantorix_test_origin
                        benchmark::benchmark)
  target_include_directories(batch_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  vantorix_trust_test_key(batch_bench)  # its origin is signed with the test key
endif()

# run_engine of a wrapper that exits at once, against starting and waiting for it directly.
if(TARGET vantorix_scheduler)
  add_executable(engine_runner_bench ${CMAKE_CURRENT_LIST_DIR}/engine_runner_bench.cpp)
  target_link_libraries(engine_runner_bench PRIVATE vantorix_scheduler benchmark::benchmark)
  target_compile_definitions(engine_runner_bench PRIVATE VANTORIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

# Start-up of the console program for two catalogue commands, against a program that does
# nothing (the floor), measured side by side in one run.
if(TARGET vantorix)
  add_executable(startup_floor ${CMAKE_CURRENT_LIST_DIR}/startup_floor.cpp)
  add_executable(startup_bench ${CMAKE_CURRENT_LIST_DIR}/startup_bench.cpp)
  target_link_libraries(startup_bench PRIVATE benchmark::benchmark fmt::fmt)
  target_compile_definitions(startup_bench PRIVATE
    VANTORIX_PROGRAM="$<TARGET_FILE:vantorix>"
    STARTUP_FLOOR_PROGRAM="$<TARGET_FILE:startup_floor>")
  add_dependencies(startup_bench vantorix startup_floor)
endif()

# vantorix_module(NAME SOURCES a.cpp b.cpp DEPS other_module ...)
# Makes the static library vantorix_NAME ("-" becomes "_"); headers are included as
# "NAME/header.h" from src/.
function(vantorix_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  string(REPLACE "-" "_" target "vantorix_${name}")
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} fmt::fmt Threads::Threads)
endfunction()

# vantorix_trust_test_key(TARGET ...): the programs trust the build tree's test signing key,
# which signs the test pack origins, instead of the configured signer's key.
function(vantorix_trust_test_key)
  set_target_properties(${ARGN} PROPERTIES VANTORIX_TRUSTS_TEST_KEY ON)
endfunction()

# vantorix_test(NAME SOURCES a_test.cpp ... DEPS libs ... [LABELS label ...] [TIMEOUT seconds])
# A GoogleTest program registered with ctest, one ctest entry per test. It trusts the test
# signing key. A test that hangs fails after TIMEOUT seconds: 120 unless given, 600 for the
# label "load".
function(vantorix_test name)
  if(NOT VANTORIX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    if("load" IN_LIST ARG_LABELS)
      set(ARG_TIMEOUT 600)
    else()
      set(ARG_TIMEOUT 120)
    endif()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  vantorix_trust_test_key(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    VANTORIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VANTORIX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# qv_layer(name SOURCES file... USES target...): the static library qv_<name>
# of one folder, linked only to what that folder may use (see the layer list
# in the top CMakeLists.txt; tools/check_layers.py checks the includes).
function(qv_layer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;USES" ${ARGN})
  add_library(qv_${name} STATIC ${ARG_SOURCES})
  qv_target_defaults(qv_${name})
  target_link_libraries(qv_${name} PUBLIC ${ARG_USES})
endfunction()

# qv_test_folder(name SOURCES file... [LIBS target...] [TIMEOUT s]): one
# GoogleTest program test_<name> of the folder's test files, linked to the
# libraries of what it tests (LIBS) and the test support. Its tests carry the
# label <name>, so a lane can pick folders (ctest -L).
function(qv_test_folder name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(test_${name} ${ARG_SOURCES})
  qv_target_defaults(test_${name})
  target_link_libraries(test_${name} PRIVATE ${ARG_LIBS} qv_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(test_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # A cross build's tests start the target's programs through the emulator
  # (tests/support/process.cpp).
  set(env "")
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    string(JOIN " " emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
    set(env ENVIRONMENT "QV_TEST_EMULATOR=${emulator}")
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${name} ${env})
endfunction()

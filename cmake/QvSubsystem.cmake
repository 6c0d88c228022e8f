# qv_subsystem(name [EXCLUDE file...]): an object library qv_<name> of every
# .cpp file in the current folder, part of the qv_core archive.
function(qv_subsystem name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  add_library(qv_${name} OBJECT ${sources})
  qv_target_defaults(qv_${name})
  set_property(GLOBAL APPEND PROPERTY QV_CORE_OBJECT_LIBS qv_${name})
  foreach(lib IN LISTS ARG_LIBS)
    set_property(GLOBAL APPEND PROPERTY QV_CORE_LINK_LIBS ${lib})
  endforeach()
endfunction()

# qv_test_folder(name): one GoogleTest program test_<name> of every
# *_test.cpp file in the current folder. Its tests carry the label <name>, so
# a lane can pick folders (ctest -L).
function(qv_test_folder name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  qv_target_defaults(test_${name})
  target_link_libraries(test_${name} PRIVATE qv_test_support qv_sim qv_core ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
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

# GoogleTest for the tests. A native build uses Debian's installed libraries
# (libgtest-dev, libgmock-dev); a cross build compiles Debian's googletest
# sources (/usr/src/googletest) for the target, since the installed
# libraries are the build host's. Both give GTest::gtest, GTest::gmock and
# GTest::gtest_main.
set(QV_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "googletest sources built for a cross target")
if(CMAKE_CROSSCOMPILING)
  if(NOT EXISTS ${QV_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "cross build: googletest sources not found in ${QV_GTEST_SOURCE_DIR} (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${QV_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()

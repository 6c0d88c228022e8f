# GoogleTest for the tests. A native build uses Debian's installed libraries
# (libgtest-dev, libgmock-dev). A cross build uses the target's own copies of
# them where multiarch installed them (libgtest-dev:armhf, :arm64; the cross
# lanes do), found only in the target's library folder, and otherwise
# compiles Debian's googletest sources (/usr/src/googletest) for the target,
# since the build host's libraries cannot be linked there. All ways give
# GTest::gtest, GTest::gmock and GTest::gtest_main.
set(QV_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "googletest sources built for a cross target")
if(CMAKE_CROSSCOMPILING)
  # Only the target's folder: the host's GTestConfig must never be taken.
  find_package(GTest CONFIG QUIET NO_DEFAULT_PATH
    PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/cmake/GTest NO_CMAKE_FIND_ROOT_PATH)
  if(GTest_FOUND AND TARGET GTest::gmock)
    message(STATUS "GoogleTest: the target's libraries (${GTest_DIR})")
  else()
    if(NOT EXISTS ${QV_GTEST_SOURCE_DIR}/CMakeLists.txt)
      message(FATAL_ERROR "cross build: googletest sources not found in ${QV_GTEST_SOURCE_DIR} (Debian package googletest)")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(${QV_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  endif()
else()
  find_package(GTest REQUIRED)
endif()

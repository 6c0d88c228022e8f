# libyuv (Debian libyuv-dev, no pkg-config file): the offline decoder's
# video conversion and the benchmark's rotation peer. Optional: a build
# without it (a Pi that builds only the viewer) leaves both out; the test
# build needs it.
find_path(QV_YUV_INCLUDE_DIR libyuv.h)
find_library(QV_YUV_LIBRARY yuv)
if(QV_YUV_INCLUDE_DIR AND QV_YUV_LIBRARY)
  add_library(qv_yuv INTERFACE)
  target_include_directories(qv_yuv INTERFACE ${QV_YUV_INCLUDE_DIR})
  target_link_libraries(qv_yuv INTERFACE ${QV_YUV_LIBRARY})
elseif(QV_BUILD_TESTS)
  message(FATAL_ERROR "libyuv not found (libyuv-dev): the tests need the offline decoder's --video")
else()
  message(STATUS "libyuv not found: quillon_decode without --video, no rotation peer in the benchmark")
endif()

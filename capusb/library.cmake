# libcapusb.so: the capture-device code as a shared library for any program.
# Same sources as the viewer's qv_capusb, with the library's resource table
# and CAPUSB_LIBRARY_BUILD defined. Exports exactly the CAPUSB_ functions
# (hidden visibility plus a version script) and needs nothing but the C
# runtime: the code uses header-only C++ only, is compiled without
# exceptions, RTTI and thread-safe statics (their runtime support lives in
# libstdc++), and is linked by the C driver.
include(GNUInstallDirs)

add_library(capusb SHARED ${capusb_sources} ${QV_LIBRARY_RESOURCE_SOURCES})
# The sanitizer lanes add their flags to every target; this library must
# not pull in the sanitizer runtimes, so it starts from a clean slate.
set_property(TARGET capusb PROPERTY COMPILE_OPTIONS "")
set_property(TARGET capusb PROPERTY LINK_OPTIONS "")
qv_target_defaults(capusb)
target_compile_definitions(capusb PRIVATE CAPUSB_LIBRARY_BUILD=1)
target_compile_options(capusb PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
  -fno-asynchronous-unwind-tables)
set_target_properties(capusb PROPERTIES
  OUTPUT_NAME capusb
  LINKER_LANGUAGE C
  C_VISIBILITY_PRESET hidden
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/capusb.map)
target_link_options(capusb PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/capusb.map
  -Wl,--no-undefined
  -Wl,--as-needed
  -static-libgcc)

# pkg-config file, relocatable: its prefix is found from its own place, so
# an install into any prefix (cmake --install --prefix) works unchanged.
file(RELATIVE_PATH capusb_pc_to_prefix
  "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" capusb_pc_to_prefix "${capusb_pc_to_prefix}")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/capusb.pc.in ${CMAKE_BINARY_DIR}/capusb.pc @ONLY)

install(TARGETS capusb LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT capusb)
install(FILES ${PROJECT_SOURCE_DIR}/include/capusb.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT capusb)
install(FILES ${CMAKE_BINARY_DIR}/capusb.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT capusb)

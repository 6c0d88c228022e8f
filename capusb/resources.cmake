# Resource tables of the two builds, generated at build time by the packer
# in tools/resource_packer from the images in resources/. The packer is a
# Python 3 script, so it runs on the build host also when cross-compiling.
#
# QV_BOARD_IMAGES_DIR: a folder with the board's own images to pack instead
# of our development images (see the README). Files are looked up by
# identifier: 200001.hex or 200001.fw (firmware for 512-byte packets),
# 200002.hex or 200002.fw (1024-byte packets), 300001.bit, 300002.bit,
# 300003.bit, 400001.bit or 400001.bin. A file missing there falls back to
# the development image.
set(QV_BOARD_IMAGES_DIR "" CACHE PATH "Folder of the board's own images to pack instead of the development images")

find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(qv_packer ${PROJECT_SOURCE_DIR}/tools/resource_packer/pack_resources.py)
set(qv_res ${PROJECT_SOURCE_DIR}/resources)
set(qv_dev ${qv_res}/dev)

# qv_image(<var> <id> <dev kind> <dev file> <board candidates as kind:name>...)
function(qv_image var id dev_kind dev_file)
  set(chosen "${dev_kind}:${dev_file}")
  if(QV_BOARD_IMAGES_DIR)
    set(found FALSE)
    foreach(candidate IN LISTS ARGN)
      string(REPLACE ":" ";" parts "${candidate}")
      list(GET parts 0 kind)
      list(GET parts 1 name)
      if(NOT found AND EXISTS "${QV_BOARD_IMAGES_DIR}/${name}")
        set(chosen "${kind}:${QV_BOARD_IMAGES_DIR}/${name}")
        set(found TRUE)
      endif()
    endforeach()
    if(NOT found)
      message(STATUS "board images: no image for ${id} in ${QV_BOARD_IMAGES_DIR}, using the development image")
    endif()
  endif()
  set(${var} "${id}=${chosen}" PARENT_SCOPE)
endfunction()

qv_image(qv_fw512 0x200001 fw ${qv_dev}/fx2_fw_512.fw hex:200001.hex fw:200001.fw)
qv_image(qv_fw1024 0x200002 fw ${qv_dev}/fx2_fw_1024.fw hex:200002.hex fw:200002.fw)
qv_image(qv_bit1 0x300001 bit ${qv_dev}/fpga_mode1.bit bit:300001.bit)
qv_image(qv_bit2 0x300002 bit ${qv_dev}/fpga_test_pattern.bit bit:300002.bit)
qv_image(qv_bit3 0x300003 bit ${qv_dev}/fpga_mode3.bit bit:300003.bit)
qv_image(qv_extra 0x400001 bit ${qv_dev}/fpga_idle.bit bit:400001.bit raw:400001.bin)

# The images the viewer starts a real board with (both firmware builds, both
# capture designs). Those still taken from resources/dev/ are named at
# configure time, and the viewer built with them says so when it starts
# (QV_VIEWER_DEVELOPMENT_IMAGES, identifiers without 0x, space-separated):
# a real board would run them and stay stuck.
set(qv_development_images "")
foreach(spec IN ITEMS ${qv_fw512} ${qv_fw1024} ${qv_bit1} ${qv_bit3})
  string(FIND "${spec}" ":${qv_dev}/" at)
  if(NOT at EQUAL -1)
    string(REGEX REPLACE "^0x([0-9A-Fa-f]+)=.*$" "\\1" id "${spec}")
    list(APPEND qv_development_images ${id})
  endif()
endforeach()
if(qv_development_images AND NOT QV_BOARD_IMAGES_DIR)
  message(WARNING "No board images given (QV_BOARD_IMAGES_DIR): rpi_quillon_view carries the "
    "development images, which only the simulated board runs; a real board would stay stuck "
    "on them. See the README, \"On a Raspberry Pi with the board\".")
elseif(qv_development_images)
  list(JOIN qv_development_images ", " qv_missing)
  message(WARNING "QV_BOARD_IMAGES_DIR=${QV_BOARD_IMAGES_DIR} holds no image for ${qv_missing}: "
    "rpi_quillon_view carries the development images for these, which only the simulated "
    "board runs.")
endif()
list(JOIN qv_development_images " " qv_development_images)
set(QV_VIEWER_DEVELOPMENT_IMAGES "${qv_development_images}" CACHE INTERNAL "")

# The graphics image: the committed overlay artwork (512 x 512, 8-bit grey,
# rows top first; tools/artwork renders it).
set(qv_graphics "0x100002=png:${qv_res}/graphics_image.png")

set(qv_common ${qv_fw512} ${qv_fw1024} ${qv_bit1} ${qv_bit2} ${qv_bit3})
set(qv_viewer_images ${qv_common} ${qv_graphics})
set(qv_library_images ${qv_common} ${qv_extra})

function(qv_image_files out)
  set(files ${qv_packer})
  foreach(spec IN LISTS ARGN)
    string(REGEX REPLACE "^[^=]*=[a-z]+:" "" path "${spec}")
    if(IS_ABSOLUTE "${path}")
      list(APPEND files "${path}")
    endif()
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

qv_image_files(qv_viewer_deps ${qv_viewer_images})
qv_image_files(qv_library_deps ${qv_library_images})

set(qv_viewer_table ${CMAKE_CURRENT_BINARY_DIR}/resource_table_viewer.cpp)
set(qv_library_table ${CMAKE_CURRENT_BINARY_DIR}/resource_table_library.cpp)
add_custom_command(OUTPUT ${qv_viewer_table}
  COMMAND ${Python3_EXECUTABLE} ${qv_packer} table ${qv_viewer_table} ${qv_viewer_images}
  DEPENDS ${qv_viewer_deps}
  COMMENT "Packing the viewer's resource table" VERBATIM)
add_custom_command(OUTPUT ${qv_library_table}
  COMMAND ${Python3_EXECUTABLE} ${qv_packer} table ${qv_library_table} ${qv_library_images}
  DEPENDS ${qv_library_deps}
  COMMENT "Packing the library's resource table" VERBATIM)

set(QV_VIEWER_RESOURCE_SOURCES ${qv_viewer_table})
set(QV_LIBRARY_RESOURCE_SOURCES ${qv_library_table})
# The packer, for the tests' round-trip check.
set(QV_RESOURCE_PACKER ${qv_packer} CACHE INTERNAL "")
set(QV_PYTHON ${Python3_EXECUTABLE} CACHE INTERNAL "")

# The library's table with the unpacker, for the test that checks it (the
# viewer's objects define the same symbols, so it cannot share a program
# with them).
add_library(qv_capusb_library_resources OBJECT EXCLUDE_FROM_ALL
  ${qv_library_table} ${CMAKE_CURRENT_SOURCE_DIR}/resources.cpp)
qv_target_defaults(qv_capusb_library_resources)

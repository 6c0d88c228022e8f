# Settings that depend on the target's word size.
#
# 32-bit targets (the armhf Pi): 64-bit file offsets and inode numbers
# (large-file interface). Without it glibc's 32-bit readdir() and stat()
# fail with EOVERFLOW on a directory entry or inode number that does not
# fit in 32 bits, which is what a 64-bit kernel hands out on ext4 to a
# process it does not know to be 32-bit (a program under qemu-user), and
# what any kernel hands out on file systems with 64-bit inode numbers. The
# device search walks directories, the simulator stats its files. time_t
# stays as the target's libraries have it (32 bits on Debian 12 armhf):
# ALSA's interface takes struct timespec.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64)
endif()

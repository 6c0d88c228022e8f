# 64-bit atomics. An ARMv6 build (Raspberry Pi 1 and Zero; Raspberry Pi OS
# builds for plain ARMv6, without the 64-bit exclusive load and store of
# ARMv6K) compiles std::atomic<uint64_t> operations into calls to libatomic
# (__atomic_load_8, __atomic_fetch_add_8, ...), which the C++ runtime does
# not provide. Where a 64-bit atomic does not link on its own, everything
# that uses them (qv_core, the platform back ends, the simulator) also links
# libatomic; elsewhere (x86-64, ARMv7, ARMv8)
# nothing changes. QV_ATOMIC_LIBS holds what to link.
include(CheckCXXSourceCompiles)

set(qv_atomic64_probe [[
#include <atomic>
#include <cstdint>
std::atomic<uint64_t> counter{0};
std::atomic<int64_t> stamp{0};
int main() {
  counter.fetch_add(1, std::memory_order_relaxed);
  uint64_t expected = 1;
  counter.compare_exchange_strong(expected, 2);
  stamp.store(3, std::memory_order_release);
  return static_cast<int>(counter.load(std::memory_order_acquire) + stamp.load());
}
]])

set(QV_ATOMIC_LIBS "")
check_cxx_source_compiles("${qv_atomic64_probe}" QV_ATOMIC64_LINKS)
if(NOT QV_ATOMIC64_LINKS)
  set(CMAKE_REQUIRED_LIBRARIES atomic)
  check_cxx_source_compiles("${qv_atomic64_probe}" QV_ATOMIC64_LINKS_WITH_LIBATOMIC)
  unset(CMAKE_REQUIRED_LIBRARIES)
  if(NOT QV_ATOMIC64_LINKS_WITH_LIBATOMIC)
    message(FATAL_ERROR "64-bit atomics link neither on their own nor with libatomic (install libatomic1)")
  endif()
  set(QV_ATOMIC_LIBS atomic)
  message(STATUS "64-bit atomics need libatomic: linking it")
endif()

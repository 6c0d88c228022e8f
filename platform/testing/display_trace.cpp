// The count of presentations, taken through the stand-in's swap observer.
#include "platform/testing/display_trace.h"

#include <atomic>

#include "platform/linux/display_standin.h"

namespace {

// Counts each buffer swap and then calls an optional observer, both from one hook installed during
// static initialisation.
std::atomic<uint64_t> g_presented{0};
std::atomic<PresentObserver> g_observer{nullptr};

void on_swap() {
  g_presented.fetch_add(1, std::memory_order_relaxed);
  // Loaded once, so the pointer tested is the one called even if another thread removes the
  // observer in between.
  if (PresentObserver observer = g_observer.load(std::memory_order_acquire)) observer();
}

[[maybe_unused]] const bool g_installed = [] {
  standin_set_swap_observer(on_swap);
  return true;
}();

}  // namespace

uint64_t standin_presented_frames() { return g_presented.load(std::memory_order_relaxed); }

void display_trace_on_present(PresentObserver observer) {
  g_observer.store(observer, std::memory_order_release);
}

// The stop hook the library's long operations consult (see stop_hook.h).
#include "capusb/stop_hook.h"

#include <atomic>

namespace {

std::atomic<CapusbStopFn> g_stop_hook{nullptr};

}  // namespace

void capusb_set_stop_hook(CapusbStopFn fn) { g_stop_hook.store(fn); }

bool capusb_stop_requested() {
  const CapusbStopFn fn = g_stop_hook.load();
  return fn != nullptr && fn() != 0;
}

// Stand-ins for the display calls the capture loop and the extraction make
// (display/layout.h, display/overlays.h, display/render_loop.h), for the
// kernel lane's statically linked guest.
#include "tests/kernel/guest_render_side.h"

#include <atomic>

#include "display/layout.h"
#include "display/overlays.h"
#include "display/render_loop.h"

namespace {
std::atomic<int32_t> g_layout{1};
std::atomic<int32_t> g_shown_mode{0};
}  // namespace

// Orientation 0: pictures come out upright.
std::atomic<int32_t> extraction_orientation{0};

void guest_set_screen_layout(int32_t layout) { g_layout = layout; }
int32_t guest_shown_colour_mode() { return g_shown_mode.load(); }

int32_t get_screen_layout() { return g_layout.load(); }
void set_shown_colour_mode(int32_t mode) { g_shown_mode = mode; }
void set_device_waiting(int32_t) {}

// Stand-in for the VideoCore host interface and dispmanx. On the target the
// element added here becomes a layer of the composited display and EGL draws
// into it; on this machine the element only records its size, and the EGL
// half of the stand-in (egl_standin.cpp) makes a surface of that size: an X
// window or an offscreen buffer, as QUILLON_DISPLAY says.
#include <X11/Xlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/bcm_host.h"
#include "platform/standin_state.h"

namespace {

constexpr uint32_t kDefaultWidth = 1280;
constexpr uint32_t kDefaultHeight = 720;
// The dispmanx source rectangle holds sizes in 16.16 fixed point.
constexpr unsigned long kMaxDimension = 65535;

std::once_flag g_x_once;
Display* g_x_display = nullptr;

std::atomic<uint32_t> g_next_element{1};
std::atomic<uint32_t> g_next_update{1};

int parse_dimension(const char* text, char** end, uint32_t* out) {
  if (*text < '0' || *text > '9') return 0;
  unsigned long v = std::strtoul(text, end, 10);
  if (v == 0 || v > kMaxDimension) return 0;
  *out = static_cast<uint32_t>(v);
  return 1;
}

}  // namespace

int parse_standin_display(const char* text, StandinDisplayConfig* out) {
  *out = StandinDisplayConfig{StandinSurface::none, 0, 0};
  if (text == nullptr || *text == '\0') return 1;
  if (std::strcmp(text, "x11") == 0) {
    out->kind = StandinSurface::x11;
    return 1;
  }
  static const char kOffscreen[] = "offscreen:";
  if (std::strncmp(text, kOffscreen, sizeof kOffscreen - 1) != 0) return 0;
  char* end = nullptr;
  uint32_t w = 0;
  uint32_t h = 0;
  if (!parse_dimension(text + sizeof kOffscreen - 1, &end, &w) || *end != 'x') return 0;
  if (!parse_dimension(end + 1, &end, &h) || *end != '\0') return 0;
  *out = StandinDisplayConfig{StandinSurface::offscreen, w, h};
  return 1;
}

_XDisplay* standin_x_display() {
  std::call_once(g_x_once, [] {
    // XOpenDisplay(NULL) with DISPLAY unset fails anyway; checking first
    // keeps a headless run from touching the X library's error paths.
    const char* name = std::getenv("DISPLAY");
    if (name != nullptr && *name != '\0') g_x_display = XOpenDisplay(nullptr);
  });
  return g_x_display;
}

int standin_resolve_display(StandinDisplayConfig* out) {
  const char* text = std::getenv("QUILLON_DISPLAY");
  if (!parse_standin_display(text, out)) {
    fprintf(stderr, "QUILLON_DISPLAY: expected x11 or offscreen:WIDTHxHEIGHT\n");
    return 0;
  }
  if (out->kind == StandinSurface::none) {
    if (standin_x_display() != nullptr) {
      out->kind = StandinSurface::x11;
    } else {
      *out = StandinDisplayConfig{StandinSurface::offscreen, kDefaultWidth, kDefaultHeight};
    }
  }
  if (out->kind == StandinSurface::x11) {
    Display* xd = standin_x_display();
    if (xd == nullptr) {
      fprintf(stderr, "QUILLON_DISPLAY=x11: no X display reachable\n");
      return 0;
    }
    out->width = static_cast<uint32_t>(DisplayWidth(xd, DefaultScreen(xd)));
    out->height = static_cast<uint32_t>(DisplayHeight(xd, DefaultScreen(xd)));
  }
  return 1;
}

void bcm_host_init() {}

int32_t graphics_get_display_size(uint16_t display_number, uint32_t* width, uint32_t* height) {
  StandinDisplayConfig config;
  if (display_number != 0 || !standin_resolve_display(&config)) return -1;
  *width = config.width;
  *height = config.height;
  return 0;
}

DISPMANX_DISPLAY_HANDLE_T vc_dispmanx_display_open(uint32_t device) { return device == 0 ? 1 : 0; }

DISPMANX_UPDATE_HANDLE_T vc_dispmanx_update_start(int32_t) { return g_next_update++; }

DISPMANX_ELEMENT_HANDLE_T vc_dispmanx_element_add(DISPMANX_UPDATE_HANDLE_T update,
                                                  DISPMANX_DISPLAY_HANDLE_T display, int32_t,
                                                  const VC_RECT_T* dest_rect,
                                                  DISPMANX_RESOURCE_HANDLE_T, const VC_RECT_T*,
                                                  DISPMANX_PROTECTION_T, VC_DISPMANX_ALPHA_T*,
                                                  DISPMANX_CLAMP_T*, DISPMANX_TRANSFORM_T) {
  if (update == 0 || display == 0 || dest_rect == nullptr) return 0;
  return g_next_element++;
}

int vc_dispmanx_update_submit_sync(DISPMANX_UPDATE_HANDLE_T update) { return update == 0 ? -1 : 0; }

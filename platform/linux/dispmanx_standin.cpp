// Stand-in for the VideoCore host interface and dispmanx. On the target the
// element added here becomes a layer of the composited display and EGL draws
// into it; on this machine the element only records its size, and the EGL
// half of the stand-in (egl_standin.cpp) makes a surface of that size: an X
// window, the whole screen of a display through KMS, or an offscreen buffer,
// as QUILLON_DISPLAY says.
#include <X11/Xlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/bcm_host.h"
#include "platform/display_release.h"
#include "platform/linux/kms_display.h"
#include "platform/linux/standin_state.h"

namespace {

constexpr uint32_t kDefaultWidth = 1280;
constexpr uint32_t kDefaultHeight = 720;
// The dispmanx source rectangle holds sizes in 16.16 fixed point.
constexpr unsigned long kMaxDimension = 65535;

std::once_flag g_x_once;
Display* g_x_display = nullptr;

std::atomic<bool> g_offscreen_default{false};
std::atomic<uint32_t> g_next_element{1};
std::atomic<uint32_t> g_next_update{1};

int parse_dimension(const char* text, char** end, uint32_t* out) {
  if (*text < '0' || *text > '9') return 0;
  unsigned long v = std::strtoul(text, end, 10);
  if (v == 0 || v > kMaxDimension) return 0;
  *out = static_cast<uint32_t>(v);
  return 1;
}

// "kms", "kms:CONNECTOR", "kms@WxH", "kms:CONNECTOR@WxH".
int parse_kms(const char* text, StandinDisplayConfig* out) {
  const char* at = std::strchr(text, '@');
  const char* name_end = at != nullptr ? at : text + std::strlen(text);
  if (*text == ':') {
    size_t length = static_cast<size_t>(name_end - (text + 1));
    if (length == 0 || length >= sizeof out->connector) return 0;
    std::memcpy(out->connector, text + 1, length);
    out->connector[length] = '\0';
  } else if (text != name_end) {
    return 0;
  }
  if (at != nullptr) {
    char* end = nullptr;
    if (!parse_dimension(at + 1, &end, &out->width) || *end != 'x') return 0;
    if (!parse_dimension(end + 1, &end, &out->height) || *end != '\0') return 0;
  }
  out->kind = StandinSurface::kms;
  return 1;
}

}  // namespace

int parse_standin_display(const char* text, StandinDisplayConfig* out) {
  *out = StandinDisplayConfig{StandinSurface::none, 0, 0, {}};
  if (text == nullptr || *text == '\0') return 1;
  if (std::strcmp(text, "x11") == 0) {
    out->kind = StandinSurface::x11;
    return 1;
  }
  if (std::strncmp(text, "kms", 3) == 0) {
    StandinDisplayConfig kms = *out;
    if (!parse_kms(text + 3, &kms)) return 0;
    *out = kms;
    return 1;
  }
  static const char kOffscreen[] = "offscreen:";
  if (std::strncmp(text, kOffscreen, sizeof kOffscreen - 1) != 0) return 0;
  char* end = nullptr;
  uint32_t w = 0;
  uint32_t h = 0;
  if (!parse_dimension(text + sizeof kOffscreen - 1, &end, &w) || *end != 'x') return 0;
  if (!parse_dimension(end + 1, &end, &h) || *end != '\0') return 0;
  *out = StandinDisplayConfig{StandinSurface::offscreen, w, h, {}};
  return 1;
}

void standin_default_to_offscreen() { g_offscreen_default = true; }

_XDisplay* standin_x_display() {
  std::call_once(g_x_once, [] {
    // XOpenDisplay(NULL) with DISPLAY unset fails anyway; checking first
    // keeps a headless run from touching the X library's error paths.
    const char* name = std::getenv("DISPLAY");
    if (name != nullptr && *name != '\0') g_x_display = XOpenDisplay(nullptr);
  });
  return g_x_display;
}

namespace {

// The KMS display of the setting, opened (kept open for the run); its mode's
// size becomes the display size.
int resolve_kms(StandinDisplayConfig* out, bool quiet, KmsOpenResult* result) {
  KmsRequest request{};
  std::memcpy(request.connector, out->connector, sizeof request.connector);
  request.width = out->width;
  request.height = out->height;
  *result = kms_open(request, quiet);
  if (*result != KmsOpenResult::ok) return 0;
  out->kind = StandinSurface::kms;
  kms_mode_size(&out->width, &out->height);
  return 1;
}

}  // namespace

int standin_resolve_display(StandinDisplayConfig* out) {
  const char* text = std::getenv("QUILLON_DISPLAY");
  if (!parse_standin_display(text, out)) {
    fprintf(stderr,
            "QUILLON_DISPLAY: expected x11, kms[:CONNECTOR][@WIDTHxHEIGHT] or offscreen:WIDTHxHEIGHT\n");
    return 0;
  }
  KmsOpenResult kms = KmsOpenResult::ok;
  if (out->kind == StandinSurface::none) {
    if (standin_x_display() != nullptr) {
      out->kind = StandinSurface::x11;
    } else if (g_offscreen_default) {
      *out = StandinDisplayConfig{StandinSurface::offscreen, kDefaultWidth, kDefaultHeight, {}};
    } else if (!resolve_kms(out, true, &kms)) {
      if (kms == KmsOpenResult::no_device || kms == KmsOpenResult::no_connected) {
        fprintf(stderr,
                "no display found (no X display, no connected display on /dev/dri/card*); choose "
                "one with QUILLON_DISPLAY=x11, kms[:CONNECTOR][@WIDTHxHEIGHT] or "
                "offscreen:WIDTHxHEIGHT\n");
      }
      return 0;
    }
  } else if (out->kind == StandinSurface::kms) {
    if (!resolve_kms(out, false, &kms)) return 0;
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

void platform_release_display() { kms_restore_console(); }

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
                                                  const VC_RECT_T* dest_rect, DISPMANX_RESOURCE_HANDLE_T,
                                                  const VC_RECT_T*, DISPMANX_PROTECTION_T,
                                                  VC_DISPMANX_ALPHA_T*, DISPMANX_CLAMP_T*,
                                                  DISPMANX_TRANSFORM_T) {
  if (update == 0 || display == 0 || dest_rect == nullptr) return 0;
  return g_next_element++;
}

int vc_dispmanx_update_submit_sync(DISPMANX_UPDATE_HANDLE_T update) { return update == 0 ? -1 : 0; }

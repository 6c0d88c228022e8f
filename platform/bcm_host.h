// The VideoCore host interface and the dispmanx calls the viewer makes, as
// our stand-in provides them on this machine. The names and types are the
// ones the display code uses on the target; the stand-in behind them opens
// a real surface through Mesa's EGL (platform/dispmanx_standin.cpp,
// platform/egl_standin.cpp).
#pragma once

#include <cstdint>

typedef uint32_t DISPMANX_DISPLAY_HANDLE_T;
typedef uint32_t DISPMANX_UPDATE_HANDLE_T;
typedef uint32_t DISPMANX_ELEMENT_HANDLE_T;
typedef uint32_t DISPMANX_RESOURCE_HANDLE_T;
typedef uint32_t DISPMANX_PROTECTION_T;
typedef uint32_t DISPMANX_TRANSFORM_T;

constexpr DISPMANX_PROTECTION_T DISPMANX_PROTECTION_NONE = 0;

struct VC_RECT_T {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
};

// Opaque records of the element call the viewer never fills in.
struct VC_DISPMANX_ALPHA_T;
struct DISPMANX_CLAMP_T;

// The native window the target's EGL accepts: a dispmanx element and the
// size of the surface to create on it. eglCreateWindowSurface keeps a
// pointer to it, so it must outlive the surface.
struct EGL_DISPMANX_WINDOW_T {
  DISPMANX_ELEMENT_HANDLE_T element;
  int width;
  int height;
};

// Main, first thing at start-up.
void bcm_host_init();

// Size of display `display_number` (only 0 exists). 0 on success, negative
// when the display cannot be reached.
int32_t graphics_get_display_size(uint16_t display_number, uint32_t* width, uint32_t* height);

// 0 on failure.
DISPMANX_DISPLAY_HANDLE_T vc_dispmanx_display_open(uint32_t device);
DISPMANX_UPDATE_HANDLE_T vc_dispmanx_update_start(int32_t priority);
DISPMANX_ELEMENT_HANDLE_T vc_dispmanx_element_add(DISPMANX_UPDATE_HANDLE_T update,
                                                  DISPMANX_DISPLAY_HANDLE_T display, int32_t layer,
                                                  const VC_RECT_T* dest_rect, DISPMANX_RESOURCE_HANDLE_T src,
                                                  const VC_RECT_T* src_rect, DISPMANX_PROTECTION_T protection,
                                                  VC_DISPMANX_ALPHA_T* alpha, DISPMANX_CLAMP_T* clamp,
                                                  DISPMANX_TRANSFORM_T transform);
// 0 on success.
int vc_dispmanx_update_submit_sync(DISPMANX_UPDATE_HANDLE_T update);

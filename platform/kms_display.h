// KMS display back end: the whole screen of a connected display, taken
// through the kernel's mode setting (DRM) with buffers from GBM, for a
// machine without a desktop. The EGL half of the display stand-in
// (egl_standin.cpp) drives it: the EGL display is made on kms_gbm_device(),
// the window surface on kms_create_surface(), and each eglSwapBuffers ends
// in kms_present().
//
// Presenting: the first presented buffer sets the CRTC (the connector's
// mode with that buffer); each later one is a page flip, queued once the
// previous flip's completion event has arrived. A present waits at most one
// refresh for that event; a buffer that would wait longer is not shown and
// goes straight back to GBM. A buffer goes back to GBM when the buffer after
// it is on the screen.
//
// Giving the display back: the CRTC's framebuffer and mode from before the
// first present (the console's) are saved when the display is opened and
// restored when the surface ends, and by kms_restore_console() from the
// ends of the process that run no teardown.
//
// Every DRM and GBM call goes through platform/drm_seam.h. One display per
// process, opened and closed by one thread at a time (the render thread);
// kms_restore_console() may come from any thread.
#pragma once

#include <cstdint>

struct gbm_device;
struct gbm_surface;

// What QUILLON_DISPLAY asks of the KMS back end: a connector by name
// ("HDMI-A-1"; empty: the first connected one) and a mode by size (0 x 0:
// the connector's preferred mode).
struct KmsRequest {
  char connector[32];
  uint32_t width;
  uint32_t height;
};

enum class KmsOpenResult {
  ok,
  no_device,     // no /dev/dri/card* device file
  no_connected,  // device files, but no connected display on any of them
  failed,        // anything else; the line saying why has been printed
};

// Opens the first /dev/dri/card* with a connected connector that matches the
// request, picks its mode and a CRTC, saves the CRTC's state and creates the
// GBM device. Already open: ok. The lines for no_device and no_connected are
// printed unless `quiet` (the caller then says it its own way).
KmsOpenResult kms_open(const KmsRequest& request, bool quiet);
bool kms_is_open();

// The chosen mode's size, the chosen connector's name ("HDMI-A-1") and the
// device file; only while open.
void kms_mode_size(uint32_t* width, uint32_t* height);
const char* kms_connector_name();
const char* kms_device_path();

gbm_device* kms_gbm_device();

// The one window surface, of the mode's size, in the pixel format of the EGL
// config (a GBM format code). nullptr, with a line, on failure.
gbm_surface* kms_create_surface(uint32_t format);

// After eglSwapBuffers on the surface: shows the buffer just finished.
// Returns 1 when it is shown or queued, 0 when it was dropped.
int kms_present();

// Before eglDestroySurface: waits (at most one refresh) for a queued flip,
// gives the screen back to what it showed before, and returns every buffer
// and framebuffer. After eglDestroySurface, kms_surface_destroyed() frees
// the GBM surface.
void kms_surface_ending();
void kms_surface_destroyed();

// After eglTerminate: the GBM device and the device file go; the next
// kms_open takes the display again.
void kms_close();

// Restores the saved CRTC if the display was taken and not yet given back.
// Safe from any thread; the back end then presents nothing more until it
// is closed.
void kms_restore_console();

// "HDMI-A-1" for connector type 11, number 1; "Unknown-N" for types this
// table does not know.
void kms_connector_type_name(uint32_t type, uint32_t type_id, char* out, unsigned size);

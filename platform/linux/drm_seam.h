// The one seam where the KMS display back end meets the kernel's display
// driver and the buffer allocator.
//
// Every DRM, GBM and poll call of platform/kms_display.cpp goes through the
// table returned by drm_calls(). Its defaults are the real ones (libdrm,
// libgbm, ::open, ::poll); tests put a fake display device behind it. Device
// paths are opened through it too, so a fake decides which cards exist.
#pragma once

#include <gbm.h>
#include <poll.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

struct DrmCalls {
  // Device files.
  int (*open_device)(const char* path);  // O_RDWR | O_CLOEXEC; -1 with errno
  int (*close_device)(int fd);
  int (*is_master)(int fd);   // 1 when this file may set modes
  int (*set_master)(int fd);  // 0 on success

  // Mode setting.
  drmModeResPtr (*get_resources)(int fd);
  void (*free_resources)(drmModeResPtr resources);
  drmModeConnectorPtr (*get_connector)(int fd, uint32_t connector_id);
  void (*free_connector)(drmModeConnectorPtr connector);
  drmModeEncoderPtr (*get_encoder)(int fd, uint32_t encoder_id);
  void (*free_encoder)(drmModeEncoderPtr encoder);
  drmModeCrtcPtr (*get_crtc)(int fd, uint32_t crtc_id);
  void (*free_crtc)(drmModeCrtcPtr crtc);
  int (*set_crtc)(int fd, uint32_t crtc_id, uint32_t fb_id, uint32_t x, uint32_t y, uint32_t* connectors,
                  int count, drmModeModeInfoPtr mode);
  int (*add_fb)(int fd, uint32_t width, uint32_t height, uint8_t depth, uint8_t bpp, uint32_t pitch,
                uint32_t bo_handle, uint32_t* fb_id);
  int (*rm_fb)(int fd, uint32_t fb_id);
  int (*page_flip)(int fd, uint32_t crtc_id, uint32_t fb_id, uint32_t flags, void* user_data);
  // Reads the device's pending events and calls the context's handlers.
  int (*handle_event)(int fd, drmEventContextPtr context);
  int (*poll)(pollfd* fds, nfds_t count, int timeout_ms);

  // Buffers.
  gbm_device* (*gbm_create_device)(int fd);
  void (*gbm_device_destroy)(gbm_device* device);
  gbm_surface* (*gbm_surface_create)(gbm_device* device, uint32_t width, uint32_t height, uint32_t format,
                                     uint32_t flags);
  void (*gbm_surface_destroy)(gbm_surface* surface);
  gbm_bo* (*gbm_surface_lock_front_buffer)(gbm_surface* surface);
  void (*gbm_surface_release_buffer)(gbm_surface* surface, gbm_bo* bo);
  uint32_t (*gbm_bo_get_width)(gbm_bo* bo);
  uint32_t (*gbm_bo_get_height)(gbm_bo* bo);
  uint32_t (*gbm_bo_get_stride)(gbm_bo* bo);
  uint32_t (*gbm_bo_get_handle)(gbm_bo* bo);  // the buffer's 32-bit GEM handle
};

// The table in use.
const DrmCalls& drm_calls();

// The real calls.
const DrmCalls& drm_real_calls();

// Replaces the table (kept by pointer, so it must outlive its use);
// nullptr restores the real calls.
void drm_set_calls(const DrmCalls* calls);

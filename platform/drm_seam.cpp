// The DRM seam's real calls: libdrm, libgbm and the system calls.
#include "platform/drm_seam.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace {

// Routes DRM, GBM and system calls through a replaceable table of function pointers, which
// drm_calls looks up afresh each time.
int open_device(const char* path) { return ::open(path, O_RDWR | O_CLOEXEC); }

uint32_t bo_handle(gbm_bo* bo) { return gbm_bo_get_handle(bo).u32; }

// Entries are matched by position, so their order must follow the fields of DrmCalls.
const DrmCalls kRealCalls{
    open_device,
    ::close,
    drmIsMaster,
    drmSetMaster,
    drmModeGetResources,
    drmModeFreeResources,
    drmModeGetConnector,
    drmModeFreeConnector,
    drmModeGetEncoder,
    drmModeFreeEncoder,
    drmModeGetCrtc,
    drmModeFreeCrtc,
    drmModeSetCrtc,
    drmModeAddFB,
    drmModeRmFB,
    drmModePageFlip,
    drmHandleEvent,
    ::poll,
    gbm_create_device,
    gbm_device_destroy,
    gbm_surface_create,
    gbm_surface_destroy,
    gbm_surface_lock_front_buffer,
    gbm_surface_release_buffer,
    gbm_bo_get_width,
    gbm_bo_get_height,
    gbm_bo_get_stride,
    bo_handle,
};

std::atomic<const DrmCalls*> g_calls{&kRealCalls};

}  // namespace

const DrmCalls& drm_calls() { return *g_calls.load(std::memory_order_acquire); }

const DrmCalls& drm_real_calls() { return kRealCalls; }

void drm_set_calls(const DrmCalls* calls) {
  // Only the pointer is stored, so the table must outlive its use. Release pairs with the acquire
  // in drm_calls, so a reader sees a table filled in beforehand; nullptr restores the real calls.
  g_calls.store(calls != nullptr ? calls : &kRealCalls, std::memory_order_release);
}

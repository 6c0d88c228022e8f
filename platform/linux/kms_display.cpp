// KMS display back end (see kms_display.h): connector, mode and CRTC choice,
// the saved console state, and presenting GBM buffers by mode set and page
// flips.
#include "platform/linux/kms_display.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/linux/drm_seam.h"

namespace {

constexpr int kMaxCards = 16;
constexpr int kMaxBuffers = 8;

struct CachedFb {
  gbm_bo* bo;
  uint32_t fb_id;
};

struct KmsState {
  bool open = false;
  int fd = -1;
  char device_path[32] = {};
  char connector_name[32] = {};
  uint32_t connector_id = 0;
  uint32_t crtc_id = 0;
  drmModeModeInfo mode{};
  gbm_device* device = nullptr;

  // The CRTC as it was when the display was opened.
  bool saved_valid = false;
  uint32_t saved_fb = 0;
  uint32_t saved_x = 0;
  uint32_t saved_y = 0;
  bool saved_mode_valid = false;
  drmModeModeInfo saved_mode{};

  gbm_surface* surface = nullptr;
  uint32_t format = 0;
  CachedFb fbs[kMaxBuffers] = {};
  bool crtc_set = false;      // the first present has taken the CRTC
  bool released = false;      // the console is back: present nothing more
  gbm_bo* shown = nullptr;    // on the screen
  gbm_bo* pending = nullptr;  // queued flip, its event not yet read
  bool failure_said = false;  // a present's failure is said once per surface
};

// Guards the state; kms_restore_console may come from another thread while
// the render thread presents (a present holds it for at most one refresh).
std::mutex g_mutex;
KmsState g_kms;

const char* const kConnectorTypes[] = {
    "Unknown", "VGA",       "DVI-I", "DVI-D", "DVI-A",     "Composite", "SVIDEO",
    "LVDS",    "Component", "DIN",   "DP",    "HDMI-A",    "HDMI-B",    "TV",
    "eDP",     "Virtual",   "DSI",   "DPI",   "Writeback", "SPI",       "USB",
};

int refresh_ms(const drmModeModeInfo& mode) {
  uint32_t hz = mode.vrefresh;
  if (hz == 0 && mode.htotal != 0 && mode.vtotal != 0) {
    hz = static_cast<uint32_t>((uint64_t{mode.clock} * 1000) / (uint64_t{mode.htotal} * mode.vtotal));
  }
  if (hz == 0) hz = 60;
  return static_cast<int>((1000 + hz - 1) / hz);
}

bool mode_matches(const drmModeModeInfo& m, const KmsRequest& request) {
  return m.hdisplay == request.width && m.vdisplay == request.height;
}

// The connector's mode for the request: its preferred mode (the first one
// when none is marked), or with a size the preferred mode if it has that
// size, else the first mode of that size. nullptr when there is none.
const drmModeModeInfo* choose_mode(const drmModeConnector& c, const KmsRequest& request) {
  const drmModeModeInfo* preferred = nullptr;
  for (int i = 0; i < c.count_modes; ++i) {
    if ((c.modes[i].type & DRM_MODE_TYPE_PREFERRED) != 0) {
      preferred = &c.modes[i];
      break;
    }
  }
  if (preferred == nullptr && c.count_modes > 0) preferred = &c.modes[0];
  if (request.width == 0) return preferred;
  if (preferred != nullptr && mode_matches(*preferred, request)) return preferred;
  for (int i = 0; i < c.count_modes; ++i) {
    if (mode_matches(c.modes[i], request)) return &c.modes[i];
  }
  return nullptr;
}

// The CRTC the connector's encoder drives now, else the first CRTC one of
// its encoders can drive. 0 when there is none.
uint32_t choose_crtc(int fd, const drmModeRes& res, const drmModeConnector& c) {
  const DrmCalls& drm = drm_calls();
  if (c.encoder_id != 0) {
    if (drmModeEncoderPtr e = drm.get_encoder(fd, c.encoder_id)) {
      uint32_t crtc = e->crtc_id;
      drm.free_encoder(e);
      if (crtc != 0) return crtc;
    }
  }
  for (int i = 0; i < c.count_encoders; ++i) {
    drmModeEncoderPtr e = drm.get_encoder(fd, c.encoders[i]);
    if (e == nullptr) continue;
    uint32_t possible = e->possible_crtcs;
    drm.free_encoder(e);
    for (int k = 0; k < res.count_crtcs && k < 32; ++k) {
      if ((possible & (1u << k)) != 0) return res.crtcs[k];
    }
  }
  return 0;
}

struct Search {
  bool any_device = false;
  bool any_connected = false;
  char connected_names[128] = {};  // connected connectors seen, for the line
  int open_errno = 0;              // a device file that exists but did not open
  char open_failed[32] = {};
};

void note_connected(Search* s, const char* name) {
  size_t used = std::strlen(s->connected_names);
  if (used + std::strlen(name) + 3 >= sizeof s->connected_names) return;
  if (used != 0) std::strcat(s->connected_names, ", ");
  std::strcat(s->connected_names, name);
}

// Looks through one open device for the requested connected connector.
// 1: chosen (g_kms filled), 0: nothing here, -1: failed with a line said.
int choose_on_device(int fd, const KmsRequest& request, Search* s) {
  const DrmCalls& drm = drm_calls();
  drmModeResPtr res = drm.get_resources(fd);
  if (res == nullptr) return 0;  // not a mode-setting device (a render-only card)
  int result = 0;
  for (int i = 0; i < res->count_connectors && result == 0; ++i) {
    drmModeConnectorPtr c = drm.get_connector(fd, res->connectors[i]);
    if (c == nullptr) continue;
    char name[32];
    kms_connector_type_name(c->connector_type, c->connector_type_id, name, sizeof name);
    if (c->connection == DRM_MODE_CONNECTED && c->count_modes > 0) {
      s->any_connected = true;
      note_connected(s, name);
      if (request.connector[0] == '\0' || std::strcmp(request.connector, name) == 0) {
        const drmModeModeInfo* mode = choose_mode(*c, request);
        uint32_t crtc = choose_crtc(fd, *res, *c);
        if (mode == nullptr) {
          const drmModeModeInfo* preferred = choose_mode(*c, KmsRequest{});
          fprintf(stderr, "kms: %s has no %ux%u mode (its preferred mode is %ux%u)\n", name, request.width,
                  request.height, preferred->hdisplay, preferred->vdisplay);
          result = -1;
        } else if (crtc == 0) {
          fprintf(stderr, "kms: no display controller (CRTC) can drive %s\n", name);
          result = -1;
        } else {
          g_kms.connector_id = c->connector_id;
          g_kms.crtc_id = crtc;
          g_kms.mode = *mode;
          std::snprintf(g_kms.connector_name, sizeof g_kms.connector_name, "%s", name);
          result = 1;
        }
      }
    }
    drm.free_connector(c);
  }
  drm.free_resources(res);
  return result;
}

void save_crtc() {
  const DrmCalls& drm = drm_calls();
  g_kms.saved_valid = false;
  drmModeCrtcPtr crtc = drm.get_crtc(g_kms.fd, g_kms.crtc_id);
  if (crtc == nullptr) return;
  g_kms.saved_valid = true;
  g_kms.saved_fb = crtc->buffer_id;
  g_kms.saved_x = crtc->x;
  g_kms.saved_y = crtc->y;
  g_kms.saved_mode_valid = crtc->mode_valid != 0;
  g_kms.saved_mode = crtc->mode;
  drm.free_crtc(crtc);
}

// Puts the saved CRTC state back, once per taking of the display; after it
// nothing more is presented on this surface. The caller holds the lock (or
// could not get it in time, at the end of the process).
void restore_locked() {
  const bool taken = g_kms.crtc_set && !g_kms.released;
  g_kms.released = true;
  if (!taken) return;
  const DrmCalls& drm = drm_calls();
  int rc;
  if (g_kms.saved_valid && g_kms.saved_fb != 0 && g_kms.saved_mode_valid) {
    rc = drm.set_crtc(g_kms.fd, g_kms.crtc_id, g_kms.saved_fb, g_kms.saved_x, g_kms.saved_y,
                      &g_kms.connector_id, 1, &g_kms.saved_mode);
  } else {
    // The CRTC was off before: off again.
    rc = drm.set_crtc(g_kms.fd, g_kms.crtc_id, 0, 0, 0, nullptr, 0, nullptr);
  }
  if (rc != 0) {
    fprintf(stderr, "kms: cannot give %s back to the console: %s\n", g_kms.connector_name,
            std::strerror(errno));
  }
}

bool format_depth(uint32_t format, uint8_t* depth, uint8_t* bpp) {
  switch (format) {
    case GBM_FORMAT_XRGB8888:
    case GBM_FORMAT_ARGB8888:
      *depth = 24;
      *bpp = 32;
      return true;
    case GBM_FORMAT_RGB565:
      *depth = 16;
      *bpp = 16;
      return true;
    default: return false;
  }
}

// The framebuffer of a buffer, added on first sight. 0 on failure.
uint32_t fb_for(gbm_bo* bo) {
  const DrmCalls& drm = drm_calls();
  CachedFb* free_slot = nullptr;
  for (CachedFb& f : g_kms.fbs) {
    if (f.bo == bo) return f.fb_id;
    if (f.bo == nullptr && free_slot == nullptr) free_slot = &f;
  }
  if (free_slot == nullptr) return 0;
  uint8_t depth = 0;
  uint8_t bpp = 0;
  format_depth(g_kms.format, &depth, &bpp);
  uint32_t fb = 0;
  // Without modifiers: some drivers refuse the "invalid" modifier that
  // drmModeAddFB2WithModifiers would pass for a linear buffer.
  if (drm.add_fb(g_kms.fd, drm.gbm_bo_get_width(bo), drm.gbm_bo_get_height(bo), depth, bpp,
                 drm.gbm_bo_get_stride(bo), drm.gbm_bo_get_handle(bo), &fb) != 0) {
    return 0;
  }
  *free_slot = CachedFb{bo, fb};
  return fb;
}

void release_bo(gbm_bo* bo) {
  if (bo != nullptr) drm_calls().gbm_surface_release_buffer(g_kms.surface, bo);
}

void on_flip(int, unsigned int, unsigned int, unsigned int, void* user_data) {
  if (user_data != &g_kms || g_kms.pending == nullptr) return;
  // The queued buffer is on the screen now; the one before it left it.
  release_bo(g_kms.shown);
  g_kms.shown = g_kms.pending;
  g_kms.pending = nullptr;
}

// Waits at most one refresh for the queued flip's event. true when no flip
// is queued any more.
bool wait_for_flip() {
  if (g_kms.pending == nullptr) return true;
  const DrmCalls& drm = drm_calls();
  pollfd p{g_kms.fd, POLLIN, 0};
  if (drm.poll(&p, 1, refresh_ms(g_kms.mode)) > 0 && (p.revents & POLLIN) != 0) {
    drmEventContext context{};
    context.version = 2;
    context.page_flip_handler = on_flip;
    drm.handle_event(g_kms.fd, &context);
  }
  return g_kms.pending == nullptr;
}

void say_present_failure(const char* what) {
  if (g_kms.failure_said) return;
  g_kms.failure_said = true;
  fprintf(stderr, "kms: cannot show the picture on %s (%s): %s\n", g_kms.connector_name, what,
          std::strerror(errno));
}

void forget_fbs() {
  const DrmCalls& drm = drm_calls();
  for (CachedFb& f : g_kms.fbs) {
    if (f.bo != nullptr) drm.rm_fb(g_kms.fd, f.fb_id);
    f = CachedFb{};
  }
}

}  // namespace

void kms_connector_type_name(uint32_t type, uint32_t type_id, char* out, unsigned size) {
  const char* name =
      type < sizeof kConnectorTypes / sizeof kConnectorTypes[0] ? kConnectorTypes[type] : "Unknown";
  std::snprintf(out, size, "%s-%u", name, type_id);
}

KmsOpenResult kms_open(const KmsRequest& request, bool quiet) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_kms.open) return KmsOpenResult::ok;
  g_kms = KmsState{};
  const DrmCalls& drm = drm_calls();
  Search search;
  for (int card = 0; card < kMaxCards; ++card) {
    char path[32];
    std::snprintf(path, sizeof path, "/dev/dri/card%d", card);
    int fd = drm.open_device(path);
    if (fd < 0) {
      if (errno != ENOENT && errno != ENODEV && errno != ENXIO) {
        search.any_device = true;
        if (search.open_errno == 0) {
          search.open_errno = errno;
          std::snprintf(search.open_failed, sizeof search.open_failed, "%s", path);
        }
      }
      continue;
    }
    search.any_device = true;
    int chosen = choose_on_device(fd, request, &search);
    if (chosen == 0) {
      drm.close_device(fd);
      continue;
    }
    if (chosen < 0) {
      drm.close_device(fd);
      return KmsOpenResult::failed;
    }
    std::snprintf(g_kms.device_path, sizeof g_kms.device_path, "%s", path);
    // Mode setting belongs to one program at a time (the DRM master): a
    // desktop holding the display keeps it.
    if (drm.is_master(fd) != 1 && drm.set_master(fd) != 0) {
      fprintf(stderr,
              "kms: %s is in use by another program (a desktop?); stop it, or draw in its window "
              "with QUILLON_DISPLAY=x11\n",
              path);
      drm.close_device(fd);
      return KmsOpenResult::failed;
    }
    g_kms.fd = fd;
    g_kms.device = drm.gbm_create_device(fd);
    if (g_kms.device == nullptr) {
      fprintf(stderr, "kms: cannot create a buffer device on %s\n", path);
      drm.close_device(fd);
      g_kms = KmsState{};
      return KmsOpenResult::failed;
    }
    save_crtc();
    g_kms.open = true;
    return KmsOpenResult::ok;
  }
  if (request.connector[0] != '\0' && search.any_connected) {
    fprintf(stderr, "kms: no connected connector %s (connected: %s)\n", request.connector,
            search.connected_names);
    return KmsOpenResult::failed;
  }
  if (search.open_errno != 0 && !search.any_connected) {
    fprintf(stderr, "kms: cannot open %s: %s\n", search.open_failed, std::strerror(search.open_errno));
    return KmsOpenResult::failed;
  }
  if (!search.any_device) {
    if (!quiet) fprintf(stderr, "kms: no display device (/dev/dri/card*)\n");
    return KmsOpenResult::no_device;
  }
  if (!quiet) fprintf(stderr, "kms: no connected display on /dev/dri/card*\n");
  return KmsOpenResult::no_connected;
}

bool kms_is_open() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_kms.open;
}

void kms_mode_size(uint32_t* width, uint32_t* height) {
  std::lock_guard<std::mutex> lock(g_mutex);
  *width = g_kms.open ? g_kms.mode.hdisplay : 0;
  *height = g_kms.open ? g_kms.mode.vdisplay : 0;
}

const char* kms_connector_name() { return g_kms.connector_name; }

const char* kms_device_path() { return g_kms.device_path; }

gbm_device* kms_gbm_device() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_kms.device;
}

gbm_surface* kms_create_surface(uint32_t format) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_kms.open || g_kms.surface != nullptr) return nullptr;
  uint8_t depth = 0;
  uint8_t bpp = 0;
  if (!format_depth(format, &depth, &bpp)) {
    fprintf(stderr, "kms: the EGL config's pixel format 0x%08x cannot be shown\n", format);
    return nullptr;
  }
  g_kms.surface = drm_calls().gbm_surface_create(g_kms.device, g_kms.mode.hdisplay, g_kms.mode.vdisplay,
                                                 format, GBM_BO_USE_SCANOUT | GBM_BO_USE_RENDERING);
  if (g_kms.surface == nullptr) {
    fprintf(stderr, "kms: cannot create a %ux%u buffer surface on %s\n", g_kms.mode.hdisplay,
            g_kms.mode.vdisplay, g_kms.device_path);
    return nullptr;
  }
  g_kms.format = format;
  g_kms.crtc_set = false;
  g_kms.released = false;
  g_kms.shown = g_kms.pending = nullptr;
  g_kms.failure_said = false;
  return g_kms.surface;
}

int kms_present() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_kms.surface == nullptr) return 0;
  const DrmCalls& drm = drm_calls();
  gbm_bo* bo = drm.gbm_surface_lock_front_buffer(g_kms.surface);
  if (bo == nullptr) {
    say_present_failure("no finished buffer");
    return 0;
  }
  if (g_kms.released) {
    release_bo(bo);
    return 0;
  }
  uint32_t fb = fb_for(bo);
  if (fb == 0) {
    say_present_failure("framebuffer");
    release_bo(bo);
    return 0;
  }
  if (!g_kms.crtc_set) {
    if (drm.set_crtc(g_kms.fd, g_kms.crtc_id, fb, 0, 0, &g_kms.connector_id, 1, &g_kms.mode) != 0) {
      say_present_failure("mode set");
      release_bo(bo);
      return 0;
    }
    g_kms.crtc_set = true;
    g_kms.shown = bo;
    return 1;
  }
  if (!wait_for_flip()) {
    // The screen has not taken the previous buffer within a refresh: this
    // one is skipped rather than holding the render loop up longer.
    release_bo(bo);
    return 0;
  }
  if (drm.page_flip(g_kms.fd, g_kms.crtc_id, fb, DRM_MODE_PAGE_FLIP_EVENT, &g_kms) != 0) {
    say_present_failure("page flip");
    release_bo(bo);
    return 0;
  }
  g_kms.pending = bo;
  return 1;
}

void kms_surface_ending() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_kms.surface == nullptr) return;
  wait_for_flip();
  restore_locked();
  // The console's framebuffer is on the screen now (the mode set replaces a
  // flip whose event never came): every buffer goes back.
  forget_fbs();
  release_bo(g_kms.pending);
  release_bo(g_kms.shown);
  g_kms.pending = g_kms.shown = nullptr;
}

void kms_surface_destroyed() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_kms.surface == nullptr) return;
  drm_calls().gbm_surface_destroy(g_kms.surface);
  g_kms.surface = nullptr;
}

void kms_close() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_kms.open) return;
  const DrmCalls& drm = drm_calls();
  if (g_kms.surface != nullptr) {
    // A surface never destroyed: give the screen back all the same.
    restore_locked();
    forget_fbs();
    drm.gbm_surface_destroy(g_kms.surface);
  }
  drm.gbm_device_destroy(g_kms.device);
  drm.close_device(g_kms.fd);
  g_kms = KmsState{};
}

void kms_restore_console() {
  // A present holds the lock for at most a refresh; a render thread stuck
  // elsewhere does not hold it. Should it not come in time, the restore is
  // made all the same: the ending process must not keep the console dark.
  bool locked = g_mutex.try_lock();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  while (!locked && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    locked = g_mutex.try_lock();
  }
  if (g_kms.open) restore_locked();
  if (locked) g_mutex.unlock();
}

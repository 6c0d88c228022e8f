// EGL half of the display stand-in.
//
// The display code is written for the target's EGL, which takes
// EGL_DEFAULT_DISPLAY for the composited display and a dispmanx element
// record (EGL_DISPMANX_WINDOW_T) as native window. Mesa's EGL knows neither:
// its default display is whatever EGL_PLATFORM names, and its window
// surfaces want an X window id. So that the display code stays exactly what
// the target needs, this file defines the few EGL entry points whose meaning
// differs (eglGetDisplay, eglChooseConfig, eglCreateWindowSurface,
// eglSwapBuffers, eglDestroySurface) and forwards them to Mesa's own
// through dlsym(RTLD_NEXT). The program links these definitions statically,
// so its own calls bind here; every other EGL and GL call goes straight to
// Mesa. What each one changes:
//   - eglGetDisplay(EGL_DEFAULT_DISPLAY): the X11 display of the process's
//     X connection, the GBM device of the KMS back end, or Mesa's
//     surfaceless platform for offscreen, chosen by QUILLON_DISPLAY
//     (explicitly, so EGL_PLATFORM never has to be set).
//   - eglChooseConfig: offscreen surfaces are pbuffers, so EGL_WINDOW_BIT is
//     asked for as EGL_PBUFFER_BIT; on KMS a config the display can scan
//     out (32-bit XRGB or ARGB) comes first.
//   - eglCreateWindowSurface(element record): an X window of the record's
//     size, a GBM surface of the KMS mode's size, or a pbuffer.
//   - eglSwapBuffers: writes the snapshot and tells the swap observer; an
//     offscreen swap also waits for the rendering to finish, as a real
//     presentation would; on KMS the finished buffer goes to the screen
//     (kms_present).
//   - eglDestroySurface, eglTerminate: on KMS the screen goes back to the
//     console before the surface's buffers go, and the device is closed.
//   - eglTerminate: keeps Mesa's driver (and the LLVM it pulls in) loaded,
//     so that a restart's new set-up does not load it again and leak
//     reports can still name the driver's frames at exit.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES/gl.h>
#include <dlfcn.h>
#include <gbm.h>
#include <link.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/bcm_host.h"
#include "platform/linux/kms_display.h"
#include "platform/linux/snapshot_png.h"
#include "platform/linux/standin_state.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

template <typename F>
F next_egl(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct RealEgl {
  PFNEGLGETDISPLAYPROC get_display;
  PFNEGLCHOOSECONFIGPROC choose_config;
  PFNEGLCREATEWINDOWSURFACEPROC create_window_surface;
  PFNEGLSWAPBUFFERSPROC swap_buffers;
  PFNEGLDESTROYSURFACEPROC destroy_surface;
  PFNEGLTERMINATEPROC terminate;
};

const RealEgl& real_egl() {
  static const RealEgl real{
      next_egl<PFNEGLGETDISPLAYPROC>("eglGetDisplay"),
      next_egl<PFNEGLCHOOSECONFIGPROC>("eglChooseConfig"),
      next_egl<PFNEGLCREATEWINDOWSURFACEPROC>("eglCreateWindowSurface"),
      next_egl<PFNEGLSWAPBUFFERSPROC>("eglSwapBuffers"),
      next_egl<PFNEGLDESTROYSURFACEPROC>("eglDestroySurface"),
      next_egl<PFNEGLTERMINATEPROC>("eglTerminate"),
  };
  return real;
}

constexpr int kMaxTracked = 8;
constexpr size_t kPathSize = 4096;

struct TrackedDisplay {
  EGLDisplay display;
  StandinSurface kind;
};

struct TrackedSurface {
  EGLSurface surface;
  StandinSurface kind;
  unsigned long x_window;
  uint32_t width;
  uint32_t height;
  uint64_t swaps;
  uint64_t snapshot_frame;  // 0: none
  uint64_t snapshot_every;  // 0: only the one snapshot
  char snapshot_path[kPathSize];
};

std::mutex g_track_mutex;
TrackedDisplay g_displays[kMaxTracked];
TrackedSurface g_surfaces[kMaxTracked];
std::atomic<StandinSwapObserver> g_swap_observer{nullptr};

StandinSurface kind_of(EGLDisplay display) {
  std::lock_guard<std::mutex> lock(g_track_mutex);
  for (const TrackedDisplay& d : g_displays) {
    if (d.display == display && display != EGL_NO_DISPLAY) return d.kind;
  }
  return StandinSurface::none;
}

void remember_display(EGLDisplay display, StandinSurface kind) {
  std::lock_guard<std::mutex> lock(g_track_mutex);
  TrackedDisplay* free_slot = nullptr;
  for (TrackedDisplay& d : g_displays) {
    if (d.display == display) {
      d.kind = kind;
      return;
    }
    if (d.display == EGL_NO_DISPLAY && free_slot == nullptr) free_slot = &d;
  }
  if (free_slot != nullptr) *free_slot = TrackedDisplay{display, kind};
}

TrackedSurface* find_surface_locked(EGLSurface surface) {
  for (TrackedSurface& s : g_surfaces) {
    if (s.surface == surface && surface != EGL_NO_SURFACE) return &s;
  }
  return nullptr;
}

void read_snapshot_settings(TrackedSurface* s) {
  s->snapshot_frame = 0;
  s->snapshot_every = 0;
  s->snapshot_path[0] = '\0';
  const char* path = std::getenv("QUILLON_SNAPSHOT");
  if (path == nullptr || *path == '\0') return;
  if (std::strlen(path) + 6 >= kPathSize) {
    fprintf(stderr, "QUILLON_SNAPSHOT: path too long\n");
    return;
  }
  std::strcpy(s->snapshot_path, path);
  s->snapshot_frame = 1;
  const char* frame = std::getenv("QUILLON_SNAPSHOT_FRAME");
  if (frame != nullptr && *frame != '\0') {
    char* end = nullptr;
    unsigned long long n = std::strtoull(frame, &end, 10);
    if (*end != '\0' || n == 0 || frame[0] == '-') {
      fprintf(stderr, "QUILLON_SNAPSHOT_FRAME: expected a frame number from 1\n");
    } else {
      s->snapshot_frame = n;
    }
  }
  const char* every = std::getenv("QUILLON_SNAPSHOT_EVERY");
  if (every != nullptr && *every != '\0') {
    char* end = nullptr;
    unsigned long long n = std::strtoull(every, &end, 10);
    if (*end != '\0' || every[0] == '-') {
      fprintf(stderr, "QUILLON_SNAPSHOT_EVERY: expected a number of frames\n");
    } else {
      s->snapshot_every = n;
    }
  }
}

bool snapshot_due(const TrackedSurface& s) {
  if (s.snapshot_frame == 0 || s.swaps < s.snapshot_frame) return false;
  if (s.swaps == s.snapshot_frame) return true;
  return s.snapshot_every != 0 && (s.swaps - s.snapshot_frame) % s.snapshot_every == 0;
}

void write_snapshot(const TrackedSurface& s) {
  size_t bytes = static_cast<size_t>(s.width) * s.height * 4;
  std::unique_ptr<uint8_t[]> rgba(new (std::nothrow) uint8_t[bytes]);
  if (!rgba) return;
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, static_cast<GLsizei>(s.width), static_cast<GLsizei>(s.height), GL_RGBA, GL_UNSIGNED_BYTE,
               rgba.get());
  // Written beside the path and renamed over it, so that a reader polling
  // the path (repeated snapshots) never sees a half-written picture.
  char part[kPathSize + 8];
  snprintf(part, sizeof part, "%s.part", s.snapshot_path);
  if (!write_snapshot_png(part, rgba.get(), s.width, s.height) || std::rename(part, s.snapshot_path) != 0) {
    fprintf(stderr, "snapshot: cannot write %s\n", s.snapshot_path);
  }
}

unsigned long create_x_window(EGLDisplay display, EGLConfig config, uint32_t width, uint32_t height) {
  Display* xd = standin_x_display();
  if (xd == nullptr) return 0;
  EGLint visual_id = 0;
  eglGetConfigAttrib(display, config, EGL_NATIVE_VISUAL_ID, &visual_id);
  XVisualInfo wanted{};
  wanted.visualid = static_cast<VisualID>(visual_id);
  int count = 0;
  XVisualInfo* info = visual_id != 0 ? XGetVisualInfo(xd, VisualIDMask, &wanted, &count) : nullptr;
  int screen = DefaultScreen(xd);
  Window root = RootWindow(xd, screen);
  Visual* visual = info != nullptr ? info->visual : DefaultVisual(xd, screen);
  int depth = info != nullptr ? info->depth : DefaultDepth(xd, screen);
  if (info != nullptr) XFree(info);
  XSetWindowAttributes attributes{};
  attributes.colormap = XCreateColormap(xd, root, visual, AllocNone);
  attributes.background_pixel = 0;
  attributes.border_pixel = 0;
  Window window = XCreateWindow(xd, root, 0, 0, width, height, 0, depth, InputOutput, visual,
                                CWColormap | CWBackPixel | CWBorderPixel, &attributes);
  XStoreName(xd, window, "quillon viewer");
  XMapWindow(xd, window);
  XFlush(xd);
  return window;
}

// The matching configs with the first one the display can scan out moved to
// the front: the GBM surface takes the config's pixel format.
EGLBoolean choose_scanout_config(EGLDisplay display, const EGLint* attrib_list, EGLConfig* configs,
                                 EGLint config_size, EGLint* num_config) {
  constexpr EGLint kMaxConfigs = 64;
  EGLConfig all[kMaxConfigs];
  EGLint count = 0;
  if (!real_egl().choose_config(display, attrib_list, all, kMaxConfigs, &count)) return EGL_FALSE;
  for (EGLint i = 0; i < count; ++i) {
    EGLint visual = 0;
    eglGetConfigAttrib(display, all[i], EGL_NATIVE_VISUAL_ID, &visual);
    if (visual == GBM_FORMAT_XRGB8888 || visual == GBM_FORMAT_ARGB8888) {
      EGLConfig chosen = all[i];
      for (EGLint k = i; k > 0; --k) all[k] = all[k - 1];
      all[0] = chosen;
      break;
    }
  }
  EGLint n = count < config_size ? count : config_size;
  for (EGLint i = 0; i < n; ++i) configs[i] = all[i];
  if (num_config != nullptr) *num_config = n;
  return EGL_TRUE;
}

}  // namespace

extern "C" {

EGLDisplay EGLAPIENTRY eglGetDisplay(EGLNativeDisplayType display_id) {
  if (display_id != EGL_DEFAULT_DISPLAY) return real_egl().get_display(display_id);
  StandinDisplayConfig config;
  if (!standin_resolve_display(&config)) return EGL_NO_DISPLAY;
  EGLDisplay display = EGL_NO_DISPLAY;
  if (config.kind == StandinSurface::x11) {
    display = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, standin_x_display(), nullptr);
  } else if (config.kind == StandinSurface::kms) {
    display = eglGetPlatformDisplay(EGL_PLATFORM_GBM_KHR, kms_gbm_device(), nullptr);
  } else {
    display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  }
  if (display != EGL_NO_DISPLAY) remember_display(display, config.kind);
  return display;
}

EGLBoolean EGLAPIENTRY eglChooseConfig(EGLDisplay display, const EGLint* attrib_list, EGLConfig* configs,
                                       EGLint config_size, EGLint* num_config) {
  if (kind_of(display) == StandinSurface::kms && configs != nullptr && config_size > 0) {
    return choose_scanout_config(display, attrib_list, configs, config_size, num_config);
  }
  if (kind_of(display) != StandinSurface::offscreen || attrib_list == nullptr) {
    return real_egl().choose_config(display, attrib_list, configs, config_size, num_config);
  }
  constexpr int kMaxAttribs = 64;
  EGLint attribs[kMaxAttribs + 1];
  int i = 0;
  for (; i + 1 < kMaxAttribs && attrib_list[i] != EGL_NONE; i += 2) {
    attribs[i] = attrib_list[i];
    attribs[i + 1] = attrib_list[i + 1];
    if (attribs[i] == EGL_SURFACE_TYPE && (attribs[i + 1] & EGL_WINDOW_BIT) != 0) {
      attribs[i + 1] = (attribs[i + 1] & ~EGL_WINDOW_BIT) | EGL_PBUFFER_BIT;
    }
  }
  attribs[i] = EGL_NONE;
  return real_egl().choose_config(display, attribs, configs, config_size, num_config);
}

EGLSurface EGLAPIENTRY eglCreateWindowSurface(EGLDisplay display, EGLConfig config,
                                              EGLNativeWindowType window, const EGLint* attrib_list) {
  StandinSurface kind = kind_of(display);
  if (kind == StandinSurface::none) {
    return real_egl().create_window_surface(display, config, window, attrib_list);
  }
  const auto* record = reinterpret_cast<const EGL_DISPMANX_WINDOW_T*>(window);
  if (record == nullptr || record->element == 0 || record->width <= 0 || record->height <= 0) {
    return EGL_NO_SURFACE;
  }
  uint32_t width = static_cast<uint32_t>(record->width);
  uint32_t height = static_cast<uint32_t>(record->height);
  EGLSurface surface = EGL_NO_SURFACE;
  unsigned long x_window = 0;
  if (kind == StandinSurface::offscreen) {
    const EGLint pbuffer[] = {EGL_WIDTH, record->width, EGL_HEIGHT, record->height, EGL_NONE};
    surface = eglCreatePbufferSurface(display, config, pbuffer);
  } else if (kind == StandinSurface::kms) {
    EGLint format = 0;
    eglGetConfigAttrib(display, config, EGL_NATIVE_VISUAL_ID, &format);
    gbm_surface* window_buffers = kms_create_surface(static_cast<uint32_t>(format));
    if (window_buffers == nullptr) return EGL_NO_SURFACE;
    kms_mode_size(&width, &height);
    surface = real_egl().create_window_surface(
        display, config, reinterpret_cast<EGLNativeWindowType>(window_buffers), attrib_list);
    if (surface == EGL_NO_SURFACE) kms_surface_destroyed();
  } else {
    x_window = create_x_window(display, config, width, height);
    if (x_window == 0) return EGL_NO_SURFACE;
    surface = real_egl().create_window_surface(display, config, static_cast<EGLNativeWindowType>(x_window),
                                               attrib_list);
  }
  if (surface == EGL_NO_SURFACE) return surface;
  std::lock_guard<std::mutex> lock(g_track_mutex);
  TrackedSurface* slot = nullptr;
  for (TrackedSurface& s : g_surfaces) {
    if (s.surface == EGL_NO_SURFACE) {
      slot = &s;
      break;
    }
  }
  if (slot != nullptr) {
    slot->surface = surface;
    slot->kind = kind;
    slot->x_window = x_window;
    slot->width = width;
    slot->height = height;
    slot->swaps = 0;
    read_snapshot_settings(slot);
  }
  return surface;
}

EGLBoolean EGLAPIENTRY eglSwapBuffers(EGLDisplay display, EGLSurface surface) {
  StandinSurface kind = StandinSurface::none;
  {
    std::lock_guard<std::mutex> lock(g_track_mutex);
    TrackedSurface* s = find_surface_locked(surface);
    if (s != nullptr) {
      kind = s->kind;
      if (s->kind == StandinSurface::offscreen) glFinish();
      s->swaps++;
      if (snapshot_due(*s)) write_snapshot(*s);
    }
  }
  EGLBoolean result = real_egl().swap_buffers(display, surface);
  if (kind == StandinSurface::kms && result == EGL_TRUE) kms_present();
  if (StandinSwapObserver observer = g_swap_observer.load(std::memory_order_acquire)) observer();
  return result;
}

EGLBoolean EGLAPIENTRY eglDestroySurface(EGLDisplay display, EGLSurface surface) {
  bool kms = false;
  {
    std::lock_guard<std::mutex> lock(g_track_mutex);
    TrackedSurface* s = find_surface_locked(surface);
    kms = s != nullptr && s->kind == StandinSurface::kms;
  }
  // The console comes back before the buffers it replaces on the screen go.
  if (kms) kms_surface_ending();
  EGLBoolean result = real_egl().destroy_surface(display, surface);
  if (kms) kms_surface_destroyed();
  std::lock_guard<std::mutex> lock(g_track_mutex);
  TrackedSurface* s = find_surface_locked(surface);
  if (s != nullptr) {
    if (s->x_window != 0 && standin_x_display() != nullptr) {
      XDestroyWindow(standin_x_display(), s->x_window);
      XFlush(standin_x_display());
    }
    s->surface = EGL_NO_SURFACE;
  }
  return result;
}

EGLBoolean EGLAPIENTRY eglTerminate(EGLDisplay display) {
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/') {
          // Takes a reference that is never dropped: the object stays.
          dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        }
        return 0;
      },
      nullptr);
  EGLBoolean result = real_egl().terminate(display);
  // The GBM device outlives the EGL display made on it.
  if (kind_of(display) == StandinSurface::kms) kms_close();
  return result;
}

}  // extern "C"

void standin_set_swap_observer(StandinSwapObserver observer) {
  g_swap_observer.store(observer, std::memory_order_release);
}

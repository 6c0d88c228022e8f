// Display and GL set-up: the full-screen surface through dispmanx and EGL,
// the GL state, every texture and buffer the render loop, the extraction and
// the overlays use, the picture store, and the teardown.
#include "display/draw.h"

#include <EGL/egl.h>
#include <GLES/gl.h>
#include <GLES/glext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/display_state.h"
#include "display/layout.h"
#include "include/capusb.h"
#include "platform/bcm_host.h"

// glibc's report-and-abort behind assert(); declared here because the
// release build defines NDEBUG, which hides the declaration in <assert.h>.
// The set-up failures below must end the program in every build.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file, unsigned int line,
                                           const char* function) noexcept;

namespace {

// A failed set-up step ends the program with the assertion message the
// viewer has always printed for it (file, line and condition are part of
// the console output).
void check_setup(bool ok, const char* condition, unsigned int line) {
  if (!ok) __assert_fail(condition, "draw.c", line, "init_ogl");
}

uint8_t* allocate(size_t bytes) {
  void* p = std::malloc(bytes);
  if (p == nullptr) {
    perror("ERR: malloc");
    std::abort();
  }
  return static_cast<uint8_t*>(p);
}

void fill_swatch(uint8_t* swatch, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  for (uint32_t i = 0; i < kSwatchBytes; i += 4) {
    swatch[i + 0] = r;
    swatch[i + 1] = g;
    swatch[i + 2] = b;
    swatch[i + 3] = a;
  }
}

void specify_nearest_texture(GLuint name, GLint format, GLsizei side, const uint8_t* data) {
  glBindTexture(GL_TEXTURE_2D, name);
  glTexImage2D(GL_TEXTURE_2D, 0, format, side, side, 0, static_cast<GLenum>(format), GL_UNSIGNED_BYTE, data);
  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, kFilterNearest);
  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, kFilterNearest);
}

}  // namespace

void init_ogl() {
  DisplayState& d = g_display;
  EGLBoolean result;

  d.g_egl_display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  check_setup(d.g_egl_display != EGL_NO_DISPLAY, "g_egl_display!=EGL_NO_DISPLAY", 682);

  result = eglInitialize(d.g_egl_display, nullptr, nullptr);
  check_setup(result != EGL_FALSE, "EGL_FALSE != result", 686);

  static const EGLint kAttributes[] = {
      EGL_RED_SIZE,   5,       EGL_GREEN_SIZE, 6, EGL_BLUE_SIZE, 5, EGL_ALPHA_SIZE, 8, EGL_SURFACE_TYPE,
      EGL_WINDOW_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint num_config = 0;
  result = eglChooseConfig(d.g_egl_display, kAttributes, &config, 1, &num_config);
  check_setup(result != EGL_FALSE, "EGL_FALSE != result", 690);

  // No client-version attribute: an OpenGL ES 1.x context.
  d.g_egl_context = eglCreateContext(d.g_egl_display, config, EGL_NO_CONTEXT, nullptr);
  check_setup(d.g_egl_context != EGL_NO_CONTEXT, "g_egl_context!=EGL_NO_CONTEXT", 694);

  uint32_t width = 0;
  uint32_t height = 0;
  int32_t success = graphics_get_display_size(0, &width, &height);
  check_setup(success >= 0, "success >= 0", 698);
  d.screen_width = width;
  d.screen_height = height;
  d.display_size_known = 1;

  // The source rectangle is 16.16 fixed point.
  VC_RECT_T dst_rect{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
  VC_RECT_T src_rect{0, 0, static_cast<int32_t>(width << 16), static_cast<int32_t>(height << 16)};
  DISPMANX_DISPLAY_HANDLE_T dispman_display = vc_dispmanx_display_open(0);
  DISPMANX_UPDATE_HANDLE_T dispman_update = vc_dispmanx_update_start(0);
  DISPMANX_ELEMENT_HANDLE_T element =
      vc_dispmanx_element_add(dispman_update, dispman_display, 0, &dst_rect, 0, &src_rect,
                              DISPMANX_PROTECTION_NONE, nullptr, nullptr, 0);
  d.native_window.element = element;
  d.native_window.width = static_cast<int>(width);
  d.native_window.height = static_cast<int>(height);
  vc_dispmanx_update_submit_sync(dispman_update);

  d.g_egl_surface =
      eglCreateWindowSurface(d.g_egl_display, config, (EGLNativeWindowType)&d.native_window, nullptr);
  check_setup(d.g_egl_surface != EGL_NO_SURFACE, "g_egl_surface != EGL_NO_SURFACE", 723);

  result = eglMakeCurrent(d.g_egl_display, d.g_egl_surface, d.g_egl_surface, d.g_egl_context);
  check_setup(result != EGL_FALSE, "EGL_FALSE != result", 727);

  // Every picture and overlay is drawn through this one extension call.
  g_gl_ext.draw_tex_f = reinterpret_cast<PFNGLDRAWTEXFOESPROC>(eglGetProcAddress("glDrawTexfOES"));
  check_setup(g_gl_ext.draw_tex_f != nullptr, "glDrawTexfOES != NULL", 729);

  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glMatrixMode(GL_PROJECTION);
  compute_layout();
  eglSwapInterval(d.g_egl_display, 0);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  d.upper_drawn = 0;
  d.lower_drawn = 0;

  d.graphics_image = allocate(kGraphicsImageBytes);
  // Black rather than stale heap bytes if the artwork cannot be unpacked.
  std::memset(d.graphics_image, 0, kGraphicsImageBytes);
  d.swatch_blue = allocate(kSwatchBytes);
  d.swatch_green = allocate(kSwatchBytes);
  d.swatch_grey = allocate(kSwatchBytes);
  PictureStore& store = d.pictures;
  for (uint8_t*& buffer : store.buffers) buffer = allocate(kPictureBytes);
  for (int32_t slot = 0; slot < 3; slot++) {
    store.write_index[slot] = slot * 2;
    store.show_index[slot] = slot * 2;
  }

  // The result is not examined: without artwork the overlays show whatever
  // the buffer holds, and the pictures are unaffected.
  CAPUSB_get_resource(kGraphicsImageResource, d.graphics_image);

  fill_swatch(d.swatch_blue, 0, 0, 175, 127);
  fill_swatch(d.swatch_green, 0, 175, 0, 127);
  fill_swatch(d.swatch_grey, 127, 127, 127, 127);
  for (uint8_t* buffer : store.buffers) std::memset(buffer, 0, kPictureBytes);

  glGenTextures(10, d.texture_table);
  refresh_picture_textures(d.texture_filter.load(std::memory_order_relaxed));
  specify_nearest_texture(d.texture_table[7], GL_LUMINANCE, kGraphicsImageSide, d.graphics_image);
  specify_nearest_texture(d.texture_table[8], GL_RGBA, 16, d.swatch_blue);
  specify_nearest_texture(d.texture_table[9], GL_RGBA, 16, d.swatch_green);

  glEnable(GL_TEXTURE_2D);
  glClear(GL_COLOR_BUFFER_BIT);
  d.clear_pending = 1;
  store.ready.store(1, std::memory_order_release);
}

uint8_t* picture_buffer(int32_t slot, int32_t side) {
  const PictureStore& store = g_display.pictures;
  if (!store.ready.load(std::memory_order_acquire) || slot < 1 || slot > 3) return nullptr;
  int32_t index = side == 1 ? store.show_index[slot - 1] : store.write_index[slot - 1];
  return store.buffers[index];
}

void picture_publish(int32_t slot, int32_t side) {
  PictureStore& store = g_display.pictures;
  if (!store.ready.load(std::memory_order_acquire) || side != 0 || slot < 1 || slot > 3) return;
  // Only the published slot shows its new picture: moving another slot's
  // show pointer to its write buffer would make a later redraw show that
  // slot's older picture (the upper pair's other buffer).
  store.show_index[slot - 1] = store.write_index[slot - 1];
  // Only the upper picture is double-buffered; slots 2 and 3 keep writing
  // into their first buffer.
  if (slot == 1) store.write_index[0] ^= 1;
}

void refresh_picture_textures(GLfloat filter) {
  for (int i = 0; i < 6; i++) {
    glBindTexture(GL_TEXTURE_2D, g_display.texture_table[i]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 512, 256, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 g_display.pictures.buffers[i]);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  g_display.textures_stale.store(0, std::memory_order_relaxed);
}

void draw_cropped(int32_t u, int32_t v, int32_t width, int32_t height, float x, float y, float w, float h) {
  // Once per frame, before its first drawing (not in compose_frame: with the
  // screens in alternate frames the lower picture is drawn a pass before the
  // frame is composed). Areas no picture or overlay covers are then black,
  // not what an earlier frame left there.
  if (g_display.clear_pending.exchange(0, std::memory_order_relaxed)) glClear(GL_COLOR_BUFFER_BIT);
  const GLint crop[4] = {u, v, width, height};
  glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, crop);
  g_gl_ext.draw_tex_f(x, y, 0.0f, w, h);
}

void shutdown_display() {
  DisplayState& d = g_display;
  // The buffers go away below; nothing may hand them out any more.
  d.pictures.ready.store(0, std::memory_order_release);

  glClear(GL_COLOR_BUFFER_BIT);
  eglSwapBuffers(d.g_egl_display, d.g_egl_surface);
  eglMakeCurrent(d.g_egl_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroySurface(d.g_egl_display, d.g_egl_surface);
  eglDestroyContext(d.g_egl_display, d.g_egl_context);
  eglTerminate(d.g_egl_display);
  d.g_egl_surface = EGL_NO_SURFACE;
  d.g_egl_context = EGL_NO_CONTEXT;
  d.g_egl_display = EGL_NO_DISPLAY;

  std::free(d.graphics_image);
  std::free(d.swatch_blue);
  std::free(d.swatch_green);
  std::free(d.swatch_grey);
  d.graphics_image = d.swatch_blue = d.swatch_green = d.swatch_grey = nullptr;
  static const int kFreeOrder[6] = {0, 2, 4, 1, 3, 5};
  for (int i : kFreeOrder) {
    std::free(d.pictures.buffers[i]);
    d.pictures.buffers[i] = nullptr;
  }
  g_gl_ext.draw_tex_f = nullptr;
}

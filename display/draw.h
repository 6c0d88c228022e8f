// The display's global record: the EGL surface and GL objects, the picture
// store, the display settings with their layout results, and the state the
// render loop and the overlays keep. Set-up and teardown run on the render
// thread.
#pragma once

#include <EGL/egl.h>
#include <GLES/gl.h>
#include <GLES/glext.h>

#include <atomic>
#include <cstdint>

#include "platform/bcm_host.h"

constexpr GLfloat kFilterNearest = 9728.0f;  // GL_NEAREST
constexpr GLfloat kFilterLinear = 9729.0f;   // GL_LINEAR

constexpr uint32_t kPictureBytes = 524288;  // 512 x 256 texels of 4 bytes
constexpr uint32_t kGraphicsImageSide = 512;
constexpr uint32_t kGraphicsImageBytes = kGraphicsImageSide * kGraphicsImageSide;
constexpr uint32_t kSwatchBytes = 16 * 16 * 4;
constexpr uint32_t kGraphicsImageResource = 0x100002;

// Rectangles in GL window coordinates (origin lower left); written by the
// layout computation (input thread or main), read by the render thread.
struct FloatRect {
  std::atomic<float> x{0};
  std::atomic<float> y{0};
  std::atomic<float> width{0};
  std::atomic<float> height{0};
};

// GL_TEXTURE_CROP_RECT_OES rectangle: u, v, width, height in texels.
struct CropRect {
  std::atomic<int32_t> u;
  std::atomic<int32_t> v;
  std::atomic<int32_t> width;
  std::atomic<int32_t> height;
};

// Six picture buffers in three slots (1: buffers 0/1, upper picture; 2:
// buffers 2/3, unused by the render loop; 3: buffers 4/5, lower picture).
// Render thread only, apart from the ready flag.
struct PictureStore {
  uint8_t* buffers[6] = {};
  int32_t write_index[3] = {};  // buffer index, by slot - 1
  int32_t show_index[3] = {};
  std::atomic<int32_t> ready{0};  // set last in init_ogl, cleared first in teardown
};

// The overlay's own copy of the menu state; written by menu_show (input
// thread, render loop on a time-out), read by the render thread.
struct MenuStateCopy {
  std::atomic<int32_t> open{0};
  std::atomic<int32_t> item{0};
  std::atomic<int32_t> value{0};
  std::atomic<int32_t> settings[9] = {};
};

struct DisplayState {
  // Set-up (render thread).
  EGLDisplay g_egl_display = EGL_NO_DISPLAY;
  EGLContext g_egl_context = EGL_NO_CONTEXT;
  EGLSurface g_egl_surface = EGL_NO_SURFACE;
  std::atomic<uint32_t> screen_width{0};  // init_ogl; read by compute_layout
  std::atomic<uint32_t> screen_height{0};
  std::atomic<int32_t> display_size_known{0};
  EGL_DISPMANX_WINDOW_T native_window{};
  GLuint texture_table[10] = {};
  uint8_t* graphics_image = nullptr;
  uint8_t* swatch_blue = nullptr;
  uint8_t* swatch_green = nullptr;
  uint8_t* swatch_grey = nullptr;
  PictureStore pictures;
  // Filter hand-over: the setters store texture_filter, then raise
  // textures_stale (release); the next upload takes both (acquire).
  std::atomic<GLfloat> texture_filter{kFilterNearest};
  std::atomic<int32_t> textures_stale{0};
  std::atomic<int32_t> upper_drawn{0};  // render thread
  std::atomic<int32_t> lower_drawn{0};
  // 1 from set-up and from each swap until the next draw, which clears the
  // colour buffer first: a swapped buffer's content is not kept (EGL does
  // not promise it), so each frame starts from black. Render thread.
  std::atomic<int32_t> clear_pending{0};

  // Settings (input thread, main before the threads).
  std::atomic<int32_t> screen_layout{1};
  std::atomic<int32_t> orientation{0};
  std::atomic<int32_t> integer_scale{1};
  std::atomic<int32_t> filter_mode{2};

  // Layout results (compute_layout and the setters).
  std::atomic<float> width_f{0};
  std::atomic<float> height_f{0};
  FloatRect upper_rect;
  FloatRect lower_rect;
  std::atomic<float> menu_origin_x{0};
  std::atomic<float> menu_origin_y{0};
  CropRect upper_crop{{0}, {240}, {400}, {-240}};
  CropRect lower_crop{{0}, {240}, {320}, {-240}};
  std::atomic<int32_t> picture_tex_width{512};
  std::atomic<int32_t> picture_tex_height{256};
  std::atomic<int32_t> resolution_report{1};

  // Render loop and overlays.
  std::atomic<int32_t> shown_colour_mode{1};    // capture loop
  std::atomic<int32_t> fps_value{0};            // render loop
  std::atomic<int32_t> device_waiting{1};       // main, capture loop
  std::atomic<int32_t> restart_note{0};         // main, menu
  std::atomic<int32_t> menu_board_generation{3};  // render loop
  MenuStateCopy menu_state_copy;
};

extern DisplayState g_display;

// GL extension entry points, loaded once by init_ogl through
// eglGetProcAddress (the target's GLES library does not export them).
struct GlExtensions {
  PFNGLDRAWTEXFOESPROC draw_tex_f = nullptr;
};
extern GlExtensions g_gl_ext;

// Render thread. Ends the program (assertion failure) when EGL or the
// display cannot be set up.
void init_ogl();
void shutdown_display();

// Render thread. slot 1..3; side 1: show buffer, other: write buffer.
// nullptr before set-up or for another slot.
uint8_t* picture_buffer(int32_t slot, int32_t side);
// Render thread. With side 0 after set-up: the slot's show pointer takes
// its write pointer (the other slots keep theirs), then slot 1's write
// pointer moves to the other buffer.
void picture_publish(int32_t slot, int32_t side);
// Render thread: re-specifies picture textures 0..5 (RGBA 512 x 256 from
// buffers 0..5) with the filter and clears textures_stale.
void refresh_picture_textures(GLfloat filter);

// Render thread: sets the crop of the bound texture and draws it at the
// rectangle (z 0). The first draw after set-up or a swap clears the colour
// buffer first.
void draw_cropped(int32_t u, int32_t v, int32_t width, int32_t height, float x, float y, float w,
                  float h);

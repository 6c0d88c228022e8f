// On-screen overlays: the status legends, the frame-rate figure and the
// settings menu, drawn from the menu state copy and the settings table
// (core/menu_settings.h).
#pragma once

#include <cstdint>

void set_menu_board_generation(int32_t generation);  // render loop

enum class Legend { offline, idle, unhandled_frame };

// Render thread. draw_status_legend before compose_frame; the other two from
// compose_frame, after the pictures.
void draw_status_legend(Legend legend);
void draw_fps_figure();
void draw_menu();

// A region of graphics_image: its crop rectangle (the negative height puts
// the region's first row at the top) and the size it is drawn at.
struct ArtRegion {
  int32_t u;
  int32_t v;
  int32_t width;
  int32_t height;
  float drawn_width;
  float drawn_height;
};

constexpr ArtRegion kMenuPanelRegion{0, 248, 512, -248, 512, 248};
constexpr ArtRegion kMenuPanelRestartRegion{0, 270, 512, -270, 512, 270};
constexpr ArtRegion kValueMarkerRegion{494, 510, 16, -16, 16, 16};
constexpr ArtRegion kIdleLegendRegion{4, 376, 100, -20, 200, 40};
constexpr ArtRegion kUnhandledLegendRegion{4, 402, 138, -20, 276, 40};
constexpr ArtRegion kOfflineLegendRegion{4, 430, 212, -20, 424, 40};
constexpr ArtRegion digit_region(int32_t d) { return {3 + 23 * d, 508, 16, -20, 32, 40}; }

constexpr int32_t kMenuRowPitch = 27;

// On-screen overlays and the small pieces of state other subsystems hand to
// the display for them.
#pragma once

#include <atomic>
#include <cstdint>

// Input thread (menu) and render loop (time-out): hands the menu state to the
// overlay, which copies the nine settings.
void menu_show(int32_t open, int32_t item, int32_t value, const std::atomic<int32_t>* settings);

void set_device_waiting(int32_t flag);       // main, capture loop
void set_restart_note(int32_t flag);         // main, menu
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

// Where each menu row's value labels lie in the panel artwork: x offset from
// the panel's left edge and width; {0, 0} where a value has no label.
struct MenuSpan {
  int32_t x;
  int32_t width;
};
constexpr MenuSpan menu_option_spans[9][4] = {
    {{160, 78}, {240, 78}, {320, 78}, {400, 78}},  // screen layout
    {{160, 78}, {240, 78}, {320, 78}, {400, 78}},  // orientation
    {{160, 118}, {278, 118}, {0, 0}, {0, 0}},      // scaling
    {{160, 84}, {278, 84}, {0, 0}, {0, 0}},        // frame rate
    {{160, 84}, {278, 84}, {0, 0}, {0, 0}},        // frame-rate display
    {{160, 118}, {278, 118}, {400, 78}, {0, 0}},   // texture filter
    {{160, 118}, {278, 118}, {0, 0}, {0, 0}},      // colour mode
    {{160, 84}, {278, 84}, {400, 108}, {0, 0}},    // audio output
    {{160, 124}, {278, 154}, {0, 0}, {0, 0}},      // exit
};

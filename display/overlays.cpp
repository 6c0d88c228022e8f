// On-screen overlays: the status legends, the frame-rate figure and the
// settings menu, all cut from the grey artwork image and drawn with
// glDrawTexfOES; the swatches tint the menu's cursor and highlights.
#include "display/overlays.h"

#include "core/display_settings.h"
#include "core/menu_settings.h"
#include "display/display_state.h"
#include "display/draw.h"

namespace {

// Every overlay draw begins by specifying the artwork texture anew.
void bind_artwork() {
  glBindTexture(GL_TEXTURE_2D, g_display.texture_table[7]);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, kGraphicsImageSide, kGraphicsImageSide, 0, GL_LUMINANCE,
               GL_UNSIGNED_BYTE, g_display.graphics_image);
}

void draw_region(const ArtRegion& r, float x, float y) {
  draw_cropped(r.u, r.v, r.width, r.height, x, y, r.drawn_width, r.drawn_height);
}

void draw_swatch(const uint8_t* swatch, float x, float y, float w, float h) {
  glBindTexture(GL_TEXTURE_2D, g_display.texture_table[8]);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, swatch);
  draw_cropped(0, 16, 16, -16, x, y, w, h);
}

bool value_has_span(int32_t value) { return value >= 0 && value <= 3; }

}  // namespace

void set_menu_board_generation(int32_t generation) { g_display.menu_board_generation = generation; }

void draw_status_legend(Legend legend) {
  bind_artwork();
  const ArtRegion& r = legend == Legend::offline ? kOfflineLegendRegion
                       : legend == Legend::idle  ? kIdleLegendRegion
                                                 : kUnhandledLegendRegion;
  // Upper-left corner 32 pixels in from the left and top edges.
  draw_region(r, 32.0f, g_display.height_f.load() - 40.0f - 32.0f);
}

void draw_fps_figure() {
  bind_artwork();
  int32_t value = g_display.fps_value.load();
  if (value < 1 || value > 99) return;
  float w = g_display.width_f.load();
  // The tens digit is drawn even when it is 0 ("08").
  draw_region(digit_region(value / 10), w - 62.0f, 2.0f);
  draw_region(digit_region(value % 10), w - 30.0f, 2.0f);
}

void draw_menu() {
  DisplayState& d = g_display;
  const MenuStateCopy& copy = g_menu_state_copy;
  float h = d.height_f.load();
  float mx = d.menu_origin_x.load();
  float my = d.menu_origin_y.load();
  bind_artwork();

  // With the restart strip the panel grows 22 rows at the bottom only.
  if (g_display_settings.restart_note.load() == 0) {
    draw_region(kMenuPanelRegion, mx, my);
  } else {
    draw_region(kMenuPanelRestartRegion, mx, my - 22.0f);
  }

  // A marker at each kept setting's value (the exit row has none).
  for (int32_t row = 0; row < kMenuItems; row++) {
    if (!kMenuSettings[row].persisted) continue;
    int32_t v = copy.settings[row].load();
    if (!value_has_span(v)) continue;
    float x = mx + 3.0f + static_cast<float>(kMenuSettings[row].spans[v].x);
    draw_region(kValueMarkerRegion, x, h - (my + 23.0f + static_cast<float>(kMenuRowPitch * row)));
  }

  // dst x (1 + src): a brightening tint.
  glEnable(GL_BLEND);
  glBlendFunc(GL_DST_COLOR, GL_ONE);
  int32_t item = copy.item.load();
  float bar_y = h - (my + 27.0f + static_cast<float>(kMenuRowPitch) * static_cast<float>(item));
  draw_swatch(d.swatch_blue, mx + 5.0f, bar_y, 504.0f, 22.0f);

  glBlendFunc(GL_DST_COLOR, GL_ONE);
  int32_t value = copy.value.load();
  if (item >= 0 && item < kMenuItems && value_has_span(value)) {
    const MenuSpan& span = kMenuSettings[item].spans[value];
    draw_swatch(d.swatch_green, mx + static_cast<float>(span.x), bar_y, static_cast<float>(span.width),
                22.0f);
  }

  // Rows a board of this generation is not offered (the menu skips them):
  // darken them, dst x src.
  const int32_t generation = d.menu_board_generation.load();
  bool darkening = false;
  for (int32_t row = 0; row < kMenuItems; row++) {
    if (generation >= kMenuSettings[row].min_generation) continue;
    if (!darkening) {
      glBlendFunc(GL_ZERO, GL_SRC_COLOR);
      glBindTexture(GL_TEXTURE_2D, d.texture_table[9]);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, d.swatch_grey);
      darkening = true;
    }
    const float row_y = static_cast<float>(kMenuRowPitch * row);
    draw_cropped(0, 16, 16, -16, mx + 5.0f, h - (my + 27.0f + row_y), 504.0f, 22.0f);
  }
  glDisable(GL_BLEND);
}

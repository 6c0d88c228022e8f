// Screen layouts: the setters of the four display settings, and the
// computation of the picture rectangles, the menu origin, the crops and the
// picture texture size from them and the display size.
#include "display/layout.h"

#include <cstdio>

#include "core/display_settings.h"
#include "display/display_state.h"

namespace {

// Rectangles are worked out in plain Box values for orientations 0 and 1, mirrored for 2 and 3,
// and only then stored into the atomic rectangles. The render thread therefore never picks up a
// position that still needs mirroring. The origin is the lower left, so y = 0 is the bottom edge.
struct Box {
  float x;
  float y;
  float width;
  float height;
};

void store(FloatRect& r, const Box& b) {
  r.x.store(b.x, std::memory_order_relaxed);
  r.y.store(b.y, std::memory_order_relaxed);
  r.width.store(b.width, std::memory_order_relaxed);
  r.height.store(b.height, std::memory_order_relaxed);
}

void store(CropRect& c, int32_t u, int32_t v, int32_t w, int32_t h) {
  c.u.store(u, std::memory_order_relaxed);
  c.v.store(v, std::memory_order_relaxed);
  c.width.store(w, std::memory_order_relaxed);
  c.height.store(h, std::memory_order_relaxed);
}

// Any value other than 0 and 2 counts as turned, including one out of range.
bool is_upright(int32_t orientation) { return orientation == 0 || orientation == 2; }

// Negative when size exceeds space: the overhang is then split equally between both sides.
float centred(float space, float size) { return (space - size) * 0.5f; }

// Both stacked (upper above lower), filling the height.
void upright_pair_fill(uint32_t k, float wf, float hf, Box* up, Box* low) {
  // The upper picture is k times as tall as the lower one. With hf = 720 and k = 2 the lower gets
  // 240 and the upper 480, and the widths follow from the heights as 320 and 800.
  float lower_h = k == 1 ? hf * 0.5f : k == 2 ? hf / 3.0f : hf * 0.25f;
  float upper_h = k == 1 ? hf * 0.5f : k == 2 ? 2.0f * (hf / 3.0f) : 3.0f * (hf * 0.25f);
  float upper_w = upper_h / 240.0f * 400.0f;
  float lower_w = lower_h / 240.0f * 320.0f;
  *low = Box{centred(wf, lower_w), 0.0f, lower_w, lower_h};
  *up = Box{centred(wf, upper_w), lower_h, upper_w, upper_h};
}

void upright_layout(uint32_t k, bool integer, uint32_t w, uint32_t h, Box* up, Box* low) {
  float wf = static_cast<float>(w);
  float hf = static_cast<float>(h);
  if (k == 0) {
    *low = Box{0, 0, 0, 0};
    float fill_w = hf / 240.0f * 400.0f;
    // The height limits the picture when the display is wide enough; otherwise the width does. On
    // 640 x 480, fill_w is 800, so the picture becomes 640 x 384 at y = 48.
    if (wf >= fill_w) {
      *up = Box{centred(wf, fill_w), 0.0f, fill_w, hf};
    } else {
      float fill_h = wf / 400.0f * 240.0f;
      *up = Box{0.0f, centred(hf, fill_h), wf, fill_h};
    }
    // Below 240 rows n is 0 and the filling box above stays in force.
    uint32_t n = h / 240;
    if (integer && n >= 1) {
      float sw = static_cast<float>(n * 400);
      float sh = static_cast<float>(n * 240);
      // One step down only: the picture may still be wider than the display.
      if (sw > wf) {
        uint32_t m = n == 1 ? 1 : n - 1;
        sw = static_cast<float>(m * 400);
        sh = static_cast<float>(m * 240);
      }
      *up = Box{centred(wf, sw), centred(hf, sh), sw, sh};
    }
    return;
  }
  upright_pair_fill(k, wf, hf, up, low);
  if (!integer) return;
  uint32_t unit = 240 * (k + 1);
  uint32_t n = h / unit;
  uint32_t rem = h - n * unit;
  // The filling boxes stay when not even one whole step fits, or when no rows are left over, as
  // the fill is then already at whole multiples.
  if (n == 0 || rem == 0) return;
  uint32_t extra = rem;
  uint32_t gap = 0;
  // Spare rows go between the pictures, up to 60 per scale step; the rest is split above and
  // below. With k = 1 and h = 1200, n is 2 and rem 240, so extra is 120 and gap 60: the lower
  // picture covers rows 60 to 540, the upper 660 to 1140.
  if (static_cast<int32_t>(rem) / static_cast<int32_t>(n) > 60) {
    extra = 60 * n;
    gap = (h - (unit + 60) * n) >> 1;
  }
  float lw = static_cast<float>(320 * n);
  float lh = static_cast<float>(240 * n);
  float uw = static_cast<float>(400 * k * n);
  float uh = static_cast<float>(240 * k * n);
  *low = Box{centred(wf, lw), static_cast<float>(gap), lw, lh};
  *up = Box{centred(wf, uw), static_cast<float>(gap + extra + 240 * n), uw, uh};
}

// Turned pictures stand side by side and meet at the middle of the display. Here the upper keeps
// its full scale and the lower shrinks to 1/k, whereas the upright pair enlarges the upper by k.
void turned_layout(uint32_t k, bool integer, uint32_t w, uint32_t h, Box* up, Box* low) {
  float wf = static_cast<float>(w);
  float hf = static_cast<float>(h);
  uint32_t n = h / 400;
  if (k == 0) {
    *low = Box{0, 0, 0, 0};
    float tw = hf / 400.0f * 240.0f;
    *up = Box{centred(wf, tw), 0.0f, tw, hf};
    if (integer && n >= 1) {
      float sw = static_cast<float>(240 * n);
      float sh = static_cast<float>(400 * n);
      *up = Box{centred(wf, sw), centred(hf, sh), sw, sh};
    }
    return;
  }
  float kf = static_cast<float>(k);
  if (!integer || n == 0) {
    float tw = hf / 400.0f * 240.0f;
    *up = Box{wf * 0.5f - tw, 0.0f, tw, hf};
    float base_h = hf * 320.0f / 400.0f;
    float lw = k == 1 ? tw : k == 2 ? tw * 0.5f : tw / 3.0f;
    float lh = k == 1 ? base_h : k == 2 ? base_h * 0.5f : base_h / 3.0f;
    *low = Box{wf * 0.5f, centred(hf, lh), lw, lh};
    return;
  }
  int32_t ni = static_cast<int32_t>(n);
  // Signed because two pictures 240 * n wide can exceed the display width. On 1920 x 1080, n is 2
  // and s is 960, cut to 120; half is 60, so the upper picture ends at x = 900 and the lower
  // begins at 1020.
  int32_t s = static_cast<int32_t>(w) - 480 * ni;
  if (s / ni > 60) s = 60 * ni;
  int32_t half = s / 2;
  float uw = static_cast<float>(240 * n);
  float uh = static_cast<float>(400 * n);
  *up = Box{wf * 0.5f - uw - static_cast<float>(half), centred(hf, uh), uw, uh};
  float lw = uw / kf;
  float lh = static_cast<float>(320 * n) / kf;
  *low = Box{wf * 0.5f + static_cast<float>(half), centred(hf, lh), lw, lh};
}

int32_t next_value(int32_t current, int32_t last) { return current >= last ? 0 : current + 1; }

void apply_filter_mode() {
  int32_t mode = g_display_settings.filter_mode.load();
  // Automatic mode picks nearest for whole-number scaling and linear for stretched pictures.
  GLfloat filter = mode == 0 ? kFilterNearest
                   : mode == 1
                       ? kFilterLinear
                       : (g_display_settings.integer_scale.load() == 1 ? kFilterNearest : kFilterLinear);
  g_display.texture_filter.store(filter, std::memory_order_relaxed);
  g_display.textures_stale.store(1, std::memory_order_release);
}

}  // namespace

void compute_layout() {
  uint32_t w = g_display.screen_width.load();
  uint32_t h = g_display.screen_height.load();
  float wf = static_cast<float>(w);
  float hf = static_cast<float>(h);
  g_display.width_f = wf;
  g_display.height_f = hf;
  g_display.menu_origin_x = (wf - 512.0f) * 0.5f;
  g_display.menu_origin_y = (hf - 248.0f) * 0.5f;

  int32_t orientation = g_display_settings.orientation.load();
  int32_t layout = g_display_settings.screen_layout.load();
  // Layouts outside 1..3 become 0, which shows the upper picture alone and gives the lower an
  // empty box.
  uint32_t k = (layout >= 1 && layout <= 3) ? static_cast<uint32_t>(layout) : 0;
  bool integer = g_display_settings.integer_scale.load() != 0;
  Box up{};
  Box low{};
  if (is_upright(orientation)) {
    upright_layout(k, integer, w, h, &up, &low);
  } else {
    turned_layout(k, integer, w, h, &up, &low);
  }
  // Only positions are mirrored, sizes stay. With hf = 720, an upper box at y = 240 and 480 high
  // moves to y = 0, and a lower box at y = 0 and 240 high moves to y = 480.
  if (orientation == 2) {
    up.y = hf - (up.y + up.height);
    low.y = hf - (low.y + low.height);
  } else if (orientation == 3) {
    up.x = wf - up.x - up.width;
    low.x = wf - (low.x + low.width);
  }
  store(g_display.upper_rect, up);
  store(g_display.lower_rect, low);

  // The size is tested first, so a call made before it is known does not use up the report;
  // exchange then lets it print once.
  if (g_display.display_size_known.load() && g_display.resolution_report.exchange(0)) {
    printf("display resolution= %d x %d\r\n", static_cast<int>(w), static_cast<int>(h));
    fflush(stdout);
  }
}

// Stores the setting only; the rectangles keep the old layout until compute_layout runs.
void set_screen_layout(int32_t value) {
  DisplaySettings& s = g_display_settings;
  const int32_t last = setting_max(SettingKind::screen_layout);
  s.screen_layout = value == -1 ? next_value(s.screen_layout.load(), last) : value;
}

void set_orientation(int32_t value) {
  const int32_t last = setting_max(SettingKind::orientation);
  int32_t o = value == -1 ? next_value(g_display_settings.orientation.load(), last) : value;
  g_display_settings.orientation = o;
  if (is_upright(o)) {
    g_display.picture_tex_width = 512;
    g_display.picture_tex_height = 256;
    store(g_display.upper_crop, 0, 240, 400, -240);
    store(g_display.lower_crop, 0, 240, 320, -240);
  } else {
    // A turned picture is up to 400 rows high, too tall for 256, so the texture sides swap; the
    // texel count stays the same. The crops start at the last row with a negative height, which
    // puts the first row at the top.
    g_display.picture_tex_width = 256;
    g_display.picture_tex_height = 512;
    store(g_display.upper_crop, 0, 400, 240, -400);
    store(g_display.lower_crop, 0, 320, 240, -320);
  }
  extraction_orientation = o;
  // Runs last because it reads the orientation stored above.
  compute_layout();
}

// The menu value is inverted: 0 switches whole-number scaling on, any other value except -1
// switches it off. The automatic filter depends on this setting, so it is chosen again here; modes
// 0 and 1 do not need that.
void set_integer_scale(int32_t menu_value) {
  DisplaySettings& s = g_display_settings;
  if (menu_value == -1) {
    s.integer_scale = s.integer_scale.load() == 1 ? 0 : 1;
  } else {
    s.integer_scale = menu_value == 0 ? 1 : 0;
  }
  // A filter mode outside 0..2 acts as automatic.
  int32_t mode = s.filter_mode.load();
  if (mode != 0 && mode != 1) apply_filter_mode();
}

void set_filter_mode(int32_t value) {
  DisplaySettings& s = g_display_settings;
  const int32_t last = setting_max(SettingKind::texture_filter);
  // Must be stored before apply_filter_mode, which reads the mode back from the settings.
  s.filter_mode = value == -1 ? next_value(s.filter_mode.load(), last) : value;
  apply_filter_mode();
}

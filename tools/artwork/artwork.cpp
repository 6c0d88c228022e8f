// Renders the 512 x 512 grey artwork image the overlays cut their regions
// from: the menu panel with its nine rows and value labels, the restart
// strip, the value marker, the ten digits and the three status legends.
// The regions' places come from display/overlays.h; text is set with
// FreeType in DejaVu Sans.
//
//   quillon_artwork OUT.png [FONT.ttf]
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/menu_settings.h"
#include "display/overlays.h"

namespace {

// Both the side of the image and the length of one row in texels, as there is no padding.
constexpr int kSide = 512;
constexpr const char* kDefaultFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

constexpr uint8_t kPanelGrey = 40;
constexpr uint8_t kPanelEdge = 110;
constexpr uint8_t kStripGrey = 70;
constexpr uint8_t kText = 235;
constexpr uint8_t kLegendGrey = 16;

// One grey byte per texel, stored row by row from the top and starting at 0. Neither fill() nor
// blend() checks against the image's borders, so callers must pass boxes that lie inside it.
struct Image {
  std::vector<uint8_t> texels = std::vector<uint8_t>(kSide * kSide, 0);
  void fill(int x, int y, int w, int h, uint8_t g) {
    for (int r = y; r < y + h; r++) {
      for (int c = x; c < x + w; c++) texels[r * kSide + c] = g;
    }
  }
  // Coverage blended towards `level` inside the clip box.
  void blend(int x, int y, uint8_t coverage, uint8_t level, int cx, int cy, int cw, int ch) {
    if (x < cx || y < cy || x >= cx + cw || y >= cy + ch) return;
    uint8_t& t = texels[y * kSide + x];
    // The difference is an int and may be negative, so text can also darken. From 40 towards 235
    // at coverage 128 the step is 195 * 128 / 255 = 97, giving 137; coverage 255 lands exactly on
    // the level.
    t = static_cast<uint8_t>(t + (level - t) * coverage / 255);
  }
};

struct FaceCloser {
  void operator()(FT_Face f) const { FT_Done_Face(f); }
};
struct LibraryCloser {
  void operator()(FT_Library l) const { FT_Done_FreeType(l); }
};

// Holds one font face for all text. open() must have succeeded before set() or measure() is
// called, as they use the face unchecked.
class TextSetter {
 public:
  int open(const char* font) {
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib) != 0) return 0;
    // Owned before the face is loaded, so a missing font still frees the library.
    library_.reset(lib);
    FT_Face face = nullptr;
    if (FT_New_Face(lib, font, 0, &face) != 0) return 0;
    face_.reset(face);
    return 1;
  }

  // Width in pixels and ascent of `text` at `size` pixels.
  int measure(const char* text, int size, int* ascent) {
    // A width of 0 means the same as the height. The size stays set on the face, so cap_height()
    // and the drawing in set() work at the size measured last.
    FT_Set_Pixel_Sizes(face_.get(), 0, static_cast<FT_UInt>(size));
    *ascent = static_cast<int>(face_->size->metrics.ascender >> 6);
    int width = 0;
    for (const char* p = text; *p; p++) {
      // A character that cannot be loaded is skipped here and in set() alike, so the measured
      // width matches what is drawn.
      if (FT_Load_Char(face_.get(), static_cast<unsigned char>(*p), FT_LOAD_DEFAULT) != 0) continue;
      // FreeType gives metrics in 1/64 pixel; the shift drops the fraction.
      width += static_cast<int>(face_->glyph->advance.x >> 6);
    }
    return width;
  }

  // Sets text inside the box (x, y, w, h; rows top first), vertically
  // centred on its cap height, left-aligned or centred, shrinking the size
  // until it fits.
  void set(Image& img, const char* text, int x, int y, int w, int h, int size, bool centre, uint8_t level) {
    int ascent = 0;
    // The shrinking below stops at 6 pixels. Text still too wide then is cut off by the clip box
    // in blend().
    int width = measure(text, size, &ascent);
    while (width > w && size > 6) width = measure(text, --size, &ascent);
    int cap = cap_height();
    int pen_x = centre ? x + (w - width) / 2 : x;
    // Leaves equal space above and below the capitals. For y 5, h 22 and cap height 10 the
    // baseline is 5 + 16 = 21, so they fill rows 11 to 20 with six rows free on either side.
    int baseline = y + (h + cap) / 2;
    for (const char* p = text; *p; p++) {
      if (FT_Load_Char(face_.get(), static_cast<unsigned char>(*p), FT_LOAD_RENDER) != 0) continue;
      FT_GlyphSlot g = face_->glyph;
      const FT_Bitmap& bm = g->bitmap;
      for (unsigned r = 0; r < bm.rows; r++) {
        for (unsigned c = 0; c < bm.width; c++) {
          // Rows are pitch bytes apart, which may be more than the bitmap's width.
          uint8_t coverage = bm.buffer[r * static_cast<unsigned>(bm.pitch) + c];
          // bitmap_left runs right from the pen, but bitmap_top runs up from the baseline and is
          // therefore subtracted.
          img.blend(pen_x + g->bitmap_left + static_cast<int>(c),
                    baseline - g->bitmap_top + static_cast<int>(r), coverage, level, x, y, w, h);
        }
      }
      pen_x += static_cast<int>(g->advance.x >> 6);
    }
  }

 private:
  int cap_height() {
    // If there is no 'H' the height counts as 0, which puts the baseline at the middle of the box.
    if (FT_Load_Char(face_.get(), 'H', FT_LOAD_DEFAULT) != 0) return 0;
    return static_cast<int>(face_->glyph->metrics.height >> 6);
  }

  // Members are destroyed in reverse order, so the face, declared after the library, is closed
  // before it.
  std::unique_ptr<FT_LibraryRec_, LibraryCloser> library_;
  std::unique_ptr<FT_FaceRec_, FaceCloser> face_;
};

// Indexed by the same row as kMenuSettings, so the order must match that table.
const char* const kRowNames[9] = {"layout", "orientation", "scaling",      "frame rate", "show fps",
                                  "filter", "colour mode", "audio output", "exit"};
// Columns match the spans of the row. Places without a label are null and draw_panel() skips them.
const char* const kValueLabels[9][4] = {
    {"upper", "1 : 1", "2 : 1", "3 : 1"},
    {"normal", "turned", "flipped", "mirror"},
    {"integer", "fill"},
    {"30 fps", "60 fps"},
    {"off", "on"},
    {"nearest", "linear", "auto"},
    {"16 bit", "24 bit"},
    {"off", "HDMI", "jack"},
    {"save", "save + restart"},
};

// Region texels: crop (u, v, w, -h) covers columns u..u+w-1, rows v-h..v-1.
int region_top(const ArtRegion& r) { return r.v + r.height; }

void draw_panel(Image& img, TextSetter& ts) {
  // The background comes first, because fill() overwrites and would wipe out the edges.
  img.fill(0, 0, kSide, 248, kPanelGrey);
  img.fill(0, 0, kSide, 2, kPanelEdge);
  img.fill(0, 0, 2, 248, kPanelEdge);
  img.fill(kSide - 2, 0, 2, 248, kPanelEdge);
  img.fill(0, 246, kSide, 2, kPanelEdge);
  for (int row = 0; row < kMenuItems; row++) {
    // The cursor bar covers lines 5 + 27 row .. 26 + 27 row.
    int top = 5 + kMenuRowPitch * row;
    ts.set(img, kRowNames[row], 12, top, 144, 22, 14, false, kText);
    for (int v = 0; v < 4; v++) {
      const MenuSpan& span = kMenuSettings[row].spans[v];
      if (span.width == 0 || kValueLabels[row][v] == nullptr) continue;
      // The marker takes span.x + 3 .. span.x + 18; the label follows it.
      ts.set(img, kValueLabels[row][v], span.x + 21, top, span.width - 22, 22, 14, false, kText);
    }
  }
}

void draw_restart_strip(Image& img, TextSetter& ts) {
  // Rows 248 to 269, directly below the panel, whose bottom edge in rows 246 and 247 borders the
  // strip from above.
  img.fill(0, 248, kSide, 22, kStripGrey);
  img.fill(0, 268, kSide, 2, kPanelEdge);
  img.fill(0, 248, 2, 22, kPanelEdge);
  img.fill(kSide - 2, 248, 2, 22, kPanelEdge);
  // The box is 20 rows high rather than 22, so the text is centred above the bottom edge that
  // starts at row 268.
  ts.set(img, "restart to apply colour mode", 4, 248, kSide - 8, 20, 14, true, kText);
}

void draw_marker(Image& img) {
  // A right-pointing triangle in the 16 x 16 marker cell.
  int x0 = kValueMarkerRegion.u;
  int y0 = region_top(kValueMarkerRegion);
  for (int r = 0; r < 16; r++) {
    int reach = 8 - (r < 8 ? 7 - r : r - 8);  // 1..8..1
    // Columns start at 2. Reach 1 fills columns 2 and 3, and reach 8 gives 2 + 12 + 1 = 15, so
    // columns 2 to 14 with the tip in the middle rows.
    for (int c = 2; c < 2 + reach * 3 / 2 + 1 && c < 15; c++) img.texels[(y0 + r) * kSide + x0 + c] = kText;
  }
}

void draw_digits(Image& img, TextSetter& ts) {
  for (int d = 0; d < 10; d++) {
    ArtRegion r = digit_region(d);
    char text[2] = {static_cast<char>('0' + d), '\0'};
    // Region heights are negative, so the sign is turned to get a row count, and region_top()
    // gives the first row.
    img.fill(r.u, region_top(r), r.width, -r.height, kLegendGrey);
    ts.set(img, text, r.u, region_top(r), r.width, -r.height, 19, true, kText);
  }
}

void draw_legend(Image& img, TextSetter& ts, const ArtRegion& r, const char* text) {
  img.fill(r.u, region_top(r), r.width, -r.height, kLegendGrey);
  // Two texels are kept free on the left and right, so long legends shrink before they touch the
  // border.
  ts.set(img, text, r.u + 2, region_top(r), r.width - 4, -r.height, 15, true, kText);
}

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

int write_png(const char* path, const Image& img) {
  std::unique_ptr<FILE, FileCloser> file(fopen(path, "wbe"));
  if (!file) return 0;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kSide;
  image.height = kSide;
  image.format = PNG_FORMAT_GRAY;
  int ok = png_image_write_to_stdio(&image, file.get(), 0, img.texels.data(), kSide, nullptr);
  png_image_free(&image);
  // Buffered bytes may fail to reach the disk only now, for instance when it is full. The file
  // closer drops fclose's result, so this flush is where such an error shows.
  return ok && fflush(file.get()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s OUT.png [FONT.ttf]\n", argv[0]);
    // Status 2 stands for wrong usage, 1 for a font or output failure.
    return 2;
  }
  const char* font = argc == 3 ? argv[2] : kDefaultFont;
  TextSetter ts;
  if (!ts.open(font)) {
    fprintf(stderr, "cannot load font %s\n", font);
    return 1;
  }
  // Texels that none of the draw calls touch stay 0. The output is opened only after all drawing,
  // so a font that fails to load leaves an existing file as it was.
  Image img;
  draw_panel(img, ts);
  draw_restart_strip(img, ts);
  draw_legend(img, ts, kIdleLegendRegion, "no signal");
  draw_legend(img, ts, kUnhandledLegendRegion, "unhandled frame");
  draw_legend(img, ts, kOfflineLegendRegion, "waiting for the board");
  draw_digits(img, ts);
  draw_marker(img);
  if (!write_png(argv[1], img)) {
    fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}

// The start-up notice of a viewer built with the development images.
#include "app/development_images.h"

void development_images_notice(std::FILE* out, const char* ids) {
  if (ids == nullptr || ids[0] == '\0') return;
  std::fprintf(out,
               "rpi_quillon_view: built with the development images for the simulated board "
               "(%s); a real board needs its own (QV_BOARD_IMAGES_DIR, see the README).\n",
               ids);
}

// Entry point of rpi_quillon_view.
#include "app/development_images.h"
#include "app/lifecycle.h"

// Set by the build: the development images this viewer carries (empty when
// it was built with the board's own).
#ifndef QV_DEVELOPMENT_IMAGES
#define QV_DEVELOPMENT_IMAGES ""
#endif

int main(int argc, char** argv) {
  development_images_notice(stderr, QV_DEVELOPMENT_IMAGES);
  return app_run(argc, argv);
}

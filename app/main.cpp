// Entry point of rpi_quillon_view.
#include "app/lifecycle.h"

int main(int argc, char** argv) { return app_run(argc, argv); }

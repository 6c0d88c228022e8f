// Storage of the shared display settings.
#include "core/display_settings.h"

DisplaySettings g_display_settings;
std::atomic<int32_t> extraction_orientation{0};

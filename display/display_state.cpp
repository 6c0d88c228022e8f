// Storage of the display's global record.
#include "display/display_state.h"

DisplayState g_display;
GlExtensions g_gl_ext;

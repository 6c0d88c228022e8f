// What a fuzz target's code refers to but never runs on the path fuzzed,
// so a target links only the code it fuzzes. Each target picks its groups
// with a definition. The normal build's replay of the same targets links
// the real code instead.
//
// Words owned by a subsystem outside the target are plain storage here;
// functions outside it stop the run, since the path fuzzed never calls
// them.
#include <atomic>
#include <cstdint>

#include "tests/fuzz/harness.h"

#define QV_STAND_IN_NEVER_CALLED() ::qvfuzz::fail(__FILE__, __LINE__, __func__)

#ifdef QV_FUZZ_LINK_ORIENTATION
// The display's orientation word, which the extraction reads.
std::atomic<int32_t> extraction_orientation{0};
#endif

#ifdef QV_FUZZ_LINK_DISPLAY_STATE
#include "display/draw.h"
// The display record the layout setters write.
DisplayState g_display;
#endif

#ifdef QV_FUZZ_LINK_MENU_ACTIONS
#include "audio/audio_output.h"
#include "capture/capture_loop.h"
#include "display/overlays.h"
// The menu's actions: the settings load applies values through the layout
// setters and never acts through the menu.
uint8_t rate_code_for(int32_t, int32_t, int32_t, int32_t*) { QV_STAND_IN_NEVER_CALLED(); }
void change_rate_code(uint8_t) { QV_STAND_IN_NEVER_CALLED(); }
int audio_set_output(int32_t) { QV_STAND_IN_NEVER_CALLED(); }
void set_restart_note(int32_t) { QV_STAND_IN_NEVER_CALLED(); }
void menu_show(int32_t, int32_t, int32_t, const std::atomic<int32_t>*) { QV_STAND_IN_NEVER_CALLED(); }
#endif

#ifdef QV_FUZZ_LINK_MENU_KEYS
#include "capture/recording.h"
#include "controls/menu.h"
#include "display/screenshot.h"
// The input thread's keys; keyboard discovery sends none.
void menu_key(int32_t) { QV_STAND_IN_NEVER_CALLED(); }
void hot_key(int32_t) { QV_STAND_IN_NEVER_CALLED(); }
void screenshot_request() { QV_STAND_IN_NEVER_CALLED(); }
void recording_toggle() { QV_STAND_IN_NEVER_CALLED(); }
#endif

#ifdef QV_FUZZ_LINK_RESOURCES
#include "capusb/resources.h"
// An empty resource table: the targets unpack and walk their input, not
// the build's images.
const ResourceEntry kResourceTable[] = {{0, nullptr, 0, 0}};
const size_t kResourceCount = 0;
#endif

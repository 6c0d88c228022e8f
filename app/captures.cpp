// Start and stop of the screenshot and recording writers.
#include "app/captures.h"

#include "app/thread_set.h"
#include "capture/recording.h"
#include "display/screenshot.h"

void captures_start() {
  // A writer that cannot start leaves its key saying so; the run goes on.
  recording_writer_start();
  screenshot_writer_start();
}

void captures_stop(double seconds) {
  const auto wait_ns = static_cast<int64_t>(seconds * static_cast<double>(g_lifecycle.ns_per_second.load()));
  recording_writer_stop(wait_ns);
  screenshot_writer_stop(wait_ns);
}

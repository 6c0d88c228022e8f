// Power-off: the final stop with its 2 s waits, then the halt and the
// process exit with status 0.
#include "app/power_off.h"

#include <cstdio>

#include "app/shutdown.h"
#include "core/services.h"

// GPIO thread only; it does not wait for itself.
void power_off_sequence() {
  final_shutdown(2 * kNsPerSecond, true);
  fflush(stdout);
  service_halt(kHaltCommand);
  end_process(0);
}

// Stand-in for the VideoCore host interface of the target: on this machine
// the display goes through Mesa's EGL (see platform/).
#pragma once

#include <cstdint>

void bcm_host_init();

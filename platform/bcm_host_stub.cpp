// Placeholder of the VideoCore host interface stand-in.
#include "platform/bcm_host.h"

void bcm_host_init() {}

// Compiled (not run) for the 32-bit target: the structures the renderer
// reads have the sizes its nSize checks expect there.
#include "platform/omx_il.h"

static_assert(sizeof(void*) == 4);
static_assert(sizeof(OMX_PARAM_PORTDEFINITIONTYPE) == 96);
static_assert(sizeof(OMX_AUDIO_PARAM_PCMMODETYPE) == 104);
static_assert(sizeof(OMX_CONFIG_BRCMAUDIODESTINATIONTYPE) == 24);

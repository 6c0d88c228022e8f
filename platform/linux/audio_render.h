// The stand-in's one IL component, "audio_render": an input port (100) of
// 16-bit PCM buffers played through ALSA on a playback thread of its own.
// Made and freed through the IL core (OMX_GetHandle / OMX_FreeHandle).
#pragma once

#include "platform/omx_il.h"

constexpr OMX_U32 kAudioRenderPort = 100;

// Opens the ALSA device of the initial destination ("hdmi"); none when it
// cannot be opened, as a renderer that does not exist.
OMX_COMPONENTTYPE* audio_render_new(OMX_PTR app_data, const OMX_CALLBACKTYPE* callbacks);
// Stops the playback thread, closes ALSA and frees what is left.
void audio_render_delete(OMX_COMPONENTTYPE* component);

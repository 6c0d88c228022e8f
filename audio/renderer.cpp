// The audio renderer: an "audio_render" IL component driven through the
// ilclient helper, set up for 16-bit stereo PCM on port 100 with 16 buffers
// of 8192 bytes, whose free buffers the audio thread polls and queues.
#include "audio/renderer.h"

#include <cstring>
#include <mutex>

#include "core/services.h"
#include "platform/ilclient.h"
#include "platform/omx_il.h"

namespace {

constexpr int kRenderPort = 100;
constexpr OMX_U32 kBufferCount = 16;
constexpr OMX_U32 kBufferSize = 8192;  // 2048 frames of left/right 16-bit samples
constexpr int kBufferTries = 5;
// A tenth of a 60 Hz frame period: five tries take half a frame, so the
// thread is back waiting before the decoder announces the next frame.
constexpr int64_t kBufferRetryNs = 1666666;

// Audio thread only.
ILCLIENT_T* g_client = nullptr;
COMPONENT_T* g_component = nullptr;
OMX_HANDLETYPE g_omx = nullptr;                         // the component's IL handle
COMPONENT_T* g_component_list[2] = {nullptr, nullptr};  // ended by an empty entry
OMX_BUFFERHEADERTYPE* g_current = nullptr;
bool g_omx_initialised = false;

// Written by the audio thread under g_handle_lock; read under it by whoever
// switches the destination, so a menu switch never reaches a renderer that
// is being released.
std::mutex g_handle_lock;
OMX_HANDLETYPE g_handle = nullptr;

// The component returns buffers to the helper's own free list, which
// audio_get_buffer polls; nothing else to do when one comes back.
void on_buffer_emptied(void*, COMPONENT_T*) {}

void publish_handle(OMX_HANDLETYPE handle) {
  std::lock_guard<std::mutex> hold(g_handle_lock);
  g_handle = handle;
}

int set_port_buffers(OMX_HANDLETYPE handle) {
  OMX_PARAM_PORTDEFINITIONTYPE port;
  std::memset(&port, 0, sizeof port);
  port.nSize = sizeof port;
  port.nVersion = kOmxVersion;
  port.nPortIndex = kRenderPort;
  if (OMX_GetParameter(handle, OMX_IndexParamPortDefinition, &port) != OMX_ErrorNone) return 0;
  port.nBufferCountActual = kBufferCount;
  port.nBufferSize = kBufferSize;
  return OMX_SetParameter(handle, OMX_IndexParamPortDefinition, &port) == OMX_ErrorNone;
}

int set_pcm_mode(OMX_HANDLETYPE handle, int32_t rate) {
  OMX_AUDIO_PARAM_PCMMODETYPE pcm;
  std::memset(&pcm, 0, sizeof pcm);
  pcm.nSize = sizeof pcm;
  pcm.nVersion = kOmxVersion;
  pcm.nPortIndex = kRenderPort;
  pcm.nChannels = 2;
  pcm.eNumData = OMX_NumericalDataSigned;
  pcm.eEndian = OMX_EndianLittle;
  pcm.bInterleaved = OMX_TRUE;
  pcm.nBitPerSample = 16;
  pcm.nSamplingRate = static_cast<OMX_U32>(rate);
  pcm.ePCMMode = OMX_AUDIO_PCMModeLinear;
  pcm.eChannelMapping[0] = OMX_AUDIO_ChannelLF;
  pcm.eChannelMapping[1] = OMX_AUDIO_ChannelRF;
  return OMX_SetParameter(handle, OMX_IndexParamAudioPcm, &pcm) == OMX_ErrorNone;
}

// Forgets the renderer after its component list has been cleaned up.
void forget_renderer() {
  publish_handle(nullptr);
  g_component = nullptr;
  g_omx = nullptr;
  g_component_list[0] = nullptr;
  g_current = nullptr;
}

void deinit_core() {
  if (g_omx_initialised) OMX_Deinit();
  g_omx_initialised = false;
}

}  // namespace

uint32_t audio_buffer_size() { return kBufferSize; }

int audio_create(int32_t rate) {
  g_current = nullptr;
  g_client = ilclient_init();
  if (g_client == nullptr) {
    audio_destroy();
    return 0;
  }
  ilclient_set_empty_buffer_done_callback(g_client, on_buffer_emptied, nullptr);
  if (OMX_Init() != OMX_ErrorNone) {
    audio_destroy();
    return 0;
  }
  g_omx_initialised = true;
  const auto flags = ILCLIENT_DISABLE_ALL_PORTS | ILCLIENT_ENABLE_INPUT_BUFFERS;
  if (ilclient_create_component(g_client, &g_component, "audio_render", flags) != 0 ||
      g_component == nullptr) {
    g_component = nullptr;
    audio_destroy();
    return 0;
  }
  g_component_list[0] = g_component;
  g_component_list[1] = nullptr;
  g_omx = ilclient_get_handle(g_component);
  publish_handle(g_omx);
  if (!set_port_buffers(g_omx) || !set_pcm_mode(g_omx, rate)) {
    audio_destroy();
    return 0;
  }
  ilclient_change_component_state(g_component, OMX_StateIdle);
  if (ilclient_enable_port_buffers(g_component, kRenderPort, nullptr, nullptr, nullptr) >= 0) {
    ilclient_change_component_state(g_component, OMX_StateExecuting);
    return 1;
  }
  ilclient_change_component_state(g_component, OMX_StateLoaded);
  ilclient_cleanup_components(g_component_list);
  forget_renderer();
  deinit_core();
  ilclient_destroy(g_client);
  g_client = nullptr;
  return 0;
}

void audio_destroy() {
  if (g_client == nullptr) return;
  if (g_component != nullptr) {
    // Unpublish first: a destination switch from the menu now finds no
    // renderer instead of one being torn down.
    publish_handle(nullptr);
    ilclient_change_component_state(g_component, OMX_StateIdle);
    OMX_SendCommand(g_omx, OMX_CommandStateSet, OMX_StateLoaded, nullptr);
    ilclient_disable_port_buffers(g_component, kRenderPort, nullptr, nullptr, nullptr);
    ilclient_change_component_state(g_component, OMX_StateLoaded);
    ilclient_cleanup_components(g_component_list);
    forget_renderer();
  }
  // The core is released even when the component never came to exist, so a
  // failed creation leaves no initialisation behind.
  deinit_core();
  ilclient_destroy(g_client);
  g_client = nullptr;
}

uint8_t* audio_get_buffer() {
  if (g_component == nullptr) return nullptr;
  for (int tries = 0; tries < kBufferTries; ++tries) {
    OMX_BUFFERHEADERTYPE* buffer = ilclient_get_input_buffer(g_component, kRenderPort, 0);
    if (buffer != nullptr) {
      if (buffer->nAllocLen != kBufferSize) {
        g_current = nullptr;
        return nullptr;
      }
      g_current = buffer;
      return buffer->pBuffer;
    }
    sleep_for_ns(kBufferRetryNs);
  }
  g_current = nullptr;
  return nullptr;
}

int audio_play_buffer(uint32_t bytes) {
  if (g_current == nullptr) return 0;
  OMX_BUFFERHEADERTYPE* buffer = g_current;
  // Once queued the buffer belongs to the renderer until it comes back on
  // the free list; it must not be queued a second time.
  g_current = nullptr;
  buffer->nFilledLen = bytes;
  return OMX_EmptyThisBuffer(g_omx, buffer) == OMX_ErrorNone;
}

int audio_set_output(int32_t n) {
  static const char* const kDestinations[3] = {"hdmi", "hdmi", "local"};
  if (n < 0 || n > 2) return 0;
  std::lock_guard<std::mutex> hold(g_handle_lock);
  if (g_handle == nullptr) return 0;
  OMX_CONFIG_BRCMAUDIODESTINATIONTYPE destination;
  std::memset(&destination, 0, sizeof destination);
  destination.nSize = sizeof destination;
  destination.nVersion = kOmxVersion;
  std::memcpy(destination.sName, kDestinations[n], std::strlen(kDestinations[n]) + 1);
  OMX_SetConfig(g_handle, OMX_IndexConfigBrcmAudioDestination, &destination);
  return 1;
}

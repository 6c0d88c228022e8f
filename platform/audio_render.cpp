// The "audio_render" IL component of the stand-in. Buffers queued on port 100
// are played in order through ALSA by a playback thread of the component and
// handed back through the EmptyBufferDone callback once ALSA has taken their
// frames. The destination ("hdmi" or "local") picks the ALSA device named by
// QUILLON_AUDIO_HDMI or QUILLON_AUDIO_LOCAL.
//
// Lock order: the component's lock, then the client helper's free-list lock
// (EmptyBufferDone is called with the component's lock held; the client
// helper never calls into the component while holding its own).
#include "platform/audio_render.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_render_trace.h"

namespace {

// Port defaults before the client writes its own count and size.
constexpr OMX_U32 kDefaultBufferCount = 1;
constexpr OMX_U32 kDefaultBufferSize = 2048;
// What ALSA may hold beyond the buffer being written, in microseconds.
constexpr unsigned kAlsaLatencyUs = 100000;
// A device that cannot be opened or set up is tried again after this long;
// the buffers in between come back unplayed.
constexpr int64_t kAlsaRetryMs = 1000;
// The rate the device of the alsa_fixed_rate fault takes.
constexpr unsigned kFixedRate = 48000;

struct BufferSlot {
  OMX_BUFFERHEADERTYPE header{};
  std::unique_ptr<OMX_U8[]> data;
  bool with_component = false;  // queued or playing
};

// The PCM format ALSA is set up with; compared to the port's current PCM
// mode before each buffer.
struct AlsaFormat {
  snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
  unsigned channels = 0;
  unsigned rate = 0;
  bool operator==(const AlsaFormat&) const = default;
};

struct AudioRender {
  OMX_COMPONENTTYPE omx{};
  OMX_CALLBACKTYPE callbacks{};
  OMX_PTR app_data = nullptr;

  std::mutex lock;
  std::condition_variable wake;     // playback thread: work, state or stop
  std::condition_variable settled;  // a buffer came back from the playback thread

  // Under lock.
  OMX_STATETYPE state = OMX_StateLoaded;
  bool loaded_pending = false;  // Loaded requested while buffers exist
  OMX_PARAM_PORTDEFINITIONTYPE port{};
  OMX_AUDIO_PARAM_PCMMODETYPE pcm{};
  std::string destination;    // "hdmi" or "local"
  std::string wanted_device;  // ALSA device of the destination
  std::vector<std::unique_ptr<BufferSlot>> slots;
  std::deque<OMX_BUFFERHEADERTYPE*> queue;
  OMX_BUFFERHEADERTYPE* playing = nullptr;
  bool stop = false;

  std::string hdmi_device;
  std::string local_device;

  // Playback thread only (and creation/deletion, before and after it runs).
  snd_pcm_t* alsa = nullptr;
  std::string alsa_device;
  AlsaFormat alsa_format;
  std::thread player;

  // Playback thread only: the last device and format that could not be made
  // ready, when, and what was said about it.
  bool alsa_failed = false;
  std::string failed_device;
  AlsaFormat failed_format;
  int64_t failed_at_ms = 0;
  std::string failed_reason;
};

AudioRender* self(OMX_HANDLETYPE handle) {
  return static_cast<AudioRender*>(static_cast<OMX_COMPONENTTYPE*>(handle)->pComponentPrivate);
}

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : "default";
}

template <typename T>
OMX_ERRORTYPE check_header(const void* structure) {
  const T* s = static_cast<const T*>(structure);
  if (s == nullptr || s->nSize != sizeof(T)) return OMX_ErrorBadParameter;
  if (s->nVersion != kOmxVersion) return OMX_ErrorVersionMismatch;
  return OMX_ErrorNone;
}

char hex_digit(unsigned v) { return static_cast<char>(v < 10 ? '0' + v : 'a' + v - 10); }

std::string index_text(OMX_U32 index) {
  std::string text = "0x";
  bool started = false;
  for (int shift = 28; shift >= 0; shift -= 4) {
    unsigned digit = (index >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      text += hex_digit(digit);
      started = true;
    }
  }
  return text;
}

snd_pcm_format_t alsa_format_of(const OMX_AUDIO_PARAM_PCMMODETYPE& pcm) {
  const bool little = pcm.eEndian == OMX_EndianLittle;
  if (pcm.eNumData == OMX_NumericalDataSigned) {
    return little ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_S16_BE;
  }
  return little ? SND_PCM_FORMAT_U16_LE : SND_PCM_FORMAT_U16_BE;
}

// Playback thread. Closes the device after letting it play what it holds.
void close_alsa(AudioRender* r) {
  if (r->alsa == nullptr) return;
  snd_pcm_drain(r->alsa);
  snd_pcm_close(r->alsa);
  r->alsa = nullptr;
  r->alsa_device.clear();
  r->alsa_format = AlsaFormat{};
}

// ALSA reports every step of a failed device lookup on stderr; the
// component says once, in one line, which device it could not open.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// Opens the device for playback; on failure *reason receives the line that
// says so. The open asks for no SND_PCM_NO_AUTO_* flag, so a device with a
// conversion layer (plughw:, default) converts whatever it is given.
bool open_alsa(AudioRender* r, const std::string& device, std::string* reason) {
  static std::once_flag quiet_once;
  std::call_once(quiet_once, [] { snd_lib_error_set_handler(quiet_alsa); });
  render_trace_update([](AudioRenderStats& s) { ++s.alsa_opens; });
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
  if (err < 0) {
    *reason = "audio_render: cannot open ALSA device " + device + ": " + snd_strerror(err);
    return false;
  }
  r->alsa = pcm;
  r->alsa_device = device;
  r->alsa_format = AlsaFormat{};
  render_trace_update([&](AudioRenderStats& s) { s.devices.push_back(device); });
  return true;
}

// What the device's remaining choices of a parameter are. A range's ends
// only: a device may take a few discrete values within it.
std::string choices_text(unsigned low, unsigned high, const char* unit) {
  if (low == high) return "(the device takes only " + std::to_string(low) + unit + ")";
  return "(the device's choices lie between " + std::to_string(low) + " and " + std::to_string(high) + unit +
         ")";
}

// After a refused set-up: which of the wanted parameters the device does
// not take, found by narrowing its hardware parameters one at a time as the
// set-up does; ALSA's own error text when it takes every one of them.
std::string refusal_reason(snd_pcm_t* pcm, const AlsaFormat& wanted, int err) {
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  if (snd_pcm_hw_params_any(pcm, hw) < 0) return snd_strerror(err);
  if (render_trace_fault(AudioRenderFault::alsa_fixed_rate)) {
    snd_pcm_hw_params_set_rate(pcm, hw, kFixedRate, 0);
  }
  if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) {
    return "interleaved access refused";
  }
  if (snd_pcm_hw_params_set_format(pcm, hw, wanted.format) < 0) {
    return "sample format refused";
  }
  unsigned low = 0;
  unsigned high = 0;
  if (snd_pcm_hw_params_test_channels(pcm, hw, wanted.channels) < 0) {
    snd_pcm_hw_params_get_channels_min(hw, &low);
    snd_pcm_hw_params_get_channels_max(hw, &high);
    return "channel count refused " + choices_text(low, high, " channels");
  }
  snd_pcm_hw_params_set_channels(pcm, hw, wanted.channels);
  // As the set-up asks: ALSA may resample where the device allows it.
  snd_pcm_hw_params_set_rate_resample(pcm, hw, 1);
  if (snd_pcm_hw_params_test_rate(pcm, hw, wanted.rate, 0) < 0) {
    int dir = 0;
    snd_pcm_hw_params_get_rate_min(hw, &low, &dir);
    snd_pcm_hw_params_get_rate_max(hw, &high, &dir);
    return "rate refused " + choices_text(low, high, " Hz");
  }
  return snd_strerror(err);
}

// Sets the PCM up for the format; on failure *reason receives the line that
// says which device refused what. soft_resample 1 lets ALSA convert the rate
// wherever the device has a conversion layer; a bare hw: device has none,
// and its plughw: name adds one.
bool set_up_alsa(AudioRender* r, const std::string& device, const AlsaFormat& wanted,
                 std::string* reason) {
  // A running PCM keeps its hardware parameters until it has been stopped.
  if (r->alsa_format.rate != 0) snd_pcm_drain(r->alsa);
  r->alsa_format = AlsaFormat{};
  render_trace_update([](AudioRenderStats& s) { ++s.alsa_set_ups; });
  int err = 0;
  if (render_trace_fault(AudioRenderFault::alsa_fixed_rate) && wanted.rate != kFixedRate) {
    err = -EINVAL;
  } else {
    err = snd_pcm_set_params(r->alsa, wanted.format, SND_PCM_ACCESS_RW_INTERLEAVED, wanted.channels,
                             wanted.rate, 1, kAlsaLatencyUs);
  }
  if (err == 0) {
    r->alsa_format = wanted;
    return true;
  }
  const std::string why = refusal_reason(r->alsa, wanted, err);
  *reason = "audio_render: cannot set up ALSA device " + device + " for " + std::to_string(wanted.rate) +
            " Hz, " + std::to_string(wanted.channels) + " channels, " +
            snd_pcm_format_name(wanted.format) + ": " + why;
  if (why.find("refused") != std::string::npos) {
    const bool bare_hw = device.rfind("hw:", 0) == 0;
    *reason += bare_hw ? "; plug" + device + " converts" : "; a plughw: device converts";
  }
  return false;
}

// Playback thread: opens and sets up ALSA for the device and format unless
// it already is. A device that fails is tried again no sooner than a second
// later (the buffers meanwhile come back unplayed), and its failure is said
// once, until it works or the reason changes.
bool ready_alsa(AudioRender* r, const std::string& device, const AlsaFormat& wanted) {
  if (r->alsa != nullptr && r->alsa_device == device && r->alsa_format == wanted) return true;
  const int64_t now = render_trace_now_ms();
  const bool same_wish = r->alsa_failed && r->failed_device == device && r->failed_format == wanted;
  if (same_wish && now - r->failed_at_ms < kAlsaRetryMs) return false;
  std::string reason;
  bool ready = true;
  if (r->alsa == nullptr || r->alsa_device != device) {
    close_alsa(r);
    ready = open_alsa(r, device, &reason);
  }
  if (ready) ready = set_up_alsa(r, device, wanted, &reason);
  if (ready) {
    r->alsa_failed = false;
    return true;
  }
  if (!same_wish || reason != r->failed_reason) std::fprintf(stderr, "%s\n", reason.c_str());
  r->alsa_failed = true;
  r->failed_device = device;
  r->failed_format = wanted;
  r->failed_at_ms = now;
  r->failed_reason = reason;
  return false;
}

// Playback thread: writes one buffer's whole frames to ALSA. Returns false
// when the buffer could not be played at all.
bool play_buffer(AudioRender* r, const OMX_BUFFERHEADERTYPE* header, const std::string& device,
                 const OMX_AUDIO_PARAM_PCMMODETYPE& pcm) {
  const AlsaFormat wanted{alsa_format_of(pcm), pcm.nChannels, pcm.nSamplingRate};
  if (!ready_alsa(r, device, wanted)) return false;
  const OMX_U32 frame_bytes = pcm.nChannels * (pcm.nBitPerSample / 8);
  const OMX_U8* data = header->pBuffer + header->nOffset;
  snd_pcm_uframes_t left = header->nFilledLen / frame_bytes;
  uint32_t written = 0;
  while (left > 0) {
    snd_pcm_sframes_t n = snd_pcm_writei(r->alsa, data, left);
    if (n < 0) {
      // An underrun (-EPIPE) or a suspend leaves the PCM to be prepared again.
      if (snd_pcm_recover(r->alsa, static_cast<int>(n), 1) < 0) break;
      continue;
    }
    data += static_cast<size_t>(n) * frame_bytes;
    left -= static_cast<snd_pcm_uframes_t>(n);
    written += static_cast<uint32_t>(n);
  }
  render_trace_update([&](AudioRenderStats& s) { s.frames_played += written; });
  return true;
}

BufferSlot* slot_of(AudioRender* r, const OMX_BUFFERHEADERTYPE* header) {
  for (auto& slot : r->slots) {
    if (&slot->header == header) return slot.get();
  }
  return nullptr;
}

// Under lock: hands a buffer back to the client.
void give_back(AudioRender* r, OMX_BUFFERHEADERTYPE* header) {
  if (BufferSlot* slot = slot_of(r, header)) slot->with_component = false;
  header->nFilledLen = 0;
  if (r->callbacks.EmptyBufferDone != nullptr) {
    r->callbacks.EmptyBufferDone(&r->omx, r->app_data, header);
  }
}

void playback_thread(AudioRender* r) {
  std::unique_lock<std::mutex> hold(r->lock);
  for (;;) {
    if (r->stop) break;
    if (r->state != OMX_StateExecuting || r->queue.empty() || render_trace_held()) {
      // The hold switch lives outside the component, so look at it again now
      // and then rather than waiting for a notification.
      r->wake.wait_for(hold, std::chrono::milliseconds(20));
      continue;
    }
    OMX_BUFFERHEADERTYPE* header = r->queue.front();
    r->queue.pop_front();
    r->playing = header;
    const std::string device = r->wanted_device;
    const OMX_AUDIO_PARAM_PCMMODETYPE pcm = r->pcm;
    hold.unlock();
    const bool played = play_buffer(r, header, device, pcm);
    hold.lock();
    r->playing = nullptr;
    render_trace_update([&](AudioRenderStats& s) {
      if (played) {
        ++s.buffers_played;
      } else {
        ++s.buffers_dropped;
      }
    });
    give_back(r, header);
    r->settled.notify_all();
  }
}

// Under lock: returns every queued buffer unplayed and waits for the one
// being played.
void flush(AudioRender* r, std::unique_lock<std::mutex>& hold) {
  while (!r->queue.empty()) {
    OMX_BUFFERHEADERTYPE* header = r->queue.front();
    r->queue.pop_front();
    render_trace_update([](AudioRenderStats& s) { ++s.buffers_flushed; });
    give_back(r, header);
  }
  r->settled.wait(hold, [&] { return r->playing == nullptr; });
}

OMX_ERRORTYPE change_state(AudioRender* r, OMX_STATETYPE to, std::unique_lock<std::mutex>& hold) {
  const OMX_STATETYPE from = r->state;
  if (to == from) return OMX_ErrorSameState;
  switch (to) {
    case OMX_StateIdle:
      if (from == OMX_StateExecuting || from == OMX_StatePause) flush(r, hold);
      break;
    case OMX_StateExecuting:
      if (from != OMX_StateIdle && from != OMX_StatePause) return OMX_ErrorIncorrectStateTransition;
      break;
    case OMX_StateLoaded:
      if (from != OMX_StateIdle) return OMX_ErrorIncorrectStateTransition;
      // Idle -> Loaded completes once the client has freed every buffer.
      if (!r->slots.empty()) {
        r->loaded_pending = true;
        return OMX_ErrorNone;
      }
      break;
    default:
      return OMX_ErrorIncorrectStateTransition;
  }
  r->loaded_pending = false;
  r->state = to;
  r->wake.notify_all();
  return OMX_ErrorNone;
}

OMX_ERRORTYPE send_command(OMX_HANDLETYPE handle, OMX_COMMANDTYPE command, OMX_U32 param,
                           OMX_PTR) {
  render_trace_call("OMX_SendCommand " + std::to_string(command) + " " + std::to_string(param));
  AudioRender* r = self(handle);
  std::unique_lock<std::mutex> hold(r->lock);
  switch (command) {
    case OMX_CommandStateSet:
      return change_state(r, static_cast<OMX_STATETYPE>(param), hold);
    case OMX_CommandPortEnable:
    case OMX_CommandPortDisable:
      if (param != kAudioRenderPort) return OMX_ErrorBadPortIndex;
      r->port.bEnabled = command == OMX_CommandPortEnable ? OMX_TRUE : OMX_FALSE;
      if (command == OMX_CommandPortDisable) flush(r, hold);
      return OMX_ErrorNone;
    case OMX_CommandFlush:
      if (param != kAudioRenderPort) return OMX_ErrorBadPortIndex;
      flush(r, hold);
      return OMX_ErrorNone;
  }
  return OMX_ErrorNotImplemented;
}

OMX_ERRORTYPE get_parameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  render_trace_call("OMX_GetParameter " + index_text(index));
  if (index == OMX_IndexParamPortDefinition &&
      render_trace_fault(AudioRenderFault::get_port_definition)) {
    return OMX_ErrorUndefined;
  }
  AudioRender* r = self(handle);
  std::lock_guard<std::mutex> hold(r->lock);
  if (index == OMX_IndexParamPortDefinition) {
    OMX_ERRORTYPE e = check_header<OMX_PARAM_PORTDEFINITIONTYPE>(structure);
    if (e != OMX_ErrorNone) return e;
    auto* def = static_cast<OMX_PARAM_PORTDEFINITIONTYPE*>(structure);
    if (def->nPortIndex != kAudioRenderPort) return OMX_ErrorBadPortIndex;
    *def = r->port;
    return OMX_ErrorNone;
  }
  if (index == OMX_IndexParamAudioPcm) {
    OMX_ERRORTYPE e = check_header<OMX_AUDIO_PARAM_PCMMODETYPE>(structure);
    if (e != OMX_ErrorNone) return e;
    auto* pcm = static_cast<OMX_AUDIO_PARAM_PCMMODETYPE*>(structure);
    if (pcm->nPortIndex != kAudioRenderPort) return OMX_ErrorBadPortIndex;
    *pcm = r->pcm;
    return OMX_ErrorNone;
  }
  return OMX_ErrorUnsupportedIndex;
}

OMX_ERRORTYPE set_parameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  render_trace_call("OMX_SetParameter " + index_text(index));
  AudioRender* r = self(handle);
  std::lock_guard<std::mutex> hold(r->lock);
  if (index == OMX_IndexParamPortDefinition) {
    if (render_trace_fault(AudioRenderFault::set_port_definition)) return OMX_ErrorUndefined;
    OMX_ERRORTYPE e = check_header<OMX_PARAM_PORTDEFINITIONTYPE>(structure);
    if (e != OMX_ErrorNone) return e;
    const auto* def = static_cast<const OMX_PARAM_PORTDEFINITIONTYPE*>(structure);
    if (def->nPortIndex != kAudioRenderPort) return OMX_ErrorBadPortIndex;
    // Buffer count and size can change only while the port has no buffers.
    if (!r->slots.empty()) return OMX_ErrorIncorrectStateOperation;
    if (def->nBufferCountActual < r->port.nBufferCountMin || def->nBufferSize == 0) {
      return OMX_ErrorBadParameter;
    }
    r->port.nBufferCountActual = def->nBufferCountActual;
    r->port.nBufferSize = def->nBufferSize;
    render_trace_update([&](AudioRenderStats& s) {
      s.port_buffer_count = def->nBufferCountActual;
      s.port_buffer_size = def->nBufferSize;
    });
    return OMX_ErrorNone;
  }
  if (index == OMX_IndexParamAudioPcm) {
    if (render_trace_fault(AudioRenderFault::set_pcm)) return OMX_ErrorUndefined;
    OMX_ERRORTYPE e = check_header<OMX_AUDIO_PARAM_PCMMODETYPE>(structure);
    if (e != OMX_ErrorNone) return e;
    const auto* pcm = static_cast<const OMX_AUDIO_PARAM_PCMMODETYPE*>(structure);
    if (pcm->nPortIndex != kAudioRenderPort) return OMX_ErrorBadPortIndex;
    if (pcm->nChannels < 1 || pcm->nChannels > 8 || pcm->nBitPerSample != 16 ||
        pcm->bInterleaved != OMX_TRUE || pcm->ePCMMode != OMX_AUDIO_PCMModeLinear ||
        pcm->nSamplingRate == 0) {
      return OMX_ErrorBadParameter;
    }
    r->pcm = *pcm;
    render_trace_update([&](AudioRenderStats& s) {
      s.pcm_channels = pcm->nChannels;
      s.pcm_bits = pcm->nBitPerSample;
      s.pcm_rate = pcm->nSamplingRate;
      s.pcm_num_data = pcm->eNumData;
      s.pcm_endian = pcm->eEndian;
      s.pcm_interleaved = pcm->bInterleaved;
      s.pcm_mode = pcm->ePCMMode;
      s.pcm_map[0] = pcm->eChannelMapping[0];
      s.pcm_map[1] = pcm->eChannelMapping[1];
    });
    return OMX_ErrorNone;
  }
  return OMX_ErrorUnsupportedIndex;
}

OMX_ERRORTYPE get_config(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  render_trace_call("OMX_GetConfig " + index_text(index));
  if (index != OMX_IndexConfigBrcmAudioDestination) return OMX_ErrorUnsupportedIndex;
  OMX_ERRORTYPE e = check_header<OMX_CONFIG_BRCMAUDIODESTINATIONTYPE>(structure);
  if (e != OMX_ErrorNone) return e;
  AudioRender* r = self(handle);
  std::lock_guard<std::mutex> hold(r->lock);
  auto* dest = static_cast<OMX_CONFIG_BRCMAUDIODESTINATIONTYPE*>(structure);
  std::memset(dest->sName, 0, sizeof dest->sName);
  std::memcpy(dest->sName, r->destination.data(), r->destination.size());
  return OMX_ErrorNone;
}

OMX_ERRORTYPE set_config(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  if (index != OMX_IndexConfigBrcmAudioDestination) {
    render_trace_call("OMX_SetConfig " + index_text(index));
    return OMX_ErrorUnsupportedIndex;
  }
  OMX_ERRORTYPE e = check_header<OMX_CONFIG_BRCMAUDIODESTINATIONTYPE>(structure);
  const auto* dest = static_cast<const OMX_CONFIG_BRCMAUDIODESTINATIONTYPE*>(structure);
  const size_t length = dest != nullptr ? strnlen(reinterpret_cast<const char*>(dest->sName),
                                                  sizeof dest->sName)
                                        : 0;
  const std::string name =
      dest != nullptr ? std::string(reinterpret_cast<const char*>(dest->sName), length) : "";
  render_trace_call("OMX_SetConfig " + index_text(index) + " " + name);
  if (e != OMX_ErrorNone) return e;
  if (length == sizeof dest->sName) return OMX_ErrorBadParameter;  // not terminated
  AudioRender* r = self(handle);
  std::lock_guard<std::mutex> hold(r->lock);
  if (name == "hdmi") {
    r->destination = "hdmi";
  r->wanted_device = r->hdmi_device;
  } else if (name == "local") {
    r->wanted_device = r->local_device;
  } else {
    return OMX_ErrorBadParameter;
  }
  r->destination = name;
  render_trace_update([&](AudioRenderStats& s) { s.destinations.push_back(name); });
  return OMX_ErrorNone;
}

OMX_ERRORTYPE get_state(OMX_HANDLETYPE handle, OMX_STATETYPE* state) {
  if (state == nullptr) return OMX_ErrorBadParameter;
  AudioRender* r = self(handle);
  std::lock_guard<std::mutex> hold(r->lock);
  *state = r->state;
  return OMX_ErrorNone;
}

OMX_ERRORTYPE allocate_buffer(OMX_HANDLETYPE handle, OMX_BUFFERHEADERTYPE** buffer, OMX_U32 port,
                              OMX_PTR app_private, OMX_U32 bytes) {
  if (buffer == nullptr) return OMX_ErrorBadParameter;
  *buffer = nullptr;
  if (port != kAudioRenderPort) return OMX_ErrorBadPortIndex;
  AudioRender* r = self(handle);
  std::lock_guard<std::mutex> hold(r->lock);
  if (r->port.bEnabled != OMX_TRUE && r->state != OMX_StateLoaded) {
    return OMX_ErrorIncorrectStateOperation;
  }
  if (r->slots.size() >= r->port.nBufferCountActual || bytes < r->port.nBufferSize) {
    return OMX_ErrorBadParameter;
  }
  auto slot = std::make_unique<BufferSlot>();
  slot->data = std::make_unique<OMX_U8[]>(bytes);
  OMX_BUFFERHEADERTYPE& h = slot->header;
  h.nSize = sizeof(OMX_BUFFERHEADERTYPE);
  h.nVersion = kOmxVersion;
  h.pBuffer = slot->data.get();
  h.nAllocLen = bytes;
  h.pAppPrivate = app_private;
  h.nInputPortIndex = port;
  *buffer = &h;
  r->slots.push_back(std::move(slot));
  if (r->slots.size() == r->port.nBufferCountActual) r->port.bPopulated = OMX_TRUE;
  render_trace_update([](AudioRenderStats& s) {
    ++s.buffers_allocated;
    ++s.buffers_live;
  });
  return OMX_ErrorNone;
}

// Under lock: drops a slot and completes a pending Loaded with the last one.
void remove_slot(AudioRender* r, size_t i) {
  r->slots.erase(r->slots.begin() + static_cast<std::ptrdiff_t>(i));
  r->port.bPopulated = OMX_FALSE;
  render_trace_update([](AudioRenderStats& s) {
    ++s.buffers_freed;
    --s.buffers_live;
  });
  if (r->slots.empty() && r->loaded_pending) {
    r->loaded_pending = false;
    r->state = OMX_StateLoaded;
  }
}

OMX_ERRORTYPE free_buffer(OMX_HANDLETYPE handle, OMX_U32 port, OMX_BUFFERHEADERTYPE* buffer) {
  if (port != kAudioRenderPort) return OMX_ErrorBadPortIndex;
  AudioRender* r = self(handle);
  std::lock_guard<std::mutex> hold(r->lock);
  for (size_t i = 0; i < r->slots.size(); ++i) {
    if (&r->slots[i]->header != buffer) continue;
    if (r->slots[i]->with_component) {
      render_trace_update([](AudioRenderStats& s) { ++s.bad_frees; });
      return OMX_ErrorIncorrectStateOperation;
    }
    remove_slot(r, i);
    return OMX_ErrorNone;
  }
  return OMX_ErrorBadParameter;
}

OMX_ERRORTYPE empty_this_buffer(OMX_HANDLETYPE handle, OMX_BUFFERHEADERTYPE* buffer) {
  AudioRender* r = self(handle);
  std::lock_guard<std::mutex> hold(r->lock);
  BufferSlot* slot = slot_of(r, buffer);
  if (slot == nullptr || slot->with_component ||
      (r->state != OMX_StateExecuting && r->state != OMX_StatePause) ||
      r->port.bEnabled != OMX_TRUE || buffer->nOffset > buffer->nAllocLen ||
      buffer->nFilledLen > buffer->nAllocLen - buffer->nOffset) {
    render_trace_update([](AudioRenderStats& s) { ++s.bad_queues; });
    return slot == nullptr ? OMX_ErrorBadParameter : OMX_ErrorIncorrectStateOperation;
  }
  slot->with_component = true;
  r->queue.push_back(buffer);
  render_trace_update([](AudioRenderStats& s) { ++s.buffers_queued; });
  r->wake.notify_all();
  return OMX_ErrorNone;
}

}  // namespace

OMX_COMPONENTTYPE* audio_render_new(OMX_PTR app_data, const OMX_CALLBACKTYPE* callbacks) {
  auto r = std::make_unique<AudioRender>();
  r->callbacks = *callbacks;
  r->app_data = app_data;
  r->hdmi_device = setting("QUILLON_AUDIO_HDMI");
  r->local_device = setting("QUILLON_AUDIO_LOCAL");
  r->destination = "hdmi";
  r->wanted_device = r->hdmi_device;

  OMX_PARAM_PORTDEFINITIONTYPE& port = r->port;
  port.nSize = sizeof port;
  port.nVersion = kOmxVersion;
  port.nPortIndex = kAudioRenderPort;
  port.eDir = OMX_DirInput;
  port.nBufferCountActual = kDefaultBufferCount;
  port.nBufferCountMin = kDefaultBufferCount;
  port.nBufferSize = kDefaultBufferSize;
  port.bEnabled = OMX_TRUE;
  port.eDomain = OMX_PortDomainAudio;
  port.format.audio.eEncoding = OMX_AUDIO_CodingPCM;
  port.nBufferAlignment = 16;

  OMX_AUDIO_PARAM_PCMMODETYPE& pcm = r->pcm;
  pcm.nSize = sizeof pcm;
  pcm.nVersion = kOmxVersion;
  pcm.nPortIndex = kAudioRenderPort;
  pcm.nChannels = 2;
  pcm.eNumData = OMX_NumericalDataSigned;
  pcm.eEndian = OMX_EndianLittle;
  pcm.bInterleaved = OMX_TRUE;
  pcm.nBitPerSample = 16;
  pcm.nSamplingRate = 44100;
  pcm.ePCMMode = OMX_AUDIO_PCMModeLinear;
  pcm.eChannelMapping[0] = OMX_AUDIO_ChannelLF;
  pcm.eChannelMapping[1] = OMX_AUDIO_ChannelRF;

  // A device that cannot be opened is a renderer that does not exist.
  std::string reason;
  if (!open_alsa(r.get(), r->hdmi_device, &reason)) {
    std::fprintf(stderr, "%s\n", reason.c_str());
    return nullptr;
  }

  OMX_COMPONENTTYPE& omx = r->omx;
  omx.nSize = sizeof omx;
  omx.nVersion = kOmxVersion;
  omx.pComponentPrivate = r.get();
  omx.pApplicationPrivate = app_data;
  omx.SendCommand = send_command;
  omx.GetParameter = get_parameter;
  omx.SetParameter = set_parameter;
  omx.GetConfig = get_config;
  omx.SetConfig = set_config;
  omx.GetState = get_state;
  omx.AllocateBuffer = allocate_buffer;
  omx.FreeBuffer = free_buffer;
  omx.EmptyThisBuffer = empty_this_buffer;

  AudioRender* raw = r.release();
  raw->player = std::thread(playback_thread, raw);
  render_trace_update([](AudioRenderStats& s) { ++s.components_live; });
  return &raw->omx;
}

void audio_render_delete(OMX_COMPONENTTYPE* component) {
  // The teardown-hold switch: a renderer that does not come back from its
  // release, for the tests of whoever waits for the releasing thread.
  while (render_trace_teardown_held()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  AudioRender* r = static_cast<AudioRender*>(component->pComponentPrivate);
  {
    std::unique_lock<std::mutex> hold(r->lock);
    if (r->state != OMX_StateLoaded) {
      render_trace_update([](AudioRenderStats& s) { ++s.handles_freed_busy; });
    }
    flush(r, hold);
    r->stop = true;
    r->wake.notify_all();
  }
  r->player.join();
  close_alsa(r);
  {
    std::lock_guard<std::mutex> hold(r->lock);
    while (!r->slots.empty()) remove_slot(r, r->slots.size() - 1);
  }
  render_trace_update([](AudioRenderStats& s) { --s.components_live; });
  delete r;
}

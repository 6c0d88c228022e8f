// The "audio_render" IL component of the stand-in. Buffers queued on port 100
// are played in order through ALSA by a playback thread of the component and
// handed back through the EmptyBufferDone callback once ALSA has taken their
// frames. The destination ("hdmi" or "local") picks the ALSA device named by
// QUILLON_AUDIO_HDMI or QUILLON_AUDIO_LOCAL.
//
// Lock order: the component's lock, then the client helper's free-list lock
// (EmptyBufferDone is called with the component's lock held; the client
// helper never calls into the component while holding its own).
#include "platform/linux/audio_render.h"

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

#include "platform/linux/alsa_output.h"
#include "platform/linux/audio_render_watch.h"

namespace {

// Port defaults before the client writes its own count and size.
constexpr OMX_U32 kDefaultBufferCount = 1;
// With the default 16-bit stereo format a frame is 4 bytes, so 2048 bytes hold 512 frames, about
// 11.6 ms at 44100 Hz.
constexpr OMX_U32 kDefaultBufferSize = 2048;

// The client is given the address of header, so a slot must stay put while its buffer exists. Each
// one is therefore held by its own unique_ptr, and data goes away with it.
struct BufferSlot {
  OMX_BUFFERHEADERTYPE header{};
  std::unique_ptr<OMX_U8[]> data;
  // Set by empty_this_buffer and cleared by give_back. While it is true the header and its bytes
  // belong to the component, and free_buffer refuses to drop the slot.
  bool with_component = false;  // queued or playing
};

// The client's handle is the address of omx, whose pComponentPrivate points back to this object,
// so the object must not move once audio_render_new has set it up.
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
  std::string wanted_device;  // ALSA device of the destination ("hdmi" or "local")
  std::vector<std::unique_ptr<BufferSlot>> slots;
  // Points into slots, oldest first. A queued buffer's slot cannot be freed because its
  // with_component flag is set.
  std::deque<OMX_BUFFERHEADERTYPE*> queue;
  // The buffer taken off the queue while the playback thread works on it without the lock; flush
  // waits for this to be null again.
  OMX_BUFFERHEADERTYPE* playing = nullptr;
  bool stop = false;

  // Both names are read once at creation; set_config only copies one of them into wanted_device.
  std::string hdmi_device;
  std::string local_device;

  // Playback thread only (and creation/deletion, before and after it runs).
  AlsaOutput alsa;
  // Started as the last step of creation and joined before alsa is closed, so two threads never
  // use alsa at once.
  std::thread player;
};

// The handle must be one that audio_render_new returned; nothing here checks it for null.
AudioRender* self(OMX_HANDLETYPE handle) {
  return static_cast<AudioRender*>(static_cast<OMX_COMPONENTTYPE*>(handle)->pComponentPrivate);
}

// An unset variable and an empty one both give "default", the name of ALSA's default device.
std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : "default";
}

// The size must match T exactly and is compared before the version, so a structure of another type
// or layout is turned away before its other fields are used.
template <typename T>
OMX_ERRORTYPE check_header(const void* structure) {
  const T* s = static_cast<const T*>(structure);
  if (s == nullptr || s->nSize != sizeof(T)) return OMX_ErrorBadParameter;
  if (s->nVersion != kOmxVersion) return OMX_ErrorVersionMismatch;
  return OMX_ErrorNone;
}

// v must be 0 to 15; 11, for example, gives 'a' + 1, which is 'b'.
char hex_digit(unsigned v) { return static_cast<char>(v < 10 ? '0' + v : 'a' + v - 10); }

std::string index_text(OMX_U32 index) {
  std::string text = "0x";
  bool started = false;
  // Walks the eight hex digits from the top.
  for (int shift = 28; shift >= 0; shift -= 4) {
    unsigned digit = (index >> shift) & 0xF;
    // Leading zeros are skipped, but the last digit is kept even when it is zero: 0 becomes "0x0",
    // and 0x04000002 becomes "0x4000002".
    if (digit != 0 || started || shift == 0) {
      text += hex_digit(digit);
      started = true;
    }
  }
  return text;
}

// Only 16-bit formats are needed, because set_parameter refuses every other sample size. Anything
// not marked signed counts as unsigned, and anything not marked little-endian as big-endian.
snd_pcm_format_t alsa_format_of(const OMX_AUDIO_PARAM_PCMMODETYPE& pcm) {
  const bool little = pcm.eEndian == OMX_EndianLittle;
  if (pcm.eNumData == OMX_NumericalDataSigned) {
    return little ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_S16_BE;
  }
  return little ? SND_PCM_FORMAT_U16_LE : SND_PCM_FORMAT_U16_BE;
}

// Playback thread: plays one buffer's whole frames through the component's
// device. Returns false when the buffer could not be played at all.
bool play_buffer(AudioRender* r, const OMX_BUFFERHEADERTYPE* header, const std::string& device,
                 const OMX_AUDIO_PARAM_PCMMODETYPE& pcm) {
  const AlsaFormat wanted{alsa_format_of(pcm), pcm.nChannels, pcm.nSamplingRate};
  // The last argument is the size of a frame: 2 channels of 16 bits make 2 * (16 / 8) = 4 bytes. A
  // filled length of 1026 then plays 256 frames, and the 2 bytes left over are not written.
  return r->alsa.play(device, wanted, header->pBuffer + header->nOffset, header->nFilledLen,
                      pcm.nChannels * (pcm.nBitPerSample / 8));
}

// Compares addresses without looking into the header, so a null or foreign pointer simply finds no
// slot.
BufferSlot* slot_of(AudioRender* r, const OMX_BUFFERHEADERTYPE* header) {
  for (auto& slot : r->slots) {
    if (&slot->header == header) return slot.get();
  }
  return nullptr;
}

// Under lock: hands a buffer back to the client.
void give_back(AudioRender* r, OMX_BUFFERHEADERTYPE* header) {
  // Cleared before the callback, so that the buffer already counts as the client's when the client
  // hears of it. The callback runs with the lock held, and std::mutex is not recursive, so it must
  // not call back into the component on the same thread.
  if (BufferSlot* slot = slot_of(r, header)) slot->with_component = false;
  // Flushed and dropped buffers come back with length 0 too, so the client cannot tell them from
  // played ones by this field.
  header->nFilledLen = 0;
  if (r->callbacks.EmptyBufferDone != nullptr) {
    r->callbacks.EmptyBufferDone(&r->omx, r->app_data, header);
  }
}

// Holds the lock except while it waits and while a buffer is being played.
void playback_thread(AudioRender* r) {
  std::unique_lock<std::mutex> hold(r->lock);
  for (;;) {
    if (r->stop) break;
    AudioRenderWatch* watch = audio_render_watch();
    const bool held = watch != nullptr && watch->playback_held();
    // Every wake-up comes back through the loop and tests all of this again, so a spurious or
    // unrelated notification does no harm.
    if (r->state != OMX_StateExecuting || r->queue.empty() || held) {
      if (watch != nullptr) {
        // A watcher's hold lives outside the component, so look at it again
        // now and then rather than waiting for a notification.
        r->wake.wait_for(hold, std::chrono::milliseconds(20));
      } else {
        // Needs no timeout: a queued buffer, a state change and the stop are each made under the
        // lock and followed by a notification.
        r->wake.wait(hold);
      }
      continue;
    }
    OMX_BUFFERHEADERTYPE* header = r->queue.front();
    r->queue.pop_front();
    // Set before the lock is released; otherwise flush could find the queue empty and return while
    // this buffer was still being read.
    r->playing = header;
    // Device and format are copied under the lock, so a change made during playback takes effect
    // from the next buffer.
    const std::string device = r->wanted_device;
    const OMX_AUDIO_PARAM_PCMMODETYPE pcm = r->pcm;
    // Writing to ALSA can block for as long as the device needs to make room, and the client must
    // be able to queue buffers and make other calls meanwhile.
    hold.unlock();
    const bool played = play_buffer(r, header, device, pcm);
    hold.lock();
    // Cleared in the same locked stretch that gives the buffer back, so a waiting flush goes on
    // only after the client has received it.
    r->playing = nullptr;
    watch_note(played ? AudioRenderEvent::buffer_played : AudioRenderEvent::buffer_dropped);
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
    watch_note(AudioRenderEvent::buffer_flushed);
    give_back(r, header);
  }
  // The wait releases the lock, which the playback thread needs in order to finish its buffer. It
  // returns at once when nothing is playing.
  r->settled.wait(hold, [&] { return r->playing == nullptr; });
}

// Executing and Loaded can be entered from Idle only, so going from Executing to Loaded takes two
// commands.
OMX_ERRORTYPE change_state(AudioRender* r, OMX_STATETYPE to, std::unique_lock<std::mutex>& hold) {
  const OMX_STATETYPE from = r->state;
  if (to == from) return OMX_ErrorSameState;
  switch (to) {
    case OMX_StateIdle:
      // On leaving Executing, queued buffers go back unplayed, while the one being played is
      // finished first.
      if (from == OMX_StateExecuting) flush(r, hold);
      break;
    case OMX_StateExecuting:
      if (from != OMX_StateIdle) return OMX_ErrorIncorrectStateTransition;
      break;
    case OMX_StateLoaded:
      if (from != OMX_StateIdle) return OMX_ErrorIncorrectStateTransition;
      // Idle -> Loaded completes once the client has freed every buffer.
      if (!r->slots.empty()) {
        // The command succeeds but the state stays Idle. With two buffers allocated, the second
        // FreeBuffer is what makes it Loaded, in remove_slot.
        r->loaded_pending = true;
        return OMX_ErrorNone;
      }
      break;
    default: return OMX_ErrorIncorrectStateTransition;
  }
  // Going to Executing instead also cancels a Loaded that was still waiting for buffers to be
  // freed.
  r->loaded_pending = false;
  r->state = to;
  r->wake.notify_all();
  return OMX_ErrorNone;
}

OMX_ERRORTYPE send_command(OMX_HANDLETYPE handle, OMX_COMMANDTYPE command, OMX_U32 param, OMX_PTR) {
  watch_call([&] { return "OMX_SendCommand " + std::to_string(command) + " " + std::to_string(param); });
  AudioRender* r = self(handle);
  std::unique_lock<std::mutex> hold(r->lock);
  switch (command) {
    case OMX_CommandStateSet: return change_state(r, static_cast<OMX_STATETYPE>(param), hold);
    case OMX_CommandPortEnable:
    case OMX_CommandPortDisable:
      if (param != kAudioRenderPort) return OMX_ErrorBadPortIndex;
      // Cleared before the flush, so empty_this_buffer refuses new buffers during the time flush
      // waits with the lock released.
      r->port.bEnabled = command == OMX_CommandPortEnable ? OMX_TRUE : OMX_FALSE;
      if (command == OMX_CommandPortDisable) flush(r, hold);
      return OMX_ErrorNone;
    default:
      // A flush on its own is nothing the audio output asks for.
      return OMX_ErrorNotImplemented;
  }
}

OMX_ERRORTYPE get_parameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  watch_call([&] { return "OMX_GetParameter " + index_text(index); });
  if (index == OMX_IndexParamPortDefinition && watch_fails(AudioRenderFault::get_port_definition)) {
    return OMX_ErrorUndefined;
  }
  AudioRender* r = self(handle);
  std::lock_guard<std::mutex> hold(r->lock);
  if (index == OMX_IndexParamPortDefinition) {
    OMX_ERRORTYPE e = check_header<OMX_PARAM_PORTDEFINITIONTYPE>(structure);
    if (e != OMX_ErrorNone) return e;
    // The caller fills in size, version and port index; the copy then overwrites the whole
    // structure.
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
  watch_call([&] { return "OMX_SetParameter " + index_text(index); });
  AudioRender* r = self(handle);
  std::lock_guard<std::mutex> hold(r->lock);
  if (index == OMX_IndexParamPortDefinition) {
    if (watch_fails(AudioRenderFault::set_port_definition)) return OMX_ErrorUndefined;
    OMX_ERRORTYPE e = check_header<OMX_PARAM_PORTDEFINITIONTYPE>(structure);
    if (e != OMX_ErrorNone) return e;
    const auto* def = static_cast<const OMX_PARAM_PORTDEFINITIONTYPE*>(structure);
    if (def->nPortIndex != kAudioRenderPort) return OMX_ErrorBadPortIndex;
    // Buffer count and size can change only while the port has no buffers.
    if (!r->slots.empty()) return OMX_ErrorIncorrectStateOperation;
    if (def->nBufferCountActual < r->port.nBufferCountMin || def->nBufferSize == 0) {
      return OMX_ErrorBadParameter;
    }
    // Only the count and the size are taken from the client; its other fields are ignored.
    r->port.nBufferCountActual = def->nBufferCountActual;
    r->port.nBufferSize = def->nBufferSize;
    if (AudioRenderWatch* w = audio_render_watch())
      w->port_buffers_set(def->nBufferCountActual, def->nBufferSize);
    return OMX_ErrorNone;
  }
  if (index == OMX_IndexParamAudioPcm) {
    if (watch_fails(AudioRenderFault::set_pcm)) return OMX_ErrorUndefined;
    OMX_ERRORTYPE e = check_header<OMX_AUDIO_PARAM_PCMMODETYPE>(structure);
    if (e != OMX_ErrorNone) return e;
    const auto* pcm = static_cast<const OMX_AUDIO_PARAM_PCMMODETYPE*>(structure);
    if (pcm->nPortIndex != kAudioRenderPort) return OMX_ErrorBadPortIndex;
    // These limits are what alsa_format_of and play_buffer rely on: 16-bit samples, and at least
    // one channel so that the frame size is never zero.
    if (pcm->nChannels < 1 || pcm->nChannels > 8 || pcm->nBitPerSample != 16 ||
        pcm->bInterleaved != OMX_TRUE || pcm->ePCMMode != OMX_AUDIO_PCMModeLinear ||
        pcm->nSamplingRate == 0) {
      return OMX_ErrorBadParameter;
    }
    // Accepted in any state. AlsaOutput compares the format before each buffer and sets the device
    // up again when it differs.
    r->pcm = *pcm;
    if (AudioRenderWatch* w = audio_render_watch()) w->pcm_set(*pcm);
    return OMX_ErrorNone;
  }
  return OMX_ErrorUnsupportedIndex;
}

// The audio output sets its destination and reads no configuration back.
OMX_ERRORTYPE no_config(OMX_HANDLETYPE, OMX_INDEXTYPE index, OMX_PTR) {
  watch_call([&] { return "OMX_GetConfig " + index_text(index); });
  return OMX_ErrorNotImplemented;
}

OMX_ERRORTYPE set_config(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  if (index != OMX_IndexConfigBrcmAudioDestination) {
    watch_call([&] { return "OMX_SetConfig " + index_text(index); });
    return OMX_ErrorUnsupportedIndex;
  }
  OMX_ERRORTYPE e = check_header<OMX_CONFIG_BRCMAUDIODESTINATIONTYPE>(structure);
  const auto* dest = static_cast<const OMX_CONFIG_BRCMAUDIODESTINATIONTYPE*>(structure);
  // A name that fills the whole array without a terminator gives a length equal to the array's
  // size, which is refused below.
  const size_t length =
      dest != nullptr ? strnlen(reinterpret_cast<const char*>(dest->sName), sizeof dest->sName) : 0;
  const std::string name =
      dest != nullptr ? std::string(reinterpret_cast<const char*>(dest->sName), length) : "";
  watch_call([&] { return "OMX_SetConfig " + index_text(index) + " " + name; });
  if (e != OMX_ErrorNone) return e;
  if (length == sizeof dest->sName) return OMX_ErrorBadParameter;  // not terminated
  AudioRender* r = self(handle);
  std::lock_guard<std::mutex> hold(r->lock);
  if (name == "hdmi") {
    // Only the wish changes here. The playback thread closes the old device and opens the new one
    // when it plays the next buffer.
    r->wanted_device = r->hdmi_device;
  } else if (name == "local") {
    r->wanted_device = r->local_device;
  } else {
    return OMX_ErrorBadParameter;
  }
  if (AudioRenderWatch* w = audio_render_watch()) w->destination_set(name);
  return OMX_ErrorNone;
}

// Still reports Idle while a requested Loaded waits for the last buffer to be freed.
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
  // A disabled port takes buffers only while the component is Loaded.
  if (r->port.bEnabled != OMX_TRUE && r->state != OMX_StateLoaded) {
    return OMX_ErrorIncorrectStateOperation;
  }
  // With a count of 1 and a size of 2048, a second buffer is refused, and so is one of 2000 bytes;
  // one of 4096 is accepted.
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
  // Moves only the owning pointer, so h and the address given to the client stay valid, also when
  // the vector grows.
  r->slots.push_back(std::move(slot));
  if (r->slots.size() == r->port.nBufferCountActual) r->port.bPopulated = OMX_TRUE;
  watch_note(AudioRenderEvent::buffer_allocated);
  return OMX_ErrorNone;
}

// Under lock: drops a slot and completes a pending Loaded with the last one.
void remove_slot(AudioRender* r, size_t i) {
  // Frees the header and its data, so the client's pointer to them is invalid from here on.
  r->slots.erase(r->slots.begin() + static_cast<std::ptrdiff_t>(i));
  r->port.bPopulated = OMX_FALSE;
  watch_note(AudioRenderEvent::buffer_freed);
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
    // The queue or the playback thread still points at this buffer, so freeing it now would leave
    // them with a dangling pointer.
    if (r->slots[i]->with_component) {
      watch_note(AudioRenderEvent::buffer_freed_busy);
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
  // The null test comes first, so an unknown header is never read. The offset is checked before it
  // is subtracted, which keeps the unsigned difference from wrapping: with 2048 allocated and an
  // offset of 48, up to 2000 bytes may be filled.
  if (slot == nullptr || slot->with_component || r->state != OMX_StateExecuting ||
      r->port.bEnabled != OMX_TRUE || buffer->nOffset > buffer->nAllocLen ||
      buffer->nFilledLen > buffer->nAllocLen - buffer->nOffset) {
    watch_note(AudioRenderEvent::buffer_refused);
    return slot == nullptr ? OMX_ErrorBadParameter : OMX_ErrorIncorrectStateOperation;
  }
  slot->with_component = true;
  r->queue.push_back(buffer);
  watch_note(AudioRenderEvent::buffer_queued);
  r->wake.notify_all();
  return OMX_ErrorNone;
}

}  // namespace

// The callbacks are copied and must not be null. The caller owns the result and gives it up
// through audio_render_delete.
OMX_COMPONENTTYPE* audio_render_new(OMX_PTR app_data, const OMX_CALLBACKTYPE* callbacks) {
  auto r = std::make_unique<AudioRender>();
  r->callbacks = *callbacks;
  r->app_data = app_data;
  r->hdmi_device = setting("QUILLON_AUDIO_HDMI");
  r->local_device = setting("QUILLON_AUDIO_LOCAL");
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
  // Only opens the device; its format is set up when the first buffer is played. On failure the
  // unique_ptr frees the half-made component.
  if (!r->alsa.open(r->hdmi_device, &reason)) {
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
  omx.GetConfig = no_config;
  omx.SetConfig = set_config;
  omx.GetState = get_state;
  omx.AllocateBuffer = allocate_buffer;
  omx.FreeBuffer = free_buffer;
  omx.EmptyThisBuffer = empty_this_buffer;

  AudioRender* raw = r.release();
  // Started once everything is filled in, since the thread reads the component at once. It then
  // waits, as the state is still Loaded.
  raw->player = std::thread(playback_thread, raw);
  watch_note(AudioRenderEvent::component_made);
  return &raw->omx;
}

void audio_render_delete(OMX_COMPONENTTYPE* component) {
  if (AudioRenderWatch* w = audio_render_watch()) w->component_freeing();
  AudioRender* r = static_cast<AudioRender*>(component->pComponentPrivate);
  {
    std::unique_lock<std::mutex> hold(r->lock);
    if (r->state != OMX_StateLoaded) {
      watch_note(AudioRenderEvent::component_freed_busy);
    }
    // Has to come before the stop, because the thread leaves its loop on stop without looking at
    // the queue.
    flush(r, hold);
    r->stop = true;
    r->wake.notify_all();
  }
  // Joined with the lock released, as the thread must take it again to see the stop and leave.
  r->player.join();
  // Waits until ALSA has played what it still holds.
  r->alsa.close();
  {
    std::lock_guard<std::mutex> hold(r->lock);
    while (!r->slots.empty()) remove_slot(r, r->slots.size() - 1);
  }
  watch_note(AudioRenderEvent::component_freed);
  // The handle lies inside this object, so it is invalid afterwards.
  delete r;
}

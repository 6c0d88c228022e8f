// The ALSA playback device behind one "audio_render" component: opened for
// its destination, set up for the port's PCM mode, written a buffer at a
// time. A device that cannot be opened or set up is said once, in one line
// naming it and the reason, and tried again about once a second.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <string>

// The PCM format ALSA is set up with; compared to the port's current PCM
// mode before each buffer.
struct AlsaFormat {
  snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
  unsigned channels = 0;
  unsigned rate = 0;
  bool operator==(const AlsaFormat&) const = default;
};

// One thread at a time: the component's creation, its playback thread, its
// deletion.
class AlsaOutput {
 public:
  AlsaOutput() = default;
  ~AlsaOutput() { close(); }
  AlsaOutput(const AlsaOutput&) = delete;
  AlsaOutput& operator=(const AlsaOutput&) = delete;

  // Opens the device for playback; on failure *reason receives the line
  // that says so. The open asks for no SND_PCM_NO_AUTO_* flag, so a device
  // with a conversion layer (plughw:, default) converts whatever it is given.
  bool open(const std::string& device, std::string* reason);

  // Writes the whole frames of `bytes` to the device, after opening and
  // setting it up for the format unless it already is. False when the
  // buffer could not be played at all (the device failed now or within the
  // last second).
  bool play(const std::string& device, const AlsaFormat& wanted, const uint8_t* bytes, uint32_t length,
            uint32_t frame_bytes);

  // Closes the device after letting it play what it holds.
  void close();

 private:
  bool set_up(const std::string& device, const AlsaFormat& wanted, std::string* reason);
  bool ready(const std::string& device, const AlsaFormat& wanted);

  snd_pcm_t* pcm_ = nullptr;
  std::string device_;
  AlsaFormat format_;

  // The last device and format that could not be made ready, when, and what
  // was said about it.
  bool failed_ = false;
  std::string failed_device_;
  AlsaFormat failed_format_;
  int64_t failed_at_ns_ = 0;
  std::string failed_reason_;
};

// The ALSA playback device of an "audio_render" component.
#include "platform/linux/alsa_output.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/linux/audio_render_watch.h"

namespace {

// What ALSA may hold beyond the buffer being written, in microseconds.
constexpr unsigned kAlsaLatencyUs = 100000;
// A device that cannot be opened or set up is tried again after this long;
// the buffers in between come back unplayed.
constexpr int64_t kAlsaRetryNs = 1000000000;
// The rate the device of the alsa_fixed_rate fault takes.
constexpr unsigned kFixedRate = 48000;

// The clock of the retry spacing: the watcher's, or the monotonic clock.
int64_t now_ns() {
  if (AudioRenderWatch* w = audio_render_watch()) return w->now_ns();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ALSA reports every step of a failed device lookup on stderr; the
// component says once, in one line, which device it could not open.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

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
  if (watch_fails(AudioRenderFault::alsa_fixed_rate)) {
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

}  // namespace

void AlsaOutput::close() {
  if (pcm_ == nullptr) return;
  snd_pcm_drain(pcm_);
  snd_pcm_close(pcm_);
  pcm_ = nullptr;
  device_.clear();
  format_ = AlsaFormat{};
}

bool AlsaOutput::open(const std::string& device, std::string* reason) {
  static std::once_flag quiet_once;
  std::call_once(quiet_once, [] { snd_lib_error_set_handler(quiet_alsa); });
  watch_note(AudioRenderEvent::alsa_open);
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
  if (err < 0) {
    *reason = "audio_render: cannot open ALSA device " + device + ": " + snd_strerror(err);
    return false;
  }
  pcm_ = pcm;
  device_ = device;
  format_ = AlsaFormat{};
  if (AudioRenderWatch* w = audio_render_watch()) w->device_opened(device);
  return true;
}

// Sets the PCM up for the format; on failure *reason receives the line that
// says which device refused what. soft_resample 1 lets ALSA convert the rate
// wherever the device has a conversion layer; a bare hw: device has none,
// and its plughw: name adds one.
bool AlsaOutput::set_up(const std::string& device, const AlsaFormat& wanted, std::string* reason) {
  // A running PCM keeps its hardware parameters until it has been stopped.
  if (format_.rate != 0) snd_pcm_drain(pcm_);
  format_ = AlsaFormat{};
  watch_note(AudioRenderEvent::alsa_set_up);
  int err = 0;
  if (watch_fails(AudioRenderFault::alsa_fixed_rate) && wanted.rate != kFixedRate) {
    err = -EINVAL;
  } else {
    err = snd_pcm_set_params(pcm_, wanted.format, SND_PCM_ACCESS_RW_INTERLEAVED, wanted.channels, wanted.rate,
                             1, kAlsaLatencyUs);
  }
  if (err == 0) {
    format_ = wanted;
    return true;
  }
  const std::string why = refusal_reason(pcm_, wanted, err);
  *reason = "audio_render: cannot set up ALSA device " + device + " for " + std::to_string(wanted.rate) +
            " Hz, " + std::to_string(wanted.channels) + " channels, " + snd_pcm_format_name(wanted.format) +
            ": " + why;
  if (why.find("refused") != std::string::npos) {
    const bool bare_hw = device.rfind("hw:", 0) == 0;
    *reason += bare_hw ? "; plug" + device + " converts" : "; a plughw: device converts";
  }
  return false;
}

// Opens and sets up ALSA for the device and format unless it already is. A
// device that fails is tried again no sooner than a second later (the
// buffers meanwhile come back unplayed), and its failure is said once, until
// it works or the reason changes.
bool AlsaOutput::ready(const std::string& device, const AlsaFormat& wanted) {
  if (pcm_ != nullptr && device_ == device && format_ == wanted) return true;
  const int64_t now = now_ns();
  const bool same_wish = failed_ && failed_device_ == device && failed_format_ == wanted;
  if (same_wish && now - failed_at_ns_ < kAlsaRetryNs) return false;
  std::string reason;
  bool is_ready = true;
  if (pcm_ == nullptr || device_ != device) {
    close();
    is_ready = open(device, &reason);
  }
  if (is_ready) is_ready = set_up(device, wanted, &reason);
  if (is_ready) {
    failed_ = false;
    return true;
  }
  if (!same_wish || reason != failed_reason_) std::fprintf(stderr, "%s\n", reason.c_str());
  failed_ = true;
  failed_device_ = device;
  failed_format_ = wanted;
  failed_at_ns_ = now;
  failed_reason_ = reason;
  return false;
}

bool AlsaOutput::play(const std::string& device, const AlsaFormat& wanted, const uint8_t* bytes,
                      uint32_t length, uint32_t frame_bytes) {
  if (!ready(device, wanted)) return false;
  snd_pcm_uframes_t left = length / frame_bytes;
  uint32_t written = 0;
  while (left > 0) {
    snd_pcm_sframes_t n = snd_pcm_writei(pcm_, bytes, left);
    if (n < 0) {
      // An underrun (-EPIPE) or a suspend leaves the PCM to be prepared again.
      if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) break;
      continue;
    }
    bytes += static_cast<size_t>(n) * frame_bytes;
    left -= static_cast<snd_pcm_uframes_t>(n);
    written += static_cast<uint32_t>(n);
  }
  watch_note(AudioRenderEvent::frames_played, written);
  return true;
}

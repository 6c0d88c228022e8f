// Endpoint 0x82 of the simulated board: the line-record stream the FPGA
// sends while the FIFO runs, built with the stream synthesizer from the test
// picture, with the test tones in the sound groups, paced per frame.
#include "sim/stream_source.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace sim {

namespace {

constexpr int kSquare = 8;
constexpr int kSquareTop = 116;
constexpr double kToneAmplitude = 8192;
constexpr double kLeftHz = 440;
constexpr double kRightHz = 660;
constexpr double kNominalFps = 60;
constexpr int64_t kPollNs = 1000000;      // stall and idle FIFO: 1 ms polls
constexpr int64_t kMaxSliceNs = 2000000;  // pacing waits check cancel every 2 ms

const uint8_t kUpperColours[12] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
const uint8_t kLowerColours[12] = {0, 255, 255, 255, 0, 255, 255, 255, 0, 128, 128, 128};

void poll_pause() { std::this_thread::sleep_for(std::chrono::nanoseconds(kPollNs)); }

}  // namespace

StreamClock real_stream_clock() {
  StreamClock c;
  c.now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  c.sleep_ns = [](int64_t ns) {
    if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
  };
  return c;
}

const uint8_t* quadrant_colours(int width) { return width == kUpperWidth ? kUpperColours : kLowerColours; }

int square_column(int width, uint64_t frame) {
  return static_cast<int>(frame % static_cast<uint64_t>(width - kSquare + 1));
}

void test_picture(int width, uint64_t frame, std::vector<uint8_t>* out) {
  const uint8_t* colours = quadrant_colours(width);
  out->resize(static_cast<size_t>(width) * kScreenHeight * 3);
  uint8_t* p = out->data();
  for (int y = 0; y < kScreenHeight; ++y) {
    for (int x = 0; x < width; ++x) {
      const int quadrant = (y < kScreenHeight / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1);
      std::memcpy(p, colours + 3 * quadrant, 3);
      p += 3;
    }
  }
  const int column = square_column(width, frame);
  for (int y = kSquareTop; y < kSquareTop + kSquare; ++y) {
    std::memset(out->data() + (static_cast<size_t>(y) * width + column) * 3, 0, kSquare * 3);
  }
}

void tone_sample(uint64_t count, double sample_rate_hz, int16_t* left, int16_t* right) {
  // Phase from the count modulo one tone period in samples keeps the sine
  // argument small however long the stream runs.
  const double t = static_cast<double>(count) / sample_rate_hz;
  const double l = std::sin(2 * M_PI * std::fmod(kLeftHz * t, 1.0));
  const double r = std::sin(2 * M_PI * std::fmod(kRightHz * t, 1.0));
  *left = static_cast<int16_t>(std::lround(kToneAmplitude * l));
  *right = static_cast<int16_t>(std::lround(kToneAmplitude * r));
}

StreamSource::StreamSource(std::function<FpgaView()> fpga, const StreamSourceOptions& options)
    : fpga_(std::move(fpga)), options_(options) {
  if (!options_.clock.now_ns || !options_.clock.sleep_ns) options_.clock = real_stream_clock();
}

void StreamSource::zero_length_transfers(uint32_t count) {
  std::lock_guard<std::mutex> hold(mutex_);
  zero_length_ = count;
}

void StreamSource::failing_transfers(uint32_t count, int err) {
  std::lock_guard<std::mutex> hold(mutex_);
  failing_ = count;
  failing_err_ = err;
}

void StreamSource::stall(bool on) { stalled_ = on; }

void StreamSource::queue_fault(const Fault& fault) {
  std::lock_guard<std::mutex> hold(mutex_);
  faults_.push_back(fault);
}

void StreamSource::disconnect_after(uint32_t count, std::function<void()> on_disconnect) {
  std::lock_guard<std::mutex> hold(mutex_);
  disconnect_countdown_ = count;
  on_disconnect_ = std::move(on_disconnect);
}

StreamSource::Stats StreamSource::stats() const {
  std::lock_guard<std::mutex> hold(mutex_);
  Stats s = stats_;
  s.stall_holding = stall_holding_.load();
  return s;
}

// Follows the FPGA: a FIFO start begins a fresh stream, a stop ends it, and
// a design or layout code other than the one being sent switches the format
// at the next frame (bytes already produced are still delivered: they sit in
// the board's FIFO). Returns whether frames can be produced now.
bool StreamSource::ensure_stream_locked(const FpgaView& view) {
  if (!view.fifo_running || !view.configured) {
    if (running_) {
      running_ = false;
      ++generation_;
      synth_.reset();
      pending_.clear();
      pending_pos_ = 0;
      frame_starts_.clear();
    }
    return false;
  }
  if (!running_) {
    running_ = true;
    ++generation_;
    pending_.clear();
    pending_pos_ = 0;
    delivered_ = produced_ = 0;
    frame_starts_.clear();
    frame_index_ = 0;
    start_ns_ = options_.clock.now_ns();
  }
  const int mode = view.design_mode;
  const int code = static_cast<int>((view.mode_word >> 26) & 0xF);
  SynthFormat format;
  if (!synth_format(mode, code, &format)) {
    synth_.reset();
    stats_.mode = stats_.code = 0;
    return false;
  }
  if (!synth_ || synth_->config().mode != mode || synth_->config().code != code) {
    if (stats_.mode != 0) ++stats_.format_changes;
    SynthConfig config;
    config.mode = mode;
    config.code = code;
    config.sample_rate_hz = options_.sample_rate_hz;
    // The sample count follows the stream's frames: 400 counted records per
    // frame of the captured device.
    const double fps = options_.frames_per_second > 0 ? options_.frames_per_second : kNominalFps;
    config.line_rate_hz = 400 * fps;
    config.first_count = synth_ ? static_cast<uint32_t>(synth_->next_count()) : 0;
    synth_ = std::make_unique<StreamSynth>(config);
    upper_shown_ = lower_shown_ = UINT64_MAX;
    stats_.mode = mode;
    stats_.code = code;
  }
  return true;
}

void StreamSource::produce_frame_locked() {
  if (pending_pos_ > 0 && pending_pos_ * 2 >= pending_.size()) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_pos_));
    pending_pos_ = 0;
  }
  if (upper_shown_ != stats_.upper_frames) {
    test_picture(kUpperWidth, stats_.upper_frames, &upper_picture_);
    synth_->set_upper(upper_picture_.data());
    upper_shown_ = stats_.upper_frames;
  }
  if (lower_shown_ != stats_.lower_frames) {
    test_picture(kLowerWidth, stats_.lower_frames, &lower_picture_);
    synth_->set_lower(lower_picture_.data());
    lower_shown_ = stats_.lower_frames;
  }
  for (const Fault& f : faults_) synth_->queue_fault(f);
  faults_.clear();

  const size_t begin = pending_.size();
  const int kind = synth_->append_frame(pending_);
  patch_sound_locked(begin, pending_.size());
  frame_starts_.push_back(produced_);
  produced_ += pending_.size() - begin;
  ++stats_.frames;
  if (kind == 1 || kind == 4) ++stats_.upper_frames;
  if (kind == 2 || kind == 4) ++stats_.lower_frames;
}

// Replaces the synthesizer's sound values by the test tones, keyed by each
// group's sample counter (unwrapped from its 16 bits), so the sound follows
// the board's own sample clock.
void StreamSource::patch_sound_locked(size_t begin, size_t end) {
  const size_t s = synth_->format().record_bytes;
  for (size_t at = begin, k = 0; k <= 400 && at + 16 <= end; at += s, ++k) {
    uint8_t* rec = &pending_[at];
    if (rec[0] != 0x33 || rec[1] != 0xCC) break;
    for (int g = 0; g < 2; ++g) {
      uint8_t* group = rec + 4 + 6 * g;
      const uint16_t c16 = static_cast<uint16_t>(group[0] | (group[1] << 8));
      if (!sound_count_known_) {
        sound_count_ = c16;
        sound_count_known_ = true;
      } else {
        sound_count_ += static_cast<uint16_t>(c16 - static_cast<uint16_t>(sound_count_));
      }
      int16_t l, r;
      tone_sample(sound_count_, options_.sample_rate_hz, &l, &r);
      group[2] = static_cast<uint8_t>(l);
      group[3] = static_cast<uint8_t>(static_cast<uint16_t>(l) >> 8);
      group[4] = static_cast<uint8_t>(r);
      group[5] = static_cast<uint8_t>(static_cast<uint16_t>(r) >> 8);
    }
  }
}

// When the byte before stream offset `stream_end` leaves the board: frame k
// goes out during [k, k + 1) / fps after the FIFO start, its bytes evenly
// spread over that time.
int64_t StreamSource::due_ns_locked(uint64_t stream_end) const {
  if (options_.frames_per_second <= 0) return 0;
  for (size_t i = 0; i < frame_starts_.size(); ++i) {
    const uint64_t first = frame_starts_[i];
    const uint64_t next = i + 1 < frame_starts_.size() ? frame_starts_[i + 1] : produced_;
    if (stream_end > next) continue;
    const double frames = static_cast<double>(frame_index_ + i) +
                          static_cast<double>(stream_end - first) / static_cast<double>(next - first);
    return start_ns_ + static_cast<int64_t>(frames * 1e9 / options_.frames_per_second);
  }
  return start_ns_;
}

bool StreamSource::wait_until(int64_t due_ns, const std::atomic<bool>& cancel) {
  for (;;) {
    if (cancel.load()) return false;
    const int64_t left = due_ns - options_.clock.now_ns();
    if (left <= 0) return true;
    options_.clock.sleep_ns(left < kMaxSliceNs ? left : kMaxSliceNs);
  }
}

int StreamSource::next_transfer(uint8_t* data, uint32_t length, const std::atomic<bool>& cancel) {
  std::lock_guard<std::mutex> one_at_a_time(transfer_mutex_);
  for (;;) {
    if (cancel.load()) {
      stall_holding_ = false;
      return -ENOENT;
    }
    if (stalled_.load()) {
      stall_holding_ = true;
      poll_pause();
      continue;
    }
    stall_holding_ = false;
    const FpgaView view = fpga_();
    std::function<void()> disconnect;
    int64_t due = 0;
    uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (disconnected_) return -ESHUTDOWN;
      if (disconnect_countdown_ != UINT32_MAX) {
        if (disconnect_countdown_ == 0) {
          disconnected_ = true;
          disconnect = std::move(on_disconnect_);
        } else {
          --disconnect_countdown_;
        }
      }
      if (!disconnected_) {
        if (!ensure_stream_locked(view)) {
          due = -1;
        } else if (zero_length_ > 0) {
          --zero_length_;
          return 0;
        } else if (failing_ > 0) {
          --failing_;
          return -failing_err_;
        } else {
          while (pending_.size() - pending_pos_ < length) produce_frame_locked();
          due = due_ns_locked(delivered_ + length);
          generation = generation_;
        }
      }
    }
    if (disconnect) {
      disconnect();
      return -ESHUTDOWN;
    }
    if (due < 0) {  // FIFO stopped or no design: the board sends nothing
      poll_pause();
      continue;
    }
    if (!wait_until(due, cancel)) return -ENOENT;
    std::lock_guard<std::mutex> hold(mutex_);
    // A FIFO stop and start during the wait began a new stream: start over.
    if (generation != generation_ || pending_.size() - pending_pos_ < length) continue;
    std::memcpy(data, pending_.data() + pending_pos_, length);
    pending_pos_ += length;
    delivered_ += length;
    while (frame_starts_.size() > 1 && frame_starts_[1] <= delivered_) {
      frame_starts_.pop_front();
      ++frame_index_;
    }
    ++stats_.transfers;
    stats_.bytes += length;
    return static_cast<int>(length);
  }
}

}  // namespace sim

// Stream synthesizer: line records of the board's capture stream built from
// pictures of both screens, with sound groups and injectable faults. The
// layout it writes is described in stream_synth.h.
#include "sim/stream_synth.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// Turns two RGB888 pictures and a running sound counter into framed line records. append_frame
// builds one frame in a scratch buffer, letting write_sound fill the headers and put_pixel the
// payload, then damages that buffer with at most one queued fault and appends it to the caller's
// bytes. read wraps this into a continuous byte supply, keeping the unread rest of a frame between
// calls. The sound group counter, the upper/lower alternation and the previous lower picture carry
// over from frame to frame, so the output depends on the order of calls.
constexpr uint32_t kSync = 0xCC33;
constexpr uint32_t kBit30 = 0x40000000u;
constexpr uint32_t kBit31 = 0x80000000u;

void put16(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* at, uint32_t v) {
  // put16 keeps only the low 16 bits, so v can go in unmasked; the result is little-endian, low
  // half first.
  put16(at, v);
  put16(at + 2, v >> 16);
}

void default_picture(std::vector<uint8_t>& p, int width, int seed) {
  p.resize(static_cast<size_t>(width) * kScreenHeight * 3);
  for (int y = 0; y < kScreenHeight; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = &p[(static_cast<size_t>(y) * width + x) * 3];
      px[0] = static_cast<uint8_t>(16 + (x * 223) / width);
      px[1] = static_cast<uint8_t>(16 + (y * 223) / kScreenHeight);
      // The OR with 8 keeps bit 3 set, so blue stays nonzero even after rgb565 drops the low three
      // bits. The seed makes the two default pictures differ in blue.
      px[2] = static_cast<uint8_t>(((x + seed) ^ (y * 3)) | 8);
    }
  }
}

}  // namespace

// A record is a 16-byte header plus 240 pixels: 16 + 240*2 = 496, 16 + 240*3 = 736, and 16 + 240*4
// = 976 when each slot holds a lower and an upper RGB565 pixel. On failure *out is left untouched;
// out may be null to test a combination only.
bool synth_format(int mode, int code, SynthFormat* out) {
  SynthFormat f;
  f.mode = mode;
  f.code = code;
  if (mode == 1 && (code == 2 || code == 4)) {
    f.record_bytes = 496;
  } else if (mode == 1 && code == 14) {
    f.record_bytes = 976;
  } else if (mode == 3 && (code == 2 || code == 4)) {
    f.record_bytes = 736;
  } else {
    return false;
  }
  f.pixel_bytes = f.record_bytes - 16;
  f.frame_bytes = f.record_bytes * 400;
  if (out) *out = f;
  return true;
}

// Both products wrap modulo 2^32 and 16 bits of each are kept, so a receiver can recompute the
// expected sample from the count alone. Count 0 gives left 0 and right 12345.
void sample_value(uint32_t count, int16_t* left, int16_t* right) {
  *left = static_cast<int16_t>((count * 2654435761u) >> 16);
  *right = static_cast<int16_t>(count * 40503u + 12345u);
}

StreamSynth::StreamSynth(const SynthConfig& config) : config_(config) {
  if (!synth_format(config_.mode, config_.code, &format_)) {
    config_.mode = 1;
    config_.code = 14;
    synth_format(1, 14, &format_);
  }
  // The code 4 alternation and the sound count must be seeded from the configuration before the
  // first frame is built.
  next_upper_ = config_.start_with_upper;
  last_count_ = config_.first_count;
  set_upper(nullptr);
  set_lower(nullptr);
}

void StreamSynth::set_upper(const uint8_t* rgb) {
  if (rgb) {
    upper_.assign(rgb, rgb + static_cast<size_t>(kUpperWidth) * kScreenHeight * 3);
  } else {
    default_picture(upper_, kUpperWidth, 0);
  }
}

void StreamSynth::set_lower(const uint8_t* rgb) {
  if (rgb) {
    lower_.assign(rgb, rgb + static_cast<size_t>(kLowerWidth) * kScreenHeight * 3);
  } else {
    default_picture(lower_, kLowerWidth, 101);
  }
}

void StreamSynth::queue_fault(const Fault& fault) { faults_.push_back(fault); }

uint64_t StreamSynth::next_count() const {
  // Computed from the group index instead of adding a fraction per group, so rounding errors do
  // not pile up. With 32500 Hz, 24000 lines per second and first_count 0, groups 0 to 3 carry
  // counts 0, 0, 1, 2.
  return config_.first_count + static_cast<uint64_t>(static_cast<double>(group_) * config_.sample_rate_hz /
                                                     (2.0 * config_.line_rate_hz));
}

// Writes both sound groups of a header. Groups outside a frame's 400
// records repeat the last count, so the extraction (which walks only those
// records) loses no sample.
void StreamSynth::write_sound(uint8_t* header, bool advance) {
  for (int g = 0; g < 2; ++g) {
    if (advance) {
      // The count is taken before group_ moves on, so the very first group carries first_count
      // itself.
      last_count_ = static_cast<uint32_t>(next_count());
      ++group_;
    }
    int16_t l, r;
    sample_value(last_count_, &l, &r);
    // Two 6-byte groups at bytes 4 and 10 fill the header exactly up to the pixels at byte 16.
    uint8_t* at = header + 4 + 6 * g;
    put16(at, last_count_ & 0xFFFF);
    put16(at + 2, static_cast<uint16_t>(l));
    put16(at + 4, static_cast<uint16_t>(r));
  }
}

// Pixel i of display line n of an upright picture of `width` columns.
void StreamSynth::put_pixel(uint8_t* at, const std::vector<uint8_t>& picture, int width, int n, int i) const {
  // Lines run bottom to top: i = 0 reads picture row 239 and i = 239 reads row 0. n must be below
  // width, or the index slips into the next row.
  const uint8_t* px = &picture[(static_cast<size_t>(kScreenHeight - 1 - i) * width + n) * 3];
  if (config_.mode == 1) {
    put16(at, rgb565(px[0], px[1], px[2]));
  } else {
    at[0] = px[0];
    at[1] = px[1];
    at[2] = px[2];
  }
}

int StreamSynth::append_frame(std::vector<uint8_t>& out) {
  const uint32_t s = format_.record_bytes;
  const int code = config_.code;
  int kind = 1;
  bool lower_frame = false;
  uint32_t flags = 0;
  uint32_t extra = 0;  // bytes behind the 400 records
  if (code == 4) {
    lower_frame = !next_upper_;
    kind = lower_frame ? 2 : 1;
    if (lower_frame) {
      flags = config_.lower_bit31 ? kBit31 : 0;
      // The bare tail is just one line of pixels, 480 bytes in mode 1 or 720 in mode 3.
      extra = config_.lower_bit31 ? s : format_.pixel_bytes;
    } else {
      flags = kBit30;
    }
    next_upper_ = !next_upper_;
  } else if (code == 14) {
    kind = 4;
    flags = config_.combined_401 ? kBit31 : 0;
    extra = config_.combined_401 ? s : s - 16;
  }

  // Zero filling matters: records without a display line, and the unused lower slots of code 14,
  // are never written later.
  std::vector<uint8_t> f(static_cast<size_t>(format_.frame_bytes) + extra, 0);
  const int bpp = config_.mode == 1 ? 2 : 3;
  for (uint32_t r = 0; r < 400; ++r) {
    uint8_t* rec = &f[static_cast<size_t>(r) * s];
    // The record number sits above the 16-bit sync value, so record 5 starts with 0x0005CC33.
    // Numbers up to 400 stay clear of bits 30 and 31, which only record 0 may carry.
    put32(rec, (kSync + (r << 16)) | (r == 0 ? flags : 0));
    write_sound(rec, true);
    uint8_t* pix = rec + 16;
    if (code == 14) {
      for (int i = 0; i < kScreenHeight; ++i) {
        put_pixel(pix + 4 * i + 2, upper_, kUpperWidth, static_cast<int>(r), i);
      }
      const std::vector<uint8_t>& prev = have_previous_lower_ ? previous_lower_ : lower_;
      int line = -1;
      const std::vector<uint8_t>* src = &lower_;
      if (r >= 82) {
        line = static_cast<int>(r) - 82;
      } else if (r == 80) {
        line = 318;
        src = &prev;
      } else if (r == 1) {
        line = 319;
        src = &prev;
      }
      if (line >= 0) {
        for (int i = 0; i < kScreenHeight; ++i) put_pixel(pix + 4 * i, *src, kLowerWidth, line, i);
      }
    } else if (!lower_frame) {
      for (int i = 0; i < kScreenHeight; ++i) {
        put_pixel(pix + bpp * i, upper_, kUpperWidth, static_cast<int>(r), i);
      }
    } else {
      int line = r >= 82 ? static_cast<int>(r) - 82 : (r == 80 ? 318 : -1);
      if (line >= 0) {
        for (int i = 0; i < kScreenHeight; ++i) put_pixel(pix + bpp * i, lower_, kLowerWidth, line, i);
      }
    }
  }
  if (extra) {
    uint8_t* tail = &f[format_.frame_bytes];
    if (lower_frame) {
      uint8_t* pix = tail;
      if (config_.lower_bit31) {
        put32(tail, kSync + (400u << 16));
        // Passing false repeats the last group of record 399; advancing here would skip sample
        // counts that the extraction never sees.
        write_sound(tail, false);
        pix = tail + 16;
      }
      for (int i = 0; i < kScreenHeight; ++i) put_pixel(pix + bpp * i, lower_, kLowerWidth, 319, i);
    } else if (config_.combined_401) {
      put32(tail, kSync + (400u << 16));
      write_sound(tail, false);
    }
    // A bare filler run stays zero: its first word can neither continue
    // the line numbers nor look like a sync word.
  }
  if (code == 14) {
    // Saved only after the records are built, since they still needed the older picture.
    previous_lower_ = lower_;
    have_previous_lower_ = true;
  }

  // Faults hit the finished bytes, tail included, after the sound and alternation state has moved
  // on. Later frames therefore continue as if this one had been sent intact, and the returned kind
  // still names the intended frame.
  if (!faults_.empty()) {
    Fault fault = faults_.front();
    faults_.erase(faults_.begin());
    const size_t size = f.size();
    switch (fault.kind) {
      case FaultKind::none: break;
      case FaultKind::drop_bytes: {
        size_t at = std::min<size_t>(fault.offset, size);
        // Clamped to what is left behind the offset: dropping 100 bytes that start 10 before the
        // end removes 10.
        size_t n = std::min<size_t>(fault.count, size - at);
        f.erase(f.begin() + at, f.begin() + at + n);
        break;
      }
      case FaultKind::insert_bytes: {
        size_t at = std::min<size_t>(fault.offset, size);
        f.insert(f.begin() + at, fault.count, fault.value);
        break;
      }
      case FaultKind::flip_marker_bit: {
        // The marker is little-endian, so bit 17 is bit 1 of the record's byte 2. A record number
        // beyond the buffer changes nothing.
        size_t at = static_cast<size_t>(fault.record) * s + static_cast<size_t>(fault.bit & 31) / 8;
        if (at < size) f[at] ^= static_cast<uint8_t>(1u << (fault.bit & 7));
        break;
      }
      case FaultKind::odd_shift: f.insert(f.begin(), fault.value); break;
      // The minimum keeps resize from padding the frame with zeros when count exceeds its size.
      case FaultKind::truncate_frame: f.resize(std::min<size_t>(fault.count, size)); break;
      case FaultKind::garbage_before: {
        std::vector<uint8_t> g(fault.count);
        for (auto& b : g) {
          // The generator state persists between faults, so successive garbage runs differ while a
          // new synthesizer repeats the same sequence. The top byte is used because the low bits
          // of such a generator have short periods.
          noise_ = noise_ * 1664525u + 1013904223u;
          b = static_cast<uint8_t>(noise_ >> 24);
        }
        f.insert(f.begin(), g.begin(), g.end());
        break;
      }
    }
  }
  out.insert(out.end(), f.begin(), f.end());
  ++frames_;
  return kind;
}

void StreamSynth::read(uint8_t* dst, size_t n) {
  while (n > 0) {
    // A new frame is built only once the previous one is used up, so a picture or fault set in
    // mid-frame shows from the next frame on. Requests may end anywhere in a frame or span
    // several. Frames taken directly through append_frame advance the same state but do not appear
    // here.
    if (pending_pos_ >= pending_.size()) {
      pending_.clear();
      pending_pos_ = 0;
      append_frame(pending_);
    }
    size_t take = std::min(n, pending_.size() - pending_pos_);
    memcpy(dst, &pending_[pending_pos_], take);
    pending_pos_ += take;
    dst += take;
    n -= take;
  }
}

}  // namespace sim

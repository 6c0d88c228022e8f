// Frame decoder: appends each received stream buffer to the CaptureRing,
// finds frame starts (line-0 markers), waits until the validation depth has
// arrived, checks the line numbers of the whole frame and publishes where
// the frame starts and what kind it is.
#include "capture/decoder.h"

#include <bit>
#include <cstring>

#include "capture/capture_state.h"
#include "core/services.h"

static_assert(std::endian::native == std::endian::little,
              "stream words are little-endian and read with plain loads");

StreamControl g_stream_control;

namespace {

DecoderState g_state;  // capture loop's thread only

FrameObserver g_observer = nullptr;  // capture loop's thread
void* g_observer_context = nullptr;

constexpr int64_t kRestartPauseNs = 50 * kNsPerMs;

constexpr uint32_t kSyncWord = 0xCC33;

inline uint16_t ring16(uint32_t offset) {
  uint16_t v;
  memcpy(&v, &capture_ring[offset & kRingMask], 2);  // mirror bytes cover offset 0x3FFFFF
  return v;
}

inline uint32_t ring32(uint32_t offset) {
  uint32_t v;
  memcpy(&v, &capture_ring[offset & kRingMask], 4);  // mirror bytes cover the wrap
  return v;
}

// Copies one piece (below 4 MiB) into the ring at write_pos.
void append_to_ring(const uint8_t* buffer, uint32_t length) {
  const uint32_t pos = g_state.write_pos;
  // A piece that starts inside bytes 0-3 writes some of them too, not only
  // one that starts at 0 or wraps (a short buffer after a reset, say).
  bool wrote_head = pos < 4;
  if (pos + length < kRingBytes) {
    memcpy(&capture_ring[pos], buffer, length);
    g_state.write_pos = pos + length;
  } else {
    const uint32_t first = kRingBytes - pos;
    memcpy(&capture_ring[pos], buffer, first);
    memcpy(&capture_ring[0], buffer + first, length - first);
    g_state.write_pos = (pos + length) & kRingMask;
    wrote_head = true;
  }
  if (wrote_head) memcpy(&capture_ring[kRingBytes], &capture_ring[0], 4);
  g_state.available += length;
}

// Codes 2 and 4: every record 1-399 must carry its own line number.
bool validate_fixed(const StreamFormat& f, uint32_t start) {
  uint32_t offset = start;
  for (uint32_t n = 1; n < 400; ++n) {
    offset += f.record_bytes;
    if ((ring32(offset) & f.marker_mask) != kSyncWord + (n << 16)) return false;
  }
  return true;
}

// Code 14: the first record whose number does not follow must be exactly
// record `end` (400 or 401).
bool validate_combined(const StreamFormat& f, uint32_t start, uint32_t end) {
  uint32_t offset = start;
  for (uint32_t n = 1; n <= end; ++n) {
    offset += f.record_bytes;
    if ((ring32(offset) & f.marker_mask) != kSyncWord + (n << 16)) return n == end;
  }
  return false;  // record `end` continued the numbering too
}

void search_frames(const StreamFormat& f, pthread_cond_t* frame_cond_p, pthread_cond_t* audio_cond_p) {
  for (;;) {
    if (!g_state.synced) {
      uint32_t p = g_state.read_pos;
      uint32_t n = g_state.available;
      for (;;) {
        if (n <= 5) {
          g_state.read_pos = p;
          g_state.available = n;
          return;
        }
        if (ring16(p) == kSyncWord && (ring16(p + 2) & f.sync_mask) == 0) break;
        // A sync word whose successor fails the mask also moves on by just
        // 2 bytes, so the successor is tested as a sync word itself.
        p = (p + 2) & kRingMask;
        n -= 2;
      }
      g_state.read_pos = p;
      g_state.available = n;
      g_state.synced = 1;
    }

    // Classified from the ring on every pass, so a candidate carried over
    // from an earlier call is read the same way.
    const uint32_t w1 = ring16(g_state.read_pos + 2);
    int32_t kind = 1;
    uint32_t end = 400;
    if (f.code == 4) {
      kind = (w1 & 0x4000) ? 1 : 2;
    } else if (f.code == 14) {
      kind = 4;
      end = (w1 & 0x8000) ? 401 : 400;
    }

    if (g_state.available < f.validation_depth) return;

    const bool ok =
        f.code == 14 ? validate_combined(f, g_state.read_pos, end) : validate_fixed(f, g_state.read_pos);
    if (ok) {
      g_state.frame_start = g_state.read_pos;
      publish_frame(FrameHandover{g_state.read_pos, kind});
      // The observer sees the frame before any reader is woken, so what it
      // notes (a completion time, say) is there when a reader acts on it.
      if (g_observer) g_observer(g_observer_context);
      // Signalled without the mutexes: a lost wake-up only delays a reader
      // until its time-out.
      if (frame_cond_p) pthread_cond_signal(frame_cond_p);
      if (audio_cond_p) pthread_cond_signal(audio_cond_p);
      g_state.read_pos = (g_state.read_pos + f.frame_bytes) & kRingMask;
      g_state.available -= f.frame_bytes;
      g_state.miss_count = 0;
      g_state.synced = 0;
      continue;
    }
    g_state.miss_count += 1;
    if (g_state.miss_count > 60) restart_stream();
    g_state.synced = 0;
    if (g_state.available >= 2) {
      g_state.read_pos = (g_state.read_pos + 2) & kRingMask;
      g_state.available -= 2;
    }
  }
}

}  // namespace

// Capture loop's thread.
int decode_stream(const uint8_t* buffer, uint32_t length, pthread_cond_t* frame_cond_p,
                  pthread_cond_t* audio_cond_p) {
  if (!g_stream_control.stream_enabled.load(std::memory_order_acquire)) return 0;
  if (g_stream_control.reset_pending.load(std::memory_order_acquire)) {
    g_state = DecoderState{};
    g_stream_control.reset_pending.store(0, std::memory_order_relaxed);
    g_stream_control.active_code.store(g_stream_control.requested_code.load(std::memory_order_relaxed),
                                       std::memory_order_relaxed);
    publish_frame(FrameHandover{0, -1});
  }

  // The 16-bit parameter set unless the capture runs 24-bit.
  const int32_t mode = decode_mode.load(std::memory_order_relaxed) == 3 ? 3 : 1;
  const StreamFormat* f = stream_format(mode, g_stream_control.active_code.load(std::memory_order_relaxed));

  // A buffer of 4 MiB or more would overrun the ring in one copy; take it
  // in pieces, searching after each, as if it had come in smaller transfers.
  constexpr uint32_t kPiece = kRingBytes / 2;
  do {
    const uint32_t piece = length < kPiece ? length : kPiece;
    append_to_ring(buffer, piece);
    buffer += piece;
    length -= piece;
    if (f) search_frames(*f, frame_cond_p, audio_cond_p);
  } while (length > 0);
  return 1;
}

void request_decoder_reset(uint8_t code) {
  g_stream_control.requested_code.store(code, std::memory_order_relaxed);
  g_stream_control.stream_enabled.store(0, std::memory_order_release);
  g_stream_control.reset_pending.store(1, std::memory_order_release);
}

void set_stream_enabled(int32_t flag) {
  g_stream_control.stream_enabled.store(flag, std::memory_order_release);
}

// Capture loop's thread, inside decode_stream: the pause lets the queued
// transfers run on while the next buffer resets the decoder. The reset
// keeps the rate code: requested_code already equals active_code unless a
// rate change is pending (the input thread may have asked for one since
// this call began), and that request must survive, so requested_code is
// left as it is.
void restart_stream() {
  g_stream_control.stream_enabled.store(0, std::memory_order_release);
  g_stream_control.reset_pending.store(1, std::memory_order_release);
  sleep_for_ns(kRestartPauseNs);
  g_stream_control.stream_enabled.store(1, std::memory_order_release);
  sleep_for_ns(kRestartPauseNs);
}

DecoderState decoder_state() { return g_state; }

void set_frame_observer(FrameObserver observer, void* context) {
  g_observer = observer;
  g_observer_context = context;
}

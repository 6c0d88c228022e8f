// Storage of the CaptureRing and the frame hand-over.
#include "core/frame_handover.h"

uint8_t capture_ring[kRingBytes + 4];

namespace {

// The hand-over pair, one atomic value: stored with release after the
// frame's bytes are in the ring; readers load it with acquire, so a reader
// that sees a frame start also sees its bytes and the type of that frame.
std::atomic<FrameHandover> g_frame{FrameHandover{0, -1}};

}  // namespace

void publish_frame(FrameHandover frame) { g_frame.store(frame, std::memory_order_release); }

FrameHandover current_frame() { return g_frame.load(std::memory_order_acquire); }

int32_t current_frame_type() { return current_frame().frame_type; }

uint32_t current_frame_start() { return current_frame().frame_start; }

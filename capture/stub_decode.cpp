// Placeholder of the decoder and the extraction until they exist.
#include "capture/audio_extract.h"
#include "capture/capture_state.h"
#include "capture/decoder.h"
#include "capture/extract.h"

std::atomic<int32_t> decode_mode{1};
// recording_take loads this and decode_mode for the transfers it copies and starts a new file when
// either changes. Code 14 with mode 1 is a pair that decode_recording_header accepts.
std::atomic<uint8_t> fpga_rate_code{14};
uint8_t capture_ring[kRingBytes + 4];

int decode_stream(const uint8_t*, uint32_t, pthread_cond_t*, pthread_cond_t*) { return 0; }
void request_decoder_reset(uint8_t) {}
void set_stream_enabled(int32_t) {}
void restart_stream() {}
int32_t current_frame_type() { return -1; }
uint32_t current_frame_start() { return 0; }

void extract_upper_rgb888(uint8_t*) {}
void extract_lower_rgb888(uint8_t*) {}
void extract_upper_rgb565(uint8_t*) {}
void extract_lower_rgb565(uint8_t*) {}
void extract_combined_upper(uint8_t*) {}
void extract_combined_lower(uint8_t*) {}

void reset_audio_extraction() {}
// The buffer stays untouched, so the count of 0 must be respected.
uint32_t extract_audio_samples(int32_t, uint8_t*, uint32_t) { return 0; }

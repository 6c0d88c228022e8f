// Storage of the process-wide shared state declared in app_state.h.
#include "app/app_state.h"

AppState g_app;

// Statically initialised because sync_init counts both pairs as live on the first run and
// initialises a pair only after it was destroyed.
pthread_mutex_t frame_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t frame_cond = PTHREAD_COND_INITIALIZER;
pthread_mutex_t audio_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t audio_cond = PTHREAD_COND_INITIALIZER;

std::atomic<int32_t> colour_mode{1};
std::atomic<int32_t> usb_packet_size{512};
std::atomic<int32_t> sample_rate{32500};
std::atomic<int32_t> audio_output{1};

ButtonPins g_button_pins{19, 9, 27, 3};

std::atomic<uint32_t> cpu_serial{0};

// Empty until app_run records the folder; settings_path fails unless it begins with '/'.
char start_dir[kStartDirSize];

std::atomic<int32_t> g_run_stopping{0};

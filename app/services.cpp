// app's entries of the services record.
#include "app/services.h"

#include <cstdlib>

#include "app/power_off.h"
#include "app/settings_file.h"
#include "audio/renderer.h"
#include "capture/mode_word.h"
#include "core/services.h"

namespace {

void run_in_shell(const char* command) {
  // The trailing '&' puts the halt in the background, so this returns at
  // once; whether the system accepted it is not looked at.
  const int ignored = system(command);
  (void)ignored;
}

template <typename Fn>
void fill(std::atomic<Fn>& entry, Fn fn) {
  Fn empty = nullptr;
  entry.compare_exchange_strong(empty, fn);
}

}  // namespace

void app_install_services() {
  fill(g_services.halt, run_in_shell);
  fill(g_services.change_rate, change_rate_code);
  fill(g_services.switch_audio_output, audio_set_output);
  fill(g_services.save_settings, settings_save);
  fill(g_services.power_off, power_off_sequence);
}

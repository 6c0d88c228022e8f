// Command-line options: a handful of process-wide values and the help text.
// Unknown arguments are ignored without a message.
#include "app/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/app_state.h"
#include "core/options.h"

namespace {

void print_help() {
  fputs("\n", stdout);
  puts("-rgb16   \tRGB565 color mode");
  puts("-rgb24   \tRGB888 color mode");
  puts("-fps30   \tlimited to 30fps mode");
  puts("-usb:512 \tUSB packet size= 512byte");
  puts("-usb:1024\tUSB packet size= 1024byte");
  puts("-fullscrn\tfull screen mode");
  puts("-sndrate n \tn= PCM sample rate(default= 32500(Hz))");
  puts("-btntype2\tbutton asign type2(gpio: menu=19,select=6,enter=9)");
  fputs("\n", stdout);
}

// Base-10 conversion of the leading digits, as atoi does, without its
// undefined behaviour on overflow: values beyond int range saturate, which
// keeps them out of every accepted range.
long to_number(const char* text) {
  long value = strtol(text, nullptr, 10);
  return value;
}

}  // namespace

int parse_options(int argc, char** argv) {
  if (argc < 1) return 1;
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "?") == 0 || strcmp(arg, "-?") == 0) {
      print_help();
      return 0;
    } else if (strcmp(arg, "-rgb16") == 0) {
      colour_mode = 1;
    } else if (strcmp(arg, "-rgb24") == 0) {
      colour_mode = 3;
    } else if (strcmp(arg, "-fps30") == 0) {
      g_app.limit_30fps = 1;
    } else if (strcmp(arg, "-usb:512") == 0) {
      usb_packet_size = 512;
    } else if (strcmp(arg, "-usb:1024") == 0) {
      usb_packet_size = 1024;
    } else if (strcmp(arg, "-sndrate") == 0) {
      if (i + 1 >= argc) return 1;
      const long value = to_number(argv[++i]);
      if (value >= 30001 && value <= 34999) {
        sample_rate = static_cast<int32_t>(value);
      } else {
        puts("error: invalid sample rate.");
      }
    } else if (strcmp(arg, "-btntype2") == 0) {
      g_button_pins = ButtonPins{19, 6, 9, 3};
      puts("Button gpio assign: menu=19,select=6,enter=9,(and power= 3)");
    } else if (strcmp(arg, "-pi_grade") == 0) {
      if (i + 1 >= argc) return 1;
      const long value = to_number(argv[++i]);
      if (value >= 0 && value <= 3) g_app.board_generation = static_cast<int32_t>(value);
    }
  }
  return 1;
}

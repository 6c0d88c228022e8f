// The lines the option parser prints, byte for byte, for the tests that
// compare its output: the help, the second button assignment and a refused
// sample rate. Constants only, so any test program may include it.
#pragma once

namespace qvtest {

inline constexpr char kOptionsHelp[] =
    "\n"
    "-rgb16   \tRGB565 color mode\n"
    "-rgb24   \tRGB888 color mode\n"
    "-fps30   \tlimited to 30fps mode\n"
    "-usb:512 \tUSB packet size= 512byte\n"
    "-usb:1024\tUSB packet size= 1024byte\n"
    "-fullscrn\tfull screen mode\n"
    "-sndrate n \tn= PCM sample rate(default= 32500(Hz))\n"
    "-btntype2\tbutton asign type2(gpio: menu=19,select=6,enter=9)\n"
    "\n";
inline constexpr char kButtonLine[] = "Button gpio assign: menu=19,select=6,enter=9,(and power= 3)\n";
inline constexpr char kBadRate[] = "error: invalid sample rate.\n";

}  // namespace qvtest

// The key device record as this build's word size has it: the keyboard
// thread reads whole struct input_event records, 16 bytes in a 32-bit
// process (the target, whichever width of time_t its C library has) and
// 24 in a 64-bit one.
#include <linux/input.h>

#include <cstddef>

namespace {

constexpr bool kWord32 = sizeof(void*) == 4;

static_assert(sizeof(input_event) == (kWord32 ? 16 : 24));
static_assert(offsetof(input_event, type) == (kWord32 ? 8 : 16));
static_assert(offsetof(input_event, code) == (kWord32 ? 10 : 18));
static_assert(offsetof(input_event, value) == (kWord32 ? 12 : 20));

}  // namespace

// The power-off sequence, run in a forked child so its process exit can be
// watched: the order in which it stops the threads (one of them stuck), its
// console lines, the halt command it hands to the halt seam (a recorder
// here: nothing in these tests can halt the machine), the display given
// back to the console and exit status 0; the power button read from a
// register block and from a (fake) GPIO character device.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/power_off.h"
#include "app/services.h"
#include "app/shutdown.h"
#include "app/thread_set.h"
#include "controls/gpio.h"
#include "core/app_state.h"
#include "core/options.h"
#include "core/run_flags.h"
#include "core/services.h"
#include "tests/controls/fake_gpio_chip.h"
#include "tests/support/fake_drm.h"
#include "tests/support/temp_dir.h"

namespace {

void say(const char* line) {
  const ssize_t ignored = write(STDOUT_FILENO, line, strlen(line));
  (void)ignored;
}

void record_halt(const char* command) {
  say("halt: ");
  say(command);
  say("\n");
}

void pause_ms(int ms) {
  timespec ts{0, ms * 1000000L};
  nanosleep(&ts, nullptr);
}

std::atomic<int> g_waiting{0};

int input_body() {
  raise_run_flag(g_app.input_running);
  ++g_waiting;
  while (g_app.input_running.load()) pause_ms(1);
  say("input ended\n");
  return 1;
}

int stuck_capture() {
  ++g_waiting;
  for (;;) pause_ms(1000);
}

// Ends only when its condition is signalled, so the line shows when the
// sequence got to it.
int wait_for_signal(pthread_mutex_t* m, pthread_cond_t* c, const char* line) {
  pthread_mutex_lock(m);
  ++g_waiting;
  pthread_cond_wait(c, m);
  pthread_mutex_unlock(m);
  say(line);
  return 1;
}

int render_body() { return wait_for_signal(&frame_mutex, &frame_cond, "render ended\n"); }
int audio_body() { return wait_for_signal(&audio_mutex, &audio_cond, "audio ended\n"); }

// setup_buttons: sets the button pins up with the power button held; 1 on
// success.
template <typename Setup>
[[noreturn]] void power_off_child(Setup setup_buttons) {
  alarm(30);  // a child that hangs is ended rather than left behind
  g_services.halt = record_halt;
  app_install_services();                // the power-off sequence; the halt stays the recorder
  g_services.sleep_ns = [](int64_t) {};  // the GPIO thread's polls
  g_lifecycle.realtime = false;
  g_lifecycle.ns_per_second = 100000000;  // the 2 s waits last 200 ms
  g_thread_bodies = ThreadBodies{input_body, nullptr, stuck_capture, render_body, audio_body};
  pthread_attr_t attr;
  prepare_thread_attr(&attr);
  start_thread(ThreadId::input, &attr);
  start_thread(ThreadId::capture, &attr);
  start_thread(ThreadId::render, &attr);
  start_thread(ThreadId::audio, &attr);
  while (g_waiting.load() < 4) pause_ms(1);
  // The waiters hold their mutex until they block in the wait.
  pthread_mutex_lock(&frame_mutex);
  pthread_mutex_unlock(&frame_mutex);
  pthread_mutex_lock(&audio_mutex);
  pthread_mutex_unlock(&audio_mutex);
  // A display taken whole (a fake KMS device) with pictures on it; from
  // here on the fake prints what is done to it.
  static fakedrm::FakeDrm fake;
  if (!fakedrm::show_pictures(&fake)) _exit(89);
  fake.echo = true;
  // This thread plays the GPIO thread: the power button held from the start.
  g_button_pins = ButtonPins{19, 9, 27, 3};
  if (setup_buttons() != 1) _exit(90);
  gpio_thread();
  _exit(91);  // the sequence never returns
}

struct ChildResult {
  std::string output;
  int status = -1;
};

// What a power-off prints, in order: the input thread ends on its cleared
// flag; the render loop and the audio thread only when signalled, the render
// loop after the wait for the stuck capture loop has run out; then the halt
// and the display given back to the console.
constexpr char kPowerOffOutput[] =
    "shutdown....\n"
    "input ended\n"
    "render ended\n"
    "audio ended\n"
    "exit process.\n"
    "halt: shutdown -h now&\n"
    "fake drm: set_crtc 31 fb 7 conn 41 1024x768\n";

template <typename Body>
ChildResult run_child(Body body) {
  ChildResult result;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    setvbuf(stdout, nullptr, _IONBF, 0);
    body();
    _exit(92);
  }
  close(out[1]);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  char buf[256];
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

TEST(PowerOff, StopsTheThreadsInOrderThenHaltsAndExitsWithStatus0) {
  qvtest::TempDir dir;
  const std::string block = dir.file("gpio");
  {
    // Every line high except pin 3, the power button.
    std::string regs(kGpioBlockBytes, '\xFF');
    regs[kGplev0] = static_cast<char>(0xFF & ~(1u << 3));
    std::ofstream(block, std::ios::binary) << regs;
  }
  const ChildResult r = run_child([&] {
    power_off_child([&] {
      return gpio_setup_at(
          block.c_str(), 0, [](void*) {}, nullptr);
    });
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, kPowerOffOutput);
}

TEST(PowerOff, PowerButtonHeldOnTheGpioCharacterDevice) {
  const ChildResult r = run_child([] {
    power_off_child([] {
      static fakegpio::FakeChips fake({{0, "pinctrl-bcm2711", 58}});
      fake.press({3});
      static qvtest::TempDir dir;
      static const std::string none = dir.file("none");
      return gpio_setup_from(GpioSources{none.c_str(), none.c_str(), none.c_str(), nullptr, nullptr});
    });
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, kPowerOffOutput);
}

TEST(PowerOff, GivesWayToAnInterruptShutdownAlreadyRunning) {
  const ChildResult r = run_child([] {
    alarm(30);
    g_services.halt = record_halt;
    g_lifecycle.realtime = false;
    ASSERT_TRUE(begin_final_shutdown());
    pthread_t t;
    pthread_create(
        &t, nullptr, [](void*) -> void* { power_off_sequence(); }, nullptr);
    pause_ms(200);
    say("interrupt shutdown ends the process\n");
    _exit(1);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "interrupt shutdown ends the process\n");
}

}  // namespace

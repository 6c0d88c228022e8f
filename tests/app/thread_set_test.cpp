// The thread slots' bounded waits: their deadlines are taken on the
// monotonic clock, so a real-time clock that network time steps (a Pi has no
// clock of its own) neither cuts nor stretches them.
#include "app/thread_set.h"
#include "core/services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::atomic<bool> g_release{false};
int held_body() {
  while (!g_release.load()) std::this_thread::sleep_for(1ms);
  return 1;
}

// The clock as the waits read it, with the real-time clock stepped by the
// test: -3600 as if it jumped an hour ahead right after the reading (a
// real-time deadline would already have passed), +3600 as if it jumped back.
std::atomic<int64_t> g_realtime_step_s{0};
int64_t stepped_clock(clockid_t clock) {
  const int64_t now = real_clock_ns(clock);
  return clock == CLOCK_REALTIME ? now + g_realtime_step_s.load() * kNsPerSecond : now;
}

class ThreadWait : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_thread_bodies;
    g_thread_bodies.capture = held_body;
    g_lifecycle.realtime = false;
    g_services.clock_ns = stepped_clock;
    g_release = false;
    pthread_attr_t attr;
    prepare_thread_attr(&attr);
    ASSERT_TRUE(start_thread(ThreadId::capture, &attr));
    pthread_attr_destroy(&attr);
  }
  void TearDown() override {
    g_release = true;
    join_thread(ThreadId::capture);
    g_thread_bodies = saved_;
    g_services.clock_ns = real_clock_ns;
    g_realtime_step_s = 0;
  }
  ThreadBodies saved_{};
};

TEST_F(ThreadWait, AStepAheadDoesNotCutTheWait) {
  g_realtime_step_s = -3600;
  std::thread releaser([] {
    std::this_thread::sleep_for(100ms);
    g_release = true;
  });
  // The thread ends 100 ms into a 5 s wait, which must still be waiting.
  EXPECT_TRUE(wait_thread_end(ThreadId::capture, 5 * kNsPerSecond));
  releaser.join();
}

TEST_F(ThreadWait, AStepBackDoesNotStretchTheWait) {
  g_realtime_step_s = 3600;
  auto waited =
      std::async(std::launch::async, [] { return wait_thread_end(ThreadId::capture, 200 * kNsPerMs); });
  const bool in_time = waited.wait_for(5s) == std::future_status::ready;
  g_release = true;  // also ends a stretched wait, so the test never hangs
  EXPECT_TRUE(in_time) << "a 0.2 s wait still waited after 5 s";
  EXPECT_FALSE(waited.get());
}

}  // namespace

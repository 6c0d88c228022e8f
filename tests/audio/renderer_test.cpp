// The audio output's renderer and thread against the renderer stand-in: the
// calls it makes and their order, creation failures at every step, the
// destination table, the bounded buffer request and the wake-up rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_thread.h"
#include "audio/renderer.h"
#include "core/app_state.h"
#include "core/options.h"
#include "core/run_flags.h"
#include "core/services.h"
#include "platform/testing/audio_render_control.h"
#include "tests/audio/standin_checks.h"

namespace {

using qvtest::expect_all_released;

std::atomic<int> g_sleeps{0};
std::atomic<int64_t> g_slept_ns{0};

void counting_sleep(int64_t nanoseconds) {
  ++g_sleeps;
  g_slept_ns += nanoseconds;
}

// A successful creation makes exactly these calls. The failure table counts into this list, so a
// call added or moved here shifts the counts there as well.
const std::vector<std::string> kCreateCalls = {
    "ilclient_init",
    "ilclient_set_empty_buffer_done_callback",
    "OMX_Init",
    "ilclient_create_component audio_render 3",
    "ilclient_get_handle",
    "OMX_GetParameter 0x2000001",
    "OMX_SetParameter 0x2000001",
    "OMX_SetParameter 0x4000002",
    "ilclient_change_component_state 2",
    "ilclient_enable_port_buffers 100",
    "ilclient_change_component_state 3",
};

// The release expected after a failed creation is a tail of this list, from empty up to the whole
// of it, depending on how far creation got.
const std::vector<std::string> kDestroyCalls = {
    "ilclient_change_component_state 2",
    "OMX_SendCommand 0 1",
    "ilclient_disable_port_buffers 100",
    "ilclient_change_component_state 1",
    "ilclient_cleanup_components",
    "OMX_Deinit",
    "ilclient_destroy",
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class AudioOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::reset_render_standin();
    g_services.sleep_ns = counting_sleep;
    g_sleeps = 0;
    g_slept_ns = 0;
    g_app.board_generation = 3;
    g_app.menu_open = 0;
    g_app.audio_running = 0;
    g_run_stopping = 0;
    audio_output = 1;
    sample_rate = 32500;
  }
  void TearDown() override {
    // Destroying comes before the final check, which counts what is still live. It does no harm
    // after a test that has already destroyed its renderer, as a second call does nothing.
    audio_destroy();
    audio_render_hold_playback(false);
    g_services.sleep_ns = real_sleep_ns;
    audio_output = 1;
    expect_all_released();
  }
};

TEST_F(AudioOutput, CreateAndDestroyMakeTheirCallsInOrderWithTheStructuresFilled) {
  ASSERT_EQ(audio_create(34999), 1);
  EXPECT_EQ(audio_render_calls(), kCreateCalls);
  AudioRenderStats s = audio_render_stats();
  EXPECT_EQ(s.port_buffer_count, 16u);
  EXPECT_EQ(s.port_buffer_size, 8192u);
  EXPECT_EQ(s.buffers_live, 16);
  EXPECT_EQ(s.pcm_rate, 34999u);  // the largest rate the option takes, unchanged
  EXPECT_EQ(s.pcm_channels, 2u);
  EXPECT_EQ(s.pcm_bits, 16u);
  EXPECT_EQ(s.pcm_num_data, 0u);  // signed
  EXPECT_EQ(s.pcm_endian, 1u);    // little
  EXPECT_EQ(s.pcm_interleaved, 1u);
  EXPECT_EQ(s.pcm_mode, 0u);    // linear
  EXPECT_EQ(s.pcm_map[0], 1u);  // left front
  EXPECT_EQ(s.pcm_map[1], 2u);  // right front
  EXPECT_EQ(audio_buffer_size(), 8192u);

  audio_destroy();
  EXPECT_EQ(audio_render_calls(), concat(kCreateCalls, kDestroyCalls));
  audio_destroy();  // nothing left: no further calls
  EXPECT_EQ(audio_render_calls().size(), kCreateCalls.size() + kDestroyCalls.size());
}

struct FailureCase {
  AudioRenderFault fault;
  // The failing call is included, since it is logged even when refused: ilclient_create_component
  // is the fourth entry, so its case has 4.
  size_t calls_before_release;  // calls of kCreateCalls made up to the failure
  std::vector<std::string> release;
};

// A failure from the port definition up to the PCM set-up runs the whole destroy sequence,
// although the port buffers were not enabled yet. A failure to enable them starts further down, at
// the change to state 1, and leaves out the port's disabling.
TEST_F(AudioOutput, ACreationFailureAtAnyStepReleasesEverything) {
  const std::vector<std::string> full_release = kDestroyCalls;
  const FailureCase cases[] = {
      {AudioRenderFault::client_init, 1, {}},
      {AudioRenderFault::omx_init, 3, {"ilclient_destroy"}},
      {AudioRenderFault::create_component, 4, {"OMX_Deinit", "ilclient_destroy"}},
      {AudioRenderFault::get_port_definition, 6, full_release},
      {AudioRenderFault::set_port_definition, 7, full_release},
      {AudioRenderFault::set_pcm, 8, full_release},
      {AudioRenderFault::enable_port_buffers,
       10,
       {"ilclient_change_component_state 1", "ilclient_cleanup_components", "OMX_Deinit",
        "ilclient_destroy"}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    audio_render_reset();
    // This has to follow the reset, which clears an armed fault along with the call log.
    audio_render_fail_at(c.fault);
    EXPECT_EQ(audio_create(32500), 0);
    std::vector<std::string> expected(kCreateCalls.begin(),
                                      kCreateCalls.begin() + static_cast<long>(c.calls_before_release));
    EXPECT_EQ(audio_render_calls(), concat(expected, c.release));
    // Checked before audio_destroy is called, so it shows that audio_create itself did the
    // releasing.
    expect_all_released();
    // Nothing is left for the menu to reach, nor for a second release.
    EXPECT_EQ(audio_set_output(1), 0);
    audio_destroy();
    EXPECT_EQ(audio_render_calls().size(), expected.size() + c.release.size());
  }
}

// The thread returns 0 when it gets no renderer, whichever step failed; a stop during set-up
// returns 1 instead.
TEST_F(AudioOutput, ThreadWithoutARendererEndsWithItsFlagDown) {
  const AudioRenderFault faults[] = {
      AudioRenderFault::client_init,         AudioRenderFault::omx_init,
      AudioRenderFault::create_component,    AudioRenderFault::get_port_definition,
      AudioRenderFault::set_port_definition, AudioRenderFault::set_pcm,
      AudioRenderFault::enable_port_buffers};
  for (AudioRenderFault fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault));
    g_app.audio_running = 1;  // a stale flag is cleared, not left standing
    audio_render_fail_at(fault);
    EXPECT_EQ(audio_thread(), 0);
    EXPECT_EQ(g_app.audio_running.load(), 0);
    expect_all_released();
  }
  // With the armed fault cleared, the unknown device name is what makes the thread end. SetUp
  // points the variable back at the null device for the next test.
  audio_render_fail_at(AudioRenderFault::none);
  setenv("QUILLON_AUDIO_HDMI", "no_such_alsa_device", 1);
  EXPECT_EQ(audio_thread(), 0);
  EXPECT_EQ(g_app.audio_running.load(), 0);
}

TEST_F(AudioOutput, DestinationTable) {
  EXPECT_EQ(audio_set_output(1), 0);  // no renderer yet
  ASSERT_EQ(audio_create(32500), 1);
  const struct {
    int32_t n;
    int result;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 0}, {-1, 0}, {255, 0}};
  for (const auto& c : cases) EXPECT_EQ(audio_set_output(c.n), c.result) << c.n;
  // Six calls leave three entries: 0 and 1 both select hdmi, 2 selects local, and the refused
  // numbers never reach the renderer.
  EXPECT_EQ(audio_render_stats().destinations, (std::vector<std::string>{"hdmi", "hdmi", "local"}));
}

TEST_F(AudioOutput, AWakeUpWithNoFreeBufferGivesUpAfterFiveTries) {
  ASSERT_EQ(audio_create(32500), 1);
  audio_render_hold_playback(true);
  // Sixteen is the port's whole buffer count. With playback held none comes back, so the next
  // request finds nothing free.
  for (int i = 0; i < 16; ++i) {
    ASSERT_NE(audio_get_buffer(), nullptr);
    ASSERT_EQ(audio_play_buffer(0), 1);
  }
  EXPECT_EQ(g_sleeps.load(), 0);
  const AudioRenderStats before = audio_render_stats();
  audio_service_wakeup();
  const AudioRenderStats after = audio_render_stats();
  EXPECT_EQ(after.get_input_calls - before.get_input_calls, 5u);
  EXPECT_EQ(after.buffers_queued, before.buffers_queued);
  EXPECT_EQ(g_sleeps.load(), 5);
  // Each failed try is followed by a sleep, the last one included: 5 times 1666666 ns is 8333330
  // ns, about 8.3 ms for a wake-up that gives up.
  EXPECT_EQ(g_slept_ns.load(), 5 * 1666666L);
  EXPECT_EQ(audio_play_buffer(0), 0);  // no current buffer after giving up
  // Once the renderer has taken its buffers, the next wake-up plays again.
  audio_render_hold_playback(false);
  ASSERT_TRUE(audio_render_wait_drained(5000));
  audio_service_wakeup();
  EXPECT_EQ(audio_render_stats().buffers_queued, after.buffers_queued + 1);
}

// Queuing uses up the current buffer, so each audio_play_buffer needs its own successful
// audio_get_buffer before it.
TEST_F(AudioOutput, ABufferIsQueuedOnlyOnce) {
  ASSERT_EQ(audio_create(32500), 1);
  EXPECT_EQ(audio_play_buffer(0), 0);  // nothing obtained yet
  ASSERT_NE(audio_get_buffer(), nullptr);
  EXPECT_EQ(audio_play_buffer(8), 1);
  EXPECT_EQ(audio_play_buffer(8), 0);
  EXPECT_EQ(audio_render_stats().buffers_queued, 1u);
}

// Output 0 never plays here, whatever the generation. An open menu silences generations 0 and 2
// but not 3 and 4; with the menu closed, 1 and 2 play as well.
TEST_F(AudioOutput, WakeUpPlaysByGenerationMenuAndOutput) {
  ASSERT_EQ(audio_create(32500), 1);
  const struct {
    int32_t generation;
    int32_t menu_open;
    int32_t output;
    bool plays;
  } cases[] = {
      {2, 0, 1, true}, {2, 1, 1, false}, {2, 1, 2, false}, {2, 0, 0, false}, {3, 1, 1, true},
      {3, 1, 2, true}, {4, 1, 1, true},  {3, 0, 0, false}, {0, 1, 2, false}, {1, 0, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.generation << "/" << c.menu_open << "/" << c.output);
    g_app.board_generation = c.generation;
    g_app.menu_open = c.menu_open;
    audio_output = c.output;
    // The counters keep running across the cases, so each case is judged by the difference between
    // two snapshots.
    const AudioRenderStats before = audio_render_stats();
    const size_t calls_before = audio_render_calls().size();
    audio_service_wakeup();
    const AudioRenderStats after = audio_render_stats();
    EXPECT_EQ(after.buffers_queued - before.buffers_queued, c.plays ? 1u : 0u);
    if (!c.plays) {
      // Paused or off: the renderer is not touched at all.
      EXPECT_EQ(after.get_input_calls, before.get_input_calls);
      EXPECT_EQ(audio_render_calls().size(), calls_before);
    }
    ASSERT_TRUE(audio_render_wait_drained(5000));
  }
}

// The output number is looked at after the renderer has been created, so the log holds a full
// creation and a full release with no destination set between them.
TEST_F(AudioOutput, ThreadWithAnOutputOutsideTheTableReleasesTheRendererAndEnds) {
  for (int32_t bad : {3, -1}) {
    audio_render_reset();
    audio_output = bad;
    EXPECT_EQ(audio_thread(), 0);
    EXPECT_EQ(g_app.audio_running.load(), 0);
    EXPECT_TRUE(audio_render_stats().destinations.empty());
    EXPECT_EQ(audio_render_calls(), concat(kCreateCalls, kDestroyCalls));
    expect_all_released();
  }
}

TEST_F(AudioOutput, ThreadRunsUntilItsFlagIsClearedAndReleasesTheRenderer) {
  audio_output = 0;
  std::atomic<bool> ended{false};
  std::thread thread([&] {
    audio_thread();
    ended = true;
  });
  while (g_app.audio_running.load() == 0) std::this_thread::yield();
  // Cleared only after the thread has been seen to raise it; cleared earlier, the flag would be
  // raised again by the thread, which would then keep running.
  g_app.audio_running = 0;
  // As main does: the thread may not be waiting yet, so wake it until it ends.
  while (!ended.load()) {
    // A condition variable does not remember a signal sent while nobody waits, so a single one
    // could be lost and leave the join below hanging.
    pthread_cond_signal(&audio_cond);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  thread.join();
  // Output 0 still selects hdmi as the destination; it is the wake-up that queues nothing.
  EXPECT_EQ(audio_render_stats().destinations, std::vector<std::string>{"hdmi"});
  EXPECT_EQ(audio_render_stats().buffers_queued, 0u);  // output 0: nothing queued
  expect_all_released();
}

// audio_thread runs on the test's own thread here, with nobody to signal it, so a wait would hang
// the test rather than fail it.
TEST_F(AudioOutput, AStopDuringSetUpEndsTheThreadWithoutWaiting) {
  g_run_stopping = 1;
  EXPECT_EQ(audio_thread(), 1);
  EXPECT_EQ(g_app.audio_running.load(), 0);
  g_run_stopping = 0;
}

}  // namespace

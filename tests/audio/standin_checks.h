// Shared by the tests of the renderer stand-in and of the audio output on
// it: a clean stand-in playing into ALSA's null device, and the check that
// everything it handed out came back without a fault of its users.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/testing/audio_render_control.h"

namespace qvtest {

// Both destinations on the null device, the stand-in's counts and faults
// cleared, playback not held.
inline void reset_render_standin() {
  setenv("QUILLON_AUDIO_HDMI", "null", 1);
  setenv("QUILLON_AUDIO_LOCAL", "null", 1);
  audio_render_reset();
  audio_render_hold_playback(false);
}

// No client, component, core initialisation or buffer is left, no buffer was
// lost or returned twice, and no call was refused or freed what was in use.
inline void expect_all_released() {
  const AudioRenderStats s = audio_render_stats();
  EXPECT_EQ(s.clients_live, 0);
  EXPECT_EQ(s.components_live, 0);
  EXPECT_EQ(s.omx_init_depth, 0);
  EXPECT_EQ(s.buffers_live, 0);
  EXPECT_EQ(s.buffers_lost, 0u);
  EXPECT_EQ(s.double_returns, 0u);
  EXPECT_EQ(s.bad_queues, 0u);
  EXPECT_EQ(s.bad_frees, 0u);
  EXPECT_EQ(s.handles_freed_busy, 0u);
}

}  // namespace qvtest

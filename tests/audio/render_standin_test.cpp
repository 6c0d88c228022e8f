// The renderer stand-in itself, driven through the client helper: buffer
// accounting across enable, play and disable, what ALSA records, the
// destination switch and the structure checks the component makes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/ilclient.h"
#include "platform/omx_il.h"
#include "platform/testing/audio_render_control.h"
#include "tests/audio/standin_checks.h"
#include "tests/audio/wav_file.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kPort = 100;

// A client, the core and one component with 16 buffers of 8192 bytes
// enabled on port 100, in Executing.
class Renderer {
 public:
  // Sets the port up while it is still disabled and ends in Idle; enable() then allocates the
  // buffers and starts the component. The environment naming the ALSA device has to be set before
  // this runs, because the device is opened at creation.
  explicit Renderer(uint32_t rate = 32000) {
    client_ = ilclient_init();
    OMX_Init();
    ilclient_create_component(client_, &component_, "audio_render",
                              ILCLIENT_DISABLE_ALL_PORTS | ILCLIENT_ENABLE_INPUT_BUFFERS);
    // With no component there is no handle to configure. component_ stays null, which exists()
    // reports and the destructor checks, while the core and the client are still released there.
    if (component_ == nullptr) return;
    list_[0] = component_;
    handle_ = ilclient_get_handle(component_);
    OMX_PARAM_PORTDEFINITIONTYPE port{};
    // The component checks size, version and port of a structure, so these are filled in even for
    // a read. Reading first keeps the component's own values in the fields that are not changed
    // below.
    port.nSize = sizeof port;
    port.nVersion = kOmxVersion;
    port.nPortIndex = kPort;
    OMX_GetParameter(handle_, OMX_IndexParamPortDefinition, &port);
    // The accounting tests count on these numbers: 16 takes empty the free list, and 8192 bytes
    // hold 2048 stereo frames of 4 bytes.
    port.nBufferCountActual = 16;
    port.nBufferSize = 8192;
    OMX_SetParameter(handle_, OMX_IndexParamPortDefinition, &port);
    OMX_AUDIO_PARAM_PCMMODETYPE pcm{};
    pcm.nSize = sizeof pcm;
    pcm.nVersion = kOmxVersion;
    pcm.nPortIndex = kPort;
    pcm.nChannels = 2;
    pcm.eNumData = OMX_NumericalDataSigned;
    pcm.eEndian = OMX_EndianLittle;
    pcm.bInterleaved = OMX_TRUE;
    pcm.nBitPerSample = 16;
    pcm.nSamplingRate = rate;
    pcm.ePCMMode = OMX_AUDIO_PCMModeLinear;
    OMX_SetParameter(handle_, OMX_IndexParamAudioPcm, &pcm);
    ilclient_change_component_state(component_, OMX_StateIdle);
  }
  ~Renderer() {
    if (component_ != nullptr) {
      ilclient_change_component_state(component_, OMX_StateIdle);
      // Sent without waiting: in OMX IL the step from Idle to Loaded completes only once the
      // port's buffers are freed, which the next call does. Waiting here would block; the state
      // change after it does the waiting.
      OMX_SendCommand(handle_, OMX_CommandStateSet, OMX_StateLoaded, nullptr);
      ilclient_disable_port_buffers(component_, kPort, nullptr, nullptr, nullptr);
      ilclient_change_component_state(component_, OMX_StateLoaded);
      ilclient_cleanup_components(list_);
    }
    OMX_Deinit();
    ilclient_destroy(client_);
  }
  // A copy would release the same component and client a second time.
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Allocates the port's buffers before going to Executing. False means that either step failed.
  // It can be called again after disable(), which leaves the component in Idle.
  bool enable() {
    if (ilclient_enable_port_buffers(component_, kPort, nullptr, nullptr, nullptr) < 0) return false;
    return ilclient_change_component_state(component_, OMX_StateExecuting) == 0;
  }
  void disable() {
    // Leaving Executing first makes the component give back what is queued but unplayed, so that
    // every buffer is home when the port frees them.
    ilclient_change_component_state(component_, OMX_StateIdle);
    ilclient_disable_port_buffers(component_, kPort, nullptr, nullptr, nullptr);
  }
  // The last argument 0 means do not block: the result is null when all buffers are out, which
  // callers use to detect an empty free list.
  OMX_BUFFERHEADERTYPE* take() { return ilclient_get_input_buffer(component_, kPort, 0); }
  // The buffer must come from take() and be non-null, and bytes must fit its 8192. An empty vector
  // is still queued, with a filled length of 0.
  OMX_ERRORTYPE queue(OMX_BUFFERHEADERTYPE* buffer, const std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) std::memcpy(buffer->pBuffer, bytes.data(), bytes.size());
    buffer->nFilledLen = static_cast<OMX_U32>(bytes.size());
    return OMX_EmptyThisBuffer(handle_, buffer);
  }
  OMX_ERRORTYPE destination(const char* name) {
    OMX_CONFIG_BRCMAUDIODESTINATIONTYPE dest{};
    dest.nSize = sizeof dest;
    dest.nVersion = kOmxVersion;
    // strncpy writes no terminating zero when the name fills sName, so names passed here must be
    // shorter than the field.
    std::strncpy(reinterpret_cast<char*>(dest.sName), name, sizeof dest.sName);
    return OMX_SetConfig(handle_, OMX_IndexConfigBrcmAudioDestination, &dest);
  }
  bool exists() const { return component_ != nullptr; }
  OMX_HANDLETYPE handle() const { return handle_; }

 private:
  ILCLIENT_T* client_ = nullptr;
  COMPONENT_T* component_ = nullptr;
  // The clean-up call takes a null-terminated list, hence one slot more than there are components.
  COMPONENT_T* list_[2] = {nullptr, nullptr};
  OMX_HANDLETYPE handle_ = nullptr;
};

// Sample frames n0..n0+count-1, each frame a distinct left/right pair.
std::vector<uint8_t> frames(uint32_t n0, uint32_t count) {
  std::vector<uint8_t> bytes;
  for (uint32_t n = n0; n < n0 + count; ++n) {
    // Little-endian, left before right, as the PCM setup says. Frame 1 gives left 7 and right
    // 0xFFFE, so the bytes 07 00 FE FF. Values repeat only after 65536 frames, so a lost, repeated
    // or swapped frame shows in a comparison.
    const uint16_t left = static_cast<uint16_t>(n * 7);
    const uint16_t right = static_cast<uint16_t>(~n);
    bytes.insert(bytes.end(), {static_cast<uint8_t>(left), static_cast<uint8_t>(left >> 8),
                               static_cast<uint8_t>(right), static_cast<uint8_t>(right >> 8)});
  }
  return bytes;
}

class RenderStandIn : public ::testing::Test {
 protected:
  void SetUp() override { qvtest::reset_render_standin(); }
  void TearDown() override {
    // A test that stops at a failed assertion may leave playback held; this keeps the hold from
    // reaching the next test. Each test's Renderer is already destroyed here, so the release check
    // sees its final counts.
    audio_render_hold_playback(false);
    qvtest::expect_all_released();
  }
  qvtest::TempDir dir_;
};

TEST_F(RenderStandIn, BuffersAreNeverLostOrReturnedTwiceAcrossEnablePlayDisable) {
  Renderer r;
  ASSERT_TRUE(r.exists());
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_TRUE(r.enable());
    // Hold playback so the free list runs dry, then let it drain, twice;
    // every buffer handed out must be distinct from those still out.
    for (int round = 0; round < 2; ++round) {
      // While playback is held nothing queued comes back, so the loop below ends after exactly 16
      // takes.
      audio_render_hold_playback(true);
      std::set<OMX_BUFFERHEADERTYPE*> out;
      while (OMX_BUFFERHEADERTYPE* b = r.take()) {
        EXPECT_TRUE(out.insert(b).second) << "a buffer was handed out twice";
        EXPECT_EQ(b->nAllocLen, 8192u);
        ASSERT_EQ(r.queue(b, frames(0, 100)), OMX_ErrorNone);
      }
      EXPECT_EQ(out.size(), 16u);
      audio_render_hold_playback(false);
      ASSERT_TRUE(audio_render_wait_drained(5000));
    }
    // Disable with some buffers queued and unplayed: they come back flushed.
    audio_render_hold_playback(true);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(r.queue(r.take(), frames(0, 10)), OMX_ErrorNone);
    // Playback must still be held here; otherwise the five buffers could be played instead of
    // flushed.
    r.disable();
    audio_render_hold_playback(false);
    const AudioRenderStats s = audio_render_stats();
    EXPECT_EQ(s.buffers_live, 0);
    EXPECT_EQ(s.buffers_lost, 0u);
    EXPECT_EQ(s.buffers_allocated, s.buffers_freed);
    // The counters run on across cycles. One cycle queues 2 x 16 + 5 = 37 buffers, of which 32 are
    // played and 5 flushed, and each of them is returned once.
    EXPECT_EQ(s.buffers_queued, s.buffers_played + s.buffers_flushed);
    EXPECT_EQ(s.buffers_returned, s.buffers_queued);
  }
  const AudioRenderStats s = audio_render_stats();
  // Three cycles of 16 allocated buffers make 48, and three times 5 flushed make 15.
  EXPECT_EQ(s.buffers_allocated, 48u);
  EXPECT_EQ(s.buffers_flushed, 15u);
  EXPECT_EQ(s.double_returns, 0u);
}

TEST_F(RenderStandIn, AlsaRecordsExactlyTheQueuedFramesInOrder) {
  const std::string path = dir_.file("out.wav");
  setenv("QUILLON_AUDIO_HDMI", qvtest::recording_device(path).c_str(), 1);
  std::vector<uint8_t> expected;
  {
    // The inner block destroys the renderer before the recording is read back.
    Renderer r(34999);
    ASSERT_TRUE(r.exists());
    ASSERT_TRUE(r.enable());
    // Lengths that are not whole frames play their whole frames only.
    const uint32_t counts[] = {2048, 1, 700, 0, 2048, 333};
    uint32_t n = 0;
    for (uint32_t count : counts) {
      std::vector<uint8_t> bytes = frames(n, count);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
      n += count;
      // Added after expected was extended: 5 bytes are queued but only the 4 of the whole frame
      // may be recorded.
      if (count == 1) bytes.push_back(0x55);  // a stray byte after the frame
      OMX_BUFFERHEADERTYPE* b = r.take();
      ASSERT_NE(b, nullptr);
      ASSERT_EQ(r.queue(b, bytes), OMX_ErrorNone);
    }
    ASSERT_TRUE(audio_render_wait_drained(5000));
    EXPECT_EQ(audio_render_stats().frames_played, n);
  }
  const qvtest::WavFile wav = qvtest::read_wav(path);
  ASSERT_TRUE(wav.valid);
  EXPECT_EQ(wav.rate, 34999u);
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.bits, 16);
  EXPECT_EQ(wav.data, expected);
}

TEST_F(RenderStandIn, DestinationPicksTheDeviceOfEachOutput) {
  const std::string hdmi = dir_.file("hdmi.wav");
  const std::string local = dir_.file("local.wav");
  setenv("QUILLON_AUDIO_HDMI", qvtest::recording_device(hdmi).c_str(), 1);
  setenv("QUILLON_AUDIO_LOCAL", qvtest::recording_device(local).c_str(), 1);
  {
    Renderer r;
    ASSERT_TRUE(r.exists());
    ASSERT_TRUE(r.enable());
    EXPECT_EQ(r.destination("local"), OMX_ErrorNone);
    ASSERT_EQ(r.queue(r.take(), frames(0, 50)), OMX_ErrorNone);
    // The switch has to wait until the first 50 frames are played, or some of them could end up at
    // the other output.
    ASSERT_TRUE(audio_render_wait_drained(5000));
    EXPECT_EQ(r.destination("hdmi"), OMX_ErrorNone);
    ASSERT_EQ(r.queue(r.take(), frames(50, 60)), OMX_ErrorNone);
    ASSERT_TRUE(audio_render_wait_drained(5000));
    EXPECT_EQ(r.destination("spdif"), OMX_ErrorBadParameter);
  }
  EXPECT_EQ(qvtest::read_wav(local).data, frames(0, 50));
  // The hdmi device was opened at creation and again after the switch back;
  // its recording holds what was played after that.
  EXPECT_EQ(qvtest::read_wav(hdmi).data, frames(50, 60));
  const AudioRenderStats s = audio_render_stats();
  // Only accepted switches are listed: neither the hdmi output in use from creation nor the
  // refused name appears.
  EXPECT_EQ(s.destinations, (std::vector<std::string>{"local", "hdmi"}));
}

TEST_F(RenderStandIn, ADeviceThatCannotBeOpenedMeansNoComponent) {
  // A new component starts on the hdmi output, so this device name makes the creation itself fail.
  setenv("QUILLON_AUDIO_HDMI", "no_such_alsa_device", 1);
  Renderer r;
  EXPECT_FALSE(r.exists());
  EXPECT_EQ(audio_render_stats().components_live, 0);
}

// The clock by which the component spaces its retries, moved by the test.
constexpr int64_t kMs = 1000000;  // nanoseconds
std::atomic<int64_t> g_now_ns{0};
int64_t test_clock() { return g_now_ns.load(); }

size_t lines_with(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Resumes one character after each match; with a newline as needle the result is the number of
  // complete lines.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A device that opens but refuses the rate (a hw: device at 32500 Hz), or
// one that does not open after a destination switch: one line naming the
// device and the reason, and a retry at most once a second, not one of each
// per buffer; once the device works, the sound plays.
TEST_F(RenderStandIn, AFailingDeviceIsSaidOnceAndRetriedOncePerSecond) {
  struct Case {
    const char* name;
    const char* local_device;
    AudioRenderFault fault;
    std::string line;
  };
  // The first text is the whole line. The second stops before ALSA's reason, so the check below
  // compares only the beginning of the output.
  const Case cases[] = {
      {"rate refused", "null", AudioRenderFault::alsa_fixed_rate,
       "audio_render: cannot set up ALSA device null for 32500 Hz, 2 channels, S16_LE: rate refused (the "
       "device takes only 48000 Hz); a plughw: device converts\n"},
      {"no such device", "no_such_alsa_device", AudioRenderFault::none,
       "audio_render: cannot open ALSA device no_such_alsa_device: "},
  };
  audio_render_set_clock(test_clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("QUILLON_AUDIO_LOCAL", c.local_device, 1);
    // Each case needs counters from zero, since the totals below are absolute.
    audio_render_reset();
    g_now_ns = 5000 * kMs;
    testing::internal::CaptureStderr();
    std::string err;
    {
      Renderer r(32500);
      ASSERT_TRUE(r.exists());
      ASSERT_TRUE(r.enable());
      // The switch reports success even for a device that cannot be opened; the failure shows only
      // in the message and the dropped buffers.
      ASSERT_EQ(r.destination("local"), OMX_ErrorNone);
      audio_render_fail_at(c.fault);
      auto play = [&r](int buffers) {
        for (int i = 0; i < buffers; ++i) {
          OMX_BUFFERHEADERTYPE* b = r.take();
          // More buffers are played than the 16 that exist, so an empty free list is normal here.
          // Dropped buffers come back too, which keeps this loop moving.
          while (b == nullptr) {
            audio_render_wait_drained(1000);
            b = r.take();
          }
          ASSERT_EQ(r.queue(b, frames(0, 100)), OMX_ErrorNone);
        }
        ASSERT_TRUE(audio_render_wait_drained(5000));
      };
      play(60);  // a second of buffers at 60 frames per second
      AudioRenderStats s = audio_render_stats();
      EXPECT_EQ(s.buffers_dropped, 60u);
      // Opens and set-ups are added because one case fails at opening and the other at setting up.
      // The clock has stood at 5000 ms for all 60 buffers.
      const uint32_t first_tries = s.alsa_opens + s.alsa_set_ups;
      g_now_ns += 999 * kMs;
      play(30);
      s = audio_render_stats();
      EXPECT_EQ(s.alsa_opens + s.alsa_set_ups, first_tries) << "retried within the second";
      // The clock goes from 5999 to 6000 ms, exactly one second after the first failure, which is
      // enough for a retry.
      g_now_ns += 1 * kMs;
      play(30);
      s = audio_render_stats();
      EXPECT_GT(s.alsa_opens + s.alsa_set_ups, first_tries) << "not retried after a second";
      EXPECT_EQ(s.buffers_dropped, 120u);
      EXPECT_EQ(s.frames_played, 0u);

      // A device that works (the fault gone, the other destination's
      // device) plays from the next try on.
      audio_render_fail_at(AudioRenderFault::none);
      ASSERT_EQ(r.destination("hdmi"), OMX_ErrorNone);
      // At 7000 ms a full second has passed since the retry at 6000, so the next try is due; 5
      // buffers of 100 frames then give 500.
      g_now_ns += 1000 * kMs;
      play(5);
      EXPECT_EQ(audio_render_stats().frames_played, 500u);
      fflush(stderr);
      // Taken before the renderer is destroyed, so output from its teardown would not count.
      err = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(lines_with(err, "\n"), 1u) << err;
    EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
  }
  audio_render_set_clock(nullptr);
}

TEST_F(RenderStandIn, StructuresWithAWrongSizeOrVersionAreRefused) {
  Renderer r;
  ASSERT_TRUE(r.exists());
  OMX_AUDIO_PARAM_PCMMODETYPE pcm{};
  pcm.nSize = sizeof pcm;
  pcm.nVersion = kOmxVersion;
  pcm.nPortIndex = kPort;
  // Starts from values the component itself reported, and each step below restores the previous
  // field, so every refusal has a single cause and its own error code.
  ASSERT_EQ(OMX_GetParameter(r.handle(), OMX_IndexParamAudioPcm, &pcm), OMX_ErrorNone);
  pcm.nSize = sizeof pcm - 4;
  EXPECT_EQ(OMX_SetParameter(r.handle(), OMX_IndexParamAudioPcm, &pcm), OMX_ErrorBadParameter);
  pcm.nSize = sizeof pcm;
  pcm.nVersion = 0x00010101;
  EXPECT_EQ(OMX_SetParameter(r.handle(), OMX_IndexParamAudioPcm, &pcm), OMX_ErrorVersionMismatch);
  pcm.nVersion = kOmxVersion;
  pcm.nPortIndex = 101;
  EXPECT_EQ(OMX_SetParameter(r.handle(), OMX_IndexParamAudioPcm, &pcm), OMX_ErrorBadPortIndex);

  OMX_CONFIG_BRCMAUDIODESTINATIONTYPE dest{};
  dest.nSize = sizeof dest;
  dest.nVersion = kOmxVersion;
  std::memset(dest.sName, 'a', sizeof dest.sName);  // no terminating zero
  EXPECT_EQ(OMX_SetConfig(r.handle(), OMX_IndexConfigBrcmAudioDestination, &dest), OMX_ErrorBadParameter);
  // A refused name must not be recorded as a switch.
  EXPECT_TRUE(audio_render_stats().destinations.empty());
}

}  // namespace

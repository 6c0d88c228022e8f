// A fake display device behind the DRM seam: cards with connectors, modes,
// encoders and CRTCs as a test describes them, GBM surfaces of four buffers,
// page flips whose completion events come at the next poll or never, and a
// log of every call that changes something, in order.
#pragma once

#include <xf86drmMode.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fakedrm {

struct Connector {
  uint32_t id;
  uint32_t type;     // DRM_MODE_CONNECTOR_*
  uint32_t type_id;  // the number after the type's name
  bool connected;
  std::vector<drmModeModeInfo> modes;
  uint32_t encoder_id;             // current encoder, 0 for none
  std::vector<uint32_t> encoders;  // possible encoders
};

struct Encoder {
  uint32_t id;
  uint32_t crtc_id;         // CRTC it drives now, 0 for none
  uint32_t possible_crtcs;  // bit k: the card's k-th CRTC
};

struct Crtc {
  uint32_t id;
  uint32_t fb;  // what it scans out now (0: off)
  bool mode_valid;
  drmModeModeInfo mode;
};

struct Card {
  int number;                // /dev/dri/cardN
  int open_errno = 0;        // the open fails with this
  bool mode_setting = true;  // false: a render-only device (no resources)
  bool master = true;        // this file is the DRM master
  bool can_become_master = true;
  std::vector<Connector> connectors;
  std::vector<Encoder> encoders;
  std::vector<Crtc> crtcs;
};

enum class FlipEvents { at_next_poll, never };

// A mode of the given size and refresh; `preferred` marks it so.
drmModeModeInfo mode(uint16_t width, uint16_t height, uint32_t refresh, bool preferred);

// One card with one connected connector (HDMI-A-1, id 41) on encoder 51
// driving CRTC 31, which shows the console's framebuffer 7 in 1024x768.
Card console_card(std::vector<drmModeModeInfo> modes);

// The line the fake logs when that console comes back.
constexpr const char* kConsoleBack = "set_crtc 31 fb 7 conn 41 1024x768";

// Takes the console card's display through the KMS back end and shows two
// frames on it, as a viewer that has drawn would have. Returns 1 on success.
class FakeDrm;
int show_pictures(FakeDrm* fake);

class FakeDrm {
 public:
  // Puts itself behind the seam; the destructor restores the real calls.
  FakeDrm();
  ~FakeDrm();
  FakeDrm(const FakeDrm&) = delete;
  FakeDrm& operator=(const FakeDrm&) = delete;

  std::vector<Card> cards;
  FlipEvents flips = FlipEvents::at_next_poll;
  bool echo = false;  // also write each log line to stdout ("fake drm: ...")

  // "open /dev/dri/card0", "set_crtc 31 fb 101 conn 41 1920x1080",
  // "set_crtc 31 off", "add_fb 1920x1080 24/32 bo 1 -> 101", "rm_fb 101",
  // "page_flip 31 fb 102", "poll 17", "flip done", "release bo 1",
  // "surface 1920x1080 0x34325258", "surface destroyed", "device destroyed",
  // "close 10".
  std::vector<std::string> log;
  void clear_log() { log.clear(); }
  bool logged(const std::string& line) const;

  int buffers_locked() const;
  // drmMode* records handed out and not yet freed.
  int records_outstanding() const { return outstanding_; }

  // Internals used by the seam functions.
  void note(const std::string& line);
  Card* card_of_fd(int fd);
  // The surface's four buffers; lock_front_buffer hands out the next one
  // not locked (as if it had just been drawn), nullptr when all are.
  struct Surface {
    uint32_t width = 0, height = 0;
    bool locked[4] = {};
    int next = 0;
  };
  Surface surface;
  bool surface_live = false;
  void* flip_user = nullptr;
  bool flip_pending = false;
  uint32_t next_fb = 101;
  int outstanding_ = 0;
};

}  // namespace fakedrm

// The fake display device behind the DRM seam (see fake_drm.h).
#include "tests/support/fake_drm.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/drm_seam.h"
#include "platform/linux/kms_display.h"

namespace fakedrm {

namespace {

// The seam functions get no object argument, so they reach the fake through this pointer. The
// constructor sets it and the destructor clears it, so only one FakeDrm may be alive at a time.
FakeDrm* g_fake = nullptr;
// Just the address of this byte matters: it serves as the opaque gbm_device handle and is not
// read.
char g_device_tag;
// Buffer i is represented by the address of tag i, which bo_index() turns back into i.
char g_bo_tags[4];

// A descriptor is this base plus the card number, so card 0 opens as 10. The fake never hands it
// to the kernel; card_of_fd() subtracts the base again.
constexpr int kFdBase = 10;

std::string size_text(uint32_t w, uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// Gives 0 to 3, or -1 for a pointer that is not one of the tags, null included.
int bo_index(gbm_bo* bo) {
  for (int i = 0; i < 4; ++i) {
    if (reinterpret_cast<gbm_bo*>(&g_bo_tags[i]) == bo) return i;
  }
  return -1;
}

// The copy belongs to the record it is put in and is released with delete[] by the matching free
// function. An empty list gives null beside a count of 0.
template <typename T>
T* copy_array(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  T* out = new T[v.size()];
  std::copy(v.begin(), v.end(), out);
  return out;
}

int open_device(const char* path) {
  for (Card& c : g_fake->cards) {
    if (path == "/dev/dri/card" + std::to_string(c.number)) {
      // A refused open returns before the note, so the log holds successful opens only.
      if (c.open_errno != 0) {
        errno = c.open_errno;
        return -1;
      }
      g_fake->note(std::string("open ") + path);
      return kFdBase + c.number;
    }
  }
  errno = ENOENT;
  return -1;
}

int close_device(int fd) {
  g_fake->note("close " + std::to_string(fd));
  return 0;
}

int is_master(int fd) { return g_fake->card_of_fd(fd)->master ? 1 : 0; }

int set_master(int fd) {
  Card* c = g_fake->card_of_fd(fd);
  // The refusal is tested before the current state, so it also applies to a card that is already
  // master.
  if (!c->can_become_master) {
    errno = EBUSY;
    return -1;
  }
  c->master = true;
  return 0;
}

drmModeResPtr get_resources(int fd) {
  Card* c = g_fake->card_of_fd(fd);
  // A render-only card fails here before anything is allocated or counted.
  if (!c->mode_setting) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  auto* r = new drmModeRes{};
  // One scratch list serves all three id arrays, so it has to be cleared between them.
  std::vector<uint32_t> ids;
  for (const Connector& k : c->connectors) ids.push_back(k.id);
  r->count_connectors = static_cast<int>(ids.size());
  r->connectors = copy_array(ids);
  ids.clear();
  for (const Crtc& k : c->crtcs) ids.push_back(k.id);
  r->count_crtcs = static_cast<int>(ids.size());
  r->crtcs = copy_array(ids);
  ids.clear();
  for (const Encoder& k : c->encoders) ids.push_back(k.id);
  r->count_encoders = static_cast<int>(ids.size());
  r->encoders = copy_array(ids);
  // Each get function adds one here and its free function takes one off, so records_outstanding()
  // returns to 0 once a caller has freed all it got.
  ++g_fake->outstanding_;
  return r;
}

void free_resources(drmModeResPtr r) {
  if (r == nullptr) return;
  delete[] r->connectors;
  delete[] r->crtcs;
  delete[] r->encoders;
  delete r;
  --g_fake->outstanding_;
}

// An unknown id returns null without setting errno or touching the count.
drmModeConnectorPtr get_connector(int fd, uint32_t id) {
  for (const Connector& k : g_fake->card_of_fd(fd)->connectors) {
    if (k.id != id) continue;
    auto* c = new drmModeConnector{};
    c->connector_id = k.id;
    c->encoder_id = k.encoder_id;
    c->connector_type = k.type;
    c->connector_type_id = k.type_id;
    c->connection = k.connected ? DRM_MODE_CONNECTED : DRM_MODE_DISCONNECTED;
    c->count_modes = static_cast<int>(k.modes.size());
    // The arrays are copies, so a test may change the card while the caller still holds the
    // record.
    c->modes = copy_array(k.modes);
    c->count_encoders = static_cast<int>(k.encoders.size());
    c->encoders = copy_array(k.encoders);
    ++g_fake->outstanding_;
    return c;
  }
  return nullptr;
}

void free_connector(drmModeConnectorPtr c) {
  if (c == nullptr) return;
  delete[] c->modes;
  delete[] c->encoders;
  delete c;
  --g_fake->outstanding_;
}

drmModeEncoderPtr get_encoder(int fd, uint32_t id) {
  for (const Encoder& k : g_fake->card_of_fd(fd)->encoders) {
    if (k.id != id) continue;
    auto* e = new drmModeEncoder{};
    e->encoder_id = k.id;
    e->crtc_id = k.crtc_id;
    e->possible_crtcs = k.possible_crtcs;
    ++g_fake->outstanding_;
    return e;
  }
  return nullptr;
}

void free_encoder(drmModeEncoderPtr e) {
  delete e;
  // Freeing null is allowed and must not lower the count.
  if (e != nullptr) --g_fake->outstanding_;
}

drmModeCrtcPtr get_crtc(int fd, uint32_t id) {
  for (const Crtc& k : g_fake->card_of_fd(fd)->crtcs) {
    if (k.id != id) continue;
    auto* c = new drmModeCrtc{};
    c->crtc_id = k.id;
    // This is the framebuffer last stored by set_crtc() or page_flip(). The mode below stays as
    // the test described it, because set_crtc() does not update it.
    c->buffer_id = k.fb;
    c->mode_valid = k.mode_valid ? 1 : 0;
    c->mode = k.mode;
    ++g_fake->outstanding_;
    return c;
  }
  return nullptr;
}

void free_crtc(drmModeCrtcPtr c) {
  delete c;
  if (c != nullptr) --g_fake->outstanding_;
}

int set_crtc(int fd, uint32_t crtc_id, uint32_t fb, uint32_t, uint32_t, uint32_t* connectors, int count,
             drmModeModeInfoPtr mode) {
  std::string line = "set_crtc " + std::to_string(crtc_id);
  // Framebuffer 0 turns the CRTC off, and the line then leaves out connectors and mode: "set_crtc
  // 31 off".
  if (fb == 0) {
    line += " off";
  } else {
    line += " fb " + std::to_string(fb);
    for (int i = 0; i < count; ++i) line += " conn " + std::to_string(connectors[i]);
    if (mode != nullptr) line += " " + size_text(mode->hdisplay, mode->vdisplay);
  }
  g_fake->note(line);
  for (Crtc& k : g_fake->card_of_fd(fd)->crtcs) {
    if (k.id == crtc_id) k.fb = fb;
  }
  return 0;
}

// Ids count up from next_fb and rm_fb() does not give them back, so a logged id names one
// framebuffer for the whole life of the fake.
int add_fb(int, uint32_t w, uint32_t h, uint8_t depth, uint8_t bpp, uint32_t, uint32_t handle, uint32_t* id) {
  *id = g_fake->next_fb++;
  g_fake->note("add_fb " + size_text(w, h) + " " + std::to_string(depth) + "/" + std::to_string(bpp) +
               " bo " + std::to_string(handle) + " -> " + std::to_string(*id));
  return 0;
}

int rm_fb(int, uint32_t id) {
  g_fake->note("rm_fb " + std::to_string(id));
  return 0;
}

int page_flip(int fd, uint32_t crtc_id, uint32_t fb, uint32_t, void* user) {
  // One flip may be pending at a time. A refused flip is not logged and leaves the CRTC's
  // framebuffer alone.
  if (g_fake->flip_pending) {
    errno = EBUSY;
    return -1;
  }
  g_fake->note("page_flip " + std::to_string(crtc_id) + " fb " + std::to_string(fb));
  g_fake->flip_pending = true;
  g_fake->flip_user = user;
  // The CRTC shows the new framebuffer from the moment the flip is queued, not from its completion
  // event.
  for (Crtc& k : g_fake->card_of_fd(fd)->crtcs) {
    if (k.id == crtc_id) k.fb = fb;
  }
  return 0;
}

// Never sleeps: the time-out is only logged, and the answer follows at once from the pending flip
// and the chosen FlipEvents.
int fake_poll(pollfd* fds, nfds_t, int timeout_ms) {
  g_fake->note("poll " + std::to_string(timeout_ms));
  fds[0].revents = 0;
  if (g_fake->flip_pending && g_fake->flips == FlipEvents::at_next_poll) {
    fds[0].revents = POLLIN;
    return 1;
  }
  return 0;
}

int handle_event(int fd, drmEventContextPtr context) {
  // With FlipEvents::never the flip stays pending, so later page_flip() calls keep failing with
  // EBUSY.
  if (!g_fake->flip_pending || g_fake->flips == FlipEvents::never) return 0;
  // Cleared before the handler runs, so that the handler may queue the next flip.
  g_fake->flip_pending = false;
  g_fake->note("flip done");
  // The sequence number is always 1 and the timestamp 0; only the user pointer differs between
  // flips.
  context->page_flip_handler(fd, 1, 0, 0, g_fake->flip_user);
  return 0;
}

gbm_device* create_device(int) { return reinterpret_cast<gbm_device*>(&g_device_tag); }

void device_destroy(gbm_device*) { g_fake->note("device destroyed"); }

gbm_surface* surface_create(gbm_device*, uint32_t w, uint32_t h, uint32_t format, uint32_t) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", format);
  g_fake->note("surface " + size_text(w, h) + " " + hex);
  // The fake has a single surface. Creating one resets the locks and starts again from the first
  // buffer.
  g_fake->surface = FakeDrm::Surface{};
  g_fake->surface.width = w;
  g_fake->surface.height = h;
  g_fake->surface_live = true;
  return reinterpret_cast<gbm_surface*>(&g_fake->surface);
}

void surface_destroy(gbm_surface*) {
  g_fake->note("surface destroyed");
  // The locks are left as they are, so buffers_locked() still shows buffers that were not released
  // before the surface went.
  g_fake->surface_live = false;
}

gbm_bo* lock_front_buffer(gbm_surface*) {
  FakeDrm::Surface& s = g_fake->surface;
  for (int k = 0; k < 4; ++k) {
    // The search starts after the buffer handed out last and wraps round. With next 3 and buffers
    // 3 and 0 locked it tries 3, 0, then returns 1 and sets next to 2.
    int i = (s.next + k) % 4;
    if (!s.locked[i]) {
      s.locked[i] = true;
      s.next = (i + 1) % 4;
      return reinterpret_cast<gbm_bo*>(&g_bo_tags[i]);
    }
  }
  return nullptr;
}

void release_buffer(gbm_surface*, gbm_bo* bo) {
  int i = bo_index(bo);
  // Logged counting from 1, to match the handle in the add_fb line; an unknown buffer shows as 0
  // and unlocks nothing.
  g_fake->note("release bo " + std::to_string(i + 1));
  if (i >= 0) g_fake->surface.locked[i] = false;
}

uint32_t bo_width(gbm_bo*) { return g_fake->surface.width; }
uint32_t bo_height(gbm_bo*) { return g_fake->surface.height; }
// Four bytes per pixel whatever the format: 1920 wide gives 7680.
uint32_t bo_stride(gbm_bo*) { return g_fake->surface.width * 4; }
uint32_t bo_handle(gbm_bo* bo) { return static_cast<uint32_t>(bo_index(bo) + 1); }

// The entries are matched by position, so their order must follow the fields of DrmCalls. Swapping
// two with the same signature, such as bo_width and bo_height, would still compile.
const DrmCalls kFakeCalls{
    open_device,   close_device,   is_master,      set_master,      get_resources,     free_resources,
    get_connector, free_connector, get_encoder,    free_encoder,    get_crtc,          free_crtc,
    set_crtc,      add_fb,         rm_fb,          page_flip,       handle_event,      fake_poll,
    create_device, device_destroy, surface_create, surface_destroy, lock_front_buffer, release_buffer,
    bo_width,      bo_height,      bo_stride,      bo_handle,
};

}  // namespace

drmModeModeInfo mode(uint16_t width, uint16_t height, uint32_t refresh, bool preferred) {
  // Clock and sync timings stay zero; only size, refresh, type and name are filled in.
  drmModeModeInfo m{};
  m.hdisplay = width;
  m.vdisplay = height;
  m.vrefresh = refresh;
  m.type = DRM_MODE_TYPE_DRIVER | (preferred ? DRM_MODE_TYPE_PREFERRED : 0);
  std::snprintf(m.name, sizeof m.name, "%ux%u", width, height);
  return m;
}

Card console_card(std::vector<drmModeModeInfo> modes) {
  Card c;
  c.number = 0;
  // The ids chain connector 41 to encoder 51 to CRTC 31. The given modes go to the connector
  // alone, while the CRTC keeps its own 1024x768, so a restored console can be told from a mode
  // the viewer set.
  c.connectors = {Connector{41, DRM_MODE_CONNECTOR_HDMIA, 1, true, std::move(modes), 51, {51}}};
  c.encoders = {Encoder{51, 31, 1}};
  c.crtcs = {Crtc{31, 7, true, mode(1024, 768, 60, true)}};
  return c;
}

int show_pictures(FakeDrm* fake) {
  // Replaces whatever cards the test had set. The fake passed in must be the live one, since the
  // KMS calls below reach it through the seam.
  fake->cards = {console_card({mode(1920, 1080, 60, true)})};
  KmsRequest any{};
  if (kms_open(any, false) != KmsOpenResult::ok) return 0;
  if (kms_create_surface(GBM_FORMAT_XRGB8888) == nullptr) return 0;
  // The second frame is tried only if the first succeeded. The display is left open for the
  // caller.
  return kms_present() == 1 && kms_present() == 1 ? 1 : 0;
}

FakeDrm::FakeDrm() {
  // Set before the calls are installed, as they use it without a null check; the destructor undoes
  // the two steps in reverse order.
  g_fake = this;
  drm_set_calls(&kFakeCalls);
}

FakeDrm::~FakeDrm() {
  drm_set_calls(nullptr);
  g_fake = nullptr;
}

bool FakeDrm::logged(const std::string& line) const {
  // Compares whole lines, so "page_flip 31" does not match "page_flip 31 fb 102".
  return std::find(log.begin(), log.end(), line) != log.end();
}

int FakeDrm::buffers_locked() const {
  int n = 0;
  for (bool l : surface.locked) n += l ? 1 : 0;
  return n;
}

void FakeDrm::note(const std::string& line) {
  log.push_back(line);
  if (echo) {
    const std::string text = "fake drm: " + line + "\n";
    // Written directly rather than through stdio, so the line is out even if the process is killed
    // right after.
    const ssize_t ignored = write(STDOUT_FILENO, text.data(), text.size());
    (void)ignored;
  }
}

Card* FakeDrm::card_of_fd(int fd) {
  for (Card& c : cards) {
    if (c.number == fd - kFdBase) return &c;
  }
  // Callers use the result unchecked, so an unknown descriptor gets a blank card, on which id
  // lookups find nothing.
  static Card none;
  return &none;
}

}  // namespace fakedrm

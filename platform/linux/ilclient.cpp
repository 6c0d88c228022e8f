// The stand-in's IL client helper: owns the components a program creates,
// keeps each component's free input buffers on a list of its own (refilled
// by the component's EmptyBufferDone callback) and turns state changes into
// synchronous calls.
#include "platform/ilclient.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/audio_render_watch.h"

namespace {

// How long disabling a port waits for buffers still queued in the component.
constexpr auto kReturnWait = std::chrono::seconds(2);

}  // namespace

// One client holds a single callback for all of its components. The function and its data change
// together under the lock, so a returning buffer never pairs a new function with old data.
struct ILCLIENT_T {
  std::mutex lock;
  ILCLIENT_BUFFER_CALLBACK_T empty_done = nullptr;  // under lock
  void* empty_done_data = nullptr;                  // under lock
};

// Each buffer of the enabled port stays in port_buffers from allocation until it is freed.
// free_list is the subset ready to be handed out, so a buffer missing from it is with the caller
// or the component. The client must outlive the component, because each returned buffer reads the
// callback through it.
struct COMPONENT_T {
  ILCLIENT_T* client = nullptr;
  OMX_HANDLETYPE handle = nullptr;
  std::mutex lock;
  std::condition_variable returned;
  // Under lock.
  int port = -1;  // the port whose buffers are enabled
  std::vector<OMX_BUFFERHEADERTYPE*> port_buffers;
  std::deque<OMX_BUFFERHEADERTYPE*> free_list;
};

namespace {

// Component's thread (or a thread changing its state): a buffer is free again.
OMX_ERRORTYPE on_empty_buffer_done(OMX_HANDLETYPE, OMX_PTR app_data, OMX_BUFFERHEADERTYPE* buffer) {
  COMPONENT_T* comp = static_cast<COMPONENT_T*>(app_data);
  {
    std::lock_guard<std::mutex> hold(comp->lock);
    // A buffer that is not in port_buffers, such as one coming back after free_port_buffers gave
    // up on it, is counted but not listed. A repeated return is not listed again either, since two
    // entries would hand the same buffer out twice.
    const bool known =
        std::find(comp->port_buffers.begin(), comp->port_buffers.end(), buffer) != comp->port_buffers.end();
    const bool already =
        std::find(comp->free_list.begin(), comp->free_list.end(), buffer) != comp->free_list.end();
    watch_note(AudioRenderEvent::buffer_returned);
    if (already) watch_note(AudioRenderEvent::buffer_returned_twice);
    if (known && !already) comp->free_list.push_back(buffer);
    comp->returned.notify_all();
  }
  // The callback is copied out and called with neither lock held, so it may call
  // ilclient_get_input_buffer or replace itself without deadlocking on these non-recursive
  // mutexes.
  ILCLIENT_BUFFER_CALLBACK_T callback;
  void* data;
  {
    std::lock_guard<std::mutex> hold(comp->client->lock);
    callback = comp->client->empty_done;
    data = comp->client->empty_done_data;
  }
  if (callback != nullptr) callback(data, comp);
  return OMX_ErrorNone;
}

// Events are dropped: the helpers judge commands by their return value and, for state changes, by
// OMX_GetState.
OMX_ERRORTYPE on_event(OMX_HANDLETYPE, OMX_PTR, OMX_EVENTTYPE, OMX_U32, OMX_U32, OMX_PTR) {
  return OMX_ErrorNone;
}

OMX_ERRORTYPE on_fill_buffer_done(OMX_HANDLETYPE, OMX_PTR, OMX_BUFFERHEADERTYPE*) { return OMX_ErrorNone; }

// Frees the port's buffers that are on the free list, waiting up to
// kReturnWait for the others; those that never come back are counted lost
// (the component frees their storage with itself).
void free_port_buffers(COMPONENT_T* comp) {
  std::unique_lock<std::mutex> hold(comp->lock);
  // The deadline is set once for the whole port, so several missing buffers still cost two seconds
  // together, not two seconds each.
  const auto deadline = std::chrono::steady_clock::now() + kReturnWait;
  while (!comp->port_buffers.empty()) {
    if (comp->free_list.empty()) {
      // A buffer can arrive just as the wait times out, so the list is checked once more before
      // giving up.
      if (comp->returned.wait_until(hold, deadline) == std::cv_status::timeout && comp->free_list.empty()) {
        break;
      }
      continue;
    }
    OMX_BUFFERHEADERTYPE* buffer = comp->free_list.front();
    comp->free_list.pop_front();
    // The search always finds the buffer, because only members of port_buffers enter free_list.
    // Both lists drop it before the lock is released, so no other thread can take it while it is
    // being freed.
    comp->port_buffers.erase(std::find(comp->port_buffers.begin(), comp->port_buffers.end(), buffer));
    const OMX_U32 port = static_cast<OMX_U32>(comp->port);
    hold.unlock();
    OMX_FreeBuffer(comp->handle, port, buffer);
    hold.lock();
  }
  // With four buffers of which three came back, one is counted lost. Resetting the port to -1 then
  // lets a port be enabled again.
  const uint32_t lost = static_cast<uint32_t>(comp->port_buffers.size());
  if (lost > 0) watch_note(AudioRenderEvent::buffers_lost, lost);
  comp->port_buffers.clear();
  comp->port = -1;
}

}  // namespace

ILCLIENT_T* ilclient_init() {
  watch_call("ilclient_init");
  if (watch_fails(AudioRenderFault::client_init)) return nullptr;
  watch_note(AudioRenderEvent::client_made);
  return new ILCLIENT_T;
}

// Components are not freed here and still point to the client, so ilclient_cleanup_components has
// to run first.
void ilclient_destroy(ILCLIENT_T* client) {
  watch_call("ilclient_destroy");
  if (client == nullptr) return;
  watch_note(AudioRenderEvent::client_freed);
  delete client;
}

void ilclient_set_empty_buffer_done_callback(ILCLIENT_T* client, ILCLIENT_BUFFER_CALLBACK_T func,
                                             void* userdata) {
  watch_call("ilclient_set_empty_buffer_done_callback");
  std::lock_guard<std::mutex> hold(client->lock);
  client->empty_done = func;
  client->empty_done_data = userdata;
}

int ilclient_create_component(ILCLIENT_T* client, COMPONENT_T** comp, const char* name,
                              ILCLIENT_CREATE_FLAGS_T flags) {
  watch_call([&] {
    return std::string("ilclient_create_component ") + name + " " +
           std::to_string(static_cast<uint32_t>(flags));
  });
  *comp = nullptr;
  if (watch_fails(AudioRenderFault::create_component)) return -1;
  WatchHelperScope inner;
  auto* made = new COMPONENT_T;
  // The client is set before OMX_GetHandle receives the component as application pointer, since
  // on_empty_buffer_done follows it.
  made->client = client;
  static const OMX_CALLBACKTYPE callbacks{on_event, on_empty_buffer_done, on_fill_buffer_done};
  const std::string full_name = std::string("OMX.qv.") + name;
  if (OMX_GetHandle(&made->handle, full_name.c_str(), made, &callbacks) != OMX_ErrorNone) {
    delete made;
    return -1;
  }
  if ((flags & ILCLIENT_DISABLE_ALL_PORTS) != 0) {
    OMX_SendCommand(made->handle, OMX_CommandPortDisable, 100, nullptr);
  }
  *comp = made;
  return 0;
}

OMX_HANDLETYPE ilclient_get_handle(COMPONENT_T* comp) {
  watch_call("ilclient_get_handle");
  return comp != nullptr ? comp->handle : nullptr;
}

int ilclient_change_component_state(COMPONENT_T* comp, OMX_STATETYPE state) {
  watch_call([&] { return "ilclient_change_component_state " + std::to_string(state); });
  WatchHelperScope inner;
  if (OMX_SendCommand(comp->handle, OMX_CommandStateSet, state, nullptr) != OMX_ErrorNone) {
    return -1;
  }
  // The state is read back at once, without waiting for an event, so a change that has not
  // finished by then is reported as failure.
  OMX_STATETYPE now = OMX_StateInvalid;
  OMX_GetState(comp->handle, &now);
  return now == state ? 0 : -1;
}

int ilclient_enable_port_buffers(COMPONENT_T* comp, int port, ILCLIENT_MALLOC_T, ILCLIENT_FREE_T, void*) {
  watch_call([&] { return "ilclient_enable_port_buffers " + std::to_string(port); });
  WatchHelperScope inner;
  {
    std::lock_guard<std::mutex> hold(comp->lock);
    if (comp->port >= 0) return -1;
  }
  OMX_PARAM_PORTDEFINITIONTYPE def{};
  def.nSize = sizeof def;
  def.nVersion = kOmxVersion;
  def.nPortIndex = static_cast<OMX_U32>(port);
  if (OMX_GetParameter(comp->handle, OMX_IndexParamPortDefinition, &def) != OMX_ErrorNone) {
    return -1;
  }
  if (OMX_SendCommand(comp->handle, OMX_CommandPortEnable, def.nPortIndex, nullptr) != OMX_ErrorNone) {
    return -1;
  }
  const bool fail_half_way = watch_fails(AudioRenderFault::enable_port_buffers);
  {
    std::lock_guard<std::mutex> hold(comp->lock);
    // The port is recorded before the first allocation, because free_port_buffers needs it to undo
    // a partial set. With four buffers, the injected failure strikes at index 2 and the two
    // already made are freed.
    comp->port = port;
  }
  for (OMX_U32 i = 0; i < def.nBufferCountActual; ++i) {
    // The component is called without the free-list lock held (lock order).
    OMX_BUFFERHEADERTYPE* buffer = nullptr;
    if ((fail_half_way && i == def.nBufferCountActual / 2) ||
        OMX_AllocateBuffer(comp->handle, &buffer, def.nPortIndex, nullptr, def.nBufferSize) !=
            OMX_ErrorNone) {
      free_port_buffers(comp);
      OMX_SendCommand(comp->handle, OMX_CommandPortDisable, def.nPortIndex, nullptr);
      return -1;
    }
    std::lock_guard<std::mutex> hold(comp->lock);
    comp->port_buffers.push_back(buffer);
    comp->free_list.push_back(buffer);
  }
  return 0;
}

void ilclient_disable_port_buffers(COMPONENT_T* comp, int port, OMX_BUFFERHEADERTYPE*, ILCLIENT_FREE_T,
                                   void*) {
  watch_call([&] { return "ilclient_disable_port_buffers " + std::to_string(port); });
  WatchHelperScope inner;
  {
    std::lock_guard<std::mutex> hold(comp->lock);
    // A port that is not the enabled one is ignored, so disabling twice is harmless.
    if (comp->port != port) return;
  }
  // Disabling the port makes the component hand back what it still holds.
  OMX_SendCommand(comp->handle, OMX_CommandPortDisable, static_cast<OMX_U32>(port), nullptr);
  free_port_buffers(comp);
}

// Hands out the buffer that has been free longest, or null when the port differs or none is free;
// blocking waits at most kReturnWait. The buffer stays in port_buffers, and one the caller never
// passes to the component delays a later disable and counts as lost.
OMX_BUFFERHEADERTYPE* ilclient_get_input_buffer(COMPONENT_T* comp, int port, int block) {
  std::unique_lock<std::mutex> hold(comp->lock);
  if (block != 0) {
    comp->returned.wait_for(hold, kReturnWait, [&] { return !comp->free_list.empty(); });
  }
  OMX_BUFFERHEADERTYPE* buffer = nullptr;
  if (comp->port == port && !comp->free_list.empty()) {
    buffer = comp->free_list.front();
    comp->free_list.pop_front();
  }
  watch_note(buffer != nullptr ? AudioRenderEvent::input_taken : AudioRenderEvent::input_missing);
  return buffer;
}

// The list ends at the first null entry. The component object goes last, because callbacks may use
// it until its handle is freed.
void ilclient_cleanup_components(COMPONENT_T* list[]) {
  watch_call("ilclient_cleanup_components");
  WatchHelperScope inner;
  for (int i = 0; list[i] != nullptr; ++i) {
    COMPONENT_T* comp = list[i];
    free_port_buffers(comp);
    OMX_FreeHandle(comp->handle);
    delete comp;
  }
}

// The stand-in's IL core: nesting OMX_Init/OMX_Deinit and the component
// table, which holds the one "audio_render" component.
#include <atomic>
#include <cstring>

#include "platform/linux/audio_render.h"
#include "platform/linux/audio_render_watch.h"
#include "platform/omx_il.h"

namespace {

// Counts nested initialisations in one atomic and creates audio renderer components only while
// that count is positive. OMX_Init has to succeed before OMX_GetHandle gives out a handle.
// OMX_FreeHandle passes the component on for deletion without consulting the count.
constexpr const char* kAudioRenderName = "OMX.qv.audio_render";

// OMX_Init calls not yet matched by an OMX_Deinit; components exist only
// while it is above 0.
std::atomic<int32_t> g_init_depth{0};

}  // namespace

OMX_ERRORTYPE OMX_Init() {
  watch_call("OMX_Init");
  // Failing before the increment means the caller owes no OMX_Deinit.
  if (watch_fails(AudioRenderFault::omx_init)) return OMX_ErrorInsufficientResources;
  ++g_init_depth;
  watch_note(AudioRenderEvent::core_init);
  return OMX_ErrorNone;
}

OMX_ERRORTYPE OMX_Deinit() {
  watch_call("OMX_Deinit");
  int32_t depth = g_init_depth.load();
  // A failed exchange reloads depth, so the bound is tested afresh: of two callers racing at 1,
  // one stores 0 and the other leaves the loop with 0.
  while (depth > 0 && !g_init_depth.compare_exchange_weak(depth, depth - 1)) {
  }
  // After a successful exchange depth still holds the old count, at least 1.
  if (depth <= 0) return OMX_ErrorUndefined;
  watch_note(AudioRenderEvent::core_deinit);
  return OMX_ErrorNone;
}

OMX_ERRORTYPE OMX_GetHandle(OMX_HANDLETYPE* handle, const char* name, OMX_PTR app_data,
                            const OMX_CALLBACKTYPE* callbacks) {
  if (handle == nullptr || name == nullptr || callbacks == nullptr) return OMX_ErrorBadParameter;
  *handle = nullptr;
  // Failures from here on leave the caller's handle null.
  if (g_init_depth.load() <= 0) return OMX_ErrorUndefined;
  if (std::strcmp(name, kAudioRenderName) != 0) return OMX_ErrorComponentNotFound;
  OMX_COMPONENTTYPE* component = audio_render_new(app_data, callbacks);
  if (component == nullptr) return OMX_ErrorInsufficientResources;
  *handle = component;
  return OMX_ErrorNone;
}

OMX_ERRORTYPE OMX_FreeHandle(OMX_HANDLETYPE handle) {
  if (handle == nullptr) return OMX_ErrorBadParameter;
  audio_render_delete(static_cast<OMX_COMPONENTTYPE*>(handle));
  return OMX_ErrorNone;
}

// The stand-in's IL core: nesting OMX_Init/OMX_Deinit and the component
// table, which holds the one "audio_render" component.
#include <cstring>

#include "platform/audio_render.h"
#include "platform/audio_render_trace.h"
#include "platform/omx_il.h"

namespace {

// Keeps the initialisation depth in the shared audio render statistics and touches it only in
// callbacks given to render_trace_update. OMX_GetHandle reads that depth before it creates a
// component; OMX_FreeHandle does not, so a handle is still passed on for deletion at depth 0.
constexpr const char* kAudioRenderName = "OMX.qv.audio_render";

}  // namespace

OMX_ERRORTYPE OMX_Init() {
  render_trace_call("OMX_Init");
  if (render_trace_fault(AudioRenderFault::omx_init)) return OMX_ErrorInsufficientResources;
  render_trace_update([](AudioRenderStats& s) { ++s.omx_init_depth; });
  return OMX_ErrorNone;
}

OMX_ERRORTYPE OMX_Deinit() {
  render_trace_call("OMX_Deinit");
  OMX_ERRORTYPE result = OMX_ErrorNone;
  // Test and decrement share one callback, and the outcome returns through the captured result, so
  // the callback must have run before render_trace_update returns. At depth 0 the count stays
  // unchanged.
  render_trace_update([&](AudioRenderStats& s) {
    if (s.omx_init_depth > 0) {
      --s.omx_init_depth;
    } else {
      result = OMX_ErrorUndefined;
    }
  });
  return result;
}

OMX_ERRORTYPE OMX_GetHandle(OMX_HANDLETYPE* handle, const char* name, OMX_PTR app_data,
                            const OMX_CALLBACKTYPE* callbacks) {
  if (handle == nullptr || name == nullptr || callbacks == nullptr) return OMX_ErrorBadParameter;
  *handle = nullptr;
  bool initialised = false;
  // Only the answer is copied out; the component is created after this update, not inside it.
  render_trace_update([&](AudioRenderStats& s) { initialised = s.omx_init_depth > 0; });
  if (!initialised) return OMX_ErrorUndefined;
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

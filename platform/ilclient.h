// Our own client helper over the OpenMAX IL core (platform/omx_il.h): client
// and component creation, synchronous state changes, port buffer enabling
// and disabling, and a per-component list of free input buffers that the
// component's "buffer emptied" callbacks refill and the program polls.
// Results: 0 on success, negative on failure, as the program expects.
#pragma once

#include "platform/omx_il.h"

struct ILCLIENT_T;
struct COMPONENT_T;

typedef void (*ILCLIENT_BUFFER_CALLBACK_T)(void* userdata, COMPONENT_T* comp);
typedef void* (*ILCLIENT_MALLOC_T)(void* userdata, OMX_U32 size, OMX_U32 align, const char* description);
typedef void (*ILCLIENT_FREE_T)(void* userdata, void* pointer);

enum ILCLIENT_CREATE_FLAGS_T : uint32_t {
  ILCLIENT_FLAGS_NONE = 0,
  ILCLIENT_DISABLE_ALL_PORTS = 0x1,
  ILCLIENT_ENABLE_INPUT_BUFFERS = 0x2,
  ILCLIENT_ENABLE_OUTPUT_BUFFERS = 0x4,
};

inline ILCLIENT_CREATE_FLAGS_T operator|(ILCLIENT_CREATE_FLAGS_T a, ILCLIENT_CREATE_FLAGS_T b) {
  return static_cast<ILCLIENT_CREATE_FLAGS_T>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

// None when the client cannot be made.
ILCLIENT_T* ilclient_init();
void ilclient_destroy(ILCLIENT_T* client);

// Called (from the component's own thread) each time a buffer comes back.
void ilclient_set_empty_buffer_done_callback(ILCLIENT_T* client, ILCLIENT_BUFFER_CALLBACK_T func,
                                             void* userdata);

// name is the short component name ("audio_render"). Stores the component
// (none on failure) and returns 0, or -1.
int ilclient_create_component(ILCLIENT_T* client, COMPONENT_T** comp, const char* name,
                              ILCLIENT_CREATE_FLAGS_T flags);
OMX_HANDLETYPE ilclient_get_handle(COMPONENT_T* comp);

// Sends the state change and waits until the component reports it done.
int ilclient_change_component_state(COMPONENT_T* comp, OMX_STATETYPE state);

// Enables the port and allocates its buffers (count and size from its port
// definition), all on the free list afterwards.
int ilclient_enable_port_buffers(COMPONENT_T* comp, int port, ILCLIENT_MALLOC_T ilclient_malloc,
                                 ILCLIENT_FREE_T ilclient_free, void* priv);
// Disables the port and frees its buffers, waiting for those still queued to
// come back.
void ilclient_disable_port_buffers(COMPONENT_T* comp, int port, OMX_BUFFERHEADERTYPE* buffer_list,
                                   ILCLIENT_FREE_T ilclient_free, void* priv);

// Takes a free input buffer of the port; with block 0 returns none at once
// when the list is empty.
OMX_BUFFERHEADERTYPE* ilclient_get_input_buffer(COMPONENT_T* comp, int port, int block);

// Frees every component of a list ended by an empty entry.
void ilclient_cleanup_components(COMPONENT_T* list[]);

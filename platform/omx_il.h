// Our own small OpenMAX IL 1.1.2 core interface, enough for the audio
// renderer: the scalar types, the structures the audio output fills (port
// definition, PCM mode, audio destination, buffer header), the component
// record with its function table, and the core entry points. On the target
// the VideoCore's IL core sits behind these names; here platform/ provides a
// core whose one component, "audio_render", plays through ALSA.
#pragma once

#include <cstdint>

typedef uint8_t OMX_U8;
typedef uint32_t OMX_U32;
typedef int32_t OMX_S32;
typedef int64_t OMX_TICKS;
typedef void* OMX_PTR;
typedef void* OMX_HANDLETYPE;
typedef char* OMX_STRING;

enum OMX_BOOL : uint32_t { OMX_FALSE = 0, OMX_TRUE = 1 };

enum OMX_ERRORTYPE : uint32_t {
  OMX_ErrorNone = 0,
  OMX_ErrorInsufficientResources = 0x80001000,
  OMX_ErrorUndefined = 0x80001001,
  OMX_ErrorComponentNotFound = 0x80001003,
  OMX_ErrorBadParameter = 0x80001005,
  OMX_ErrorNotImplemented = 0x80001006,
  OMX_ErrorVersionMismatch = 0x8000100A,
  OMX_ErrorSameState = 0x80001012,
  OMX_ErrorIncorrectStateTransition = 0x80001017,
  OMX_ErrorIncorrectStateOperation = 0x80001018,
  OMX_ErrorUnsupportedIndex = 0x8000101A,
  OMX_ErrorBadPortIndex = 0x8000101B,
};

// Every structure starts with its size and this version (1.1.2.0, one byte
// per field, major first in memory, so 0x00020101 as a little-endian word).
constexpr OMX_U32 kOmxVersion = 0x00020101;

enum OMX_INDEXTYPE : uint32_t {
  OMX_IndexParamPortDefinition = 0x2000001,
  OMX_IndexParamAudioPcm = 0x4000002,
  OMX_IndexConfigBrcmAudioDestination = 0x7f00007a,
};

enum OMX_STATETYPE : uint32_t {
  OMX_StateInvalid = 0,
  OMX_StateLoaded = 1,
  OMX_StateIdle = 2,
  OMX_StateExecuting = 3,
  OMX_StatePause = 4,
};

enum OMX_COMMANDTYPE : uint32_t {
  OMX_CommandStateSet = 0,
  OMX_CommandFlush = 1,
  OMX_CommandPortDisable = 2,
  OMX_CommandPortEnable = 3,
};

enum OMX_EVENTTYPE : uint32_t {
  OMX_EventCmdComplete = 0,
  OMX_EventError = 1,
};

enum OMX_DIRTYPE : uint32_t { OMX_DirInput = 0, OMX_DirOutput = 1 };
enum OMX_PORTDOMAINTYPE : uint32_t { OMX_PortDomainAudio = 0 };
enum OMX_NUMERICALDATATYPE : uint32_t { OMX_NumericalDataSigned = 0, OMX_NumericalDataUnsigned = 1 };
enum OMX_ENDIANTYPE : uint32_t { OMX_EndianBig = 0, OMX_EndianLittle = 1 };
enum OMX_AUDIO_PCMMODETYPE : uint32_t { OMX_AUDIO_PCMModeLinear = 0 };
enum OMX_AUDIO_CHANNELTYPE : uint32_t {
  OMX_AUDIO_ChannelNone = 0,
  OMX_AUDIO_ChannelLF = 1,  // left front
  OMX_AUDIO_ChannelRF = 2,  // right front
};
enum OMX_AUDIO_CODINGTYPE : uint32_t { OMX_AUDIO_CodingUnused = 0, OMX_AUDIO_CodingPCM = 2 };

constexpr int kOmxMaxChannels = 16;

// The audio view of a port's format. The format area of the port definition
// is as large as its largest view on the target, twelve 32-bit words.
struct OMX_AUDIO_PORTDEFINITIONTYPE {
  OMX_STRING cMIMEType;
  OMX_PTR pNativeRender;
  OMX_BOOL bFlagErrorConcealment;
  OMX_AUDIO_CODINGTYPE eEncoding;
};

struct OMX_PARAM_PORTDEFINITIONTYPE {
  OMX_U32 nSize;
  OMX_U32 nVersion;
  OMX_U32 nPortIndex;
  OMX_DIRTYPE eDir;
  OMX_U32 nBufferCountActual;
  OMX_U32 nBufferCountMin;
  OMX_U32 nBufferSize;
  OMX_BOOL bEnabled;
  OMX_BOOL bPopulated;
  OMX_PORTDOMAINTYPE eDomain;
  union {
    OMX_AUDIO_PORTDEFINITIONTYPE audio;
    OMX_U32 words[12];
  } format;
  OMX_BOOL bBuffersContiguous;
  OMX_U32 nBufferAlignment;
};

struct OMX_AUDIO_PARAM_PCMMODETYPE {
  OMX_U32 nSize;
  OMX_U32 nVersion;
  OMX_U32 nPortIndex;
  OMX_U32 nChannels;
  OMX_NUMERICALDATATYPE eNumData;
  OMX_ENDIANTYPE eEndian;
  OMX_BOOL bInterleaved;
  OMX_U32 nBitPerSample;
  OMX_U32 nSamplingRate;
  OMX_AUDIO_PCMMODETYPE ePCMMode;
  OMX_AUDIO_CHANNELTYPE eChannelMapping[kOmxMaxChannels];
};

struct OMX_CONFIG_BRCMAUDIODESTINATIONTYPE {
  OMX_U32 nSize;
  OMX_U32 nVersion;
  OMX_U8 sName[16];  // zero-terminated: "hdmi" or "local"
};

struct OMX_BUFFERHEADERTYPE {
  OMX_U32 nSize;
  OMX_U32 nVersion;
  OMX_U8* pBuffer;
  OMX_U32 nAllocLen;
  OMX_U32 nFilledLen;
  OMX_U32 nOffset;
  OMX_PTR pAppPrivate;
  OMX_PTR pPlatformPrivate;
  OMX_PTR pInputPortPrivate;
  OMX_PTR pOutputPortPrivate;
  OMX_TICKS nTimeStamp;
  OMX_U32 nFlags;
  OMX_U32 nOutputPortIndex;
  OMX_U32 nInputPortIndex;
};

// The three structure sizes are part of the component's interface on the
// 32-bit target, where nSize must match them exactly.
static_assert(sizeof(OMX_AUDIO_PARAM_PCMMODETYPE) == 104);
static_assert(sizeof(OMX_CONFIG_BRCMAUDIODESTINATIONTYPE) == 24);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(OMX_PARAM_PORTDEFINITIONTYPE) == 96);
#endif

struct OMX_CALLBACKTYPE {
  OMX_ERRORTYPE (*EventHandler)
  (OMX_HANDLETYPE component, OMX_PTR app_data, OMX_EVENTTYPE event, OMX_U32 data1, OMX_U32 data2,
   OMX_PTR event_data);
  OMX_ERRORTYPE (*EmptyBufferDone)(OMX_HANDLETYPE component, OMX_PTR app_data, OMX_BUFFERHEADERTYPE* buffer);
  OMX_ERRORTYPE (*FillBufferDone)(OMX_HANDLETYPE component, OMX_PTR app_data, OMX_BUFFERHEADERTYPE* buffer);
};

// The component record: the handle a client holds is a pointer to it.
struct OMX_COMPONENTTYPE {
  OMX_U32 nSize;
  OMX_U32 nVersion;
  OMX_PTR pComponentPrivate;
  OMX_PTR pApplicationPrivate;
  OMX_ERRORTYPE (*SendCommand)
  (OMX_HANDLETYPE component, OMX_COMMANDTYPE command, OMX_U32 param, OMX_PTR command_data);
  OMX_ERRORTYPE (*GetParameter)(OMX_HANDLETYPE component, OMX_INDEXTYPE index, OMX_PTR structure);
  OMX_ERRORTYPE (*SetParameter)(OMX_HANDLETYPE component, OMX_INDEXTYPE index, OMX_PTR structure);
  OMX_ERRORTYPE (*GetConfig)(OMX_HANDLETYPE component, OMX_INDEXTYPE index, OMX_PTR structure);
  OMX_ERRORTYPE (*SetConfig)(OMX_HANDLETYPE component, OMX_INDEXTYPE index, OMX_PTR structure);
  OMX_ERRORTYPE (*GetState)(OMX_HANDLETYPE component, OMX_STATETYPE* state);
  OMX_ERRORTYPE (*AllocateBuffer)
  (OMX_HANDLETYPE component, OMX_BUFFERHEADERTYPE** buffer, OMX_U32 port, OMX_PTR app_private, OMX_U32 bytes);
  OMX_ERRORTYPE (*FreeBuffer)(OMX_HANDLETYPE component, OMX_U32 port, OMX_BUFFERHEADERTYPE* buffer);
  OMX_ERRORTYPE (*EmptyThisBuffer)(OMX_HANDLETYPE component, OMX_BUFFERHEADERTYPE* buffer);
};

#define OMX_SendCommand(h, cmd, param, data) \
  (static_cast<OMX_COMPONENTTYPE*>(h)->SendCommand((h), (cmd), (param), (data)))
#define OMX_GetParameter(h, index, s) (static_cast<OMX_COMPONENTTYPE*>(h)->GetParameter((h), (index), (s)))
#define OMX_SetParameter(h, index, s) (static_cast<OMX_COMPONENTTYPE*>(h)->SetParameter((h), (index), (s)))
#define OMX_GetConfig(h, index, s) (static_cast<OMX_COMPONENTTYPE*>(h)->GetConfig((h), (index), (s)))
#define OMX_SetConfig(h, index, s) (static_cast<OMX_COMPONENTTYPE*>(h)->SetConfig((h), (index), (s)))
#define OMX_GetState(h, state) (static_cast<OMX_COMPONENTTYPE*>(h)->GetState((h), (state)))
#define OMX_AllocateBuffer(h, buffer, port, app, bytes) \
  (static_cast<OMX_COMPONENTTYPE*>(h)->AllocateBuffer((h), (buffer), (port), (app), (bytes)))
#define OMX_FreeBuffer(h, port, buffer) \
  (static_cast<OMX_COMPONENTTYPE*>(h)->FreeBuffer((h), (port), (buffer)))
#define OMX_EmptyThisBuffer(h, buffer) (static_cast<OMX_COMPONENTTYPE*>(h)->EmptyThisBuffer((h), (buffer)))

// Core: OMX_Init and OMX_Deinit nest; components exist only in between.
OMX_ERRORTYPE OMX_Init();
OMX_ERRORTYPE OMX_Deinit();
// name is the core's full component name ("OMX.core.audio_render").
OMX_ERRORTYPE OMX_GetHandle(OMX_HANDLETYPE* handle, const char* name, OMX_PTR app_data,
                            const OMX_CALLBACKTYPE* callbacks);
OMX_ERRORTYPE OMX_FreeHandle(OMX_HANDLETYPE handle);

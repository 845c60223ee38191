// The speech engine library libvtapi (interface version "4.3.0.2"): the types, constants and calls
// the reader module and locutor use. Thread-safe, with two limits: a handle must not be released
// while another thread is inside a call on it, and one handle runs one synthesis at a time.
//
// The closed engine on the phone and our espeak-ng stand-in (vtapi/) both implement it, so the
// same binaries run against either library.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VTAPI_INTERFACE_VERSION "4.3.0.2"

// A channel (what speaks) and a speaker (how it sounds). Opaque to callers.
typedef struct VTAPI_CHANNEL *VTAPI_HANDLE;
typedef struct VTAPI_SPEAKER *VTAPI_ENGINE_HANDLE;

// The record handed to the event callback. Valid only during the callback: copy what you keep.
typedef struct {
    int32_t nId;
    int32_t nTextStartOffset; // first byte of the word in the UTF-8 text
    int32_t nTextEndOffset;   // last byte of the word, inclusive
    char szStrValue[256];
    int32_t nOffsetInStream;
    int32_t nOffsetInBuffer;
    int32_t nError;      // AUDIO_EVENT_FAILURE: what went wrong
    int32_t nBufferSize; // AUDIO_EVENT_BUFFER: bytes at pFrameBuffer; AUDIO_EVENT_WORD_BOUNDARY:
                         // the word's start, in samples at 16000 Hz
    unsigned char *pFrameBuffer; // 16-bit mono PCM at 16000 Hz, native byte order
} VTAPI_AUDIO_EVENT;

typedef struct {
    int32_t nErr;
    char szMsg[512];
} VTAPI_ERRS_INFO;

// Event types, also the bits of the event mask.
#define AUDIO_EVENT_START_INPUT_STREAM 1
#define AUDIO_EVENT_END_INPUT_STREAM 2
#define AUDIO_EVENT_VOICE_CHANGE 4
#define AUDIO_EVENT_TTS_MARK 8
#define AUDIO_EVENT_WORD_BOUNDARY 16
#define AUDIO_EVENT_SENTENCE_BOUNDARY 32
#define AUDIO_EVENT_BUFFER 64
#define AUDIO_EVENT_BUFFER_END 128
#define AUDIO_EVENT_FAILURE 256
#define AUDIO_EVENT_READY_PLAY 512
#define AUDIO_EVENT_ALL 1023

#define TEXT_FORMAT_UTF8 2
#define FORMAT_16PCM_WAV 5
#define ATTR_SPEED 1

// Results: 0 is success, negative values are errors.
#define VTAPI_SUCCESS 0
#define VTAPI_NOT_SUPPORTED_ERROR (-13) // also: the handle is busy with another synthesis

// (handle, event type, VTAPI_AUDIO_EVENT *). Runs on a thread of the engine.
typedef void (*VTAPI_CALLBACK)(VTAPI_HANDLE hVTAPI, int32_t nValue, void *pParam);

// Starts the library; `szLibraryPath` is the directory holding the engine and its data. Calls pair
// with VTAPI_Exit.
int32_t VTAPI_Init(const char *szLibraryPath);
// Ends one VTAPI_Init; the last one releases every handle still open.
int32_t VTAPI_Exit(void);

// A new channel, or null.
VTAPI_HANDLE VTAPI_CreateHandle(void);
// Stops the channel's synthesis, if any, and frees it.
int32_t VTAPI_ReleaseHandle(VTAPI_HANDLE hVTAPI);

// The speaker `szSpeaker` of type `szType` ("p16"), or null when there is no such speaker.
VTAPI_ENGINE_HANDLE VTAPI_GetEngine(const char *szSpeaker, const char *szType);
// Loads and unloads a speaker's voice; loads are counted.
int32_t VTAPI_LoadEngine(VTAPI_ENGINE_HANDLE hEngine);
int32_t VTAPI_UnloadEngine(VTAPI_ENGINE_HANDLE hEngine);
// The channel speaks with `hEngine` (loaded) from its next synthesis on.
int32_t VTAPI_SetEngineHandle(VTAPI_HANDLE hVTAPI, VTAPI_ENGINE_HANDLE hEngine);

// Registers the event callback and the mask of the event types it receives. Returns >= 0.
int32_t VTAPI_SetEvent(VTAPI_HANDLE hVTAPI, VTAPI_CALLBACK pCallback, int32_t nEventMask);
// Audio of asynchronous syntheses arrives through AUDIO_EVENT_BUFFER events, `nBufferSize` bytes
// each (0: as the engine produces it).
int32_t VTAPI_SetOutputBuffer(VTAPI_HANDLE hVTAPI, int32_t nBufferSize);
// Starts speaking `szText` (`nTextLength` bytes, -1 when NUL-terminated) and returns at once;
// events follow on the engine's thread. `nOption` is reserved: pass -1. Returns
// VTAPI_NOT_SUPPORTED_ERROR while the channel is busy.
int32_t VTAPI_SynthesizeAsync(VTAPI_HANDLE hVTAPI, const char *szText, int32_t nTextLength,
                              int32_t nTextFormat, int32_t nOption);

// ATTR_SPEED: a percentage of the normal rate, 50 to 400; -1 the default (100). Returns >= 0.
int32_t VTAPI_SetAttr(VTAPI_HANDLE hVTAPI, int32_t nAttr, int32_t nValue);
// The WAV file that VTAPI_TextToFile writes (FORMAT_16PCM_WAV: 16000 Hz, mono, 16-bit).
int32_t VTAPI_SetOutputFile(VTAPI_HANDLE hVTAPI, const char *szFileName, int32_t nFormat);
// Speaks `szText` into the output file; the file is complete when the call returns.
int32_t VTAPI_TextToFile(VTAPI_HANDLE hVTAPI, const char *szText, int32_t nTextLength,
                         int32_t nTextFormat);

// The last error of the library (null) or of a handle; a copy, so it stays valid.
VTAPI_ERRS_INFO VTAPI_GetLastErrorInfo(VTAPI_HANDLE hVTAPI);

#ifdef __cplusplus
}
#endif

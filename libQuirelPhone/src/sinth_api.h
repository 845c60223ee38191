// The word-timing speech adaptor: an engine session for reading pages, and the synthesis of a text
// into a WAV file plus a word-timing file through the engine's events. Thread-bound: its state is
// process-wide, so one synthesis or speaker change at a time (the callers serialise them); only
// pEventProc2_tts runs on the engine's thread.
#pragma once

#include <cstdint>

#include "vtapi.h"

extern "C" {

// A null `handle` is no usable session.
struct tts_vtapi {
    VTAPI_HANDLE handle;
    VTAPI_ENGINE_HANDLE engine;
};

// Starts the engine with the default speaker and registers pEventProc2_tts.
tts_vtapi initVtApi_tts(void);
// The same session speaking with `voice`; a null session if the engine refused it.
tts_vtapi setEngine_tts(tts_vtapi vtapi, const char *voice);
// Speaks `texto` into the WAV file `salida` and the word-timing file `utt_name`, and returns once
// both are complete: the adaptor's copy of `salida` (valid until the next call), or (char *)-1.
char *sintetizar4_tts(tts_vtapi vtapi, const char *texto, const char *salida, const char *utt_name);
// The engine's event callback; `pParam` is a VTAPI_AUDIO_EVENT.
void pEventProc2_tts(VTAPI_HANDLE hVTAPI, int32_t nValue, void *pParam);
}

// Whether the last sintetizar4_tts shut the engine down (its session is released then, and must
// not be used again).
bool tts_engine_released();

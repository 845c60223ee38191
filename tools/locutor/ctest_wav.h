// locutor's engine session and its one synthesis into a WAV file and a word-timing file.
// Thread-bound: the state is process-wide; only pEventProc2 runs on the engine's thread.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vtapi.h"

// A null `handle` is no usable session.
struct locutor_vtapi {
    VTAPI_HANDLE handle;
    VTAPI_ENGINE_HANDLE engine;
};

// A session speaking with `voice`, or a null one after printing why and shutting the engine down.
locutor_vtapi initialize(const char *voice);
// What the event callback writes to: the text spoken, the WAV file to create at the first audio
// and the word-timing file already open (or null).
void prepare_outputs(const char *text, const char *wav_name, FILE *utt_file);
// Speaks `text` and returns once both files are closed: 0, or -1 on failure.
int32_t sintetizar4(VTAPI_HANDLE handle, const char *text);
// Closes the word-timing file if it is still open.
void close_utt();

// The engine's event callback; `pParam` is a VTAPI_AUDIO_EVENT.
void pEventProc2(VTAPI_HANDLE hVTAPI, int32_t nValue, void *pParam);

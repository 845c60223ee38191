// The file speech adaptor: an engine session of its own that writes each text into a WAV file,
// synchronously, at a chosen speed. Thread-bound: the output path is process-wide, so calls must
// not overlap.
#pragma once

#include <cstdint>

#include "vtapi.h"

extern "C" {

// A null `handle` is no usable session.
struct my_vtapi {
    VTAPI_HANDLE handle;
    VTAPI_ENGINE_HANDLE engine;
};

// Starts the engine with the default speaker; `salida` becomes the current output path.
my_vtapi initVtApi(const char *salida);
// The same session speaking with `voice`; a null session if the engine refused it.
my_vtapi setEngine(my_vtapi vtapi, const char *voice);
// Writes `texto` into the WAV file `salida` at `speed` (percent of the normal rate, -1 the
// default). Returns the adaptor's copy of `salida` (valid until the next call), or (char *)-1
// when no file was made.
char *sintetizar1(my_vtapi vtapi, const char *texto, const char *salida, int32_t speed);
}

// Whether the last sintetizar1 shut the engine down (its session is released then, and must not
// be used again).
bool file_engine_released();

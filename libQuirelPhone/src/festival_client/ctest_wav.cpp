/*
 * Turns one text at a time into a WAV file through a VTAPI session that the caller holds and
 * passes in by value. A process-wide state keeps the output path, whose buffer is also the result
 * handed back, and whether the last synthesis ended the session. Callers check that flag after
 * each synthesis, before using the handle again.
 */
#include "ctest_wav.h"

#include <cstdint>
#include <string>

#include "support/trace.h"
#include "vtapi_session.h"

namespace {

struct FileState {
    std::string output;
    bool released = false;
};

FileState &file_state()
{
    static FileState state;
    return state;
}

} // namespace

bool file_engine_released()
{
    return file_state().released;
}

using vtapi_session::failure_marker;
using vtapi_session::or_empty;

extern "C" {

my_vtapi initVtApi(const char *salida)
{
    file_state().output = or_empty(salida);
    return vtapi_session::as<my_vtapi>(vtapi_session::start(nullptr));
}

my_vtapi setEngine(my_vtapi vtapi, const char *voice)
{
    return vtapi_session::as<my_vtapi>(
        vtapi_session::change_speaker(vtapi_session::of(vtapi), voice));
}

char *sintetizar1(my_vtapi vtapi, const char *texto, const char *salida, int32_t speed)
{
    texto = or_empty(texto);
    // Copied so that the returned pointer outlives the caller's own string.
    file_state().output = or_empty(salida);
    file_state().released = false;
    // A refused speed is only logged; the text is still spoken.
    if (VTAPI_SetAttr(vtapi.handle, ATTR_SPEED, speed) < 0)
        trace_out("VTAPI ERROR : %s\n", VTAPI_GetLastErrorInfo(vtapi.handle).szMsg);
    const int32_t set =
        VTAPI_SetOutputFile(vtapi.handle, file_state().output.c_str(), FORMAT_16PCM_WAV);
    if (set != 0) {
        trace_out("[Error] SetOutputFile : %d, %s, %s\r\n", set,
                  VTAPI_GetLastErrorInfo(nullptr).szMsg,
                  VTAPI_GetLastErrorInfo(vtapi.handle).szMsg);
        VTAPI_UnloadEngine(vtapi.engine);
        vtapi_session::shut_down(vtapi.handle);
        // Both failures return the same marker, so this flag alone tells the caller that its copy
        // of the handle is dead.
        file_state().released = true;
        return failure_marker();
    }
    trace_out("SetOutputFile\n");
    trace_out("Texto->:\n\"%s\"\n", texto);
    const int32_t spoken = VTAPI_TextToFile(vtapi.handle, texto, -1, TEXT_FORMAT_UTF8);
    // This failure keeps the session open for the next text.
    if (spoken != 0) {
        trace_out("[Error] TextToFile : %d, %s, %s\r\n", spoken,
                  VTAPI_GetLastErrorInfo(nullptr).szMsg,
                  VTAPI_GetLastErrorInfo(vtapi.handle).szMsg);
        // No file was made: not the path of one.
        return failure_marker();
    }
    trace_out("TextToFile\r\n");
    return file_state().output.data();
}

} // extern "C"

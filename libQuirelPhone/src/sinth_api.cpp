#include "sinth_api.h"

#include "vtapi_session.h"
#include "wave_generator.h"
#include "word_timing.h"

namespace {

TimedSynthesis &tts()
{
    // A short poll, the end marked by "Fin!" and a pause for the audio to settle; a busy engine
    // is asked again every 10 ms for 3 s at most.
    static constexpr TimedSynthesis::Pace pace{10000, "Fin!\n", 2000000, 300, 10000, false};
    // Inside the host's process a file that cannot be written costs its sentence, not the host.
    static const bool keep_host = (wave_errors_end_process(false), true);
    (void)keep_host;
    // Made at first use, never destroyed: the engine's thread may still be using it while the
    // process exits.
    static TimedSynthesis *const state = new TimedSynthesis(pace);
    return *state;
}

bool released = false;

} // namespace

bool tts_engine_released()
{
    return released;
}

extern "C" {

tts_vtapi initVtApi_tts(void)
{
    return vtapi_session::as<tts_vtapi>(vtapi_session::start(pEventProc2_tts));
}

tts_vtapi setEngine_tts(tts_vtapi vtapi, const char *voice)
{
    return vtapi_session::as<tts_vtapi>(
        vtapi_session::change_speaker(vtapi_session::of(vtapi), voice));
}

char *sintetizar4_tts(tts_vtapi vtapi, const char *texto, const char *salida, const char *utt_name)
{
    tts().prepare(texto, salida, utt_name, nullptr);
    const TimedSynthesis::Outcome outcome = tts().run(vtapi.handle, texto, nullptr);
    released = outcome == TimedSynthesis::Outcome::shut_down;
    if (outcome != TimedSynthesis::Outcome::spoken)
        return vtapi_session::failure_marker();
    return tts().wav_name();
}

void pEventProc2_tts(VTAPI_HANDLE, int32_t nValue, void *pParam)
{
    tts().on_event(nValue, pParam);
}

} // extern "C"

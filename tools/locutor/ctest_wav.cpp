#include "ctest_wav.h"

#include <unistd.h>

#include "vtapi_session.h"
#include "word_timing.h"

namespace {

#if defined(LOCUTOR_PACE_100ms)
constexpr useconds_t kPollUs = 100000;
constexpr useconds_t kSettleUs = 0;
#elif defined(LOCUTOR_PACE_10ms)
constexpr useconds_t kPollUs = 10000;
constexpr useconds_t kSettleUs = 900000;
#else
#error "build with LOCUTOR_PACE_100ms or LOCUTOR_PACE_10ms"
#endif

// Made at first use, never destroyed: the engine's thread may still be using it while the process
// exits (the WAV writer ends the process from there on an I/O error).
TimedSynthesis &state()
{
    // One try: a busy engine fails the synthesis at once. Every event is traced.
    static constexpr TimedSynthesis::Pace pace{kPollUs, nullptr, kSettleUs, 1, 0, true};
    static TimedSynthesis *const s = new TimedSynthesis(pace);
    return *s;
}

} // namespace

locutor_vtapi initialize(const char *voice)
{
    return vtapi_session::as<locutor_vtapi>(
        vtapi_session::open(voice, vtapi_session::Lines::errors_only));
}

void prepare_outputs(const char *text, const char *wav_name, FILE *utt_file)
{
    state().prepare(text, wav_name, nullptr, utt_file);
}

void close_utt()
{
    state().close_utt();
}

int32_t sintetizar4(VTAPI_HANDLE handle, const char *text)
{
    return state().run(handle, text, pEventProc2) == TimedSynthesis::Outcome::spoken ? 0 : -1;
}

void pEventProc2(VTAPI_HANDLE, int32_t nValue, void *pParam)
{
    state().on_event(nValue, pParam);
}

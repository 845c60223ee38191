/*
 * Brings the speech engine up, gives its channel a speaker and swaps that speaker later. start
 * initialises the library and calls open, which creates the channel; open and change_speaker both
 * finish in load_speaker. A failure to create the channel or to change its speaker also ends the
 * library, so the caller gets an empty Session and must begin again with start.
 */
#include "vtapi_session.h"

#include <cstdint>

#include "support/paths.h"
#include "support/trace.h"

namespace vtapi_session {

namespace {

constexpr const char *kSpeakerType = "p16";
constexpr const char *kDefaultSpeaker = "alba";

// Steps shared by start-up and speaker change: `speaker` becomes the handle's engine. Null after
// a failure, which has shut the engine down.
VTAPI_ENGINE_HANDLE load_speaker(VTAPI_HANDLE handle, const char *speaker, Lines lines)
{
    VTAPI_ENGINE_HANDLE engine = VTAPI_GetEngine(speaker, kSpeakerType);
    if (engine == nullptr) {
        // The messages are read before shut_down, which releases the handle they are asked from.
        trace_out("[Error] GetEngine  : 0x%x, %s, %s\r\n", as_hex(engine),
                  VTAPI_GetLastErrorInfo(nullptr).szMsg, VTAPI_GetLastErrorInfo(handle).szMsg);
        shut_down(handle);
        return nullptr;
    }
    // Lines::all only adds the success traces; errors are traced either way.
    if (lines == Lines::all)
        trace_out("GetEngine : 0x%x, %s, %s\r\n", as_hex(engine), speaker, kSpeakerType);
    const int32_t loaded = VTAPI_LoadEngine(engine);
    if (loaded != 0) {
        trace_out("[Error] LoadEngine : %d, %s, %s\r\n", loaded,
                  VTAPI_GetLastErrorInfo(nullptr).szMsg, VTAPI_GetLastErrorInfo(handle).szMsg);
        shut_down(handle);
        return nullptr;
    }
    if (lines == Lines::all)
        trace_out("LoadEngine : %d, %s, %s\r\n", loaded, speaker, kSpeakerType);
    if (VTAPI_SetEngineHandle(handle, engine) != 0) {
        trace_out("[Error] SetEngineHandle : %s, %s\r\n", VTAPI_GetLastErrorInfo(nullptr).szMsg,
                  VTAPI_GetLastErrorInfo(handle).szMsg);
        shut_down(handle);
        return nullptr;
    }
    return engine;
}

} // namespace

char *failure_marker()
{
    // An all-ones address, meant for comparison only and never to be dereferenced.
    return reinterpret_cast<char *>(intptr_t{-1}); // NOLINT(performance-no-int-to-ptr): the marker
}

bool is_failure(const char *result)
{
    return result == nullptr || result == failure_marker();
}

const char *or_empty(const char *s)
{
    return s == nullptr ? "" : s;
}

unsigned as_hex(const void *p)
{
    // Keeps the low 32 bits to suit the %x in the traces: 0x7f12345678 prints as 0x12345678. Not
    // usable as an identity.
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// Returns string literals, so the result needs no freeing. Any number outside 0 to 3, such as -1
// or 4, gives the default speaker.
const char *voice_name(int32_t voz)
{
    switch (voz) {
    case 0:
        return "alba";
    case 1:
        return "francisco";
    case 2:
        return "julie";
    case 3:
        return "james";
    default:
        trace_out("Usando voz por defecto\n");
        return kDefaultSpeaker;
    }
}

void shut_down(VTAPI_HANDLE handle)
{
    // The handle goes first, while the library is still up; VTAPI_Exit then pairs with the
    // VTAPI_Init in start.
    VTAPI_ReleaseHandle(handle);
    VTAPI_Exit();
}

// Needs an earlier VTAPI_Init, which it undoes on failure; the caller must not call VTAPI_Exit
// again.
Session open(const char *speaker, Lines lines)
{
    VTAPI_HANDLE handle = VTAPI_CreateHandle();
    if (handle == nullptr) {
        VTAPI_Exit();
        return {};
    }
    speaker = or_empty(speaker);
    trace_out("Speaker-> %s\n", speaker);
    trace_out("Speaker Type -> %s\n", kSpeakerType);
    VTAPI_ENGINE_HANDLE engine = load_speaker(handle, speaker, lines);
    if (engine == nullptr)
        return {};
    return {handle, engine};
}

Session start(VTAPI_CALLBACK events)
{
    trace_out("libpath-> %s\n", quirel::paths::engine_lib_dir);
    VTAPI_Init(quirel::paths::engine_lib_dir);
    const Session session = open(kDefaultSpeaker, Lines::all);
    // A caller that passes no callback gets a working session without events.
    if (session.handle == nullptr || events == nullptr)
        return session;
    const int32_t nRet = VTAPI_SetEvent(session.handle, events, AUDIO_EVENT_ALL);
    trace_out("nRet->%i\n", nRet);
    trace_out("VTAPI ERROR : %s\n", VTAPI_GetLastErrorInfo(session.handle).szMsg);
    if (nRet < 0)
        trace_out("VTAPI ERROR : %s\n", VTAPI_GetLastErrorInfo(session.handle).szMsg);
    return session;
}

// The session is passed by value, so after a failure the caller's copy still holds a released
// handle and must be replaced by the empty result.
Session change_speaker(Session session, const char *voice)
{
    voice = or_empty(voice);
    trace_out("Speaker-> %s\n", voice);
    trace_out("Speaker Type -> %s\n", kSpeakerType);
    // Loads are counted, so the old voice's load is given back before the new one is taken.
    if (VTAPI_UnloadEngine(session.engine) != 0) {
        trace_out("[Error] UnloadEngine  : 0x%x, %s, %s\r\n", as_hex(session.engine),
                  VTAPI_GetLastErrorInfo(nullptr).szMsg,
                  VTAPI_GetLastErrorInfo(session.handle).szMsg);
        shut_down(session.handle);
        return {};
    }
    VTAPI_ENGINE_HANDLE engine = load_speaker(session.handle, voice, Lines::all);
    if (engine == nullptr)
        return {};
    return {session.handle, engine};
}

} // namespace vtapi_session

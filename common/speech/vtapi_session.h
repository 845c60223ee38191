// Engine sessions shared by every speech adaptor and by locutor: start-up, speaker change and
// shut-down with their trace and error lines, and the one table of voices. Thread-bound: the
// engine's start-up count is process-wide, so one caller at a time.
#pragma once

#include <cstdint>

#include "vtapi.h"

namespace vtapi_session {

struct Session {
    VTAPI_HANDLE handle;
    VTAPI_ENGINE_HANDLE engine;
};

// What the adaptors hand back instead of a path when no file was made: the pointer value -1.
char *failure_marker();
bool is_failure(const char *result);
const char *or_empty(const char *s);
// An engine pointer as the trace lines print it ("0x%x").
unsigned as_hex(const void *p);

// The engine speaker of voice index `voz` (0 alba, 1 francisco, 2 julie, 3 james); any other
// index prints a line and gives the default speaker.
const char *voice_name(int32_t voz);

// Whether a successful GetEngine and LoadEngine are traced as well as their failures.
enum class Lines { all, errors_only };

// Initialises the engine library from its installed directory (with its "libpath->" line),
// creates a handle speaking with the default speaker and registers `events` for every event when
// not null. A null session after a failure, which has shut the engine down.
Session start(VTAPI_CALLBACK events);
// A handle speaking with `speaker`, once the engine library is initialised. A null session after
// a failure, which has shut the engine down.
Session open(const char *speaker, Lines lines);
// Replaces the speaker of `session` by `voice`; a null session after a failure, which has shut
// the engine down.
Session change_speaker(Session session, const char *voice);
// Releases the handle and ends this use of the engine library.
void shut_down(VTAPI_HANDLE handle);

// A session in an adaptor's own pair type (tts_vtapi, my_vtapi), and back.
template <typename Pair> Pair as(Session s)
{
    return {s.handle, s.engine};
}
template <typename Pair> Session of(Pair p)
{
    return {p.handle, p.engine};
}

} // namespace vtapi_session

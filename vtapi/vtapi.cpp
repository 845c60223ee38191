// libvtapi stand-in: the engine interface of common/speech/vtapi.h spoken by espeak-ng.
//
// espeak-ng keeps process-wide state and is not thread-safe, so every use of it holds one lock;
// each asynchronous synthesis runs on a thread of its own, which holds that lock while it
// synthesises and delivers the events. Its audio (22050 Hz) is resampled to 16000 Hz by libsoxr,
// and its word positions (characters) are turned into byte offsets of the UTF-8 text.
//
// Test-only switches, read when a handle is created, so that tests can exercise the failure modes
// of the closed engine:
//   QUIREL_VTAPI_BUSY=N      VTAPI_SynthesizeAsync answers VTAPI_NOT_SUPPORTED_ERROR to the
//                            handle's first N calls
//   QUIREL_VTAPI_FAIL=1      each asynchronous synthesis stops after its first audio buffer with
//                            AUDIO_EVENT_FAILURE, and sends neither AUDIO_EVENT_END_INPUT_STREAM
//                            nor AUDIO_EVENT_BUFFER_END
//   QUIREL_VTAPI_NO_WORDS=1  no AUDIO_EVENT_WORD_BOUNDARY events
// and four read at every call, counting across the whole process (1 is the first):
//   QUIREL_VTAPI_NO_ENGINE=1       VTAPI_LoadEngine fails as when a voice's data is missing
//   QUIREL_VTAPI_FAIL_AT=N,M...    the Nth, Mth... asynchronous syntheses fail as QUIREL_VTAPI_FAIL
//   QUIREL_VTAPI_REFUSE_AT=N,M...  the Nth, Mth... calls of VTAPI_SynthesizeAsync fail at once
//   QUIREL_VTAPI_REFUSE_FILE_AT=N,M...  the Nth, Mth... calls of VTAPI_SetOutputFile fail at once

#pragma GCC visibility push(default)
#include "vtapi.h"
#pragma GCC visibility pop

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "stand_in.h"

// The size is checked only where pointers take 8 bytes; elsewhere the first operand is true and
// the assertion passes. A change to the event record that alters its size there stops the build.
static_assert(sizeof(void *) != 8 || sizeof(VTAPI_AUDIO_EVENT) == 296,
              "the event record has the engine's layout");

namespace stand_in {

// An engine handle is the address of one of these entries, so the table must not move while
// callers hold one. VTAPI_GetEngine matches the first string, and the second is the espeak-ng
// voice. VTAPI_Init fills in `available` and VTAPI_LoadEngine counts `loads`, both under
// Library::lock.
VTAPI_SPEAKER speakers[4] = {
    {"alba", "es+f3", "Spanish, female"},
    {"francisco", "es-419+m3", "Latin-American Spanish, male"},
    {"julie", "en-us+f3", "English, female"},
    {"james", "en+m3", "English, male"},
};

// Never destroyed: a synthesis thread may still run while the process exits.
Library &library()
{
    static Library *const l = new Library;
    return *l;
}

// Allocated on first use and never freed, for the same reason as library(): a thread may still
// hold its lock while the process exits.
Espeak &espeak()
{
    static Espeak *const e = new Espeak;
    return *e;
}

// The channel whose event callback this thread is running, if any.
thread_local VTAPI_CHANNEL *delivering = nullptr;

namespace {

// The 0 in the attribute tells the compiler that the arguments arrive as a va_list, so only the
// format string itself can be checked.
[[gnu::format(printf, 3, 0)]] void vformat_error(VTAPI_ERRS_INFO &info, int32_t code,
                                                 const char *fmt, va_list ap)
{
    info.nErr = code;
    (void)std::vsnprintf(info.szMsg, sizeof info.szMsg, fmt, ap); // cut to fit
}

} // namespace

// Resets just the record it is given. The setters of a handle pass the channel's record, so an
// older failure can stay in library().error after a later call on a handle has succeeded.
void set_ok(VTAPI_ERRS_INFO &info)
{
    info.nErr = VTAPI_SUCCESS;
    (void)std::snprintf(info.szMsg, sizeof info.szMsg, "no error");
}

// Records an error of a call on `ch` (or on no valid handle) for the handle and the library.
// Library::lock held.
[[gnu::format(printf, 3, 4)]] int32_t fail_locked(VTAPI_CHANNEL *ch, int32_t code, const char *fmt,
                                                  ...)
{
    va_list ap;
    va_start(ap, fmt);
    // The message is formatted once and then copied to the channel, because a va_list cannot be
    // read a second time after vsnprintf has consumed it.
    vformat_error(library().error, code, fmt, ap);
    va_end(ap);
    if (ch != nullptr)
        ch->error = library().error;
    // Handing the code back lets a caller record the error and leave in a single return statement.
    return code;
}

namespace {

// Records an error of a call that takes no handle: it concerns whichever channel is being set
// up, so every open handle reports it too. Library::lock held.
[[gnu::format(printf, 2, 3)]] void fail_engine_locked(int32_t code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vformat_error(library().error, code, fmt, ap);
    va_end(ap);
    for (auto &c : library().channels)
        c->error = library().error;
}

// The channel behind `h`, or null. Library::lock held.
VTAPI_CHANNEL *find_locked(VTAPI_HANDLE h)
{
    // Compares addresses without dereferencing `h`, so a null or already released handle can be
    // looked up and simply is not found.
    for (auto &c : library().channels)
        if (c.get() == h)
            return c.get();
    return nullptr;
}

// Looks `h` up and records the failure when it is not an open handle. Library::lock held.
VTAPI_CHANNEL *channel_locked(VTAPI_HANDLE h)
{
    VTAPI_CHANNEL *ch = find_locked(h);
    // With no channel to write to, the error goes to the library record alone, where
    // VTAPI_GetLastErrorInfo(nullptr) finds it. Callers still have to return kInvalidHandle
    // themselves.
    if (ch == nullptr)
        fail_locked(nullptr, kInvalidHandle, "invalid handle %p: not created or already released",
                    static_cast<void *>(h));
    return ch;
}

// Accepts only the address of a table entry and never dereferences `e`, so an arbitrary pointer
// yields null. Callers rely on this before touching `loads` or `name`.
VTAPI_SPEAKER *speaker_of(VTAPI_ENGINE_HANDLE e)
{
    for (VTAPI_SPEAKER &s : speakers)
        if (&s == e)
            return &s;
    return nullptr;
}

// Whether the comma-separated list of numbers in the variable `name` holds `n`.
bool env_lists(const char *name, int n)
{
    const char *v = std::getenv(name);
    if (v == nullptr)
        return false;
    const char *end = v + std::strlen(v);
    // With "2,5" and n = 5, the first pass reads 2, skips past the comma and the second pass reads
    // 5. An entry that does not start with a number, such as one with a leading space, fails to
    // parse and is skipped up to the next comma.
    while (v < end) {
        int k = 0;
        const auto [next, ec] = std::from_chars(v, end, k);
        if (ec == std::errc() && k == n)
            return true;
        const char *comma = std::find(next, end, ',');
        v = comma == end ? end : comma + 1;
    }
    return false;
}

// Unset, non-numeric and out-of-range values all give 0, which every caller treats as "switch
// off". Trailing characters are ignored, so "3x" gives 3.
int env_int(const char *name)
{
    const char *v = std::getenv(name);
    int n = 0;
    if (v == nullptr || std::from_chars(v, v + std::strlen(v), n).ec != std::errc())
        return 0;
    return n;
}

// Copies the text of a call: `length` bytes, or up to the NUL when -1.
bool take_text(const char *text, int32_t length, std::string &out)
{
    if (text == nullptr || length < -1)
        return false;
    // strnlen stops at a NUL inside `length`, so a length larger than the string copies only the
    // string. A length of 0 succeeds with an empty text; callers that need some text must test for
    // it.
    const size_t n = length == -1 ? std::strlen(text) : strnlen(text, static_cast<size_t>(length));
    out.assign(text, n);
    return true;
}

// Tests the directory part only, without creating or opening the file: "a.wav" checks ".",
// "/a.wav" checks "/", and "/tmp/a.wav" checks "/tmp".
bool writable_directory_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    struct stat st {
    };
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(dir.c_str(), W_OK) == 0;
}

// Stops and frees channels already taken out of the table.
void destroy_channels(std::vector<std::unique_ptr<VTAPI_CHANNEL>> channels)
{
    // Each worker is joined before its channel is freed, since destroying a joinable std::thread
    // ends the process. Call this without Library::lock: a worker may be inside a callback that
    // calls back into this interface and waits for that lock.
    for (auto &c : channels) {
        c->cancel = true;
        if (c->worker.joinable())
            c->worker.join();
    }
}

} // namespace

} // namespace stand_in

using namespace stand_in;

extern "C" {

int32_t VTAPI_Init(const char *szLibraryPath)
{
    struct stat st {
    };
    // The path only has to name an existing directory; it is not handed on to start_espeak_locked.
    if (szLibraryPath == nullptr || stat(szLibraryPath, &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::scoped_lock lock(library().lock);
        fail_engine_locked(kInvalidParam, "VTAPI_Init: library path \"%s\" is not a directory",
                           szLibraryPath == nullptr ? "(null)" : szLibraryPath);
        return kInvalidParam;
    }
    // Must come before espeak().lock is taken below. A thread that is delivering an event already
    // holds that lock and would wait for itself.
    if (delivering != nullptr) {
        std::scoped_lock lock(library().lock);
        fail_engine_locked(kInCallback, "VTAPI_Init: not allowed from the event callback");
        return kInCallback;
    }
    // The results are collected in locals so that the two locks are taken one after the other and
    // never nested. The speaker table is then updated under Library::lock.
    bool available[std::size(speakers)] = {};
    std::string problem;
    {
        std::scoped_lock lock(espeak().lock);
        problem = start_espeak_locked(available);
    }
    std::scoped_lock lock(library().lock);
    if (!problem.empty()) {
        fail_engine_locked(kFailed, "VTAPI_Init: %s", problem.c_str());
        return kFailed;
    }
    for (size_t i = 0; i < std::size(speakers); i++)
        speakers[i].available = available[i];
    // Only successful calls are counted, so a failed VTAPI_Init must not be paired with a
    // VTAPI_Exit.
    library().init_count++;
    set_ok(library().error);
    return VTAPI_SUCCESS;
}

int32_t VTAPI_Exit(void)
{
    // Channels are moved here under the lock and destroyed after it is released, because joining
    // their threads with Library::lock held could deadlock with a callback that needs it.
    std::vector<std::unique_ptr<VTAPI_CHANNEL>> closing;
    {
        std::scoped_lock lock(library().lock);
        if (delivering != nullptr) {
            fail_engine_locked(kInCallback, "VTAPI_Exit: not allowed from the event callback");
            return kInCallback;
        }
        Library &lib = library();
        if (lib.init_count == 0) {
            fail_engine_locked(kNotInitialised, "VTAPI_Exit: the library is not initialised");
            return kNotInitialised;
        }
        // Calls nest: after two VTAPI_Init calls the first VTAPI_Exit only lowers the count to 1
        // and leaves handles open, and the second closes them.
        if (--lib.init_count == 0) {
            closing = std::move(lib.channels);
            lib.channels.clear();
            // Dropping every load count means that engines have to be loaded again after the next
            // VTAPI_Init, though the engine handles themselves keep their addresses.
            for (VTAPI_SPEAKER &s : speakers)
                s.loads = 0;
        }
        set_ok(lib.error);
    }
    destroy_channels(std::move(closing));
    return VTAPI_SUCCESS;
}

VTAPI_HANDLE VTAPI_CreateHandle(void)
{
    std::scoped_lock lock(library().lock);
    Library &lib = library();
    if (lib.init_count == 0) {
        fail_engine_locked(kNotInitialised, "VTAPI_CreateHandle: call VTAPI_Init first");
        return nullptr;
    }
    auto ch = std::make_unique<VTAPI_CHANNEL>();
    // These three switches are copied into the channel, so changing the environment later affects
    // only handles created afterwards.
    ch->switches.busy_answers = env_int("QUIREL_VTAPI_BUSY");
    ch->switches.fail_without_end = env_int("QUIREL_VTAPI_FAIL") != 0;
    ch->switches.no_words = env_int("QUIREL_VTAPI_NO_WORDS") != 0;
    set_ok(ch->error);
    lib.channels.push_back(std::move(ch));
    set_ok(lib.error);
    // The vector holds pointers, so its growth moves those and not the channels. The returned
    // address stays valid until the handle is released or the last VTAPI_Exit.
    return lib.channels.back().get();
}

int32_t VTAPI_ReleaseHandle(VTAPI_HANDLE hVTAPI)
{
    std::vector<std::unique_ptr<VTAPI_CHANNEL>> closing;
    {
        std::scoped_lock lock(library().lock);
        VTAPI_CHANNEL *ch = channel_locked(hVTAPI);
        if (ch == nullptr)
            return kInvalidHandle;
        // `delivering` belongs to the calling thread, so a callback may release no handle at all,
        // not even another channel's. For its own channel the join would make the thread wait for
        // itself.
        if (delivering != nullptr)
            return fail_locked(ch, kInCallback,
                               "VTAPI_ReleaseHandle: not allowed from the event callback");
        auto &all = library().channels;
        const auto it =
            std::find_if(all.begin(), all.end(), [&](const auto &c) { return c.get() == ch; });
        // The move leaves a null entry in the table, and erasing it under the same lock keeps
        // other lookups from meeting it.
        closing.push_back(std::move(*it));
        all.erase(it);
        set_ok(library().error);
    }
    destroy_channels(std::move(closing));
    return VTAPI_SUCCESS;
}

VTAPI_ENGINE_HANDLE VTAPI_GetEngine(const char *szSpeaker, const char *szType)
{
    std::scoped_lock lock(library().lock);
    if (library().init_count == 0) {
        fail_engine_locked(kNotInitialised, "VTAPI_GetEngine: call VTAPI_Init first");
        return nullptr;
    }
    if (szType == nullptr || std::strcmp(szType, kSpeakerType) != 0) {
        fail_engine_locked(kUnknownSpeaker,
                           "VTAPI_GetEngine: unknown speaker type \"%s\" (this engine has \"%s\")",
                           szType == nullptr ? "(null)" : szType, kSpeakerType);
        return nullptr;
    }
    // Finding a speaker does not depend on its voice data; a missing voice is reported by
    // VTAPI_LoadEngine. The result points into `speakers` and must not be freed by the caller.
    for (VTAPI_SPEAKER &s : speakers) {
        if (szSpeaker != nullptr && std::strcmp(szSpeaker, s.name) == 0) {
            set_ok(library().error);
            return &s;
        }
    }
    fail_engine_locked(kUnknownSpeaker,
                       "VTAPI_GetEngine: unknown speaker \"%s\" (this engine has alba, francisco, "
                       "julie and james)",
                       szSpeaker == nullptr ? "(null)" : szSpeaker);
    return nullptr;
}

int32_t VTAPI_LoadEngine(VTAPI_ENGINE_HANDLE hEngine)
{
    std::scoped_lock lock(library().lock);
    VTAPI_SPEAKER *s = speaker_of(hEngine);
    if (s == nullptr) {
        fail_engine_locked(kInvalidParam, "VTAPI_LoadEngine: invalid engine %p",
                           static_cast<void *>(hEngine));
        return kInvalidParam;
    }
    if (library().init_count == 0) {
        fail_engine_locked(kNotInitialised, "VTAPI_LoadEngine: call VTAPI_Init first");
        return kNotInitialised;
    }
    // QUIREL_VTAPI_NO_ENGINE=1: the voice data is treated as missing, as on a phone without it.
    if (!s->available || env_int("QUIREL_VTAPI_NO_ENGINE") != 0) {
        fail_engine_locked(kFailed,
                           "VTAPI_LoadEngine: the voice data of %s (espeak-ng \"%s\") is not "
                           "installed",
                           s->name, s->voice);
        return kFailed;
    }
    // Loads are counted per speaker for the whole process and not per handle, so several users can
    // share one.
    s->loads++;
    set_ok(library().error);
    return VTAPI_SUCCESS;
}

int32_t VTAPI_UnloadEngine(VTAPI_ENGINE_HANDLE hEngine)
{
    std::scoped_lock lock(library().lock);
    VTAPI_SPEAKER *s = speaker_of(hEngine);
    if (s == nullptr) {
        fail_engine_locked(kInvalidParam, "VTAPI_UnloadEngine: invalid engine %p",
                           static_cast<void *>(hEngine));
        return kInvalidParam;
    }
    // Keeps the count from going below zero. After two loads, the first unload leaves the speaker
    // usable, the second makes it unloaded, and a third fails here.
    if (s->loads == 0) {
        fail_engine_locked(kNotLoaded, "VTAPI_UnloadEngine: %s is not loaded", s->name);
        return kNotLoaded;
    }
    s->loads--;
    set_ok(library().error);
    return VTAPI_SUCCESS;
}

int32_t VTAPI_SetEngineHandle(VTAPI_HANDLE hVTAPI, VTAPI_ENGINE_HANDLE hEngine)
{
    std::scoped_lock lock(library().lock);
    VTAPI_CHANNEL *ch = channel_locked(hVTAPI);
    if (ch == nullptr)
        return kInvalidHandle;
    VTAPI_SPEAKER *s = speaker_of(hEngine);
    if (s == nullptr)
        return fail_locked(ch, kInvalidParam, "VTAPI_SetEngineHandle: invalid engine %p",
                           static_cast<void *>(hEngine));
    // The speaker must be loaded when it is chosen, but choosing it does not add a load. A later
    // VTAPI_UnloadEngine can bring the count to 0, which is why the synthesis calls test it again.
    if (s->loads == 0)
        return fail_locked(ch, kNotLoaded, "VTAPI_SetEngineHandle: %s is not loaded", s->name);
    ch->speaker = s;
    set_ok(ch->error);
    return VTAPI_SUCCESS;
}

int32_t VTAPI_SetEvent(VTAPI_HANDLE hVTAPI, VTAPI_CALLBACK pCallback, int32_t nEventMask)
{
    std::scoped_lock lock(library().lock);
    VTAPI_CHANNEL *ch = channel_locked(hVTAPI);
    if (ch == nullptr)
        return kInvalidHandle;
    // Any bit outside AUDIO_EVENT_ALL refuses the whole mask, and the channel then keeps its
    // previous callback and mask.
    if (nEventMask < 0 || (nEventMask & ~AUDIO_EVENT_ALL) != 0)
        return fail_locked(ch, kInvalidParam, "VTAPI_SetEvent: invalid event mask %d", nEventMask);
    // Takes effect from the next VTAPI_SynthesizeAsync, since a running job has its own copy of
    // both values.
    ch->callback = pCallback;
    ch->mask = nEventMask;
    set_ok(ch->error);
    return VTAPI_SUCCESS;
}

int32_t VTAPI_SetOutputBuffer(VTAPI_HANDLE hVTAPI, int32_t nBufferSize)
{
    std::scoped_lock lock(library().lock);
    VTAPI_CHANNEL *ch = channel_locked(hVTAPI);
    if (ch == nullptr)
        return kInvalidHandle;
    // Samples are 16 bits, so the size must be even: 3200 bytes are 1600 samples, or 100 ms at
    // 16000 Hz, while 3201 is refused. Zero passes this test and is stored.
    if (nBufferSize < 0 || nBufferSize % 2 != 0)
        return fail_locked(ch, kInvalidParam,
                           "VTAPI_SetOutputBuffer: %d bytes is not a whole number of samples",
                           nBufferSize);
    ch->chunk_bytes = nBufferSize;
    set_ok(ch->error);
    return VTAPI_SUCCESS;
}

int32_t VTAPI_SynthesizeAsync(VTAPI_HANDLE hVTAPI, const char *szText, int32_t nTextLength,
                              int32_t nTextFormat, int32_t nOption)
{
    (void)nOption;
    Job job{};
    VTAPI_CHANNEL *ch = nullptr;
    {
        std::scoped_lock lock(library().lock);
        ch = channel_locked(hVTAPI);
        if (ch == nullptr)
            return kInvalidHandle;
        // Starting a new synthesis joins the channel's previous thread below, and that could be
        // the very thread running this callback.
        if (delivering != nullptr)
            return fail_locked(ch, kInCallback,
                               "VTAPI_SynthesizeAsync: not allowed from the event callback");
        // The counter advances even when the variable is unset. Calls with an invalid handle or
        // from a callback have already returned and are not counted, while calls refused by the
        // later checks are.
        if (env_lists("QUIREL_VTAPI_REFUSE_AT", ++library().calls))
            return fail_locked(ch, kFailed,
                               "VTAPI_SynthesizeAsync: refused (QUIREL_VTAPI_REFUSE_AT is set)");
        // With QUIREL_VTAPI_BUSY=2 the first two calls that get this far are refused and the third
        // goes on to the checks below. The count belongs to the handle.
        if (ch->switches.busy_answers > 0) {
            ch->switches.busy_answers--;
            return fail_locked(ch, VTAPI_NOT_SUPPORTED_ERROR,
                               "VTAPI_SynthesizeAsync: busy (QUIREL_VTAPI_BUSY is set)");
        }
        if (nTextFormat != TEXT_FORMAT_UTF8)
            return fail_locked(ch, kInvalidParam,
                               "VTAPI_SynthesizeAsync: text format %d is not supported",
                               nTextFormat);
        // An empty text is accepted here, whereas VTAPI_TextToFile refuses one.
        if (!take_text(szText, nTextLength, job.text))
            return fail_locked(ch, kInvalidParam, "VTAPI_SynthesizeAsync: no text");
        if (ch->speaker == nullptr || ch->speaker->loads == 0)
            return fail_locked(ch, kNotLoaded, "VTAPI_SynthesizeAsync: no speaker loaded");
        bool idle = false;
        // Claims the channel atomically, as the last check that can fail under this lock, so none
        // of the early returns above can leave `busy` set.
        if (!ch->busy.compare_exchange_strong(idle, true))
            return fail_locked(ch, VTAPI_NOT_SUPPORTED_ERROR,
                               "VTAPI_SynthesizeAsync: a synthesis is already running on this "
                               "handle");
        // The job takes copies of the settings, so setters called while the synthesis runs change
        // the next one and not this one.
        job.channel = ch;
        job.speaker = ch->speaker;
        job.speed = ch->speed;
        job.callback = ch->callback;
        job.mask = ch->mask;
        job.chunk_bytes = ch->chunk_bytes;
        job.id = ++ch->syntheses;
        job.switches = ch->switches;
        // This counter covers all handles and advances only for accepted calls, unlike `calls`.
        // The flag is set on the job's copy of the switches, so the channel's next synthesis is
        // unaffected.
        if (env_lists("QUIREL_VTAPI_FAIL_AT", ++library().syntheses))
            job.switches.fail_without_end = true;
        set_ok(ch->error);
    }
    // The previous synthesis has sent its last event; its thread is ending.
    if (ch->worker.joinable())
        ch->worker.join();
    ch->cancel = false;
    std::error_code failure;
    try {
        // The old thread has to be joined first, because assigning to a joinable std::thread ends
        // the process. The lambda owns the job, so the text outlives this call and the caller may
        // free its buffer.
        ch->worker = std::thread([job = std::move(job)] { run_synthesis(job); });
    } catch (const std::system_error &e) {
        failure = e.code();
    }
    // No thread exists to finish the job, so the claim on the channel is given back here;
    // otherwise each later synthesis on this handle would be refused as already running.
    if (failure) {
        ch->busy = false;
        std::scoped_lock lock(library().lock);
        return fail_locked(ch, kFailed, "VTAPI_SynthesizeAsync: cannot start a thread: %s",
                           failure.message().c_str());
    }
    return VTAPI_SUCCESS;
}

int32_t VTAPI_SetAttr(VTAPI_HANDLE hVTAPI, int32_t nAttr, int32_t nValue)
{
    std::scoped_lock lock(library().lock);
    VTAPI_CHANNEL *ch = channel_locked(hVTAPI);
    if (ch == nullptr)
        return kInvalidHandle;
    if (nAttr != ATTR_SPEED)
        return fail_locked(ch, VTAPI_NOT_SUPPORTED_ERROR,
                           "VTAPI_SetAttr: attribute %d is not supported", nAttr);
    // The default is replaced before the range check, which would otherwise refuse -1. Both limits
    // are allowed: 50 and 400 pass, 49 and 401 do not.
    if (nValue == -1)
        nValue = 100;
    if (nValue < 50 || nValue > 400)
        return fail_locked(ch, kInvalidParam,
                           "VTAPI_SetAttr: speed %d is outside 50 to 400 (or -1 for the default)",
                           nValue);
    ch->speed = nValue;
    set_ok(ch->error);
    return VTAPI_SUCCESS;
}

int32_t VTAPI_SetOutputFile(VTAPI_HANDLE hVTAPI, const char *szFileName, int32_t nFormat)
{
    std::scoped_lock lock(library().lock);
    VTAPI_CHANNEL *ch = channel_locked(hVTAPI);
    if (ch == nullptr)
        return kInvalidHandle;
    if (nFormat != FORMAT_16PCM_WAV)
        return fail_locked(ch, VTAPI_NOT_SUPPORTED_ERROR,
                           "VTAPI_SetOutputFile: output format %d is not supported", nFormat);
    if (szFileName == nullptr || *szFileName == '\0')
        return fail_locked(ch, kInvalidParam, "VTAPI_SetOutputFile: no file name");
    // Only calls with a valid handle, the supported format and a non-empty name reach this
    // counter, so the positions listed in the variable refer to those calls.
    if (env_lists("QUIREL_VTAPI_REFUSE_FILE_AT", ++library().file_calls))
        return fail_locked(ch, kFileError,
                           "VTAPI_SetOutputFile: refused (QUIREL_VTAPI_REFUSE_FILE_AT is set)");
    const std::string path = szFileName;
    // The file itself is not opened until VTAPI_TextToFile, so this catches a bad directory early
    // but does not promise that the file can be created.
    if (!writable_directory_of(path))
        return fail_locked(ch, kFileError,
                           "VTAPI_SetOutputFile: cannot write \"%s\": its directory is missing or "
                           "not writable",
                           szFileName);
    // The path stays with the handle, so a second VTAPI_TextToFile without a new path writes over
    // the first result.
    ch->output_file = path;
    set_ok(ch->error);
    return VTAPI_SUCCESS;
}

// Synthesises on the caller's thread and returns once the file is complete or has failed. The
// settings are copied under Library::lock, which is then released so that other handles stay
// usable during the rendering. The channel's callback and mask are not used.
int32_t VTAPI_TextToFile(VTAPI_HANDLE hVTAPI, const char *szText, int32_t nTextLength,
                         int32_t nTextFormat)
{
    std::string text;
    std::string path;
    const VTAPI_SPEAKER *speaker = nullptr;
    int32_t speed = 100;
    VTAPI_CHANNEL *ch = nullptr;
    {
        std::scoped_lock lock(library().lock);
        ch = channel_locked(hVTAPI);
        if (ch == nullptr)
            return kInvalidHandle;
        if (delivering != nullptr)
            return fail_locked(ch, kInCallback,
                               "VTAPI_TextToFile: not allowed from the event callback");
        if (nTextFormat != TEXT_FORMAT_UTF8)
            return fail_locked(ch, kInvalidParam,
                               "VTAPI_TextToFile: text format %d is not supported", nTextFormat);
        if (!take_text(szText, nTextLength, text))
            return fail_locked(ch, kInvalidParam, "VTAPI_TextToFile: no text");
        if (text.empty())
            return fail_locked(ch, kInvalidParam, "VTAPI_TextToFile: the text is empty");
        if (ch->output_file.empty())
            return fail_locked(ch, kInvalidParam,
                               "VTAPI_TextToFile: no output file (call VTAPI_SetOutputFile)");
        if (ch->speaker == nullptr || ch->speaker->loads == 0)
            return fail_locked(ch, kNotLoaded, "VTAPI_TextToFile: no speaker loaded");
        bool idle = false;
        // Shares the `busy` flag with VTAPI_SynthesizeAsync, so one handle runs either a file
        // synthesis or an asynchronous one at a time.
        if (!ch->busy.compare_exchange_strong(idle, true))
            return fail_locked(ch, VTAPI_NOT_SUPPORTED_ERROR,
                               "VTAPI_TextToFile: a synthesis is already running on this handle");
        path = ch->output_file;
        speaker = ch->speaker;
        speed = ch->speed;
    }
    if (ch->worker.joinable())
        ch->worker.join();

    std::string problem;
    {
        // The inner scope ends the WavFile before `busy` is cleared. If rendering fails, finish()
        // is not called and the destructor removes the partial file.
        WavFile wav(path);
        if (!wav.ok()) {
            problem = "cannot create \"" + path + "\": " + std::strerror(errno);
        } else {
            FileSink sink(wav);
            // Waits for any synthesis running on another handle, since espeak-ng is shared by the
            // process. Library::lock is not held at this point.
            std::scoped_lock lock(espeak().lock);
            problem = render_locked(text, speaker, speed, sink);
            if (problem.empty() && !wav.finish())
                problem = "cannot write \"" + path + "\"";
        }
    }
    ch->busy = false;
    std::scoped_lock lock(library().lock);
    // Rendering problems and file problems share the code kFileError; the message tells them
    // apart.
    if (!problem.empty())
        return fail_locked(ch, kFileError, "VTAPI_TextToFile: %s", problem.c_str());
    set_ok(ch->error);
    return VTAPI_SUCCESS;
}

VTAPI_ERRS_INFO VTAPI_GetLastErrorInfo(VTAPI_HANDLE hVTAPI)
{
    std::scoped_lock lock(library().lock);
    // A null handle reads the library's record, the way to learn why VTAPI_CreateHandle,
    // VTAPI_GetEngine or another call without a handle failed.
    if (hVTAPI == nullptr)
        return library().error;
    // Uses find_locked and not channel_locked, which would record a new error and so overwrite the
    // one in the library's record.
    if (const VTAPI_CHANNEL *ch = find_locked(hVTAPI))
        return ch->error;
    VTAPI_ERRS_INFO info{};
    info.nErr = kInvalidHandle;
    (void)std::snprintf(info.szMsg, sizeof info.szMsg,
                        "invalid handle %p: not created or already released",
                        static_cast<void *>(hVTAPI));
    return info;
}

} // extern "C"

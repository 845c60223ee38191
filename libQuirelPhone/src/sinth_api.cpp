#include "sinth_api.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

#include "support/trace.h"
#include "wave_generator.h"

namespace {

constexpr const char *kLibPath = "/usr/local/lib"; // installed engine: never relocated
constexpr const char *kSpeakerType = "p16";
constexpr const char *kDefaultSpeaker = "alba";
constexpr int32_t kSampleRate = 16000;

constexpr useconds_t kPollUs = 10000;
constexpr useconds_t kPauseUs = 2000000;
// A busy engine is asked again after a short pause, for a few seconds at most.
constexpr useconds_t kBusyRetryUs = 10000;
constexpr int kBusyTries = 300;
// After a failure the engine may never end the synthesis: how long to wait for its end past the
// pause before closing the files here.
constexpr auto kFailureGrace = std::chrono::seconds(2);

struct TtsState {
    // Written by the engine's thread, polled by the caller's.
    std::atomic<int32_t> nSynthEvent_tts{0};
    std::atomic<FILE *> fd_tts{nullptr};
    std::atomic<FILE *> fd_utt{nullptr};
    std::atomic<bool> failed{false}; // AUDIO_EVENT_FAILURE in this synthesis

    // Written by the caller before the synthesis starts, read by the callback; `files` orders
    // the two and keeps a caller that gives up from closing a file under the callback's feet.
    std::mutex files;
    std::string myarg_tts;
    std::string output_tts;
    std::string output_utt;
    std::string subbuff_tts;
    bool abandoned = false; // the caller gave up: the synthesis's late events are ignored
};

// Made at first use, never destroyed: the engine's thread may still be using it while the process
// exits.
TtsState &tts()
{
    static TtsState *const state = new TtsState;
    return *state;
}

char *failure_marker()
{
    return reinterpret_cast<char *>(intptr_t{-1}); // NOLINT(performance-no-int-to-ptr): the marker
}

unsigned as_hex(const void *p)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

const char *or_empty(const char *s)
{
    return s == nullptr ? "" : s;
}

// The bytes `first` through `last` of `text`, cut to the text whatever the engine reported.
std::string word_at(const std::string &text, int32_t first, int32_t last)
{
    const auto size = static_cast<int64_t>(text.size());
    const int64_t from = std::clamp<int64_t>(first, 0, size);
    const int64_t to = std::clamp<int64_t>(int64_t{last} + 1, from, size);
    return text.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

// TtsState::files held.
void close_files_locked()
{
    // A timing file that cannot be flushed only loses lines; the WAV file reached the disk at its
    // last append's seek, header included.
    if (FILE *utt = tts().fd_utt.exchange(nullptr))
        (void)std::fclose(utt);
    if (FILE *wav = tts().fd_tts.exchange(nullptr))
        (void)std::fclose(wav);
}

bool synthesis_ended(int32_t event)
{
    return event == AUDIO_EVENT_END_INPUT_STREAM || event == AUDIO_EVENT_BUFFER_END ||
           event == AUDIO_EVENT_FAILURE;
}

// Waits for both files to be closed by AUDIO_EVENT_BUFFER_END; after a failure only for a while,
// then closes them here. False when it had to give up.
bool wait_for_files()
{
    const auto deadline = std::chrono::steady_clock::now() + kFailureGrace;
    for (std::atomic<FILE *> *fd : {&tts().fd_utt, &tts().fd_tts}) {
        while (fd->load() != nullptr) {
            if (tts().failed && std::chrono::steady_clock::now() >= deadline) {
                std::scoped_lock lock(tts().files);
                tts().abandoned = true;
                close_files_locked();
                return false;
            }
            usleep(kPollUs);
        }
    }
    return true;
}

// Steps shared by start-up and speaker change: `speaker` becomes the handle's engine. Null after
// a failure, which has shut the engine down.
VTAPI_ENGINE_HANDLE load_speaker(VTAPI_HANDLE handle, const char *speaker)
{
    VTAPI_ENGINE_HANDLE engine = VTAPI_GetEngine(speaker, kSpeakerType);
    if (engine == nullptr) {
        trace_out("[Error] GetEngine  : 0x%x, %s, %s\r\n", as_hex(engine),
                  VTAPI_GetLastErrorInfo(nullptr).szMsg, VTAPI_GetLastErrorInfo(handle).szMsg);
        vtapi_session::shut_down(handle);
        return nullptr;
    }
    trace_out("GetEngine : 0x%x, %s, %s\r\n", as_hex(engine), speaker, kSpeakerType);
    const int32_t loaded = VTAPI_LoadEngine(engine);
    if (loaded != 0) {
        trace_out("[Error] LoadEngine : %d, %s, %s\r\n", loaded,
                  VTAPI_GetLastErrorInfo(nullptr).szMsg, VTAPI_GetLastErrorInfo(handle).szMsg);
        vtapi_session::shut_down(handle);
        return nullptr;
    }
    trace_out("LoadEngine : %d, %s, %s\r\n", loaded, speaker, kSpeakerType);
    if (VTAPI_SetEngineHandle(handle, engine) != 0) {
        trace_out("[Error] SetEngineHandle : %s, %s\r\n", VTAPI_GetLastErrorInfo(nullptr).szMsg,
                  VTAPI_GetLastErrorInfo(handle).szMsg);
        vtapi_session::shut_down(handle);
        return nullptr;
    }
    return engine;
}

} // namespace

namespace vtapi_session {

void shut_down(VTAPI_HANDLE handle)
{
    VTAPI_ReleaseHandle(handle);
    VTAPI_Exit();
}

Session start(VTAPI_CALLBACK events)
{
    trace_out("libpath-> %s\n", kLibPath);
    VTAPI_Init(kLibPath);
    VTAPI_HANDLE handle = VTAPI_CreateHandle();
    if (handle == nullptr)
        return {};
    trace_out("Speaker-> %s\n", kDefaultSpeaker);
    trace_out("Speaker Type -> %s\n", kSpeakerType);
    VTAPI_ENGINE_HANDLE engine = load_speaker(handle, kDefaultSpeaker);
    if (engine == nullptr)
        return {};
    if (events != nullptr) {
        const int32_t nRet = VTAPI_SetEvent(handle, events, AUDIO_EVENT_ALL);
        trace_out("nRet->%i\n", nRet);
        trace_out("VTAPI ERROR : %s\n", VTAPI_GetLastErrorInfo(handle).szMsg);
        if (nRet < 0)
            trace_out("VTAPI ERROR : %s\n", VTAPI_GetLastErrorInfo(handle).szMsg);
    }
    return {handle, engine};
}

Session change_speaker(Session session, const char *voice)
{
    voice = or_empty(voice);
    trace_out("Speaker-> %s\n", voice);
    trace_out("Speaker Type -> %s\n", kSpeakerType);
    if (VTAPI_UnloadEngine(session.engine) != 0) {
        trace_out("[Error] UnloadEngine  : 0x%x, %s, %s\r\n", as_hex(session.engine),
                  VTAPI_GetLastErrorInfo(nullptr).szMsg,
                  VTAPI_GetLastErrorInfo(session.handle).szMsg);
        shut_down(session.handle);
        return {};
    }
    VTAPI_ENGINE_HANDLE engine = load_speaker(session.handle, voice);
    if (engine == nullptr)
        return {};
    return {session.handle, engine};
}

} // namespace vtapi_session

extern "C" {

tts_vtapi initVtApi_tts(void)
{
    const vtapi_session::Session s = vtapi_session::start(pEventProc2_tts);
    return {s.handle, s.engine};
}

tts_vtapi setEngine_tts(tts_vtapi vtapi, const char *voice)
{
    const vtapi_session::Session s =
        vtapi_session::change_speaker({vtapi.handle, vtapi.engine}, voice);
    return {s.handle, s.engine};
}

char *sintetizar4_tts(tts_vtapi vtapi, const char *texto, const char *salida, const char *utt_name)
{
    texto = or_empty(texto);
    {
        std::scoped_lock lock(tts().files);
        tts().myarg_tts = texto;
        tts().output_utt = or_empty(utt_name);
        tts().output_tts = or_empty(salida);
        tts().abandoned = false;
    }
    if (VTAPI_SetOutputBuffer(vtapi.handle, 0) != 0) {
        trace_out("[Error] SetOutputBuffer : %s, %s\r\n", VTAPI_GetLastErrorInfo(nullptr).szMsg,
                  VTAPI_GetLastErrorInfo(vtapi.handle).szMsg);
        vtapi_session::shut_down(vtapi.handle);
        return failure_marker();
    }

    // The last event of the previous synthesis must not end this one's wait.
    tts().nSynthEvent_tts = 0;
    tts().failed = false;
    int32_t result = VTAPI_NOT_SUPPORTED_ERROR;
    for (int tries = 0; tries < kBusyTries; tries++) {
        if (tries > 0)
            usleep(kBusyRetryUs);
        result = VTAPI_SynthesizeAsync(vtapi.handle, texto, -1, TEXT_FORMAT_UTF8, -1);
        if (result != VTAPI_NOT_SUPPORTED_ERROR)
            break;
    }
    if (result != 0) {
        trace_out("[Error] SynthesizeAsync : %s, %s\r\n", VTAPI_GetLastErrorInfo(nullptr).szMsg,
                  VTAPI_GetLastErrorInfo(vtapi.handle).szMsg);
        vtapi_session::shut_down(vtapi.handle);
        return failure_marker();
    }

    while (!synthesis_ended(tts().nSynthEvent_tts.load()))
        usleep(kPollUs);
    trace_out("Fin!\n");
    usleep(kPauseUs);
    if (!wait_for_files() || tts().failed)
        return failure_marker();
    return tts().output_tts.data();
}

void pEventProc2_tts(VTAPI_HANDLE, int32_t nValue, void *pParam)
{
    if (pParam == nullptr)
        return;
    const VTAPI_AUDIO_EVENT event = *static_cast<const VTAPI_AUDIO_EVENT *>(pParam);
    std::scoped_lock lock(tts().files);
    if (tts().abandoned)
        return;
    switch (nValue) {
    case AUDIO_EVENT_WORD_BOUNDARY: {
        tts().subbuff_tts = word_at(tts().myarg_tts, event.nTextStartOffset, event.nTextEndOffset);
        FILE *utt = tts().fd_utt.load();
        if (utt == nullptr) {
            utt = std::fopen(tts().output_utt.c_str(), "w+");
            if (utt == nullptr) {
                trace_out("No pude abrir bien el archivo utt");
                break;
            }
            tts().fd_utt = utt;
        }
        const float seconds = static_cast<float>(event.nBufferSize) / kSampleRate;
        (void)std::fprintf(utt, "%9.9f 100 %s 100 %s\n", seconds, tts().subbuff_tts.c_str(),
                           tts().subbuff_tts.c_str());
        break;
    }
    case AUDIO_EVENT_BUFFER: {
        FILE *wav = tts().fd_tts.load();
        if (wav == nullptr) {
            wav = wave_init(tts().output_tts.c_str(), kSampleRate);
            tts().fd_tts = wav;
        }
        if (event.pFrameBuffer != nullptr && event.nBufferSize > 0)
            wave_write(wav, reinterpret_cast<const char *>(event.pFrameBuffer), event.nBufferSize);
        break;
    }
    case AUDIO_EVENT_BUFFER_END:
        trace_out(" AUDIO_EVENT_BUFFER_END\r\n");
        close_files_locked();
        break;
    case AUDIO_EVENT_FAILURE:
        trace_out(" AUDIO_EVENT_FAILURE : %d\r\n", event.nError);
        tts().failed = true;
        break;
    default:
        break;
    }
    tts().nSynthEvent_tts = nValue;
}

} // extern "C"

#include "ctest_wav.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <unistd.h>

#include "support/trace.h"
#include "wave_generator.h"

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

constexpr const char *kSpeakerType = "p16";
constexpr int32_t kSampleRate = 16000;
// After a failure the engine may never end the synthesis: how long to wait for its end before
// closing the files here.
constexpr auto kFailureGrace = std::chrono::seconds(2);

struct LocutorState {
    // Written by the engine's thread, polled by the main one.
    std::atomic<int32_t> nSynthEvent{0};
    std::atomic<FILE *> fd{nullptr};
    std::atomic<FILE *> utt{nullptr};
    std::atomic<bool> failed{false};

    // Set before the synthesis; `files` also keeps a main thread that gives up from closing a
    // file under the callback's feet.
    std::mutex files;
    std::string myarg;
    std::string wav_filename;
    std::string subbuff;
    bool abandoned = false;
};

// Made at first use, never destroyed: the engine's thread may still be using it while the process
// exits (the WAV writer ends the process from there on an I/O error).
LocutorState &state()
{
    static LocutorState *const s = new LocutorState;
    return *s;
}

unsigned as_hex(const void *p)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

void shut_down(VTAPI_HANDLE handle)
{
    VTAPI_ReleaseHandle(handle);
    VTAPI_Exit();
}

// LocutorState::files held.
void close_files_locked()
{
    // A timing file that cannot be flushed only loses lines; the WAV file reached the disk at its
    // last append's seek, header included.
    if (FILE *f = state().fd.exchange(nullptr))
        (void)std::fclose(f);
    if (FILE *f = state().utt.exchange(nullptr))
        (void)std::fclose(f);
}

// The bytes `first` through `last` of `text`, cut to the text whatever the engine reported.
std::string word_at(const std::string &text, int32_t first, int32_t last)
{
    const auto size = static_cast<int64_t>(text.size());
    const int64_t from = std::clamp<int64_t>(first, 0, size);
    const int64_t to = std::clamp<int64_t>(int64_t{last} + 1, from, size);
    return text.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

bool synthesis_ended(int32_t event)
{
    return event == AUDIO_EVENT_END_INPUT_STREAM || event == AUDIO_EVENT_BUFFER_END ||
           event == AUDIO_EVENT_FAILURE;
}

} // namespace

locutor_vtapi initialize(const char *voice)
{
    VTAPI_HANDLE handle = VTAPI_CreateHandle();
    if (handle == nullptr) {
        VTAPI_Exit();
        return {};
    }
    trace_out("Speaker-> %s\n", voice);
    trace_out("Speaker Type -> %s\n", kSpeakerType);
    VTAPI_ENGINE_HANDLE engine = VTAPI_GetEngine(voice, kSpeakerType);
    if (engine == nullptr) {
        trace_out("[Error] GetEngine  : 0x%x, %s, %s\r\n", as_hex(engine),
                  VTAPI_GetLastErrorInfo(nullptr).szMsg, VTAPI_GetLastErrorInfo(handle).szMsg);
        shut_down(handle);
        return {};
    }
    const int32_t loaded = VTAPI_LoadEngine(engine);
    if (loaded != 0) {
        trace_out("[Error] LoadEngine : %d, %s, %s\r\n", loaded,
                  VTAPI_GetLastErrorInfo(nullptr).szMsg, VTAPI_GetLastErrorInfo(handle).szMsg);
        shut_down(handle);
        return {};
    }
    if (VTAPI_SetEngineHandle(handle, engine) != 0) {
        trace_out("[Error] SetEngineHandle : %s, %s\r\n", VTAPI_GetLastErrorInfo(nullptr).szMsg,
                  VTAPI_GetLastErrorInfo(handle).szMsg);
        shut_down(handle);
        return {};
    }
    return {handle, engine};
}

void prepare_outputs(const char *text, const char *wav_name, FILE *utt_file)
{
    std::scoped_lock lock(state().files);
    state().myarg = text;
    state().wav_filename = wav_name;
    state().utt = utt_file;
}

void close_utt()
{
    std::scoped_lock lock(state().files);
    if (FILE *f = state().utt.exchange(nullptr))
        (void)std::fclose(f);
}

int32_t sintetizar4(VTAPI_HANDLE handle, const char *text)
{
    if (VTAPI_SetOutputBuffer(handle, 0) != 0) {
        trace_out("[Error] SetOutputBuffer : %s, %s\r\n", VTAPI_GetLastErrorInfo(nullptr).szMsg,
                  VTAPI_GetLastErrorInfo(handle).szMsg);
        shut_down(handle);
        return -1;
    }
    if (VTAPI_SetEvent(handle, pEventProc2, AUDIO_EVENT_ALL) < 0)
        trace_out("VTAPI ERROR : %s\n", VTAPI_GetLastErrorInfo(handle).szMsg);
    state().nSynthEvent = 0;
    if (VTAPI_SynthesizeAsync(handle, text, -1, TEXT_FORMAT_UTF8, -1) != 0) {
        trace_out("[Error] SynthesizeAsync : %s, %s\r\n", VTAPI_GetLastErrorInfo(nullptr).szMsg,
                  VTAPI_GetLastErrorInfo(handle).szMsg);
        shut_down(handle);
        return -1;
    }

    while (!synthesis_ended(state().nSynthEvent.load()))
        usleep(kPollUs);
    if (kSettleUs > 0)
        usleep(kSettleUs);
    const auto deadline = std::chrono::steady_clock::now() + kFailureGrace;
    for (std::atomic<FILE *> *f : {&state().utt, &state().fd}) {
        while (f->load() != nullptr) {
            if (state().failed && std::chrono::steady_clock::now() >= deadline) {
                std::scoped_lock lock(state().files);
                state().abandoned = true;
                close_files_locked();
                return -1;
            }
            usleep(kPollUs);
        }
    }
    return state().failed ? -1 : 0;
}

void pEventProc2(VTAPI_HANDLE, int32_t nValue, void *pParam)
{
    if (pParam == nullptr)
        return;
    VTAPI_AUDIO_EVENT event = *static_cast<const VTAPI_AUDIO_EVENT *>(pParam);
    event.szStrValue[sizeof event.szStrValue - 1] = '\0';
    std::scoped_lock lock(state().files);
    if (state().abandoned)
        return;
    switch (nValue) {
    case AUDIO_EVENT_START_INPUT_STREAM:
        trace_out(" AUDIO_EVENT_START_INPUT_STREAM\r\n");
        break;
    case AUDIO_EVENT_END_INPUT_STREAM:
        trace_out(" AUDIO_EVENT_END_INPUT_STREAM\r\n");
        break;
    case AUDIO_EVENT_VOICE_CHANGE:
        trace_out(" Voice Change\r\n");
        break;
    case AUDIO_EVENT_TTS_MARK:
        trace_out("Mark[%d][%s][%d][%d]\r\n", event.nTextStartOffset, event.szStrValue,
                  event.nOffsetInStream, event.nOffsetInBuffer);
        break;
    case AUDIO_EVENT_WORD_BOUNDARY:
        state().subbuff = word_at(state().myarg, event.nTextStartOffset, event.nTextEndOffset);
        if (FILE *utt = state().utt.load()) {
            const float seconds = static_cast<float>(event.nBufferSize) / kSampleRate;
            (void)std::fprintf(utt, "%9.9f 100 %s 100 %s\n", seconds, state().subbuff.c_str(),
                               state().subbuff.c_str());
        }
        break;
    case AUDIO_EVENT_BUFFER: {
        FILE *wav = state().fd.load();
        if (wav == nullptr) {
            wav = wave_init(state().wav_filename.c_str(), kSampleRate);
            state().fd = wav;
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
        state().failed = true;
        break;
    default:
        break;
    }
    state().nSynthEvent = nValue;
}

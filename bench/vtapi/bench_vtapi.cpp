// Prints the engine stand-in's real-time factor (seconds of audio made per second of work) for a
// 25-word Spanish sentence, asynchronously (as the reader speaks) and into a file, and how soon
// the first audio arrives. The adaptor's fixed pause is not part of it: this is the engine alone.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "vtapi.h"

namespace {

using Clock = std::chrono::steady_clock;

// The literals join into one sentence of 25 words. The report prints that count as fixed text, so
// it must be changed together with the sentence.
constexpr const char *kSentence = "El pequeño lector abrió el libro por la primera página y "
                                  "comenzó a leer en voz alta la historia de un viejo marinero "
                                  "del mar.";
constexpr int kRuns = 20;

// State shared by the event handler and main; `mutex` guards every other field, and `done` signals
// that `ended` has become true.
struct Progress {
    std::mutex mutex;
    std::condition_variable done;
    size_t bytes = 0;
    Clock::time_point first_audio;
    bool ended = false;
};

Progress progress;

// Adds up the audio bytes, notes when the first buffer came and wakes main at the end. `param` is
// read as an audio event only for AUDIO_EVENT_BUFFER, so other events may carry something else or
// nothing.
void on_event(VTAPI_HANDLE, int32_t type, void *param)
{
    const auto *ev = static_cast<const VTAPI_AUDIO_EVENT *>(param);
    std::scoped_lock lock(progress.mutex);
    if (type == AUDIO_EVENT_BUFFER) {
        // A byte count of zero marks the first buffer of a run, which works because main resets it
        // before each run.
        if (progress.bytes == 0)
            progress.first_audio = Clock::now();
        progress.bytes += static_cast<size_t>(ev->nBufferSize);
    }
    // A failure ends the run as well; otherwise main would wait for ever.
    if (type == AUDIO_EVENT_BUFFER_END || type == AUDIO_EVENT_FAILURE) {
        progress.ended = true;
        progress.done.notify_all();
    }
}

// Takes a copy because it sorts. The vector must not be empty. With an even count it picks the
// upper middle value: for 20 runs that is index 10, the eleventh smallest.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double seconds_since(Clock::time_point t0, Clock::time_point t1)
{
    return std::chrono::duration<double>(t1 - t0).count();
}

} // namespace

int main()
{
    if (VTAPI_Init("/usr/local/lib") != VTAPI_SUCCESS) {
        std::fprintf(stderr, "VTAPI_Init: %s\n", VTAPI_GetLastErrorInfo(nullptr).szMsg);
        return 1;
    }
    VTAPI_HANDLE h = VTAPI_CreateHandle();
    VTAPI_ENGINE_HANDLE e = VTAPI_GetEngine("alba", "p16");
    // The chain stops at the first step that fails, so the engine is loaded before it is attached
    // to the handle. VTAPI_SetEvent is tested for a negative result, the other calls for any
    // non-zero one.
    if (h == nullptr || e == nullptr || VTAPI_LoadEngine(e) != 0 ||
        VTAPI_SetEngineHandle(h, e) != 0 || VTAPI_SetEvent(h, on_event, AUDIO_EVENT_ALL) < 0 ||
        VTAPI_SetOutputBuffer(h, 0) != 0) {
        std::fprintf(stderr, "engine set-up: %s\n", VTAPI_GetLastErrorInfo(h).szMsg);
        return 1;
    }

    std::vector<double> async_rtf, first_audio_ms, file_rtf;
    double audio_seconds = 0;
    for (int run = 0; run <= kRuns; run++) {
        {
            // Must happen before synthesis starts: a leftover `ended` would let the wait below
            // return at once.
            std::scoped_lock lock(progress.mutex);
            progress.bytes = 0;
            progress.ended = false;
        }
        const Clock::time_point t0 = Clock::now();
        if (VTAPI_SynthesizeAsync(h, kSentence, -1, TEXT_FORMAT_UTF8, -1) != 0) {
            std::fprintf(stderr, "VTAPI_SynthesizeAsync: %s\n", VTAPI_GetLastErrorInfo(h).szMsg);
            return 1;
        }
        // The predicate covers an end event that arrives before main starts waiting, as well as
        // spurious wake-ups.
        std::unique_lock lock(progress.mutex);
        progress.done.wait(lock, [] { return progress.ended; });
        const Clock::time_point t1 = Clock::now();
        // 16000 samples a second of 2 bytes each make 32000 bytes per second, so 256000 bytes are
        // 8 s of audio.
        audio_seconds = progress.bytes / 32000.0;
        if (run == 0)
            continue; // warm-up: voice data loading
        // Above 1 means faster than playback: 8 s of audio made in 0.1 s gives 80.
        async_rtf.push_back(audio_seconds / seconds_since(t0, t1));
        first_audio_ms.push_back(1000 * seconds_since(t0, progress.first_audio));
    }

    char path[] = "/tmp/bench_vtapi_XXXXXX.wav";
    // The 4 is the length of ".wav", which mkstemps leaves in place while it fills in the X's
    // before it.
    const int fd = mkstemps(path, 4);
    if (fd < 0 || VTAPI_SetOutputFile(h, path, FORMAT_16PCM_WAV) != 0) {
        std::fprintf(stderr, "output file: %s\n", VTAPI_GetLastErrorInfo(h).szMsg);
        return 1;
    }
    close(fd);
    for (int run = 0; run < kRuns; run++) {
        const Clock::time_point t0 = Clock::now();
        if (VTAPI_TextToFile(h, kSentence, -1, TEXT_FORMAT_UTF8) != 0) {
            std::fprintf(stderr, "VTAPI_TextToFile: %s\n", VTAPI_GetLastErrorInfo(h).szMsg);
            return 1;
        }
        // Nothing counts bytes in this loop; it relies on the length measured in the last
        // asynchronous run of the same sentence.
        file_rtf.push_back(audio_seconds / seconds_since(t0, Clock::now()));
    }
    unlink(path);

    std::printf("sentence: 25 words, %.2f s of audio at 16000 Hz (speaker alba)\n", audio_seconds);
    std::printf("asynchronous synthesis: real-time factor %.0f (median of %d), first audio after "
                "%.1f ms\n",
                median(async_rtf), kRuns, median(first_audio_ms));
    std::printf("synthesis to a WAV file: real-time factor %.0f (median of %d)\n", median(file_rtf),
                kRuns);
    VTAPI_ReleaseHandle(h);
    VTAPI_Exit();
    return 0;
}

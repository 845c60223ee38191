// The stand-in's parts: the process-wide state and its error records (vtapi.cpp), espeak-ng's
// rendering (render.cpp), the events of an asynchronous synthesis (events.cpp) and the WAV files
// of VTAPI_TextToFile (wav_output.cpp). Not exported from the library.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <espeak-ng/speak_lib.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vtapi.h"

namespace stand_in {

constexpr int32_t kOutputRate = 16000;
constexpr int kNormalWpm = espeakRATE_NORMAL; // espeak-ng's words per minute at speed 100
constexpr int kBufferMs = 100;                // espeak-ng's block length

// Error codes of this library (the interface fixes only 0 and VTAPI_NOT_SUPPORTED_ERROR).
constexpr int32_t kFailed = -1;
constexpr int32_t kInvalidHandle = -2;
constexpr int32_t kInvalidParam = -3;
constexpr int32_t kUnknownSpeaker = -4;
constexpr int32_t kNotLoaded = -5;
constexpr int32_t kFileError = -6;
constexpr int32_t kNotInitialised = -7;
constexpr int32_t kInCallback = -8;

} // namespace stand_in

// A speaker: one espeak-ng voice. The four live in a fixed table, so engine handles never dangle.
struct VTAPI_SPEAKER {
    const char *name = nullptr;
    const char *voice = nullptr; // espeak-ng voice name, with its variant
    const char *description = nullptr;
    int loads = 0;          // guarded by Library::lock
    bool available = false; // the voice data is installed; guarded by Library::lock
};

namespace stand_in {

struct Switches {
    int busy_answers = 0;
    bool fail_without_end = false;
    bool no_words = false;
};

} // namespace stand_in

struct VTAPI_CHANNEL {
    // Settings, guarded by Library::lock; a synthesis takes a copy when it starts.
    VTAPI_SPEAKER *speaker = nullptr;
    VTAPI_CALLBACK callback = nullptr;
    int32_t mask = 0;
    int32_t chunk_bytes = 0;
    int32_t speed = 100;
    std::string output_file;
    VTAPI_ERRS_INFO error{};
    stand_in::Switches switches;
    int32_t syntheses = 0;

    // The synthesis thread. Only the caller that set `busy` touches `worker`.
    std::thread worker;
    std::atomic<bool> busy{false};
    std::atomic<bool> cancel{false};
};

namespace stand_in {

extern VTAPI_SPEAKER speakers[4];
constexpr const char *kSpeakerType = "p16";

// Handles, error records and load counts.
struct Library {
    std::mutex lock;
    int init_count = 0;
    int calls = 0;      // VTAPI_SynthesizeAsync calls of the process
    int syntheses = 0;  // asynchronous syntheses the process started
    int file_calls = 0; // VTAPI_SetOutputFile calls of the process
    VTAPI_ERRS_INFO error{};
    std::vector<std::unique_ptr<VTAPI_CHANNEL>> channels;
};

// espeak-ng's process-wide state. Lock order: Espeak::lock before Library::lock.
class Render;
struct Espeak {
    std::mutex lock;
    bool ready = false;
    int rate = 0;
    const VTAPI_SPEAKER *voice = nullptr;
    Render *current = nullptr; // the synthesis its callback feeds
};

// Never destroyed: a synthesis thread may still run while the process exits.
Library &library();
Espeak &espeak();

// The channel whose event callback this thread is running, if any.
extern thread_local VTAPI_CHANNEL *delivering;

void set_ok(VTAPI_ERRS_INFO &info);
// Records an error of a call on `ch` (or on no valid handle) for the handle and the library.
// Library::lock held.
[[gnu::format(printf, 3, 4)]] int32_t fail_locked(VTAPI_CHANNEL *ch, int32_t code, const char *fmt,
                                                  ...);

// Where the audio and the boundaries of one synthesis go.
class Sink
{
public:
    virtual ~Sink() = default;
    // Each returns false to stop the synthesis. Offsets are bytes, both inclusive; `sample` is
    // at 16000 Hz.
    virtual bool word(int32_t first, int32_t last, int32_t sample) = 0;
    virtual bool sentence(int32_t first, int32_t sample) = 0;
    virtual bool audio(const int16_t *pcm, size_t count) = 0;
};

// Starts espeak-ng once per process, and tells which speakers' voices are installed.
// Espeak::lock held. Returns an error text, empty on success.
std::string start_espeak_locked(bool available[std::size(speakers)]);
// Speaks `text` into `sink`. Espeak::lock held. Returns an error text, empty on success or when
// the sink stopped the synthesis.
std::string render_locked(std::string_view text, const VTAPI_SPEAKER *speaker, int32_t speed,
                          Sink &sink);

// What one asynchronous synthesis needs, copied when it starts.
struct Job {
    VTAPI_CHANNEL *channel;
    std::string text;
    const VTAPI_SPEAKER *speaker;
    int32_t speed;
    VTAPI_CALLBACK callback;
    int32_t mask;
    int32_t chunk_bytes;
    int32_t id;
    Switches switches;
};

// The body of a synthesis thread: speaks the job and sends its events.
void run_synthesis(const Job &job);

// A WAV file (16000 Hz, mono, 16-bit) whose sizes are written when it is complete.
class WavFile
{
public:
    explicit WavFile(const std::string &path);
    ~WavFile();
    WavFile(const WavFile &) = delete;
    WavFile &operator=(const WavFile &) = delete;

    bool ok() const { return file_ != nullptr && ok_; }
    bool append(const int16_t *pcm, size_t count);
    // Writes the final sizes and closes; false (and no file) on any write error.
    bool finish();

private:
    void put(const void *data, size_t size);
    void put16(uint16_t v);
    void put32(uint32_t v);
    void write_header(uint32_t data_bytes);

    std::string path_;
    FILE *file_;
    bool ok_ = true;
    size_t data_bytes_ = 0;
    std::vector<unsigned char> bytes_;
};

// Writes a synthesis's audio into a WavFile.
class FileSink final : public Sink
{
public:
    explicit FileSink(WavFile &wav) : wav_(wav) {}
    bool word(int32_t, int32_t, int32_t) override { return true; }
    bool sentence(int32_t, int32_t) override { return true; }
    bool audio(const int16_t *pcm, size_t count) override { return wav_.append(pcm, count); }

private:
    WavFile &wav_;
};

} // namespace stand_in

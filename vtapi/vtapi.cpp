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

#pragma GCC visibility push(default)
#include "vtapi.h"
#pragma GCC visibility pop

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <soxr.h>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <sys/stat.h>

static_assert(sizeof(void *) != 8 || sizeof(VTAPI_AUDIO_EVENT) == 296,
              "the event record has the engine's layout");

namespace {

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

} // namespace

// A speaker: one espeak-ng voice. The four live in a fixed table, so engine handles never dangle.
struct VTAPI_SPEAKER {
    const char *name = nullptr;
    const char *voice = nullptr; // espeak-ng voice name, with its variant
    const char *description = nullptr;
    int loads = 0;          // guarded by Library::lock
    bool available = false; // the voice data is installed; guarded by Library::lock
};

namespace {

struct Switches {
    int busy_answers = 0;
    bool fail_without_end = false;
    bool no_words = false;
};

} // namespace

struct VTAPI_CHANNEL {
    // Settings, guarded by Library::lock; a synthesis takes a copy when it starts.
    VTAPI_SPEAKER *speaker = nullptr;
    VTAPI_CALLBACK callback = nullptr;
    int32_t mask = 0;
    int32_t chunk_bytes = 0;
    int32_t speed = 100;
    std::string output_file;
    VTAPI_ERRS_INFO error{};
    Switches switches;
    int32_t syntheses = 0;

    // The synthesis thread. Only the caller that set `busy` touches `worker`.
    std::thread worker;
    std::atomic<bool> busy{false};
    std::atomic<bool> cancel{false};
};

namespace {

VTAPI_SPEAKER speakers[] = {
    {"alba", "es+f3", "Spanish, female"},
    {"francisco", "es-419+m3", "Latin-American Spanish, male"},
    {"julie", "en-us+f3", "English, female"},
    {"james", "en+m3", "English, male"},
};
constexpr const char *kSpeakerType = "p16";

// Handles, error records and load counts.
struct Library {
    std::mutex lock;
    int init_count = 0;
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
Library &library()
{
    static Library *const l = new Library;
    return *l;
}

Espeak &espeak()
{
    static Espeak *const e = new Espeak;
    return *e;
}

// The channel whose event callback this thread is running, if any.
thread_local VTAPI_CHANNEL *delivering = nullptr;

[[gnu::format(printf, 3, 0)]] void vformat_error(VTAPI_ERRS_INFO &info, int32_t code,
                                                 const char *fmt, va_list ap)
{
    info.nErr = code;
    (void)std::vsnprintf(info.szMsg, sizeof info.szMsg, fmt, ap); // cut to fit
}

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
    vformat_error(library().error, code, fmt, ap);
    va_end(ap);
    if (ch != nullptr)
        ch->error = library().error;
    return code;
}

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
    for (auto &c : library().channels)
        if (c.get() == h)
            return c.get();
    return nullptr;
}

// Looks `h` up and records the failure when it is not an open handle. Library::lock held.
VTAPI_CHANNEL *channel_locked(VTAPI_HANDLE h)
{
    VTAPI_CHANNEL *ch = find_locked(h);
    if (ch == nullptr)
        fail_locked(nullptr, kInvalidHandle, "invalid handle %p: not created or already released",
                    static_cast<void *>(h));
    return ch;
}

VTAPI_SPEAKER *speaker_of(VTAPI_ENGINE_HANDLE e)
{
    for (VTAPI_SPEAKER &s : speakers)
        if (&s == e)
            return &s;
    return nullptr;
}

int env_int(const char *name)
{
    const char *v = std::getenv(name);
    int n = 0;
    if (v == nullptr || std::from_chars(v, v + std::strlen(v), n).ec != std::errc())
        return 0;
    return n;
}

// Byte offsets of the characters of a UTF-8 text, counted as espeak-ng counts them: a valid
// sequence is one character, and so is each byte that cannot start or continue one.
std::vector<int32_t> character_starts(std::string_view text)
{
    std::vector<int32_t> starts;
    const auto tail = [&](size_t i) {
        return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80;
    };
    size_t i = 0;
    while (i < text.size()) {
        starts.push_back(static_cast<int32_t>(i));
        const auto c = static_cast<unsigned char>(text[i]);
        size_t want = 0;
        if (c >= 0xc0 && c < 0xe0)
            want = 1;
        else if (c >= 0xe0 && c < 0xf0)
            want = 2;
        else if (c >= 0xf0 && c < 0xf8)
            want = 3;
        size_t n = 1;
        while (n <= want && tail(i + n))
            n++;
        i += n;
    }
    starts.push_back(static_cast<int32_t>(text.size()));
    return starts;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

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

// Feeds one synthesis from espeak-ng's callback to a sink. Espeak::lock held throughout.
class Render
{
public:
    Render(std::string_view text, int input_rate, Sink &sink)
        : text_(text), starts_(character_starts(text)), input_rate_(input_rate), sink_(sink)
    {
        soxr_error_t err = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
        soxr_io_spec_t io_nodither = io;
        io_nodither.flags |= SOXR_NO_DITHER; // silence stays silent, output is repeatable
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_ = soxr_create(input_rate, kOutputRate, 1, &err, &io_nodither, &quality, &runtime);
        if (err != nullptr) {
            error_ = std::string("cannot start the resampler: ") + err;
            soxr_delete(soxr_);
            soxr_ = nullptr;
        }
    }
    ~Render() { soxr_delete(soxr_); }
    Render(const Render &) = delete;
    Render &operator=(const Render &) = delete;

    bool ok() const { return soxr_ != nullptr && error_.empty(); }
    bool stopped() const { return stopped_; }
    const std::string &error() const { return error_; }

    // espeak-ng's callback: 0 goes on, 1 stops the synthesis.
    int feed(const short *wav, int count, const espeak_EVENT *events)
    {
        for (const espeak_EVENT *ev = events;
             ev != nullptr && ev->type != espeakEVENT_LIST_TERMINATED; ev++) {
            if (ev->type == espeakEVENT_WORD && !on_word(*ev))
                return stop();
            if (ev->type == espeakEVENT_SENTENCE && !on_sentence(*ev))
                return stop();
        }
        if (wav != nullptr && count > 0 && !resample(wav, static_cast<size_t>(count)))
            return stop();
        return 0;
    }

    // Drains the resampler once espeak-ng is done.
    bool finish() { return resample(nullptr, 0); }

private:
    int stop()
    {
        stopped_ = true;
        return 1;
    }

    int32_t output_sample(const espeak_EVENT &ev) const
    {
        const double at = ev.sample >= 0 ? static_cast<double>(ev.sample)
                                         : ev.audio_position * (input_rate_ / 1000.0);
        return static_cast<int32_t>(std::llround(at * kOutputRate / input_rate_));
    }

    // The byte offset of the 1-based character position `pos`, or -1 outside the text.
    int32_t byte_of(int pos) const
    {
        const auto nchars = static_cast<int>(starts_.size()) - 1;
        if (pos < 1 || pos > nchars)
            return -1;
        return starts_[static_cast<size_t>(pos - 1)];
    }

    bool on_word(const espeak_EVENT &ev)
    {
        // espeak-ng also reports pauses as words of length 0.
        if (ev.length <= 0)
            return true;
        int32_t first = byte_of(ev.text_position);
        if (first < 0)
            return true;
        const auto nchars = static_cast<int>(starts_.size()) - 1;
        const int end_char = std::min(ev.text_position - 1 + ev.length, nchars);
        int32_t last = starts_[static_cast<size_t>(end_char)] - 1;
        // Its positions inside spelled-out numbers can take in a neighbouring space.
        while (first <= last && is_space(text_[static_cast<size_t>(first)]))
            first++;
        while (last >= first && is_space(text_[static_cast<size_t>(last)]))
            last--;
        if (first > last)
            return true;
        return sink_.word(first, last, output_sample(ev));
    }

    bool on_sentence(const espeak_EVENT &ev)
    {
        const int32_t first = byte_of(ev.text_position);
        return first < 0 || sink_.sentence(first, output_sample(ev));
    }

    bool resample(const short *wav, size_t count)
    {
        if (!ok())
            return false;
        size_t done_in = 0;
        do {
            out_.resize(std::max<size_t>(1024, (count - done_in) * kOutputRate / input_rate_ + 64));
            size_t used = 0;
            size_t made = 0;
            const soxr_error_t err =
                soxr_process(soxr_, wav == nullptr ? nullptr : wav + done_in, count - done_in,
                             &used, out_.data(), out_.size(), &made);
            if (err != nullptr) {
                error_ = std::string("resampling failed: ") + err;
                return false;
            }
            done_in += used;
            if (made > 0 && !sink_.audio(out_.data(), made))
                return false;
            // At the end, drain until the resampler has nothing left.
            if (made == 0 && (wav == nullptr || used == 0))
                break;
        } while (wav == nullptr || done_in < count);
        return true;
    }

    std::string_view text_;
    std::vector<int32_t> starts_;
    int input_rate_;
    Sink &sink_;
    soxr_t soxr_ = nullptr;
    std::vector<int16_t> out_;
    std::string error_;
    bool stopped_ = false;
};

int synth_callback(short *wav, int count, espeak_EVENT *events)
{
    Render *r = espeak().current;
    return r == nullptr ? 0 : r->feed(wav, count, events);
}

std::string espeak_message(espeak_ng_STATUS status)
{
    char text[256];
    espeak_ng_GetStatusCodeMessage(status, text, sizeof text);
    return text;
}

// Starts espeak-ng once per process. Espeak::lock held. Returns an error text, empty on success.
std::string start_espeak_locked(bool available[std::size(speakers)])
{
    Espeak &e = espeak();
    if (!e.ready) {
        espeak_ng_InitializePath(nullptr);
        espeak_ng_ERROR_CONTEXT context = nullptr;
        espeak_ng_STATUS status = espeak_ng_Initialize(&context);
        espeak_ng_ClearErrorContext(&context);
        if (status == ENS_OK)
            status = espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, kBufferMs, nullptr);
        if (status != ENS_OK)
            return "espeak-ng could not start: " + espeak_message(status);
        espeak_SetSynthCallback(synth_callback);
        e.rate = espeak_ng_GetSampleRate();
        e.ready = true;
    }
    for (size_t i = 0; i < std::size(speakers); i++) {
        available[i] = espeak_ng_SetVoiceByName(speakers[i].voice) == ENS_OK;
        e.voice = available[i] ? &speakers[i] : nullptr;
    }
    return {};
}

// espeak-ng 1.51 reads a word buffer on its stack beyond what it wrote (Spanish plurals, for one)
// and scans on until it meets a space. On the main thread's stack that happens soon; on another
// thread's the scan can run off the top of the stack. So the stack it is about to use (under 50
// KiB) is filled with spaces, which end the word where it ends, and a run of spaces above its
// frames stops any scan that gets that far.
[[gnu::noinline]] void space_fill_below()
{
    char area[128 * 1024];
    std::memset(area, ' ', sizeof area);
    asm volatile("" : : "r"(area) : "memory");
}

[[gnu::noinline]] espeak_ng_STATUS synthesize_cushioned(const std::string &text)
{
    volatile char cushion[256];
    for (volatile char &c : cushion)
        c = ' ';
    space_fill_below();
    const espeak_ng_STATUS status =
        espeak_ng_Synthesize(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                             espeakCHARS_UTF8 | espeakENDPAUSE, nullptr, nullptr);
    asm volatile("" : : "r"(cushion) : "memory");
    return status;
}

// Speaks `text` into `sink`. Espeak::lock held. Returns an error text, empty on success or when
// the sink stopped the synthesis.
std::string render_locked(std::string_view text, const VTAPI_SPEAKER *speaker, int32_t speed,
                          Sink &sink)
{
    Espeak &e = espeak();
    if (e.voice != speaker) {
        const espeak_ng_STATUS status = espeak_ng_SetVoiceByName(speaker->voice);
        if (status != ENS_OK)
            return std::string("cannot load the voice of ") + speaker->name + ": " +
                   espeak_message(status);
        e.voice = speaker;
    }
    espeak_ng_SetParameter(espeakRATE, kNormalWpm * speed / 100, 0);

    Render render(text, e.rate, sink);
    if (!render.ok())
        return render.error();
    const std::string copy(text); // espeak-ng reads a NUL-terminated text
    e.current = &render;
    const espeak_ng_STATUS status = synthesize_cushioned(copy);
    e.current = nullptr;
    if (render.stopped())
        return render.error();
    if (status != ENS_OK)
        return "espeak-ng could not speak the text: " + espeak_message(status);
    if (!render.finish())
        return render.stopped() ? std::string() : render.error();
    return {};
}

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

// Turns a synthesis into events for the channel's callback.
class EventSink final : public Sink
{
public:
    explicit EventSink(const Job &job) : job_(job) {}

    bool word(int32_t first, int32_t last, int32_t sample) override
    {
        if (job_.switches.no_words)
            return true;
        VTAPI_AUDIO_EVENT ev = record();
        ev.nTextStartOffset = first;
        ev.nTextEndOffset = last;
        ev.nBufferSize = sample;
        ev.nOffsetInStream = sample * 2;
        const auto len =
            std::min<size_t>(static_cast<size_t>(last - first + 1), sizeof ev.szStrValue - 1);
        std::memcpy(ev.szStrValue, job_.text.data() + first, len);
        return deliver(AUDIO_EVENT_WORD_BOUNDARY, ev);
    }

    bool sentence(int32_t first, int32_t sample) override
    {
        VTAPI_AUDIO_EVENT ev = record();
        ev.nTextStartOffset = first;
        ev.nTextEndOffset = first;
        ev.nBufferSize = sample;
        ev.nOffsetInStream = sample * 2;
        return deliver(AUDIO_EVENT_SENTENCE_BOUNDARY, ev);
    }

    bool audio(const int16_t *pcm, size_t count) override
    {
        const auto *bytes = reinterpret_cast<const unsigned char *>(pcm);
        pending_.insert(pending_.end(), bytes, bytes + count * sizeof *pcm);
        const size_t chunk =
            job_.chunk_bytes > 0 ? static_cast<size_t>(job_.chunk_bytes) : pending_.size();
        size_t at = 0;
        bool go_on = true;
        while (go_on && pending_.size() - at >= chunk && chunk > 0) {
            go_on = buffer(pending_.data() + at, chunk);
            at += chunk;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
        return go_on;
    }

    // The audio still held back by the chunk size.
    bool flush() { return pending_.empty() || buffer(pending_.data(), pending_.size()); }

    // Events that carry no text or audio.
    bool signal(int32_t type, int32_t error = 0)
    {
        VTAPI_AUDIO_EVENT ev = record();
        ev.nError = error;
        return deliver(type, ev);
    }

    bool stopped() const { return failed_on_purpose_ || cancelled(); }

    bool fail_on_purpose()
    {
        failed_on_purpose_ = true;
        {
            std::scoped_lock lock(library().lock);
            fail_locked(job_.channel, kFailed, "synthesis failed (QUIREL_VTAPI_FAIL is set)");
        }
        signal(AUDIO_EVENT_FAILURE, kFailed);
        return false;
    }

private:
    VTAPI_AUDIO_EVENT record() const
    {
        VTAPI_AUDIO_EVENT ev{};
        ev.nId = job_.id;
        return ev;
    }

    bool buffer(unsigned char *data, size_t size)
    {
        VTAPI_AUDIO_EVENT ev = record();
        ev.nBufferSize = static_cast<int32_t>(size);
        ev.nOffsetInStream = static_cast<int32_t>(stream_bytes_);
        ev.pFrameBuffer = data;
        stream_bytes_ += size;
        if (!deliver(AUDIO_EVENT_BUFFER, ev))
            return false;
        if (job_.switches.fail_without_end)
            return fail_on_purpose();
        return true;
    }

    bool cancelled() const { return job_.channel->cancel.load(); }

    bool deliver(int32_t type, VTAPI_AUDIO_EVENT &ev)
    {
        if (cancelled())
            return false;
        if (job_.callback != nullptr && (job_.mask & type) != 0) {
            delivering = job_.channel;
            job_.callback(job_.channel, type, &ev);
            delivering = nullptr;
        }
        return !cancelled();
    }

    const Job &job_;
    std::vector<unsigned char> pending_;
    size_t stream_bytes_ = 0;
    bool failed_on_purpose_ = false;
};

void run_synthesis(const Job &job)
{
    pthread_setname_np(pthread_self(), "vtapi-synth");
    VTAPI_CHANNEL *ch = job.channel;
    EventSink sink(job);
    std::string problem;
    if (sink.signal(AUDIO_EVENT_START_INPUT_STREAM) && !job.text.empty()) {
        std::scoped_lock lock(espeak().lock);
        problem = render_locked(job.text, job.speaker, job.speed, sink);
    }
    if (!sink.stopped() && sink.flush() && job.switches.fail_without_end)
        sink.fail_on_purpose(); // a text without audio fails all the same
    if (sink.stopped()) {
        // Cancelled, or failed on purpose: no further events.
        ch->busy = false;
        return;
    }
    if (problem.empty()) {
        sink.signal(AUDIO_EVENT_END_INPUT_STREAM);
    } else {
        {
            std::scoped_lock lock(library().lock);
            fail_locked(ch, kFailed, "%s", problem.c_str());
        }
        sink.signal(AUDIO_EVENT_FAILURE, kFailed);
    }
    // The synthesis is over for the caller once its last event arrives: from there on the
    // channel takes the next one.
    ch->busy = false;
    sink.signal(AUDIO_EVENT_BUFFER_END);
}

// A WAV file (16000 Hz, mono, 16-bit) whose sizes are written when it is complete.
class WavFile
{
public:
    explicit WavFile(const std::string &path) : path_(path), file_(std::fopen(path.c_str(), "wb"))
    {
        if (file_ != nullptr)
            write_header(0);
    }
    ~WavFile()
    {
        // Unfinished: no file rather than a broken one.
        if (file_ != nullptr) {
            (void)std::fclose(file_);
            (void)std::remove(path_.c_str());
        }
    }
    WavFile(const WavFile &) = delete;
    WavFile &operator=(const WavFile &) = delete;

    bool ok() const { return file_ != nullptr && ok_; }

    bool append(const int16_t *pcm, size_t count)
    {
        bytes_.resize(count * 2);
        for (size_t i = 0; i < count; i++) {
            const auto v = static_cast<uint16_t>(pcm[i]);
            bytes_[2 * i] = static_cast<unsigned char>(v & 0xff);
            bytes_[2 * i + 1] = static_cast<unsigned char>(v >> 8);
        }
        put(bytes_.data(), bytes_.size());
        data_bytes_ += bytes_.size();
        return ok();
    }

    // Writes the final sizes and closes; false (and no file) on any write error.
    bool finish()
    {
        if (file_ == nullptr)
            return false;
        if (ok_ && data_bytes_ > 0xffffffffu - 36)
            ok_ = false;
        if (ok_ && std::fseek(file_, 0, SEEK_SET) == 0)
            write_header(static_cast<uint32_t>(data_bytes_));
        else
            ok_ = false;
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!(ok_ && closed)) {
            (void)std::remove(path_.c_str());
            return false;
        }
        return true;
    }

private:
    void put(const void *data, size_t size)
    {
        if (ok_ && std::fwrite(data, 1, size, file_) != size)
            ok_ = false;
    }
    void put16(uint16_t v)
    {
        const unsigned char b[2] = {static_cast<unsigned char>(v & 0xff),
                                    static_cast<unsigned char>(v >> 8)};
        put(b, 2);
    }
    void put32(uint32_t v)
    {
        put16(static_cast<uint16_t>(v & 0xffff));
        put16(static_cast<uint16_t>(v >> 16));
    }
    void write_header(uint32_t data_bytes)
    {
        put("RIFF", 4);
        put32(36 + data_bytes);
        put("WAVEfmt ", 8);
        put32(16);
        put16(1); // PCM
        put16(1); // mono
        put32(kOutputRate);
        put32(kOutputRate * 2);
        put16(2);
        put16(16);
        put("data", 4);
        put32(data_bytes);
    }

    std::string path_;
    FILE *file_;
    bool ok_ = true;
    size_t data_bytes_ = 0;
    std::vector<unsigned char> bytes_;
};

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

// Copies the text of a call: `length` bytes, or up to the NUL when -1.
bool take_text(const char *text, int32_t length, std::string &out)
{
    if (text == nullptr || length < -1)
        return false;
    const size_t n = length == -1 ? std::strlen(text) : strnlen(text, static_cast<size_t>(length));
    out.assign(text, n);
    return true;
}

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
    for (auto &c : channels) {
        c->cancel = true;
        if (c->worker.joinable())
            c->worker.join();
    }
}

} // namespace

extern "C" {

int32_t VTAPI_Init(const char *szLibraryPath)
{
    struct stat st {
    };
    if (szLibraryPath == nullptr || stat(szLibraryPath, &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::scoped_lock lock(library().lock);
        fail_engine_locked(kInvalidParam, "VTAPI_Init: library path \"%s\" is not a directory",
                           szLibraryPath == nullptr ? "(null)" : szLibraryPath);
        return kInvalidParam;
    }
    if (delivering != nullptr) {
        std::scoped_lock lock(library().lock);
        fail_engine_locked(kInCallback, "VTAPI_Init: not allowed from the event callback");
        return kInCallback;
    }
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
    library().init_count++;
    set_ok(library().error);
    return VTAPI_SUCCESS;
}

int32_t VTAPI_Exit(void)
{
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
        if (--lib.init_count == 0) {
            closing = std::move(lib.channels);
            lib.channels.clear();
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
    ch->switches.busy_answers = env_int("QUIREL_VTAPI_BUSY");
    ch->switches.fail_without_end = env_int("QUIREL_VTAPI_FAIL") != 0;
    ch->switches.no_words = env_int("QUIREL_VTAPI_NO_WORDS") != 0;
    set_ok(ch->error);
    lib.channels.push_back(std::move(ch));
    set_ok(lib.error);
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
        if (delivering != nullptr)
            return fail_locked(ch, kInCallback,
                               "VTAPI_ReleaseHandle: not allowed from the event callback");
        auto &all = library().channels;
        const auto it =
            std::find_if(all.begin(), all.end(), [&](const auto &c) { return c.get() == ch; });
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
    if (!s->available) {
        fail_engine_locked(kFailed,
                           "VTAPI_LoadEngine: the voice data of %s (espeak-ng \"%s\") is not "
                           "installed",
                           s->name, s->voice);
        return kFailed;
    }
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
    if (nEventMask < 0 || (nEventMask & ~AUDIO_EVENT_ALL) != 0)
        return fail_locked(ch, kInvalidParam, "VTAPI_SetEvent: invalid event mask %d", nEventMask);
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
        if (delivering != nullptr)
            return fail_locked(ch, kInCallback,
                               "VTAPI_SynthesizeAsync: not allowed from the event callback");
        if (ch->switches.busy_answers > 0) {
            ch->switches.busy_answers--;
            return fail_locked(ch, VTAPI_NOT_SUPPORTED_ERROR,
                               "VTAPI_SynthesizeAsync: busy (QUIREL_VTAPI_BUSY is set)");
        }
        if (nTextFormat != TEXT_FORMAT_UTF8)
            return fail_locked(ch, kInvalidParam,
                               "VTAPI_SynthesizeAsync: text format %d is not supported",
                               nTextFormat);
        if (!take_text(szText, nTextLength, job.text))
            return fail_locked(ch, kInvalidParam, "VTAPI_SynthesizeAsync: no text");
        if (ch->speaker == nullptr || ch->speaker->loads == 0)
            return fail_locked(ch, kNotLoaded, "VTAPI_SynthesizeAsync: no speaker loaded");
        bool idle = false;
        if (!ch->busy.compare_exchange_strong(idle, true))
            return fail_locked(ch, VTAPI_NOT_SUPPORTED_ERROR,
                               "VTAPI_SynthesizeAsync: a synthesis is already running on this "
                               "handle");
        job.channel = ch;
        job.speaker = ch->speaker;
        job.speed = ch->speed;
        job.callback = ch->callback;
        job.mask = ch->mask;
        job.chunk_bytes = ch->chunk_bytes;
        job.id = ++ch->syntheses;
        job.switches = ch->switches;
        set_ok(ch->error);
    }
    // The previous synthesis has sent its last event; its thread is ending.
    if (ch->worker.joinable())
        ch->worker.join();
    ch->cancel = false;
    std::error_code failure;
    try {
        ch->worker = std::thread([job = std::move(job)] { run_synthesis(job); });
    } catch (const std::system_error &e) {
        failure = e.code();
    }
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
    const std::string path = szFileName;
    if (!writable_directory_of(path))
        return fail_locked(ch, kFileError,
                           "VTAPI_SetOutputFile: cannot write \"%s\": its directory is missing or "
                           "not writable",
                           szFileName);
    ch->output_file = path;
    set_ok(ch->error);
    return VTAPI_SUCCESS;
}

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
        WavFile wav(path);
        if (!wav.ok()) {
            problem = "cannot create \"" + path + "\": " + std::strerror(errno);
        } else {
            FileSink sink(wav);
            std::scoped_lock lock(espeak().lock);
            problem = render_locked(text, speaker, speed, sink);
            if (problem.empty() && !wav.finish())
                problem = "cannot write \"" + path + "\"";
        }
    }
    ch->busy = false;
    std::scoped_lock lock(library().lock);
    if (!problem.empty())
        return fail_locked(ch, kFileError, "VTAPI_TextToFile: %s", problem.c_str());
    set_ok(ch->error);
    return VTAPI_SUCCESS;
}

VTAPI_ERRS_INFO VTAPI_GetLastErrorInfo(VTAPI_HANDLE hVTAPI)
{
    std::scoped_lock lock(library().lock);
    if (hVTAPI == nullptr)
        return library().error;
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

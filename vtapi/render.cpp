// espeak-ng behind the stand-in: starting it, speaking a text into a sink with its audio
// resampled to 16000 Hz and its word positions (characters) turned into byte offsets of the
// UTF-8 text.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <espeak-ng/espeak_ng.h>
#include <soxr.h>

#include "stand_in.h"

namespace stand_in {

namespace {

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

} // namespace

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

namespace {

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

} // namespace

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

namespace {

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

} // namespace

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

} // namespace stand_in

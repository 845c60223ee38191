// One asynchronous synthesis into a WAV file and a word-timing file, driven by the engine's
// events: the word-timing adaptor of the reader module and locutor share it. Thread-bound: one
// synthesis at a time per instance; only on_event runs on the engine's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

#include "vtapi.h"

// The bytes `first` through `last` of `text`, cut to the text whatever the engine reported.
std::string word_at(const std::string &text, int32_t first, int32_t last);
// One word-timing line: the word's end in seconds (`sample` at 16000 Hz) and the word, twice.
void write_timing_line(FILE *utt, int32_t sample, const std::string &word);

class TimedSynthesis
{
public:
    // What differs between its users: how often the end is polled, which line marks it, the
    // pause after it, how long a busy engine is asked again, and whether the events that carry
    // no data are traced.
    struct Pace {
        useconds_t poll_us;
        const char *end_line; // null: none
        useconds_t pause_us;
        int busy_tries;
        useconds_t busy_retry_us;
        bool trace_stream_events;
    };

    enum class Outcome { spoken, failed, shut_down };

    explicit TimedSynthesis(const Pace &pace) : pace_(pace) {}
    TimedSynthesis(const TimedSynthesis &) = delete;
    TimedSynthesis &operator=(const TimedSynthesis &) = delete;

    // The text to speak, the WAV file to create at its first audio, and the word-timing file:
    // `utt_file` already open, or else `utt_name` opened at the first word (nothing when empty).
    void prepare(const char *text, const char *wav_name, const char *utt_name, FILE *utt_file);
    // Speaks `text` on `handle` and returns once both files are complete. `events`, when not
    // null, is registered first. shut_down: the engine refused the synthesis and has been shut
    // down with the handle.
    Outcome run(VTAPI_HANDLE handle, const char *text, VTAPI_CALLBACK events);
    // The engine's event callback's body; `pParam` is a VTAPI_AUDIO_EVENT.
    void on_event(int32_t nValue, void *pParam);
    // Closes the word-timing file if it is still open.
    void close_utt();
    // The WAV file's name as prepared (stable until the next prepare).
    char *wav_name() { return wav_name_.data(); }

private:
    void close_files_locked();
    bool wait_for_files();

    const Pace pace_;
    // Written by the engine's thread, polled by the caller's.
    std::atomic<int32_t> last_event_{0};
    std::atomic<FILE *> wav_{nullptr};
    std::atomic<FILE *> utt_{nullptr};
    std::atomic<bool> failed_{false}; // AUDIO_EVENT_FAILURE in this synthesis

    // Written by the caller before the synthesis starts, read by the callback; `files` orders
    // the two and keeps a caller that gives up from closing a file under the callback's feet.
    std::mutex files_;
    std::string text_;
    std::string wav_name_;
    std::string utt_name_;
    std::string word_;
    bool abandoned_ = false; // the caller gave up: the synthesis's late events are ignored
    std::atomic<bool> wav_failed_{false}; // the WAV file could not be written completely
};

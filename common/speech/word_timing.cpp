#include "word_timing.h"

#include <algorithm>
#include <chrono>

#include "support/no_follow.h"
#include "support/trace.h"
#include "vtapi_session.h"
#include "wave_generator.h"

namespace {

constexpr int32_t kSampleRate = 16000;
// After a failure the engine may never end the synthesis: how long to wait for its end past the
// pause before closing the files here.
constexpr auto kFailureGrace = std::chrono::seconds(2);

bool synthesis_ended(int32_t event)
{
    return event == AUDIO_EVENT_END_INPUT_STREAM || event == AUDIO_EVENT_BUFFER_END ||
           event == AUDIO_EVENT_FAILURE;
}

} // namespace

std::string word_at(const std::string &text, int32_t first, int32_t last)
{
    const auto size = static_cast<int64_t>(text.size());
    const int64_t from = std::clamp<int64_t>(first, 0, size);
    const int64_t to = std::clamp<int64_t>(int64_t{last} + 1, from, size);
    return text.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

void write_timing_line(FILE *utt, int32_t sample, const std::string &word)
{
    const float seconds = static_cast<float>(sample) / kSampleRate;
    (void)std::fprintf(utt, "%9.9f 100 %s 100 %s\n", seconds, word.c_str(), word.c_str());
}

void TimedSynthesis::prepare(const char *text, const char *wav_name, const char *utt_name,
                             FILE *utt_file)
{
    std::scoped_lock lock(files_);
    text_ = vtapi_session::or_empty(text);
    wav_name_ = vtapi_session::or_empty(wav_name);
    utt_name_ = vtapi_session::or_empty(utt_name);
    utt_ = utt_file;
    abandoned_ = false;
    wav_failed_ = false;
}

TimedSynthesis::Outcome TimedSynthesis::run(VTAPI_HANDLE handle, const char *text,
                                            VTAPI_CALLBACK events)
{
    text = vtapi_session::or_empty(text);
    if (VTAPI_SetOutputBuffer(handle, 0) != 0) {
        trace_out("[Error] SetOutputBuffer : %s, %s\r\n", VTAPI_GetLastErrorInfo(nullptr).szMsg,
                  VTAPI_GetLastErrorInfo(handle).szMsg);
        vtapi_session::shut_down(handle);
        return Outcome::shut_down;
    }
    if (events != nullptr && VTAPI_SetEvent(handle, events, AUDIO_EVENT_ALL) < 0)
        trace_out("VTAPI ERROR : %s\n", VTAPI_GetLastErrorInfo(handle).szMsg);

    // The last event of the previous synthesis must not end this one's wait.
    last_event_ = 0;
    failed_ = false;
    int32_t result = VTAPI_NOT_SUPPORTED_ERROR;
    for (int tries = 0; tries < pace_.busy_tries; tries++) {
        if (tries > 0)
            usleep(pace_.busy_retry_us);
        result = VTAPI_SynthesizeAsync(handle, text, -1, TEXT_FORMAT_UTF8, -1);
        if (result != VTAPI_NOT_SUPPORTED_ERROR)
            break;
    }
    if (result != 0) {
        trace_out("[Error] SynthesizeAsync : %s, %s\r\n", VTAPI_GetLastErrorInfo(nullptr).szMsg,
                  VTAPI_GetLastErrorInfo(handle).szMsg);
        vtapi_session::shut_down(handle);
        return Outcome::shut_down;
    }

    while (!synthesis_ended(last_event_.load()))
        usleep(pace_.poll_us);
    if (pace_.end_line != nullptr)
        trace_out("%s", pace_.end_line);
    if (pace_.pause_us > 0)
        usleep(pace_.pause_us);
    if (!wait_for_files() || failed_ || wav_failed_)
        return Outcome::failed;
    return Outcome::spoken;
}

// Waits for both files to be closed by AUDIO_EVENT_BUFFER_END; after a failure only for a while,
// then closes them here. False when it had to give up.
bool TimedSynthesis::wait_for_files()
{
    const auto deadline = std::chrono::steady_clock::now() + kFailureGrace;
    for (std::atomic<FILE *> *fd : {&utt_, &wav_}) {
        while (fd->load() != nullptr) {
            if (failed_ && std::chrono::steady_clock::now() >= deadline) {
                std::scoped_lock lock(files_);
                abandoned_ = true;
                close_files_locked();
                return false;
            }
            usleep(pace_.poll_us);
        }
    }
    return true;
}

// `files_` held.
void TimedSynthesis::close_files_locked()
{
    // A timing file that cannot be flushed only loses lines; the WAV file reached the disk at its
    // last append's seek, header included.
    if (FILE *utt = utt_.exchange(nullptr))
        (void)std::fclose(utt);
    if (FILE *wav = wav_.exchange(nullptr))
        (void)std::fclose(wav);
}

void TimedSynthesis::close_utt()
{
    std::scoped_lock lock(files_);
    if (FILE *utt = utt_.exchange(nullptr))
        (void)std::fclose(utt);
}

void TimedSynthesis::on_event(int32_t nValue, void *pParam)
{
    if (pParam == nullptr)
        return;
    VTAPI_AUDIO_EVENT event = *static_cast<const VTAPI_AUDIO_EVENT *>(pParam);
    event.szStrValue[sizeof event.szStrValue - 1] = '\0';
    std::scoped_lock lock(files_);
    if (abandoned_)
        return;
    switch (nValue) {
    case AUDIO_EVENT_START_INPUT_STREAM:
        if (pace_.trace_stream_events)
            trace_out(" AUDIO_EVENT_START_INPUT_STREAM\r\n");
        break;
    case AUDIO_EVENT_END_INPUT_STREAM:
        if (pace_.trace_stream_events)
            trace_out(" AUDIO_EVENT_END_INPUT_STREAM\r\n");
        break;
    case AUDIO_EVENT_VOICE_CHANGE:
        if (pace_.trace_stream_events)
            trace_out(" Voice Change\r\n");
        break;
    case AUDIO_EVENT_TTS_MARK:
        if (pace_.trace_stream_events)
            trace_out("Mark[%d][%s][%d][%d]\r\n", event.nTextStartOffset, event.szStrValue,
                      event.nOffsetInStream, event.nOffsetInBuffer);
        break;
    case AUDIO_EVENT_WORD_BOUNDARY: {
        word_ = word_at(text_, event.nTextStartOffset, event.nTextEndOffset);
        FILE *utt = utt_.load();
        if (utt == nullptr && !utt_name_.empty()) {
            // The timing files live in world-writable /tmp: never written through a link.
            utt = fopen_no_follow(utt_name_.c_str(), "w+");
            if (utt == nullptr)
                trace_out("No pude abrir bien el archivo utt");
            utt_ = utt;
        }
        if (utt != nullptr)
            write_timing_line(utt, event.nBufferSize, word_);
        break;
    }
    case AUDIO_EVENT_BUFFER: {
        // After a write error (its line printed) the rest of the audio is dropped: the file is
        // incomplete, and this synthesis fails.
        if (wav_failed_)
            break;
        FILE *wav = wav_.load();
        if (wav == nullptr) {
            wav = wave_init(wav_name_.c_str(), kSampleRate);
            wav_ = wav;
            wav_failed_ = wav == nullptr;
        }
        if (wav != nullptr && event.pFrameBuffer != nullptr && event.nBufferSize > 0 &&
            !wave_append(wav, reinterpret_cast<const char *>(event.pFrameBuffer),
                         event.nBufferSize))
            wav_failed_ = true;
        break;
    }
    case AUDIO_EVENT_BUFFER_END:
        trace_out(" AUDIO_EVENT_BUFFER_END\r\n");
        close_files_locked();
        break;
    case AUDIO_EVENT_FAILURE:
        trace_out(" AUDIO_EVENT_FAILURE : %d\r\n", event.nError);
        failed_ = true;
        break;
    default:
        break;
    }
    last_event_ = nValue;
}

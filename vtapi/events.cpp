// The events of one asynchronous synthesis, delivered on its own thread.
#include <algorithm>
#include <cstring>
#include <pthread.h>

#include "stand_in.h"

namespace stand_in {

namespace {

// Turns a synthesis into events for the channel's callback.
class EventSink final : public Sink
{
public:
    explicit EventSink(const Job &job) : job_(job) {}

    bool word(int32_t first, int32_t last, int32_t sample) override
    {
        // Returning true skips the event but lets the synthesis go on; false would stop it.
        if (job_.switches.no_words)
            return true;
        VTAPI_AUDIO_EVENT ev = record();
        ev.nTextStartOffset = first;
        ev.nTextEndOffset = last;
        ev.nBufferSize = sample;
        // Samples are 16-bit mono, two bytes each: sample 8000, half a second in, is byte 16000 of
        // the stream.
        ev.nOffsetInStream = sample * 2;
        // Both offsets are inclusive, hence the + 1: 6 to 10 is 5 bytes. Longer words are cut to
        // leave the last byte of the zeroed record as terminator.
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
        // Without a chunk size, everything pending goes out as one buffer. With 1000 and 2500
        // bytes pending, two buffers go out and 500 bytes wait for more audio or for flush(). The
        // `chunk > 0` test keeps an empty block from looping forever.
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

    // Returns false so that buffer() can pass it on as a stop. The library lock is dropped before
    // the event goes out, so the callback does not run under it.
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
        // Points into `pending_`, which audio() erases from afterwards, so the callback may use
        // the data only until it returns.
        ev.pFrameBuffer = data;
        stream_bytes_ += size;
        if (!deliver(AUDIO_EVENT_BUFFER, ev))
            return false;
        if (job_.switches.fail_without_end)
            return fail_on_purpose();
        return true;
    }

    bool cancelled() const { return job_.channel->cancel.load(); }

    // Cancellation is checked again after the callback, which may itself have led to it. An event
    // the mask leaves out still counts as delivered.
    bool deliver(int32_t type, VTAPI_AUDIO_EVENT &ev)
    {
        if (cancelled())
            return false;
        if (job_.callback != nullptr && (job_.mask & type) != 0) {
            // Marks this thread as inside the channel's callback for exactly the length of the
            // call.
            delivering = job_.channel;
            job_.callback(job_.channel, type, &ev);
            delivering = nullptr;
        }
        return !cancelled();
    }

    // Held by reference, so the job must outlive the sink.
    const Job &job_;
    std::vector<unsigned char> pending_;
    size_t stream_bytes_ = 0;
    bool failed_on_purpose_ = false;
};

} // namespace

void run_synthesis(const Job &job)
{
    pthread_setname_np(pthread_self(), "vtapi-synth");
    VTAPI_CHANNEL *ch = job.channel;
    EventSink sink(job);
    std::string problem;
    // An empty text skips the rendering but still gets its start and end events.
    if (sink.signal(AUDIO_EVENT_START_INPUT_STREAM) && !job.text.empty()) {
        std::scoped_lock lock(espeak().lock);
        problem = render_locked(job.text, job.speaker, job.speed, sink);
    }
    // With the switch on, buffer() fails the synthesis itself and flush() returns false, so this
    // second call is reached only when no audio was pending and the failure is reported once.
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

} // namespace stand_in

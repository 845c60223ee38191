// The streaming side of the video nodes: buffers, their queue (owned by the file that
// requested them), the frame thread, and the request dispatch of a video node.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <sys/mman.h>

#include "frames.h"
#include "model.h"

namespace emu {

namespace {

// The queued and done lists hold indices into bufs, so they are emptied together with it; a stale
// index would point past the end. Unmapping comes first, but the order of the two calls is free,
// since a mapping outlives its descriptor.
void free_buffers(Video &v)
{
    for (Video::Buf &b : v.bufs) {
        if (b.map != nullptr)
            munmap(b.map, b.length);
        if (b.memfd >= 0)
            real().close(b.memfd);
    }
    v.bufs.clear();
    v.queued.clear();
    v.done.clear();
}

// The signaled flag pairs each read here with the one write made in deliver, so signal_fd is read
// only when something was written to it.
void clear_signal(Video &v)
{
    if (v.signaled && v.owner) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = read(v.owner->signal_fd, &count, sizeof count);
    }
    v.signaled = false;
}

// What the sensor's controls make of the picture now. Automatic exposure and gain settle on
// the default brightness; manual values scale it, and a gain above its default adds grain.
Picture picture_now(const Video &v)
{
    Picture p;
    // Bytes left over at the end of each line once the pixels are counted, so the rendered picture
    // has the same line length the node reports.
    p.pad = bytesperline(v) - static_cast<uint32_t>(line_bytes(v.pixfmt, v.width));
    Sensor *s = v.source;
    // Without a sensor there are no controls to follow, and the picture keeps its defaults apart
    // from the padding.
    if (s == nullptr)
        return p;
    int32_t value = 0;
    int32_t exposure_auto = V4L2_EXPOSURE_AUTO;
    control_value(*s, V4L2_CID_EXPOSURE_AUTO, &exposure_auto);
    // Exposure counts only in manual mode. A value of 500 against a default of 1000 halves the
    // brightness; a default of zero or less leaves it alone.
    if (exposure_auto == V4L2_EXPOSURE_MANUAL && control_value(*s, V4L2_CID_EXPOSURE, &value)) {
        const int32_t def = control_default(*s, V4L2_CID_EXPOSURE);
        p.brightness *= def > 0 ? float(value) / float(def) : 1.0f;
    }
    int32_t autogain = 1;
    control_value(*s, V4L2_CID_AUTOGAIN, &autogain);
    // The call serves as a test for which of the two gain controls answers; the value itself is
    // read again below.
    const uint32_t gain_id =
        control_value(*s, V4L2_CID_GAIN, &value) ? V4L2_CID_GAIN : V4L2_CID_ANALOGUE_GAIN;
    // Since autogain starts as 1, gain is ignored unless the control reports 0.
    if (autogain == 0 && control_value(*s, gain_id, &value)) {
        const int32_t def = control_default(*s, gain_id);
        const float factor = def > 0 ? float(value) / float(def) : 1.0f;
        p.brightness *= factor;
        // At four times the default gain the noise is 3 * (4 - 1) = 9; the cap of 40 is reached a
        // little above fourteen times.
        if (factor > 1.0f)
            p.noise = std::min(40.0f, 3.0f * (factor - 1.0f));
    }
    // Distance from the sharp position in either direction blurs alike: 320 steps away gives 10,
    // less than 32 gives none, and 512 or more gives the full 16.
    if (control_value(*s, V4L2_CID_FOCUS_ABSOLUTE, &value))
        p.blur = std::min(16, std::abs(value - focus_sharp) / 32);
    // Coarse steps: a picture is rendered again only when it visibly changes.
    p.brightness = std::round(p.brightness * 64.0f) / 64.0f;
    p.noise = std::round(p.noise);
    return p;
}

// Renders the frames again when the sensor's settings changed the picture.
void follow_controls(Video &v)
{
    // A scene's frames are rendered by the frame thread, each before it is delivered.
    if (v.meta || scene_on())
        return;
    const Picture now = picture_now(v);
    // The empty check matters at stream start: stream_on clears the frame so that a new size or
    // pixel format is rendered even though the picture settings are the same.
    if (now == v.picture && !v.frame.empty())
        return;
    v.picture = now;
    v.frame = render(v.pixfmt, v.width, v.height, now);
    // The second, blurred rendering is made only when frames are listed for it; deliver then picks
    // between the two without rendering. A picture already blurred beyond 8 keeps its stronger
    // blur.
    if (*env("QUIREL_EMU_BLUR_FRAMES") != '\0') {
        Picture shaken = now;
        shaken.blur = std::max(shaken.blur, 8);
        v.blurred = render(v.pixfmt, v.width, v.height, shaken);
    } else {
        v.blurred.clear();
    }
}

// Fills the oldest queued buffer, moves it to the done list and wakes the readers. It must run
// with the lock held, because the request handlers change the same lists.
void deliver(Video &v)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const timeval now{ts.tv_sec, ts.tv_nsec / 1000};
    // The sequence advances before the queue is checked, so a dropped frame leaves a gap the
    // reader can see. If two frames are dropped at the start, the first one delivered has sequence
    // 2 but stream_frame 0.
    const uint32_t sequence = v.sequence++;
    if (v.queued.empty())
        return; // no buffer: the frame is dropped, as hardware does
    follow_controls(v);
    const uint32_t index = v.queued.front();
    v.queued.pop_front();
    Video::Buf &b = v.bufs[index];
    // The buffer's length was fixed at REQBUFS, so the smaller of the two sizes keeps the copy
    // inside the buffer.
    const uint32_t size = std::min<uint32_t>(sizeimage(v), b.length);
    const std::string frame_number = std::to_string(v.stream_frame++);
    // Blank frames win over blurred ones and still use up a frame number, so listed numbers count
    // from 0 at the first delivered frame, blank or not.
    if (v.blank_left > 0) {
        --v.blank_left;
        memset(b.map, 0, size);
    } else if (!v.blurred.empty() && listed("QUIREL_EMU_BLUR_FRAMES", frame_number)) {
        memcpy(b.map, v.blurred.data(), std::min<size_t>(size, v.blurred.size()));
    } else {
        memcpy(b.map, v.frame.data(), std::min<size_t>(size, v.frame.size()));
    }
    b.bytesused = size;
    // Only the reported size is halved; the whole picture is already in the buffer. A frame of
    // 614400 bytes is announced as 307200.
    if (v.partial_left > 0) {
        --v.partial_left;
        b.bytesused = size / 2;
    }
    b.sequence = sequence;
    b.timestamp = now;
    b.state = Video::Buf::done;
    v.done.push_back(index);
    // One write stands for however many frames are waiting. The flag stays set until clear_signal
    // reads it back, so signal_fd remains readable while the done list has entries.
    if (!v.signaled && v.owner) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t w = write(v.owner->signal_fd, &one, sizeof one);
        v.signaled = true;
    }
    cond().notify_all();
}

// Ticks once per frame interval until stop is set. The lock is held throughout except while
// waiting for the next tick and while rendering a scene.
void *frame_thread(void *arg)
{
    auto &v = *static_cast<Video *>(arg);
    Lock lock(mutex());
    auto next = std::chrono::steady_clock::now();
    // An interval of 1/30 gives 33333333 ns. The two lower bounds of 1 prevent a division by zero
    // and a period of zero.
    const auto period = std::chrono::nanoseconds(std::max<uint64_t>(
        1, uint64_t(1e9) * v.interval.numerator / std::max<uint32_t>(1, v.interval.denominator)));
    while (!v.stop) {
        // The deadline moves on from the previous deadline, not from the current time, so time
        // spent rendering doesn't add up to drift. After a late tick the next wait is shorter or
        // returns at once.
        next += period;
        // The condition is shared with the readers in dqbuf; the predicate sends the thread back
        // to waiting when a wakeup wasn't meant for it.
        cond().wait_until(lock, next, [&] { return v.stop; });
        if (v.stop)
            break;
        // Rendering is skipped when its result would not be used: with no buffer queued the frame
        // is dropped, and a blank frame is zeroed anyway.
        if (!v.stalled && scene_on() && !v.meta && !v.queued.empty() && v.blank_left == 0) {
            // A scene changes with every frame: render it without holding up the other
            // requests, which wait on the same lock.
            const uint32_t code = v.pixfmt, width = v.width, height = v.height;
            // The settings and sequence are copied while the lock is still held, because the
            // rendering below must not touch the shared state.
            const Picture picture = picture_now(v);
            const uint32_t sequence = v.sequence;
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            lock.unlock();
            std::vector<uint8_t> frame =
                render_scene(code, width, height, picture, ts.tv_sec + ts.tv_nsec * 1e-9, sequence);
            lock.lock();
            // stream_off may have set stop while the lock was free, so it is checked again before
            // anything is stored or delivered.
            if (v.stop)
                break;
            v.frame = std::move(frame);
            v.picture = picture;
        }
        // A stalled stream keeps ticking, but neither delivers frames nor advances the sequence.
        if (!v.stalled)
            deliver(v);
    }
    return nullptr;
}

void set_pipeline_streaming(Video &v, bool on)
{
    if (v.source != nullptr)
        v.source->streaming = on;
    if (v.bridge != nullptr)
        v.bridge->streaming = on;
}

// Returns every buffer to the dequeued state, streaming or not: the queue is back where
// REQBUFS left it.
void stream_off(Video &v, Lock &lock)
{
    // Buffers can be queued before STREAMON, so they are handed back even when no thread ever ran.
    if (!v.streaming) {
        v.queued.clear();
        v.done.clear();
        for (Video::Buf &b : v.bufs)
            b.state = Video::Buf::dequeued;
        clear_signal(v);
        return;
    }
    v.stop = true;
    cond().notify_all();
    // Threads don't survive a fork: in a child process there is nothing to join, and only the
    // process that started the thread waits for it. The lock has to be released for the join,
    // since the thread needs it to see stop and leave.
    if (v.thread_pid == getpid()) {
        lock.unlock();
        pthread_join(v.thread, nullptr);
        lock.lock();
    }
    v.streaming = false;
    // Reset only after the join; clearing it sooner could let the thread miss the request to stop.
    v.stop = false;
    // Must come before the two pointers are cleared, as it reaches the sensor and bridge through
    // them.
    set_pipeline_streaming(v, false);
    v.source = nullptr;
    v.bridge = nullptr;
    v.queued.clear();
    v.done.clear();
    for (Video::Buf &b : v.bufs)
        b.state = Video::Buf::dequeued;
    clear_signal(v);
    // Wakes readers blocked in dqbuf, which then find the stream off and return EINVAL.
    cond().notify_all();
}

bool same_format(const PadFormat &a, const PadFormat &b)
{
    return a.code == b.code && a.width == b.width && a.height == b.height;
}

// The pipeline only runs when every link into the node is enabled and each end sends what
// the next one expects: the sensor what the bridge's sink is set to, the bridge's source
// what the capture node is set to. Nothing is adjusted on the way, as on the hardware.
int validate_pipeline(Video &v)
{
    // Stays null when the sensor feeds the node directly; then the sensor's own format is compared
    // with the node's.
    Bridge *bridge = nullptr;
    Sensor *s = upstream(v, &bridge);
    if (s == nullptr)
        return fail(EPIPE);
    PadFormat sent = s->fmt;
    if (bridge != nullptr) {
        if (!same_format(bridge->fmts.front(), s->fmt)) {
            log_line("%s STREAMON refused: %s sends 0x%04x %ux%u, bridge sink 0x%04x %ux%u\n",
                     v.name.c_str(), s->name.c_str(), s->fmt.code, s->fmt.width, s->fmt.height,
                     bridge->fmts.front().code, bridge->fmts.front().width,
                     bridge->fmts.front().height);
            return fail(EPIPE);
        }
        // From here on the bridge's output counts, which may differ from what the sensor sends.
        sent = bridge->fmts.back();
    }
    // The pad carries a bus code and the node a pixel format, so the code is translated before the
    // two are compared.
    if (pix_of_bus(sent.code) != v.pixfmt || sent.width != v.width || sent.height != v.height) {
        log_line("%s STREAMON refused: 0x%04x %ux%u arrives, node set to %ux%u\n", v.name.c_str(),
                 sent.code, sent.width, sent.height, v.width, v.height);
        return fail(EPIPE);
    }
    // Stored only once every check has passed; stream_on and picture_now rely on these pointers.
    v.source = s;
    v.bridge = bridge;
    return 0;
}

int stream_on(Video &v)
{
    if (v.bufs.empty())
        return fail(EINVAL);
    // A repeated STREAMON succeeds without starting a second thread or resetting the counters.
    if (v.streaming)
        return 0;
    // The flag is read and cleared in one go, so a later start without a new mode switch gets no
    // blank frames from it.
    bool switched = v.mode_switched;
    v.mode_switched = false;
    if (v.meta) {
        v.interval = {1, 30};
    } else if (v.own_modes) {
        const Mode *m = exact_mode(v.modes, v.pixfmt, v.width, v.height);
        v.interval = m != nullptr ? m->intervals[0] : v4l2_fract{1, 30};
    } else {
        if (validate_pipeline(v) == -1)
            return -1;
        // validate_pipeline has just set the source, so it can be used without a check.
        v.interval = v.source->interval;
        set_pipeline_streaming(v, true);
        switched = switched || v.source->mode_switched;
        v.source->mode_switched = false;
    }
    // follow_controls does nothing for a metadata node, so its zeroed frame is prepared here once
    // for the whole stream.
    if (v.meta) {
        v.frame.assign(sizeimage(v), 0);
        v.blurred.clear();
    } else {
        v.frame.clear();
        follow_controls(v);
    }
    v.stream_frame = 0;
    v.sequence = 0;
    // Blank frames follow only a mode switch, on the node or its sensor, while partial frames come
    // after every start that asks for them.
    v.blank_left = switched ? env_long("QUIREL_EMU_BLANK_FRAMES", 0) : 0;
    v.partial_left = env_long("QUIREL_EMU_PARTIAL_FRAMES", 0);
    v.stop = false;
    v.streaming = true;
    v.thread_pid = getpid();
    // The new thread first takes the lock the caller holds, so it can't see half-set state. If it
    // can't be created, the streaming marks set above are taken back.
    if (pthread_create(&v.thread, nullptr, frame_thread, &v) != 0) {
        v.streaming = false;
        set_pipeline_streaming(v, false);
        return fail(ENOMEM);
    }
    return 0;
}

// The flag is read from the descriptor each time, so a change made through fcntl applies to the
// next check.
bool nonblocking(int fd)
{
    return real().fcntl(fd, F_GETFL) & O_NONBLOCK;
}

// A query may leave the memory field unset, so only the other requests have it checked. Passing
// this check is what allows fill_buf to use the index and the first plane.
int check_buf(Video &v, const v4l2_buffer *b, bool query)
{
    if (b->type != video_type(v) || (!query && b->memory != V4L2_MEMORY_MMAP) ||
        b->index >= v.bufs.size())
        return fail(EINVAL);
    // Multi-planar requests must bring their plane array along.
    if (b->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE && (b->m.planes == nullptr || b->length < 1))
        return fail(EINVAL);
    return 0;
}

// Writes the buffer's current state into the caller's structure. Callers update the state first,
// so the flags describe the buffer after the request, and they must have checked the plane array
// already.
void fill_buf(const Video &v, uint32_t index, v4l2_buffer *b)
{
    const Video::Buf &buf = v.bufs[index];
    b->index = index;
    b->memory = V4L2_MEMORY_MMAP;
    b->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF |
               (buf.state == Video::Buf::queued ? V4L2_BUF_FLAG_QUEUED : 0) |
               (buf.state == Video::Buf::done ? V4L2_BUF_FLAG_DONE : 0);
    b->field = V4L2_FIELD_NONE;
    b->sequence = buf.sequence;
    b->timestamp = buf.timestamp;
    b->reserved2 = 0;
    b->request_fd = 0;
    if (b->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        b->length = 1;
        b->m.planes[0] = {};
        b->m.planes[0].length = buf.length;
        b->m.planes[0].m.mem_offset = buf.offset;
        b->m.planes[0].bytesused = buf.bytesused;
    } else {
        b->length = buf.length;
        b->m.offset = buf.offset;
        b->bytesused = buf.bytesused;
    }
}

// Another file's queue: the kernel answers "busy" to everything but a query.
bool foreign(const Video &v, const std::shared_ptr<File> &file)
{
    // A node without an owner is foreign to nobody, so any file may make the first REQBUFS.
    return v.owner && v.owner != file;
}

int reqbufs(Video &v, const std::shared_ptr<File> &file, v4l2_requestbuffers *req)
{
    if (req->type != video_type(v) || req->memory != V4L2_MEMORY_MMAP)
        return fail(EINVAL);
    if (foreign(v, file) || !prio_allows(v, *file) || v.streaming)
        return fail(EBUSY);
    // Each accepted REQBUFS starts over: the old buffers go before the count is even looked at,
    // and a count of 0 ends there and gives up ownership.
    free_buffers(v);
    req->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
    req->flags = 0;
    memset(req->reserved, 0, sizeof req->reserved);
    if (req->count == 0) {
        v.owner.reset();
        log_line("%s REQBUFS type %u count 0\n", v.name.c_str(), req->type);
        return 0;
    }
    const long forced = env_long("QUIREL_EMU_BUFFERS", 0);
    const long most = env_long("QUIREL_EMU_MAX_BUFFERS", 32);
    // A forced count replaces the request outright; otherwise the request is capped, so 64 becomes
    // 32 by default and 4 stays 4. The cap itself is never below 1.
    const uint32_t count = forced > 0
                               ? uint32_t(forced)
                               : std::min<uint32_t>(req->count, uint32_t(std::max(1L, most)));
    const long page = sysconf(_SC_PAGESIZE);
    const uint32_t length = sizeimage(v);
    // Rounded up to whole pages, because offsets passed to mmap must be page-aligned. With
    // 4096-byte pages a 5000-byte image takes 8192, giving offsets 0, 8192, 16384 and so on.
    const uint32_t stride = uint32_t((length + page - 1) / page * page);
    v.buf_type = req->type;
    for (uint32_t i = 0; i < count; ++i) {
        Video::Buf b;
        // Each buffer has its own memory file, so EXPBUF can hand out a single buffer, and the
        // shared mapping makes delivered frames visible through it.
        b.memfd = memfd_create("emu-video-buffer", MFD_CLOEXEC);
        if (b.memfd == -1 || ftruncate(b.memfd, stride) == -1) {
            free_buffers(v);
            return fail(ENOMEM);
        }
        b.offset = i * stride;
        void *map = real().mmap(nullptr, stride, PROT_READ | PROT_WRITE, MAP_SHARED, b.memfd, 0);
        if (map == MAP_FAILED) {
            // This buffer isn't in bufs yet, so free_buffers wouldn't reach its descriptor.
            real().close(b.memfd);
            free_buffers(v);
            return fail(ENOMEM);
        }
        b.map = static_cast<uint8_t *>(map);
        b.length = length;
        v.bufs.push_back(b);
    }
    v.owner = file;
    v.signaled = false;
    req->count = count;
    log_line("%s REQBUFS type %u count %u\n", v.name.c_str(), req->type, count);
    return 0;
}

int dqbuf(Video &v, int fd, v4l2_buffer *b, Lock &lock)
{
    if (b->type != video_type(v) || b->memory != V4L2_MEMORY_MMAP)
        return fail(EINVAL);
    if (b->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE && (b->m.planes == nullptr || b->length < 1))
        return fail(EINVAL);
    const long error_after = env_long("QUIREL_EMU_DQBUF_ERROR", -1);
    // With a setting of 3, three buffers are dequeued normally and every later call fails with
    // EIO; a negative setting turns this off.
    if (error_after >= 0 && v.dequeued_count >= error_after)
        return fail(EIO);
    // All conditions are checked again after each wakeup, the stream state first, so a reader
    // waiting during STREAMOFF gets an error instead of sleeping on.
    for (;;) {
        if (!v.streaming)
            return fail(EINVAL);
        if (!v.done.empty())
            break;
        if (nonblocking(fd))
            return fail(EAGAIN);
        // Waiting releases the lock, which is what lets the frame thread deliver.
        cond().wait(lock);
    }
    const uint32_t index = v.done.front();
    v.done.pop_front();
    // The signal is withdrawn only with the last waiting frame, so polling still reports the
    // others.
    if (v.done.empty())
        clear_signal(v);
    v.bufs[index].state = Video::Buf::dequeued;
    fill_buf(v, index, b);
    ++v.dequeued_count;
    return 0;
}

int buffer_request(Video &v, int fd, const std::shared_ptr<File> &file, unsigned long request,
                   void *arg, Lock &lock)
{
    switch (request) {
    case VIDIOC_REQBUFS:
        return reqbufs(v, file, static_cast<v4l2_requestbuffers *>(arg));
    case VIDIOC_QUERYBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        if (check_buf(v, b, true) == -1)
            return -1;
        fill_buf(v, b->index, b);
        return 0;
    }
    case VIDIOC_QBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        if (foreign(v, file))
            return fail(EBUSY);
        if (check_buf(v, b, false) == -1)
            return -1;
        Video::Buf &buf = v.bufs[b->index];
        // Refuses a buffer that is already queued or still waiting to be dequeued, which keeps
        // each index in at most one list.
        if (buf.state != Video::Buf::dequeued)
            return fail(EINVAL);
        buf.state = Video::Buf::queued;
        v.queued.push_back(b->index);
        fill_buf(v, b->index, b);
        return 0;
    }
    case VIDIOC_DQBUF:
        if (foreign(v, file))
            return fail(EBUSY);
        return dqbuf(v, fd, static_cast<v4l2_buffer *>(arg), lock);
    case VIDIOC_EXPBUF: {
        auto *e = static_cast<v4l2_exportbuffer *>(arg);
        if (foreign(v, file))
            return fail(EBUSY);
        if (e->type != video_type(v) || e->index >= v.bufs.size() || e->plane != 0 ||
            (e->flags & ~(O_CLOEXEC | O_ACCMODE)) != 0)
            return fail(EINVAL);
        // The caller receives a duplicate it has to close itself. The memory stays alive through
        // it even after the node frees its buffers.
        const int cmd = (e->flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD;
        e->fd = real().fcntl(v.bufs[e->index].memfd, cmd, 0);
        return e->fd == -1 ? -1 : 0;
    }
    // Both remaining requests pass a pointer to the buffer type. The branch relies on video_ioctl
    // forwarding no other requests here.
    default: { // VIDIOC_STREAMON, VIDIOC_STREAMOFF
        const uint32_t type = static_cast<uint32_t>(*static_cast<int *>(arg));
        if (type != video_type(v))
            return fail(EINVAL);
        if (foreign(v, file) || !prio_allows(v, *file))
            return fail(EBUSY);
        log_line("%s %s type %u\n", v.name.c_str(),
                 request == VIDIOC_STREAMON ? "STREAMON" : "STREAMOFF", type);
        if (request == VIDIOC_STREAMON) {
            // A bridge or sensor that fails to start: the listed calls, counted from 1.
            const std::string call = std::to_string(++v.streamon_calls);
            // The call was counted before this test, so failed starts use up a number too. Nothing
            // has been started at this point, so nothing needs undoing.
            if (listed("QUIREL_EMU_STREAMON_FAIL", call)) {
                log_line("%s STREAMON failed\n", v.name.c_str());
                return fail(EIO);
            }
            // A sensor that starts but sends nothing, as a link that never locks.
            v.stalled = listed("QUIREL_EMU_STALL_STREAMS", call);
            return stream_on(v);
        }
        stream_off(v, lock);
        return 0;
    }
    }
}

} // namespace

// Format requests get the first try, then buffer requests, and the rest goes to the controls. The
// caller holds the lock; a blocking DQBUF and a STREAMOFF that joins the thread release it for a
// while.
int video_ioctl(Video &v, int fd, const std::shared_ptr<File> &file, unsigned long request,
                void *arg, Lock &lock)
{
    int result = 0;
    if (video_format_request(v, *file, request, arg, &result))
        return result;
    switch (request) {
    case VIDIOC_REQBUFS:
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF:
    case VIDIOC_EXPBUF:
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF:
        return buffer_request(v, fd, file, request, arg, lock);
    default:
        // A capture node without controls still has an (empty) control handler.
        return control_ioctl(v, *file, request, arg);
    }
}

void video_file_closed(Video &v, const std::shared_ptr<File> &file, Lock &lock)
{
    // Closing a file that doesn't own the queue leaves a running stream alone.
    if (v.owner != file)
        return;
    // The thread must have ended before the buffers are unmapped, because it writes into them. The
    // owner goes last, since stream_off still needs its signal_fd.
    stream_off(v, lock);
    free_buffers(v);
    v.owner.reset();
}

} // namespace emu

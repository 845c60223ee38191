// The emulated devices: the model every part of the emulator works on (nodes of a media graph
// with their state), the switches read from the environment, and the shared lock.
// Everything here is touched with mutex() held, except the switches.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

#include <linux/media.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>
#include <sys/time.h>

#include "emulator.h"
#include "frames.h"

namespace emu {

constexpr uint32_t kernel_version = (6 << 16) | (1 << 8);
constexpr uint32_t media_major = 237;
constexpr uint32_t v4l_major = 81;

// --- switches: read at each use, so that a test may change one between two requests ---------

const char *env(const char *name);
long env_long(const char *name, long fallback);
bool env_flag(const char *name);
// Whether the comma-separated list in `list_var` holds `name`.
bool listed(const char *list_var, const std::string &name);
// Appends one line to the request log of QUIREL_EMU_LOG, if set.
[[gnu::format(printf, 1, 2)]] void log_line(const char *fmt, ...);

// -1 with errno set to `err`: the shape of every failed request.
int fail(int err);

// Copies to and from memory the caller named, as the kernel does: a bad address is EFAULT,
// not a crash of the emulator. False when the memory cannot be reached.
bool copy_to_user(void *dst, const void *src, size_t n);
bool copy_from_user(void *dst, const void *src, size_t n);

// --- the model -------------------------------------------------------------------------------

// The lens position (V4L2_CID_FOCUS_ABSOLUTE) at which the page is sharp.
constexpr int32_t focus_sharp = 512;

struct ControlDef {
    uint32_t id;
    uint32_t type;
    const char *name;
    int32_t min, max, step, def;
    uint32_t flags;
};

struct Mode {
    uint32_t code; // media bus code on a sensor, pixel format on a video node
    uint32_t width, height;
    std::vector<v4l2_fract> intervals;
};

enum class Kind { media, video, subdev };

struct MediaDev;

struct Node {
    Kind kind;
    std::string name;
    uint32_t major = 0, minor = 0;
    MediaDev *media = nullptr;
    std::vector<ControlDef> controls;
    size_t ctrl_base = 0; // index of the first value in the shared control table
    uint32_t entity_id = 0;
    std::vector<uint32_t> pads; // pad ids, by pad index
    std::vector<Mode> modes;
    virtual ~Node() = default;
    uint32_t pad_id() const { return pads[0]; }
};

// A sub-device's active format on one pad.
struct PadFormat {
    uint32_t code = 0, width = 0, height = 0;
};

struct Sensor : Node {
    PadFormat fmt;
    v4l2_fract interval{1, 30};
    bool has_intervals = true; // a driver without frame-interval operations answers ENOTTY
    bool streaming = false;
    bool mode_switched = false;
};

// A bridge between the sensors and the capture node: sinks take the bus, the last pad sends.
struct Bridge : Node {
    std::vector<PadFormat> fmts; // one per pad
    bool streaming = false;
};

struct File;

struct Video : Node {
    std::string driver;
    bool own_modes = false; // a USB-style camera: no sensor node, modes on the video node
    bool meta = false;      // a metadata capture node beside the image node
    uint32_t pixfmt = V4L2_PIX_FMT_SBGGR8, width = 640, height = 480;
    bool mode_switched = false;

    struct Buf {
        int memfd = -1;
        uint8_t *map = nullptr;
        uint32_t length = 0, offset = 0;
        enum { dequeued, queued, done } state = dequeued;
        uint32_t bytesused = 0, sequence = 0;
        timeval timestamp{};
    };
    std::vector<Buf> bufs;
    uint32_t buf_type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    std::shared_ptr<File> owner;
    std::deque<uint32_t> queued, done;
    bool streaming = false, stop = false, signaled = false;
    pthread_t thread{};
    pid_t thread_pid = 0;
    uint32_t sequence = 0;
    uint32_t stream_frame = 0;   // frames since the last stream start
    uint32_t streamon_calls = 0; // STREAMON requests so far, failed ones too
    bool stalled = false;        // this stream sends no frames
    long blank_left = 0, partial_left = 0, dequeued_count = 0;
    std::vector<uint8_t> frame, blurred;
    Picture picture; // what `frame` was rendered with
    v4l2_fract interval{1, 30};
    Sensor *source = nullptr;
    Bridge *bridge = nullptr;
};

struct MediaDev : Node {
    media_device_info info{};
    std::vector<media_v2_entity> entities;
    std::vector<media_v2_interface> interfaces;
    std::vector<media_v2_pad> pads;
    std::vector<media_v2_link> links;
    uint64_t topology_version = 1;
    uint32_t next_id = 1;
    std::vector<Video *> videos;
    std::vector<Sensor *> sensors;
    std::vector<Bridge *> bridges;
};

struct File {
    Node *node = nullptr;
    int signal_fd =
        -1; // our own duplicate of the caller's descriptor: poll sees what we write here
    std::map<uint32_t, PadFormat> try_fmts; // a sub-device's trial formats are per file, by pad
    uint32_t prio = V4L2_PRIORITY_DEFAULT;
    std::map<uint32_t, uint32_t> subscribed; // control events: id -> subscription flags
    std::deque<v4l2_event> events;
    uint32_t event_sequence = 0;
};

struct Graph {
    std::string spec;
    std::string compatible; // the device tree's default list, entries separated by NULs
    uint32_t media_minor = 0, v4l_minor = 0;
    std::vector<std::unique_ptr<Node>> nodes;
    std::atomic<int32_t> *values = nullptr; // shared with forked children, like kernel state
    size_t num_values = 0;

    ~Graph();
};

std::recursive_mutex &mutex();
std::condition_variable_any &cond();
using Lock = std::unique_lock<std::recursive_mutex>;

// The open emulated files by descriptor, and how many /dev listings are in progress. Never
// destroyed: frame threads may still run while the process exits.
std::map<int, std::shared_ptr<File>> &open_files();
extern int g_open_dirs;

// --- the graph (graph.cpp) -------------------------------------------------------------------

// The graph of QUIREL_EMU_MEDIA; rebuilt when the variable changes while nothing is open.
Graph &graph();
Node *find_dev(const std::string &name);
Node *find_devnum(uint32_t major, uint32_t minor);
// The entity and the pad behind an id of the media device.
Node *node_of_entity(MediaDev &m, uint32_t entity_id);
const media_v2_pad *pad_by_id(const MediaDev &m, uint32_t id);
const media_v2_pad *pad_of(const MediaDev &m, uint32_t entity, uint16_t index);
// The enabled link into the pad `sink_id`, or nullptr.
const media_v2_link *enabled_link_to(const MediaDev &m, uint32_t sink_id);

// --- modes (subdev.cpp) ----------------------------------------------------------------------

std::vector<uint32_t> codes_of(const std::vector<Mode> &modes);
const Mode *mode_at(const std::vector<Mode> &modes, uint32_t code, uint32_t index);
const Mode *exact_mode(const std::vector<Mode> &modes, uint32_t code, uint32_t w, uint32_t h);
// The supported size nearest to the request, in the requested code when there is one.
const Mode &nearest_mode(const std::vector<Mode> &modes, uint32_t code, uint32_t w, uint32_t h);
uint32_t pix_of_bus(uint32_t bus);

// --- the request handlers, one per kind of node ----------------------------------------------

int control_ioctl(Node &node, File &file, unsigned long request, void *arg);
// The current value of a control of the node; false when it has none.
bool control_value(Node &node, uint32_t id, int32_t *value);
// The control's default; 0 when the node has none.
int32_t control_default(Node &node, uint32_t id);
// Whether an event waits on the descriptor (it then polls as "priority data").
bool pending_event(int fd);
int media_ioctl(MediaDev &m, unsigned long request, void *arg);
int subdev_ioctl(Node &node, File &file, unsigned long request, void *arg);
int video_ioctl(Video &v, int fd, const std::shared_ptr<File> &file, unsigned long request,
                void *arg, Lock &lock);
// The format side of a video node; false when the request is none of its.
bool video_format_request(Video &v, File &file, unsigned long request, void *arg, int *result);
uint32_t video_type(const Video &v);
uint32_t sizeimage(const Video &v);
// Bytes from one line to the next: the packed line and QUIREL_EMU_PAD_LINES bytes of padding.
uint32_t bytesperline(const Video &v);
// What feeds the node: the sensor at the end of the enabled links, and the bridge on the way.
Sensor *upstream(Video &v, Bridge **bridge);
// Whether `file` may change the node: no other file of it holds a higher priority.
bool prio_allows(const Video &v, const File &file);
// The kernel releases a file's streaming queue when its last descriptor closes.
void video_file_closed(Video &v, const std::shared_ptr<File> &file, Lock &lock);

} // namespace emu

#include "emulator.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>

#include <fcntl.h>
#include <linux/media-bus-format.h>
#include <linux/media.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include "frames.h"

namespace emu {

namespace {

constexpr uint32_t kernel_version = (6 << 16) | (1 << 8);
constexpr uint32_t media_major = 237;
constexpr uint32_t v4l_major = 81;

// ---------------------------------------------------------------------------------------------
// Configuration: read from the environment when it is needed, so that a test may change a
// switch between two requests of the same process.

const char *env(const char *name)
{
    const char *v = std::getenv(name);
    return v != nullptr ? v : "";
}

long env_long(const char *name, long fallback)
{
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0')
        return fallback;
    return std::strtol(v, nullptr, 0);
}

bool env_flag(const char *name)
{
    return env_long(name, 0) != 0;
}

bool listed(const char *list_var, const std::string &name)
{
    std::stringstream items(env(list_var));
    std::string item;
    while (std::getline(items, item, ',')) {
        if (item == name)
            return true;
    }
    return false;
}

[[gnu::format(printf, 1, 2)]] void log_line(const char *fmt, ...)
{
    const char *path = env("QUIREL_EMU_LOG");
    if (*path == '\0')
        return;
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    const int fd = real().open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1)
        return;
    // One write per line: lines of several processes never interleave.
    [[maybe_unused]] ssize_t w = write(fd, line, std::min<size_t>(n, sizeof line - 1));
    real().close(fd);
}

// ---------------------------------------------------------------------------------------------
// The device model.

struct ControlDef {
    uint32_t id;
    uint32_t type;
    const char *name;
    int32_t min, max, step, def;
    uint32_t flags;
};

constexpr uint32_t class_flags = V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY;

constexpr ControlDef user_class{V4L2_CID_USER_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS, "User Controls",
                                0, 0, 0, 0, class_flags};
constexpr ControlDef camera_class{V4L2_CID_CAMERA_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS,
                                  "Camera Controls", 0, 0, 0, 0, class_flags};
constexpr ControlDef image_source_class{V4L2_CID_IMAGE_SOURCE_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS,
                                        "Image Source Controls", 0, 0, 0, 0, class_flags};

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
    uint32_t entity_id = 0, pad_id = 0;
    std::vector<Mode> modes;
    virtual ~Node() = default;
};

struct Sensor : Node {
    uint32_t code = 0, width = 0, height = 0;
    v4l2_fract interval{1, 30};
    bool streaming = false;
    bool mode_switched = false;
};

struct File;

struct Video : Node {
    std::string driver;
    bool own_modes = false; // a USB-style camera: no sensor node, modes on the video node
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
    long blank_left = 0, partial_left = 0, dequeued_count = 0;
    std::vector<uint8_t> frame;
    v4l2_fract interval{1, 30};
    Sensor *source = nullptr;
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
};

struct File {
    Node *node;
    int signal_fd; // our own duplicate of the caller's descriptor: poll sees what we write here
};

struct Graph {
    std::string spec;
    uint32_t media_minor = 0, v4l_minor = 0;
    std::vector<std::unique_ptr<Node>> nodes;
    std::atomic<int32_t> *values = nullptr; // shared with forked children, like kernel state
    size_t num_values = 0;

    ~Graph()
    {
        if (values != nullptr)
            munmap(values, num_values * sizeof *values);
    }
};

std::recursive_mutex &mutex()
{
    static auto *m = new std::recursive_mutex;
    return *m;
}

std::condition_variable_any &cond()
{
    static auto *c = new std::condition_variable_any;
    return *c;
}

std::unique_ptr<Graph> g_graph;
std::map<int, std::shared_ptr<File>> g_files;
int g_open_dirs = 0;

using Lock = std::unique_lock<std::recursive_mutex>;

// --- building -------------------------------------------------------------------------------

template <typename T> T *add_node(Graph &g, std::unique_ptr<T> node)
{
    T *raw = node.get();
    g.nodes.push_back(std::move(node));
    return raw;
}

uint32_t add_entity(MediaDev &m, const char *name, uint32_t function)
{
    media_v2_entity e{};
    e.id = m.next_id++;
    snprintf(e.name, sizeof e.name, "%s", name);
    e.function = function;
    m.entities.push_back(e);
    return e.id;
}

uint32_t add_pad(MediaDev &m, uint32_t entity, uint32_t flags)
{
    media_v2_pad p{};
    p.id = m.next_id++;
    p.entity_id = entity;
    p.flags = flags;
    p.index = 0;
    m.pads.push_back(p);
    return p.id;
}

void add_link(MediaDev &m, uint32_t source, uint32_t sink, uint32_t flags)
{
    media_v2_link l{};
    l.id = m.next_id++;
    l.source_id = source;
    l.sink_id = sink;
    l.flags = flags;
    m.links.push_back(l);
}

void add_interface(MediaDev &m, Node &node, uint32_t type, uint32_t entity)
{
    media_v2_interface i{};
    i.id = m.next_id++;
    i.intf_type = type;
    i.devnode.major = node.major;
    i.devnode.minor = node.minor;
    m.interfaces.push_back(i);
    add_link(m, i.id, entity, MEDIA_LNK_FL_INTERFACE_LINK | MEDIA_LNK_FL_ENABLED |
                                  MEDIA_LNK_FL_IMMUTABLE);
}

MediaDev *add_media(Graph &g, int index, const char *driver, const char *model)
{
    auto m = std::make_unique<MediaDev>();
    m->kind = Kind::media;
    m->name = "media" + std::to_string(index);
    m->major = media_major;
    m->minor = g.media_minor++;
    snprintf(m->info.driver, sizeof m->info.driver, "%s", driver);
    snprintf(m->info.model, sizeof m->info.model, "%s", model);
    snprintf(m->info.bus_info, sizeof m->info.bus_info, "platform:%s", driver);
    m->info.media_version = kernel_version;
    m->info.driver_version = kernel_version;
    m->media = m.get();
    return add_node(g, std::move(m));
}

Video *add_video(Graph &g, MediaDev &m, int index, const char *entity_name)
{
    auto v = std::make_unique<Video>();
    v->kind = Kind::video;
    v->name = "video" + std::to_string(index);
    v->major = v4l_major;
    v->minor = g.v4l_minor++;
    v->media = &m;
    v->driver = m.info.driver;
    v->entity_id = add_entity(m, entity_name, MEDIA_ENT_F_IO_V4L);
    v->pad_id = add_pad(m, v->entity_id, MEDIA_PAD_FL_SINK | MEDIA_PAD_FL_MUST_CONNECT);
    Video *raw = add_node(g, std::move(v));
    m.videos.push_back(raw);
    return raw;
}

Sensor *add_sensor(Graph &g, MediaDev &m, int index, const char *entity_name,
                   std::vector<Mode> modes, std::vector<ControlDef> controls)
{
    auto s = std::make_unique<Sensor>();
    s->kind = Kind::subdev;
    s->name = "v4l-subdev" + std::to_string(index);
    s->major = v4l_major;
    s->minor = g.v4l_minor++;
    s->media = &m;
    s->entity_id = add_entity(m, entity_name, MEDIA_ENT_F_CAM_SENSOR);
    s->pad_id = add_pad(m, s->entity_id, MEDIA_PAD_FL_SOURCE);
    s->modes = std::move(modes);
    s->controls = std::move(controls);
    s->code = s->modes[0].code;
    s->width = s->modes[0].width;
    s->height = s->modes[0].height;
    s->interval = s->modes[0].intervals[0];
    Sensor *raw = add_node(g, std::move(s));
    m.sensors.push_back(raw);
    return raw;
}

std::vector<v4l2_fract> fps(std::initializer_list<uint32_t> rates)
{
    std::vector<v4l2_fract> out;
    for (uint32_t r : rates)
        out.push_back({1, r});
    return out;
}

// A phone-like camera interface: one capture node fed by either of two sensors.
void build_csi(Graph &g, int media_index, int &video_index, int &subdev_index)
{
    MediaDev *m = add_media(g, media_index, "emu-csi", "Emulated Camera Interface");
    Video *v = add_video(g, *m, video_index++, "emu-csi");

    const uint32_t bggr = MEDIA_BUS_FMT_SBGGR8_1X8;
    Sensor *rear = add_sensor(
        g, *m, subdev_index++, "emu-rear 3-004c",
        {{bggr, 2592, 1944, fps({15, 10})},
         {bggr, 1920, 1080, fps({30})},
         {bggr, 1280, 720, fps({30, 60})},
         {bggr, 640, 480, fps({30})}},
        {user_class,
         {V4L2_CID_EXPOSURE, V4L2_CTRL_TYPE_INTEGER, "Exposure", 4, 65535, 1, 1000, 0},
         {V4L2_CID_AUTOGAIN, V4L2_CTRL_TYPE_BOOLEAN, "Gain, Automatic", 0, 1, 1, 1, 0},
         {V4L2_CID_GAIN, V4L2_CTRL_TYPE_INTEGER, "Gain", 0, 1023, 1, 16, 0},
         {V4L2_CID_HFLIP, V4L2_CTRL_TYPE_BOOLEAN, "Horizontal Flip", 0, 1, 1, 0, 0},
         {V4L2_CID_VFLIP, V4L2_CTRL_TYPE_BOOLEAN, "Vertical Flip", 0, 1, 1, 0, 0},
         camera_class,
         {V4L2_CID_EXPOSURE_AUTO, V4L2_CTRL_TYPE_MENU, "Auto Exposure", 0, 1, 1, 0, 0},
         {V4L2_CID_FOCUS_AUTO, V4L2_CTRL_TYPE_BOOLEAN, "Focus, Automatic Continuous", 0, 1, 1,
          0, 0},
         {V4L2_CID_AUTO_FOCUS_START, V4L2_CTRL_TYPE_BUTTON, "Auto Focus, Start", 0, 0, 0, 0,
          V4L2_CTRL_FLAG_WRITE_ONLY}});
    Sensor *front = add_sensor(
        g, *m, subdev_index++, "emu-front 3-003c",
        {{bggr, 1600, 1200, fps({15})},
         {bggr, 1280, 720, fps({30})},
         {bggr, 640, 480, fps({30, 60})},
         {MEDIA_BUS_FMT_UYVY8_2X8, 1280, 720, fps({30})}},
        {user_class,
         {V4L2_CID_EXPOSURE, V4L2_CTRL_TYPE_INTEGER, "Exposure", 1, 1232, 1, 600, 0},
         {V4L2_CID_AUTOGAIN, V4L2_CTRL_TYPE_BOOLEAN, "Gain, Automatic", 0, 1, 1, 1, 0},
         camera_class,
         {V4L2_CID_EXPOSURE_AUTO, V4L2_CTRL_TYPE_MENU, "Auto Exposure", 0, 1, 1, 0, 0},
         image_source_class,
         {V4L2_CID_ANALOGUE_GAIN, V4L2_CTRL_TYPE_INTEGER, "Analogue Gain", 64, 1023, 1, 64,
          0}});

    add_link(*m, rear->pad_id, v->pad_id, MEDIA_LNK_FL_ENABLED);
    add_link(*m, front->pad_id, v->pad_id, 0);
    add_interface(*m, *v, MEDIA_INTF_T_V4L_VIDEO, v->entity_id);
    add_interface(*m, *rear, MEDIA_INTF_T_V4L_SUBDEV, rear->entity_id);
    add_interface(*m, *front, MEDIA_INTF_T_V4L_SUBDEV, front->entity_id);
    v->pixfmt = V4L2_PIX_FMT_SBGGR8;
    v->width = rear->width;
    v->height = rear->height;
}

// A USB-style camera: modes and controls on the video node itself.
void build_uvc(Graph &g, int media_index, int &video_index)
{
    MediaDev *m = add_media(g, media_index, "emu-uvc", "Emulated USB Camera");
    Video *v = add_video(g, *m, video_index++, "Emulated USB Camera");
    v->own_modes = true;
    v->modes = {{V4L2_PIX_FMT_YUYV, 640, 480, fps({30, 15})},
                {V4L2_PIX_FMT_YUYV, 1280, 720, fps({10})}};
    v->controls = {user_class,
                   {V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", -64, 64, 1, 0, 0},
                   {V4L2_CID_CONTRAST, V4L2_CTRL_TYPE_INTEGER, "Contrast", 0, 95, 1, 32, 0}};
    v->pixfmt = V4L2_PIX_FMT_YUYV;
    add_interface(*m, *v, MEDIA_INTF_T_V4L_VIDEO, v->entity_id);
}

std::unique_ptr<Graph> build(const std::string &spec)
{
    auto g = std::make_unique<Graph>();
    g->spec = spec;
    int media_index = 0, video_index = 0, subdev_index = 0;
    std::stringstream kinds(spec);
    std::string kind;
    while (std::getline(kinds, kind, ',')) {
        if (kind == "csi") {
            build_csi(*g, media_index++, video_index, subdev_index);
        } else if (kind == "uvc") {
            build_uvc(*g, media_index++, video_index);
        } else if (kind == "empty") {
            add_media(*g, media_index++, "emu-empty", "Emulated Empty Device");
        }
    }

    for (auto &node : g->nodes) {
        node->ctrl_base = g->num_values;
        g->num_values += node->controls.size();
    }
    if (g->num_values > 0) {
        void *shared = real().mmap(nullptr, g->num_values * sizeof(std::atomic<int32_t>),
                                   PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared != MAP_FAILED) {
            g->values = static_cast<std::atomic<int32_t> *>(shared);
            for (auto &node : g->nodes) {
                for (size_t i = 0; i < node->controls.size(); ++i)
                    new (&g->values[node->ctrl_base + i])
                        std::atomic<int32_t>(node->controls[i].def);
            }
        } else {
            g->num_values = 0;
        }
    }
    return g;
}

void reset_after_fork()
{
    // Only the forking thread lives on in the child: a lock held by another thread would
    // never be released, so the child starts with fresh ones.
    new (&mutex()) std::recursive_mutex;
    new (&cond()) std::condition_variable_any;
}

// The graph of QUIREL_EMU_MEDIA; rebuilt when the variable changes while nothing is open.
Graph &graph()
{
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, reset_after_fork); });
    const char *spec_env = std::getenv("QUIREL_EMU_MEDIA");
    const std::string spec = spec_env != nullptr ? spec_env : "csi";
    if (!g_graph || (g_graph->spec != spec && g_files.empty() && g_open_dirs == 0))
        g_graph = build(spec);
    return *g_graph;
}

Node *find_dev(const std::string &name)
{
    for (auto &node : graph().nodes) {
        if (node->name == name)
            return node.get();
    }
    return nullptr;
}

Node *find_devnum(uint32_t major, uint32_t minor)
{
    for (auto &node : graph().nodes) {
        if (node->major == major && node->minor == minor)
            return node.get();
    }
    return nullptr;
}

// --- controls ---------------------------------------------------------------------------------

std::atomic<int32_t> *value_of(Node &node, const ControlDef &c)
{
    Graph &g = graph();
    const size_t i = node.ctrl_base + static_cast<size_t>(&c - node.controls.data());
    return i < g.num_values ? &g.values[i] : nullptr;
}

const ControlDef *find_control(Node &node, uint32_t id)
{
    for (const ControlDef &c : node.controls) {
        if (c.id == id)
            return &c;
    }
    return nullptr;
}

const ControlDef *next_control(Node &node, uint32_t id)
{
    const uint32_t flags = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
    if ((id & flags) == 0)
        return find_control(node, id);
    const uint32_t after = id & ~flags;
    const ControlDef *best = nullptr;
    for (const ControlDef &c : node.controls) {
        if (c.id > after && (best == nullptr || c.id < best->id))
            best = &c;
    }
    return best;
}

int fail(int err)
{
    errno = err;
    return -1;
}

int query_ext_ctrl(Node &node, v4l2_query_ext_ctrl *q)
{
    const ControlDef *c = next_control(node, q->id);
    if (c == nullptr)
        return fail(EINVAL);
    *q = {};
    q->id = c->id;
    q->type = c->type;
    snprintf(q->name, sizeof q->name, "%s", c->name);
    q->minimum = c->min;
    q->maximum = c->max;
    q->step = static_cast<uint64_t>(c->step);
    q->default_value = c->def;
    q->flags = c->flags;
    q->elem_size = sizeof(int32_t);
    q->elems = 1;
    return 0;
}

int query_ctrl(Node &node, v4l2_queryctrl *q)
{
    v4l2_query_ext_ctrl ext{};
    ext.id = q->id;
    if (query_ext_ctrl(node, &ext) == -1)
        return -1;
    *q = {};
    q->id = ext.id;
    q->type = ext.type;
    snprintf(reinterpret_cast<char *>(q->name), sizeof q->name, "%s", ext.name);
    q->minimum = static_cast<int32_t>(ext.minimum);
    q->maximum = static_cast<int32_t>(ext.maximum);
    q->step = static_cast<int32_t>(ext.step);
    q->default_value = static_cast<int32_t>(ext.default_value);
    q->flags = ext.flags;
    return 0;
}

int query_menu(Node &node, v4l2_querymenu *q)
{
    const ControlDef *c = find_control(node, q->id);
    static const char *const exposure_items[] = {"Auto Mode", "Manual Mode"};
    if (c == nullptr || c->type != V4L2_CTRL_TYPE_MENU || q->index > 1)
        return fail(EINVAL);
    snprintf(reinterpret_cast<char *>(q->name), sizeof q->name, "%s", exposure_items[q->index]);
    return 0;
}

// The value a write would store, as a driver adjusts it; -1 with errno when refused.
int adjust(const ControlDef &c, int32_t *value)
{
    if (c.type == V4L2_CTRL_TYPE_CTRL_CLASS || (c.flags & V4L2_CTRL_FLAG_READ_ONLY))
        return fail(EACCES);
    switch (c.type) {
    case V4L2_CTRL_TYPE_BOOLEAN:
        *value = *value != 0;
        break;
    case V4L2_CTRL_TYPE_MENU:
        if (*value < c.min || *value > c.max)
            return fail(EINVAL);
        break;
    case V4L2_CTRL_TYPE_BUTTON:
        *value = 0;
        break;
    default:
        *value = std::clamp(*value, c.min, c.max);
        if (c.step > 1)
            *value = c.min + (*value - c.min + c.step / 2) / c.step * c.step;
        break;
    }
    return 0;
}

void store(Node &node, const ControlDef &c, int32_t value, const char *request)
{
    if (c.type != V4L2_CTRL_TYPE_BUTTON) {
        if (std::atomic<int32_t> *v = value_of(node, c))
            v->store(value);
    }
    log_line("%s %s 0x%08x %d\n", node.name.c_str(), request, c.id, value);
}

int read_control(Node &node, const ControlDef &c, int32_t *value, bool defaults)
{
    if (c.type == V4L2_CTRL_TYPE_CTRL_CLASS || (c.flags & V4L2_CTRL_FLAG_WRITE_ONLY))
        return fail(EACCES);
    if (defaults) {
        *value = c.def;
        return 0;
    }
    std::atomic<int32_t> *v = value_of(node, c);
    *value = v != nullptr ? v->load() : c.def;
    return 0;
}

int ext_ctrls(Node &node, unsigned long request, v4l2_ext_controls *ctrls)
{
    if (ctrls->count == 0)
        return 0;
    if (ctrls->controls == nullptr)
        return fail(EFAULT);
    const bool defaults = ctrls->which == V4L2_CTRL_WHICH_DEF_VAL;
    if (defaults && request != VIDIOC_G_EXT_CTRLS)
        return fail(EINVAL);

    // All or nothing: every control is checked before any is stored.
    std::vector<int32_t> values(ctrls->count);
    for (uint32_t i = 0; i < ctrls->count; ++i) {
        v4l2_ext_control &e = ctrls->controls[i];
        const ControlDef *c = find_control(node, e.id);
        ctrls->error_idx = request == VIDIOC_G_EXT_CTRLS ? i : ctrls->count;
        if (c == nullptr) {
            ctrls->error_idx = i;
            return fail(EINVAL);
        }
        values[i] = e.value;
        const int r = request == VIDIOC_G_EXT_CTRLS ? read_control(node, *c, &values[i], defaults)
                                                    : adjust(*c, &values[i]);
        if (r == -1) {
            ctrls->error_idx = i;
            return -1;
        }
    }
    for (uint32_t i = 0; i < ctrls->count; ++i) {
        v4l2_ext_control &e = ctrls->controls[i];
        if (request == VIDIOC_S_EXT_CTRLS)
            store(node, *find_control(node, e.id), values[i], "S_EXT_CTRLS");
        e.value = values[i];
    }
    return 0;
}

int control_ioctl(Node &node, unsigned long request, void *arg)
{
    switch (request) {
    case VIDIOC_QUERY_EXT_CTRL:
        return query_ext_ctrl(node, static_cast<v4l2_query_ext_ctrl *>(arg));
    case VIDIOC_QUERYCTRL:
        return query_ctrl(node, static_cast<v4l2_queryctrl *>(arg));
    case VIDIOC_QUERYMENU:
        return query_menu(node, static_cast<v4l2_querymenu *>(arg));
    case VIDIOC_G_CTRL: {
        auto *c = static_cast<v4l2_control *>(arg);
        const ControlDef *def = find_control(node, c->id);
        return def == nullptr ? fail(EINVAL) : read_control(node, *def, &c->value, false);
    }
    case VIDIOC_S_CTRL: {
        auto *c = static_cast<v4l2_control *>(arg);
        const ControlDef *def = find_control(node, c->id);
        if (def == nullptr)
            return fail(EINVAL);
        if (adjust(*def, &c->value) == -1)
            return -1;
        store(node, *def, c->value, "S_CTRL");
        return 0;
    }
    case VIDIOC_G_EXT_CTRLS:
    case VIDIOC_S_EXT_CTRLS:
    case VIDIOC_TRY_EXT_CTRLS:
        return ext_ctrls(node, request, static_cast<v4l2_ext_controls *>(arg));
    default:
        return fail(ENOTTY);
    }
}

// --- media device ----------------------------------------------------------------------------

// Copies into the caller's array when it gave one; the count always becomes the real one.
template <typename T> int copy_out(uint64_t ptr, uint32_t room, const std::vector<T> &items)
{
    if (ptr == 0)
        return 0;
    if (room < items.size())
        return fail(ENOSPC);
    memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(ptr)), items.data(),
           items.size() * sizeof(T));
    return 0;
}

const media_v2_pad *pad_of(MediaDev &m, uint32_t entity, uint16_t index)
{
    for (const media_v2_pad &p : m.pads) {
        if (p.entity_id == entity && p.index == index)
            return &p;
    }
    return nullptr;
}

int setup_link(MediaDev &m, media_link_desc *desc)
{
    const media_v2_pad *source = pad_of(m, desc->source.entity, desc->source.index);
    const media_v2_pad *sink = pad_of(m, desc->sink.entity, desc->sink.index);
    if (source == nullptr || sink == nullptr)
        return fail(EINVAL);
    media_v2_link *link = nullptr;
    for (media_v2_link &l : m.links) {
        if (l.source_id == source->id && l.sink_id == sink->id)
            link = &l;
    }
    if (link == nullptr)
        return fail(EINVAL);
    const bool enable = desc->flags & MEDIA_LNK_FL_ENABLED;
    if (link->flags & MEDIA_LNK_FL_IMMUTABLE)
        return enable == bool(link->flags & MEDIA_LNK_FL_ENABLED) ? 0 : fail(EINVAL);
    for (Video *v : m.videos) {
        if (v->pad_id == sink->id && v->streaming)
            return fail(EBUSY);
    }
    // The capture interface has one input: a second sensor cannot be enabled beside the first.
    if (enable) {
        for (const media_v2_link &l : m.links) {
            if (&l != link && l.sink_id == sink->id && (l.flags & MEDIA_LNK_FL_ENABLED))
                return fail(EBUSY);
        }
    }
    link->flags = enable ? (link->flags | MEDIA_LNK_FL_ENABLED)
                         : (link->flags & ~MEDIA_LNK_FL_ENABLED);
    ++m.topology_version;
    log_line("%s SETUP_LINK %u:%u -> %u:%u %u\n", m.name.c_str(), desc->source.entity,
             desc->source.index, desc->sink.entity, desc->sink.index, enable ? 1 : 0);
    return 0;
}

int media_ioctl(MediaDev &m, unsigned long request, void *arg)
{
    switch (request) {
    case MEDIA_IOC_DEVICE_INFO:
        *static_cast<media_device_info *>(arg) = m.info;
        return 0;
    case MEDIA_IOC_G_TOPOLOGY: {
        auto *t = static_cast<media_v2_topology *>(arg);
        t->topology_version = m.topology_version;
        const int r = (copy_out(t->ptr_entities, t->num_entities, m.entities) == -1 ||
                       copy_out(t->ptr_interfaces, t->num_interfaces, m.interfaces) == -1 ||
                       copy_out(t->ptr_pads, t->num_pads, m.pads) == -1 ||
                       copy_out(t->ptr_links, t->num_links, m.links) == -1)
                          ? -1
                          : 0;
        t->num_entities = static_cast<uint32_t>(m.entities.size());
        t->num_interfaces = static_cast<uint32_t>(m.interfaces.size());
        t->num_pads = static_cast<uint32_t>(m.pads.size());
        t->num_links = static_cast<uint32_t>(m.links.size());
        return r;
    }
    case MEDIA_IOC_SETUP_LINK:
        return setup_link(m, static_cast<media_link_desc *>(arg));
    default:
        return fail(ENOTTY);
    }
}

// --- sensor sub-device ---------------------------------------------------------------------------

std::vector<uint32_t> codes_of(const std::vector<Mode> &modes)
{
    std::vector<uint32_t> codes;
    for (const Mode &m : modes) {
        if (std::find(codes.begin(), codes.end(), m.code) == codes.end())
            codes.push_back(m.code);
    }
    return codes;
}

const Mode *mode_at(const std::vector<Mode> &modes, uint32_t code, uint32_t index)
{
    for (const Mode &m : modes) {
        if (m.code == code && index-- == 0)
            return &m;
    }
    return nullptr;
}

const Mode *exact_mode(const std::vector<Mode> &modes, uint32_t code, uint32_t w, uint32_t h)
{
    for (const Mode &m : modes) {
        if (m.code == code && m.width == w && m.height == h)
            return &m;
    }
    return nullptr;
}

// The supported size nearest to the request, in the requested code when there is one.
const Mode &nearest_mode(const std::vector<Mode> &modes, uint32_t code, uint32_t w, uint32_t h)
{
    const std::vector<uint32_t> codes = codes_of(modes);
    if (std::find(codes.begin(), codes.end(), code) == codes.end())
        code = codes[0];
    const Mode *best = nullptr;
    uint64_t best_distance = 0;
    for (const Mode &m : modes) {
        if (m.code != code)
            continue;
        const uint64_t d = uint64_t(std::abs(int64_t(m.width) - w)) +
                           uint64_t(std::abs(int64_t(m.height) - h));
        if (best == nullptr || d < best_distance) {
            best = &m;
            best_distance = d;
        }
    }
    return *best;
}

double rate(const v4l2_fract &f)
{
    return f.numerator == 0 ? 1e9 : double(f.denominator) / f.numerator;
}

v4l2_fract nearest_interval(const Mode &mode, const v4l2_fract &want)
{
    v4l2_fract best = mode.intervals[0];
    for (const v4l2_fract &f : mode.intervals) {
        if (std::fabs(rate(f) - rate(want)) < std::fabs(rate(best) - rate(want)))
            best = f;
    }
    return best;
}

void fill_mbus(v4l2_mbus_framefmt *f, uint32_t code, uint32_t w, uint32_t h)
{
    *f = {};
    f->width = w;
    f->height = h;
    f->code = code;
    f->field = V4L2_FIELD_NONE;
    f->colorspace = V4L2_COLORSPACE_RAW;
}

int subdev_ioctl(Sensor &s, unsigned long request, void *arg)
{
    switch (request) {
    case VIDIOC_SUBDEV_QUERYCAP: {
        auto *cap = static_cast<v4l2_subdev_capability *>(arg);
        *cap = {};
        cap->version = kernel_version;
        return 0;
    }
    case VIDIOC_SUBDEV_ENUM_MBUS_CODE: {
        auto *e = static_cast<v4l2_subdev_mbus_code_enum *>(arg);
        const std::vector<uint32_t> codes = codes_of(s.modes);
        if (e->pad != 0 || e->index >= codes.size())
            return fail(EINVAL);
        e->code = codes[e->index];
        return 0;
    }
    case VIDIOC_SUBDEV_ENUM_FRAME_SIZE: {
        auto *e = static_cast<v4l2_subdev_frame_size_enum *>(arg);
        const Mode *m = e->pad == 0 ? mode_at(s.modes, e->code, e->index) : nullptr;
        if (m == nullptr)
            return fail(EINVAL);
        e->min_width = e->max_width = m->width;
        e->min_height = e->max_height = m->height;
        return 0;
    }
    case VIDIOC_SUBDEV_ENUM_FRAME_INTERVAL: {
        auto *e = static_cast<v4l2_subdev_frame_interval_enum *>(arg);
        const Mode *m = e->pad == 0 ? exact_mode(s.modes, e->code, e->width, e->height) : nullptr;
        if (m == nullptr || e->index >= m->intervals.size())
            return fail(EINVAL);
        e->interval = m->intervals[e->index];
        return 0;
    }
    case VIDIOC_SUBDEV_G_FMT: {
        auto *f = static_cast<v4l2_subdev_format *>(arg);
        if (f->pad != 0)
            return fail(EINVAL);
        fill_mbus(&f->format, s.code, s.width, s.height);
        return 0;
    }
    case VIDIOC_SUBDEV_S_FMT: {
        auto *f = static_cast<v4l2_subdev_format *>(arg);
        if (f->pad != 0)
            return fail(EINVAL);
        const Mode &m = nearest_mode(s.modes, f->format.code, f->format.width, f->format.height);
        fill_mbus(&f->format, m.code, m.width, m.height);
        if (f->which == V4L2_SUBDEV_FORMAT_TRY)
            return 0;
        if (s.streaming)
            return fail(EBUSY);
        s.code = m.code;
        s.width = m.width;
        s.height = m.height;
        // The new size may not run at the old rate: keep the nearest it can.
        s.interval = nearest_interval(m, s.interval);
        s.mode_switched = true;
        log_line("%s S_FMT 0x%04x %ux%u\n", s.name.c_str(), m.code, m.width, m.height);
        return 0;
    }
    case VIDIOC_SUBDEV_G_FRAME_INTERVAL: {
        auto *f = static_cast<v4l2_subdev_frame_interval *>(arg);
        if (f->pad != 0)
            return fail(EINVAL);
        f->interval = s.interval;
        return 0;
    }
    case VIDIOC_SUBDEV_S_FRAME_INTERVAL: {
        auto *f = static_cast<v4l2_subdev_frame_interval *>(arg);
        if (f->pad != 0)
            return fail(EINVAL);
        if (s.streaming)
            return fail(EBUSY);
        const Mode *m = exact_mode(s.modes, s.code, s.width, s.height);
        s.interval = nearest_interval(*m, f->interval);
        f->interval = s.interval;
        log_line("%s S_FRAME_INTERVAL %u/%u\n", s.name.c_str(), s.interval.numerator,
                 s.interval.denominator);
        return 0;
    }
    default:
        return control_ioctl(s, request, arg);
    }
}

// --- video node ------------------------------------------------------------------------------

constexpr struct {
    uint32_t bus, pixfmt;
} bus_to_pix[] = {
    {MEDIA_BUS_FMT_SBGGR8_1X8, V4L2_PIX_FMT_SBGGR8},
    {MEDIA_BUS_FMT_SGBRG8_1X8, V4L2_PIX_FMT_SGBRG8},
    {MEDIA_BUS_FMT_SGRBG8_1X8, V4L2_PIX_FMT_SGRBG8},
    {MEDIA_BUS_FMT_SRGGB8_1X8, V4L2_PIX_FMT_SRGGB8},
    {MEDIA_BUS_FMT_SBGGR10_1X10, V4L2_PIX_FMT_SBGGR10P},
    {MEDIA_BUS_FMT_SGBRG10_1X10, V4L2_PIX_FMT_SGBRG10P},
    {MEDIA_BUS_FMT_SGRBG10_1X10, V4L2_PIX_FMT_SGRBG10P},
    {MEDIA_BUS_FMT_SRGGB10_1X10, V4L2_PIX_FMT_SRGGB10P},
    {MEDIA_BUS_FMT_UYVY8_2X8, V4L2_PIX_FMT_UYVY},
    {MEDIA_BUS_FMT_YUYV8_2X8, V4L2_PIX_FMT_YUYV},
};

uint32_t pix_of_bus(uint32_t bus)
{
    for (const auto &row : bus_to_pix) {
        if (row.bus == bus)
            return row.pixfmt;
    }
    return 0;
}

bool mplane_requested()
{
    return env_flag("QUIREL_EMU_MPLANE");
}

uint32_t video_type(const Video &)
{
    return mplane_requested() ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
}

Sensor *linked_sensor(Video &v)
{
    for (const media_v2_link &l : v.media->links) {
        if (l.sink_id != v.pad_id || !(l.flags & MEDIA_LNK_FL_ENABLED))
            continue;
        for (Sensor *s : v.media->sensors) {
            if (s->pad_id == l.source_id)
                return s;
        }
    }
    return nullptr;
}

// The modes a video node enumerates, as pixel formats: its own, or its sensor's.
std::vector<Mode> video_modes(Video &v)
{
    if (v.own_modes)
        return v.modes;
    std::vector<Mode> out;
    if (Sensor *s = linked_sensor(v)) {
        for (Mode m : s->modes) {
            m.code = pix_of_bus(m.code);
            out.push_back(m);
        }
    }
    return out;
}

// What the node makes of a requested format, as a driver adjusts it.
void adjust_format(Video &v, uint32_t *pixfmt, uint32_t *width, uint32_t *height)
{
    if (v.own_modes) {
        const Mode &m = nearest_mode(v.modes, *pixfmt, *width, *height);
        *pixfmt = m.code;
        *width = m.width;
        *height = m.height;
        return;
    }
    bool known = false;
    for (const auto &row : bus_to_pix)
        known = known || row.pixfmt == *pixfmt;
    if (!known)
        *pixfmt = V4L2_PIX_FMT_SBGGR8;
    *width = std::clamp<uint32_t>(*width, 32, 4096) & ~1u;
    *height = std::clamp<uint32_t>(*height, 32, 4096) & ~1u;
}

void fill_format(v4l2_format *f, uint32_t pixfmt, uint32_t w, uint32_t h)
{
    const uint32_t bpl = static_cast<uint32_t>(line_bytes(pixfmt, w));
    const uint32_t colorspace =
        (pixfmt == V4L2_PIX_FMT_YUYV || pixfmt == V4L2_PIX_FMT_UYVY) ? V4L2_COLORSPACE_SRGB
                                                                     : V4L2_COLORSPACE_RAW;
    if (f->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        v4l2_pix_format_mplane &p = f->fmt.pix_mp;
        p = {};
        p.width = w;
        p.height = h;
        p.pixelformat = pixfmt;
        p.field = V4L2_FIELD_NONE;
        p.colorspace = colorspace;
        p.num_planes = 1;
        p.plane_fmt[0].bytesperline = bpl;
        p.plane_fmt[0].sizeimage = bpl * h;
    } else {
        v4l2_pix_format &p = f->fmt.pix;
        p = {};
        p.width = w;
        p.height = h;
        p.pixelformat = pixfmt;
        p.field = V4L2_FIELD_NONE;
        p.colorspace = colorspace;
        p.bytesperline = bpl;
        p.sizeimage = bpl * h;
    }
}

uint32_t sizeimage(const Video &v)
{
    return static_cast<uint32_t>(line_bytes(v.pixfmt, v.width) * v.height);
}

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

void clear_signal(Video &v)
{
    if (v.signaled && v.owner) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = read(v.owner->signal_fd, &count, sizeof count);
    }
    v.signaled = false;
}

void deliver(Video &v)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const timeval now{ts.tv_sec, ts.tv_nsec / 1000};
    const uint32_t sequence = v.sequence++;
    if (v.queued.empty())
        return; // no buffer: the frame is dropped, as hardware does
    const uint32_t index = v.queued.front();
    v.queued.pop_front();
    Video::Buf &b = v.bufs[index];
    const uint32_t size = std::min<uint32_t>(sizeimage(v), b.length);
    if (v.blank_left > 0) {
        --v.blank_left;
        memset(b.map, 0, size);
    } else {
        memcpy(b.map, v.frame.data(), std::min<size_t>(size, v.frame.size()));
    }
    b.bytesused = size;
    if (v.partial_left > 0) {
        --v.partial_left;
        b.bytesused = size / 2;
    }
    b.sequence = sequence;
    b.timestamp = now;
    b.state = Video::Buf::done;
    v.done.push_back(index);
    if (!v.signaled && v.owner) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t w = write(v.owner->signal_fd, &one, sizeof one);
        v.signaled = true;
    }
    cond().notify_all();
}

void *frame_thread(void *arg)
{
    auto &v = *static_cast<Video *>(arg);
    Lock lock(mutex());
    auto next = std::chrono::steady_clock::now();
    const auto period = std::chrono::nanoseconds(
        std::max<uint64_t>(1, uint64_t(1e9) * v.interval.numerator /
                                  std::max<uint32_t>(1, v.interval.denominator)));
    while (!v.stop) {
        next += period;
        cond().wait_until(lock, next, [&] { return v.stop; });
        if (v.stop)
            break;
        deliver(v);
    }
    return nullptr;
}

void stream_off(Video &v, Lock &lock)
{
    if (!v.streaming)
        return;
    v.stop = true;
    cond().notify_all();
    if (v.thread_pid == getpid()) {
        lock.unlock();
        pthread_join(v.thread, nullptr);
        lock.lock();
    }
    v.streaming = false;
    v.stop = false;
    if (v.source != nullptr)
        v.source->streaming = false;
    v.source = nullptr;
    v.queued.clear();
    v.done.clear();
    for (Video::Buf &b : v.bufs)
        b.state = Video::Buf::dequeued;
    clear_signal(v);
    cond().notify_all();
}

int stream_on(Video &v)
{
    if (v.bufs.empty())
        return fail(EINVAL);
    if (v.streaming)
        return 0;
    bool switched = v.mode_switched;
    v.mode_switched = false;
    if (v.own_modes) {
        const Mode *m = exact_mode(v.modes, v.pixfmt, v.width, v.height);
        v.interval = m != nullptr ? m->intervals[0] : v4l2_fract{1, 30};
    } else {
        // The pipeline only runs when the sensor sends what the capture node expects.
        Sensor *s = linked_sensor(v);
        if (s == nullptr || pix_of_bus(s->code) != v.pixfmt || s->width != v.width ||
            s->height != v.height)
            return fail(EPIPE);
        v.interval = s->interval;
        v.source = s;
        s->streaming = true;
        switched = switched || s->mode_switched;
        s->mode_switched = false;
    }
    v.frame = render(v.pixfmt, v.width, v.height);
    v.blank_left = switched ? env_long("QUIREL_EMU_BLANK_FRAMES", 0) : 0;
    v.partial_left = env_long("QUIREL_EMU_PARTIAL_FRAMES", 0);
    v.stop = false;
    v.streaming = true;
    v.thread_pid = getpid();
    if (pthread_create(&v.thread, nullptr, frame_thread, &v) != 0) {
        v.streaming = false;
        if (v.source != nullptr)
            v.source->streaming = false;
        return fail(ENOMEM);
    }
    return 0;
}

bool nonblocking(int fd)
{
    return real().fcntl(fd, F_GETFL) & O_NONBLOCK;
}

int check_buf(Video &v, const v4l2_buffer *b)
{
    if (b->type != v.buf_type || b->memory != V4L2_MEMORY_MMAP || b->index >= v.bufs.size())
        return fail(EINVAL);
    // Multi-planar requests must bring their plane array along.
    if (b->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE && (b->m.planes == nullptr || b->length < 1))
        return fail(EINVAL);
    return 0;
}

void fill_buf(const Video &v, uint32_t index, v4l2_buffer *b)
{
    const Video::Buf &buf = v.bufs[index];
    b->index = index;
    b->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC |
               (buf.state == Video::Buf::queued ? V4L2_BUF_FLAG_QUEUED : 0) |
               (buf.state == Video::Buf::done ? V4L2_BUF_FLAG_DONE : 0);
    b->field = V4L2_FIELD_NONE;
    b->sequence = buf.sequence;
    b->timestamp = buf.timestamp;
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

int reqbufs(Video &v, const std::shared_ptr<File> &file, v4l2_requestbuffers *req)
{
    if (req->type != video_type(v) || req->memory != V4L2_MEMORY_MMAP)
        return fail(EINVAL);
    if (v.owner && v.owner != file)
        return fail(EBUSY);
    if (v.streaming)
        return fail(EBUSY);
    free_buffers(v);
    if (req->count == 0) {
        v.owner.reset();
        log_line("%s REQBUFS type %u count 0\n", v.name.c_str(), req->type);
        return 0;
    }
    const long forced = env_long("QUIREL_EMU_BUFFERS", 0);
    const uint32_t count = forced > 0 ? uint32_t(forced) : std::min<uint32_t>(req->count, 32);
    const long page = sysconf(_SC_PAGESIZE);
    const uint32_t length = sizeimage(v);
    const uint32_t stride = uint32_t((length + page - 1) / page * page);
    v.buf_type = req->type;
    for (uint32_t i = 0; i < count; ++i) {
        Video::Buf b;
        b.memfd = memfd_create("emu-video-buffer", MFD_CLOEXEC);
        if (b.memfd == -1 || ftruncate(b.memfd, stride) == -1) {
            free_buffers(v);
            return fail(ENOMEM);
        }
        b.length = length;
        b.offset = i * stride;
        void *map = real().mmap(nullptr, stride, PROT_READ | PROT_WRITE, MAP_SHARED, b.memfd, 0);
        if (map == MAP_FAILED) {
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
    req->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
    log_line("%s REQBUFS type %u count %u\n", v.name.c_str(), req->type, count);
    return 0;
}

int dqbuf(Video &v, int fd, v4l2_buffer *b, Lock &lock)
{
    if (b->type != v.buf_type || b->memory != V4L2_MEMORY_MMAP)
        return fail(EINVAL);
    if (b->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE && (b->m.planes == nullptr || b->length < 1))
        return fail(EINVAL);
    const long error_after = env_long("QUIREL_EMU_DQBUF_ERROR", -1);
    if (error_after >= 0 && v.dequeued_count >= error_after)
        return fail(EIO);
    for (;;) {
        if (!v.streaming)
            return fail(EINVAL);
        if (!v.done.empty())
            break;
        if (nonblocking(fd))
            return fail(EAGAIN);
        cond().wait(lock);
    }
    const uint32_t index = v.done.front();
    v.done.pop_front();
    if (v.done.empty())
        clear_signal(v);
    v.bufs[index].state = Video::Buf::dequeued;
    fill_buf(v, index, b);
    ++v.dequeued_count;
    return 0;
}

int video_ioctl(Video &v, int fd, const std::shared_ptr<File> &file, unsigned long request,
                void *arg, Lock &lock)
{
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto *cap = static_cast<v4l2_capability *>(arg);
        *cap = {};
        snprintf(reinterpret_cast<char *>(cap->driver), sizeof cap->driver, "%s",
                 v.driver.c_str());
        snprintf(reinterpret_cast<char *>(cap->card), sizeof cap->card, "%s",
                 v.media->info.model);
        snprintf(reinterpret_cast<char *>(cap->bus_info), sizeof cap->bus_info, "%s",
                 v.media->info.bus_info);
        cap->version = kernel_version;
        cap->device_caps = (mplane_requested() ? V4L2_CAP_VIDEO_CAPTURE_MPLANE
                                               : V4L2_CAP_VIDEO_CAPTURE) |
                           V4L2_CAP_STREAMING | V4L2_CAP_IO_MC;
        cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto *d = static_cast<v4l2_fmtdesc *>(arg);
        if (d->type != video_type(v))
            return fail(EINVAL);
        const std::vector<uint32_t> codes = codes_of(video_modes(v));
        if (d->index >= codes.size())
            return fail(EINVAL);
        const uint32_t index = d->index, type = d->type;
        *d = {};
        d->index = index;
        d->type = type;
        d->pixelformat = codes[index];
        snprintf(reinterpret_cast<char *>(d->description), sizeof d->description, "%.4s",
                 reinterpret_cast<const char *>(&codes[index]));
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto *s = static_cast<v4l2_frmsizeenum *>(arg);
        const std::vector<Mode> modes = video_modes(v);
        const Mode *m = mode_at(modes, s->pixel_format, s->index);
        if (m == nullptr)
            return fail(EINVAL);
        s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        s->discrete = {m->width, m->height};
        return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto *i = static_cast<v4l2_frmivalenum *>(arg);
        const std::vector<Mode> modes = video_modes(v);
        const Mode *m = exact_mode(modes, i->pixel_format, i->width, i->height);
        if (m == nullptr || i->index >= m->intervals.size())
            return fail(EINVAL);
        i->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        i->discrete = m->intervals[i->index];
        return 0;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT: {
        auto *f = static_cast<v4l2_format *>(arg);
        if (f->type != video_type(v))
            return fail(EINVAL);
        uint32_t pixfmt = v.pixfmt, w = v.width, h = v.height;
        if (request != VIDIOC_G_FMT) {
            const bool mp = f->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
            pixfmt = mp ? f->fmt.pix_mp.pixelformat : f->fmt.pix.pixelformat;
            w = mp ? f->fmt.pix_mp.width : f->fmt.pix.width;
            h = mp ? f->fmt.pix_mp.height : f->fmt.pix.height;
            adjust_format(v, &pixfmt, &w, &h);
        }
        fill_format(f, pixfmt, w, h);
        if (request == VIDIOC_S_FMT) {
            if (!v.bufs.empty())
                return fail(EBUSY);
            v.pixfmt = pixfmt;
            v.width = w;
            v.height = h;
            v.mode_switched = true;
            log_line("%s S_FMT type %u %.4s %ux%u\n", v.name.c_str(), f->type,
                     reinterpret_cast<const char *>(&pixfmt), w, h);
        }
        return 0;
    }
    case VIDIOC_REQBUFS:
        return reqbufs(v, file, static_cast<v4l2_requestbuffers *>(arg));
    case VIDIOC_QUERYBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        if (check_buf(v, b) == -1)
            return -1;
        fill_buf(v, b->index, b);
        return 0;
    }
    case VIDIOC_QBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        if (check_buf(v, b) == -1)
            return -1;
        Video::Buf &buf = v.bufs[b->index];
        if (buf.state != Video::Buf::dequeued)
            return fail(EINVAL);
        buf.state = Video::Buf::queued;
        v.queued.push_back(b->index);
        fill_buf(v, b->index, b);
        return 0;
    }
    case VIDIOC_DQBUF:
        return dqbuf(v, fd, static_cast<v4l2_buffer *>(arg), lock);
    case VIDIOC_EXPBUF: {
        auto *e = static_cast<v4l2_exportbuffer *>(arg);
        if (e->type != v.buf_type || e->index >= v.bufs.size() || e->plane != 0)
            return fail(EINVAL);
        const int cmd = (e->flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD;
        e->fd = real().fcntl(v.bufs[e->index].memfd, cmd, 0);
        return e->fd == -1 ? -1 : 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
        const uint32_t type = static_cast<uint32_t>(*static_cast<int *>(arg));
        if (type != v.buf_type || (v.owner && v.owner != file))
            return fail(EINVAL);
        log_line("%s %s type %u\n", v.name.c_str(),
                 request == VIDIOC_STREAMON ? "STREAMON" : "STREAMOFF", type);
        if (request == VIDIOC_STREAMON)
            return stream_on(v);
        stream_off(v, lock);
        return 0;
    }
    default:
        // A capture node without controls still has an (empty) control handler.
        return control_ioctl(v, request, arg);
    }
}

// Each request fails once with EINTR when QUIREL_EMU_EINTR is set: callers must retry.
bool interrupt_first_try(int fd, unsigned long request)
{
    thread_local int last_fd = -1;
    thread_local unsigned long last_request = 0;
    if (!env_flag("QUIREL_EMU_EINTR"))
        return false;
    if (last_fd == fd && last_request == request) {
        last_fd = -1;
        return false;
    }
    last_fd = fd;
    last_request = request;
    return true;
}

// Blocks a control write until the test behind QUIREL_EMU_CTRL_GATE lets one through.
void pass_gate(unsigned long request)
{
    if (request != VIDIOC_S_CTRL && request != VIDIOC_S_EXT_CTRLS)
        return;
    const char *gate = env("QUIREL_EMU_CTRL_GATE");
    if (*gate == '\0')
        return;
    const int fd = real().open(gate, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return;
    char byte;
    while (read(fd, &byte, 1) == -1 && errno == EINTR) {
    }
    real().close(fd);
}

int make_memfd(const std::string &contents)
{
    const int fd = memfd_create("emu-file", MFD_CLOEXEC);
    if (fd == -1)
        return -1;
    if (write(fd, contents.data(), contents.size()) != ssize_t(contents.size()) ||
        lseek(fd, 0, SEEK_SET) == -1) {
        real().close(fd);
        return -1;
    }
    return fd;
}

// Contents of an emulated sysfs or device-tree file; false for any other path.
bool file_contents(const char *path, std::string *out)
{
    if (strcmp(path, "/proc/device-tree/compatible") == 0) {
        const char *compatible = std::getenv("QUIREL_EMU_COMPATIBLE");
        std::string list = compatible != nullptr ? compatible
                                                 : "pine64,pinephone-1.2,allwinner,sun50i-a64";
        // The device tree separates the entries with NULs and ends with one; the variable
        // names them in pairs "vendor,model" separated by commas.
        std::string result;
        std::stringstream items(list);
        std::string vendor, model;
        while (std::getline(items, vendor, ',') && std::getline(items, model, ','))
            result += vendor + "," + model + '\0';
        *out = result;
        return true;
    }
    unsigned major, minor;
    int consumed = 0;
    if (sscanf(path, "/sys/dev/char/%u:%u/uevent%n", &major, &minor, &consumed) != 2 ||
        path[consumed] != '\0')
        return false;
    Lock lock(mutex());
    Node *node = find_devnum(major, minor);
    if (node == nullptr)
        return false;
    std::string text = "MAJOR=" + std::to_string(major) + "\nMINOR=" + std::to_string(minor) + "\n";
    if (!listed("QUIREL_EMU_NO_DEVNAME", node->name))
        text += "DEVNAME=" + node->name + "\n";
    *out = text;
    return true;
}

} // namespace

int open_path(const char *path, int flags, bool *handled)
{
    *handled = false;
    if (path == nullptr)
        return -1;
    std::string contents;
    if (strncmp(path, "/dev/", 5) != 0) {
        if (!file_contents(path, &contents))
            return -1;
        *handled = true;
        if ((flags & O_ACCMODE) != O_RDONLY)
            return fail(EACCES);
        return make_memfd(contents);
    }

    Lock lock(mutex());
    Node *node = find_dev(path + 5);
    if (node == nullptr)
        return -1;
    *handled = true;
    if (listed("QUIREL_EMU_MISSING", node->name))
        return fail(ENOENT);
    int efd_flags = 0;
    if (flags & O_NONBLOCK)
        efd_flags |= EFD_NONBLOCK;
    if (flags & O_CLOEXEC)
        efd_flags |= EFD_CLOEXEC;
    const int fd = eventfd(0, efd_flags);
    if (fd == -1)
        return -1;
    const int signal_fd = real().fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (signal_fd == -1) {
        real().close(fd);
        return -1;
    }
    g_files[fd] = std::make_shared<File>(File{node, signal_fd});
    return fd;
}

FILE *fopen_path(const char *path, const char *mode, bool *handled)
{
    *handled = false;
    std::string contents;
    if (path == nullptr || !file_contents(path, &contents))
        return nullptr;
    *handled = true;
    if (mode[0] != 'r' || strchr(mode, '+') != nullptr) {
        errno = EACCES;
        return nullptr;
    }
    const int fd = make_memfd(contents);
    if (fd == -1)
        return nullptr;
    FILE *f = fdopen(fd, "r");
    if (f == nullptr)
        real().close(fd);
    return f;
}

bool owns_fd(int fd)
{
    Lock lock(mutex());
    return g_files.count(fd) != 0;
}

int ioctl_fd(int fd, unsigned long request, void *arg)
{
    if (interrupt_first_try(fd, request))
        return fail(EINTR);
    pass_gate(request);

    Lock lock(mutex());
    auto it = g_files.find(fd);
    if (it == g_files.end())
        return fail(EBADF);
    const std::shared_ptr<File> file = it->second;
    if (arg == nullptr)
        return fail(EFAULT);
    Node &node = *file->node;
    switch (node.kind) {
    case Kind::media:
        return media_ioctl(static_cast<MediaDev &>(node), request, arg);
    case Kind::subdev:
        return subdev_ioctl(static_cast<Sensor &>(node), request, arg);
    case Kind::video:
        return video_ioctl(static_cast<Video &>(node), fd, file, request, arg, lock);
    }
    return fail(ENOTTY);
}

void *mmap_fd(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    Lock lock(mutex());
    auto it = g_files.find(fd);
    if (it == g_files.end() || it->second->node->kind != Kind::video) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    auto &v = static_cast<Video &>(*it->second->node);
    for (const Video::Buf &b : v.bufs) {
        if (off_t(b.offset) == offset) {
            if (length > b.length || !(flags & MAP_SHARED)) {
                errno = EINVAL;
                return MAP_FAILED;
            }
            return real().mmap(addr, length, prot, flags, b.memfd, 0);
        }
    }
    errno = EINVAL;
    return MAP_FAILED;
}

void closing_fd(int fd)
{
    Lock lock(mutex());
    auto it = g_files.find(fd);
    if (it == g_files.end())
        return;
    std::shared_ptr<File> file = it->second;
    g_files.erase(it);
    for (const auto &[other_fd, other] : g_files) {
        if (other == file)
            return; // a duplicate still refers to the open file
    }
    // Last descriptor of the open file: the kernel releases its streaming queue.
    if (file->node->kind == Kind::video) {
        auto &v = static_cast<Video &>(*file->node);
        if (v.owner == file) {
            stream_off(v, lock);
            free_buffers(v);
            v.owner.reset();
        }
    }
    real().close(file->signal_fd);
}

void duplicated_fd(int oldfd, int newfd)
{
    Lock lock(mutex());
    auto it = g_files.find(oldfd);
    if (it != g_files.end() && newfd >= 0)
        g_files[newfd] = it->second;
}

std::vector<std::string> dev_names()
{
    Lock lock(mutex());
    std::vector<std::string> names;
    for (auto &node : graph().nodes) {
        if (!listed("QUIREL_EMU_MISSING", node->name))
            names.push_back(node->name);
    }
    return names;
}

bool hides_dev_name(const char *name)
{
    return strncmp(name, "media", 5) == 0 || strncmp(name, "video", 5) == 0 ||
           strncmp(name, "v4l-subdev", 10) == 0;
}

void dir_opened()
{
    Lock lock(mutex());
    ++g_open_dirs;
}

void dir_closed()
{
    Lock lock(mutex());
    --g_open_dirs;
}

} // namespace emu

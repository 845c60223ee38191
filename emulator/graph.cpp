// The emulated media graphs, built from the kinds listed in QUIREL_EMU_MEDIA.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <sstream>

#include <linux/media-bus-format.h>
#include <sys/mman.h>

#include "model.h"

namespace emu {

namespace {

// Builds a graph of media devices, nodes, entities, pads and links in memory and answers lookups
// in it. graph() is the way in: it reads the list of kinds, and build() runs one builder per kind,
// each adding nodes first and then the links and interfaces that refer to them by id. Once all
// nodes exist, build() lays out the values of their controls in one shared mapping. The lookup
// functions at the end search the node list of the current graph, or the pads and links of one
// media device.
constexpr uint32_t class_flags = V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY;

// A class entry is a heading without a value: the two flags together bar both reading and writing,
// and its range and default are all zero.
constexpr ControlDef user_class{
    V4L2_CID_USER_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS, "User Controls", 0, 0, 0, 0, class_flags};
constexpr ControlDef camera_class{
    V4L2_CID_CAMERA_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS, "Camera Controls", 0, 0, 0, 0, class_flags};
constexpr ControlDef image_source_class{V4L2_CID_IMAGE_SOURCE_CLASS,
                                        V4L2_CTRL_TYPE_CTRL_CLASS,
                                        "Image Source Controls",
                                        0,
                                        0,
                                        0,
                                        0,
                                        class_flags};

// Hands the node over to the graph and returns a plain pointer to it. The pointer survives later
// additions, because a growing vector moves only the unique_ptrs and not the nodes they own.
template <typename T> T *add_node(Graph &g, std::unique_ptr<T> node)
{
    T *raw = node.get();
    g.nodes.push_back(std::move(node));
    return raw;
}

// Entities, pads, links and interfaces all draw their ids from the device's one next_id counter,
// so an id names a single object within the device, whatever its type. A name too long for the
// kernel's field is cut.
uint32_t add_entity(MediaDev &m, const char *name, uint32_t function)
{
    media_v2_entity e{};
    e.id = m.next_id++;
    snprintf(e.name, sizeof e.name, "%s", name);
    e.function = function;
    m.entities.push_back(e);
    return e.id;
}

// Needs node.entity_id to be set, since each pad is stamped with it. The order of `flags` gives
// the pad indexes, counted from 0 for each entity, and node.pads receives the ids in the same
// order, so pads[2] is the id of the pad with index 2.
void add_pads(MediaDev &m, Node &node, std::initializer_list<uint32_t> flags)
{
    uint32_t index = 0;
    for (uint32_t f : flags) {
        media_v2_pad p{};
        p.id = m.next_id++;
        p.entity_id = node.entity_id;
        p.flags = f;
        p.index = index++;
        m.pads.push_back(p);
        node.pads.push_back(p.id);
    }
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

// Ties the device node to its entity. The node's major and minor must be set before, as they are
// copied here. Unlike the links between pads, this one runs from an interface id to an entity id,
// and its flag tells the two sorts apart in the shared list.
void add_interface(MediaDev &m, Node &node, uint32_t type)
{
    media_v2_interface i{};
    i.id = m.next_id++;
    i.intf_type = type;
    i.devnode.major = node.major;
    i.devnode.minor = node.minor;
    m.interfaces.push_back(i);
    add_link(m, i.id, node.entity_id,
             MEDIA_LNK_FL_INTERFACE_LINK | MEDIA_LNK_FL_ENABLED | MEDIA_LNK_FL_IMMUTABLE);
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
    // A media device is its own `media`, so that every node can be asked for its device in the
    // same way; node_of_entity has to leave it out for that reason.
    m->media = m.get();
    return add_node(g, std::move(m));
}

// `index` only forms the name, while the minor comes from the counter that capture nodes and
// subdevices share. In a lone csi graph video1 is therefore the fourth to take a minor, after
// video0 and the two sensors.
Video *add_video(Graph &g, MediaDev &m, int index, const char *entity_name, uint32_t pad_flags)
{
    auto v = std::make_unique<Video>();
    v->kind = Kind::video;
    v->name = "video" + std::to_string(index);
    v->major = v4l_major;
    v->minor = g.v4l_minor++;
    v->media = &m;
    v->driver = m.info.driver;
    v->entity_id = add_entity(m, entity_name, MEDIA_ENT_F_IO_V4L);
    add_pads(m, *v, {pad_flags});
    Video *raw = add_node(g, std::move(v));
    m.videos.push_back(raw);
    return raw;
}

// `modes` must not be empty, and its first mode must have an interval: they become the format and
// interval the sensor starts with. The rear sensor so starts at 2592x1944 with 1/15 s per frame.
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
    add_pads(m, *s, {MEDIA_PAD_FL_SOURCE});
    s->modes = std::move(modes);
    s->controls = std::move(controls);
    s->fmt = {s->modes[0].code, s->modes[0].width, s->modes[0].height};
    s->interval = s->modes[0].intervals[0];
    Sensor *raw = add_node(g, std::move(s));
    m.sensors.push_back(raw);
    return raw;
}

// Turns frame rates into frame intervals in seconds: 15 becomes 1/15. The order is kept, and the
// first one serves a sensor as its default.
std::vector<v4l2_fract> fps(std::initializer_list<uint32_t> rates)
{
    std::vector<v4l2_fract> out;
    for (uint32_t r : rates)
        out.push_back({1, r});
    return out;
}

constexpr uint32_t bggr = MEDIA_BUS_FMT_SBGGR8_1X8;

// A 5 MP rear sensor with focus controls.
std::vector<Mode> rear_modes()
{
    return {{bggr, 2592, 1944, fps({15, 10})},
            {bggr, 1920, 1080, fps({30})},
            {bggr, 1280, 720, fps({30, 60})},
            {bggr, 640, 480, fps({30})}};
}

std::vector<ControlDef> rear_controls()
{
    // The numbers of each entry are minimum, maximum, step, default and flags, so the exposure
    // runs from 4 to 65535 in steps of 1 and starts at 1000. Each class entry stands before the
    // controls that belong to it.
    return {
        user_class,
        {V4L2_CID_EXPOSURE, V4L2_CTRL_TYPE_INTEGER, "Exposure", 4, 65535, 1, 1000, 0},
        {V4L2_CID_AUTOGAIN, V4L2_CTRL_TYPE_BOOLEAN, "Gain, Automatic", 0, 1, 1, 1, 0},
        {V4L2_CID_GAIN, V4L2_CTRL_TYPE_INTEGER, "Gain", 0, 1023, 1, 16, 0},
        {V4L2_CID_HFLIP, V4L2_CTRL_TYPE_BOOLEAN, "Horizontal Flip", 0, 1, 1, 0, 0},
        {V4L2_CID_VFLIP, V4L2_CTRL_TYPE_BOOLEAN, "Vertical Flip", 0, 1, 1, 0, 0},
        camera_class,
        {V4L2_CID_EXPOSURE_AUTO, V4L2_CTRL_TYPE_MENU, "Auto Exposure", 0, 1, 1, 0, 0},
        // The voice-coil lens: 0 is infinity; the page lies sharp at focus_sharp.
        {V4L2_CID_FOCUS_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, "Focus, Absolute", 0, 1023, 1,
         focus_sharp, 0},
        {V4L2_CID_FOCUS_AUTO, V4L2_CTRL_TYPE_BOOLEAN, "Focus, Automatic Continuous", 0, 1, 1, 0, 0},
        {V4L2_CID_AUTO_FOCUS_START, V4L2_CTRL_TYPE_BUTTON, "Auto Focus, Start", 0, 0, 0, 0,
         V4L2_CTRL_FLAG_WRITE_ONLY}};
}

std::vector<ControlDef> front_controls()
{
    return {user_class,
            {V4L2_CID_EXPOSURE, V4L2_CTRL_TYPE_INTEGER, "Exposure", 1, 1232, 1, 600, 0},
            {V4L2_CID_AUTOGAIN, V4L2_CTRL_TYPE_BOOLEAN, "Gain, Automatic", 0, 1, 1, 1, 0},
            camera_class,
            {V4L2_CID_EXPOSURE_AUTO, V4L2_CTRL_TYPE_MENU, "Auto Exposure", 0, 1, 1, 0, 0},
            image_source_class,
            {V4L2_CID_ANALOGUE_GAIN, V4L2_CTRL_TYPE_INTEGER, "Analogue Gain", 64, 1023, 1, 64, 0}};
}

// A phone-like camera interface: one capture node fed by either of two sensors, and a
// statistics node beside it (so the device can do more than its capture node).
void build_csi(Graph &g, int media_index, int &video_index, int &subdev_index)
{
    // The two index counters belong to build() and run on over all devices. With "csi,uvc" this
    // graph takes video0, video1 and two subdevices, and the USB camera becomes video2 under
    // media1.
    MediaDev *m = add_media(g, media_index, "emu-csi", "Emulated Camera Interface");
    Video *v =
        add_video(g, *m, video_index++, "emu-csi", MEDIA_PAD_FL_SINK | MEDIA_PAD_FL_MUST_CONNECT);
    Sensor *rear =
        add_sensor(g, *m, subdev_index++, "emu-rear 3-004c", rear_modes(), rear_controls());
    Sensor *front = add_sensor(g, *m, subdev_index++, "emu-front 3-003c",
                               {{bggr, 1600, 1200, fps({15})},
                                {bggr, 1280, 720, fps({30})},
                                {bggr, 640, 480, fps({30, 60})},
                                {MEDIA_BUS_FMT_UYVY8_2X8, 1280, 720, fps({30})}},
                               front_controls());
    Video *stats = add_video(g, *m, video_index++, "emu-csi-stats", MEDIA_PAD_FL_SINK);
    stats->meta = true;

    // Both sensors lead to the same capture pad, but only the rear link starts enabled, so
    // enabled_link_to finds a single source for it. The capture size set below is the rear
    // sensor's, which keeps the two ends in agreement.
    add_link(*m, rear->pad_id(), v->pad_id(), MEDIA_LNK_FL_ENABLED);
    add_link(*m, front->pad_id(), v->pad_id(), 0);
    add_interface(*m, *v, MEDIA_INTF_T_V4L_VIDEO);
    add_interface(*m, *rear, MEDIA_INTF_T_V4L_SUBDEV);
    add_interface(*m, *front, MEDIA_INTF_T_V4L_SUBDEV);
    add_interface(*m, *stats, MEDIA_INTF_T_V4L_VIDEO);
    v->pixfmt = V4L2_PIX_FMT_SBGGR8;
    v->width = rear->fmt.width;
    v->height = rear->fmt.height;
}

// The PinePhone's camera interface: two sensors on one parallel bus into a bridge, whose
// source pad feeds the capture node. The front sensor driver has no frame intervals.
void build_pinephone(Graph &g, int media_index, int &video_index, int &subdev_index, bool linked)
{
    MediaDev *m = add_media(g, media_index, "sun6i-csi", "Allwinner Video Capture Device");
    Video *v = add_video(g, *m, video_index++, "sun6i-csi-capture",
                         MEDIA_PAD_FL_SINK | MEDIA_PAD_FL_MUST_CONNECT);
    Sensor *rear =
        add_sensor(g, *m, subdev_index++, "ov5640 4-004c", rear_modes(), rear_controls());
    Sensor *front = add_sensor(
        g, *m, subdev_index++, "gc2145 3-003c",
        {{bggr, 1600, 1200, fps({15})}, {bggr, 1280, 720, fps({30})}, {bggr, 640, 480, fps({30})}},
        front_controls());
    front->has_intervals = false;

    auto b = std::make_unique<Bridge>();
    b->kind = Kind::subdev;
    b->name = "v4l-subdev" + std::to_string(subdev_index++);
    b->major = v4l_major;
    b->minor = g.v4l_minor++;
    b->media = m;
    b->entity_id = add_entity(*m, "sun6i-csi-bridge", MEDIA_ENT_F_VID_IF_BRIDGE);
    // Pads 0 and 1 are sinks and pad 2 is the source. The links below use these positions: both
    // sensors go to pad 0, pad 2 feeds the capture node, and pad 1 stays without a link.
    add_pads(*m, *b, {MEDIA_PAD_FL_SINK, MEDIA_PAD_FL_SINK, MEDIA_PAD_FL_SOURCE});
    // One format for each of the three pads, equal to the rear sensor's starting format.
    b->fmts.assign(3, {bggr, rear->fmt.width, rear->fmt.height});
    Bridge *bridge = add_node(g, std::move(b));
    m->bridges.push_back(bridge);

    // After boot no sensor is linked. `linked` gives the graph as a set-up with media-ctl
    // leaves it (the rear sensor linked, all formats agreeing), for tools that expect a
    // configured pipeline.
    add_link(*m, rear->pad_id(), bridge->pads[0], linked ? MEDIA_LNK_FL_ENABLED : 0);
    add_link(*m, front->pad_id(), bridge->pads[0], 0);
    add_link(*m, bridge->pads[2], v->pad_id(), MEDIA_LNK_FL_ENABLED | MEDIA_LNK_FL_IMMUTABLE);
    add_interface(*m, *v, MEDIA_INTF_T_V4L_VIDEO);
    add_interface(*m, *rear, MEDIA_INTF_T_V4L_SUBDEV);
    add_interface(*m, *front, MEDIA_INTF_T_V4L_SUBDEV);
    add_interface(*m, *bridge, MEDIA_INTF_T_V4L_SUBDEV);
    v->pixfmt = V4L2_PIX_FMT_SBGGR8;
    v->width = rear->fmt.width;
    v->height = rear->fmt.height;
    // Replaces the general value set by build(). Each string keeps its terminating NUL inside the
    // std::string, as in a device tree's list of compatible strings; they are appended one by one
    // because a literal with embedded NULs would end at the first.
    g.compatible = std::string("pine64,pinephone-1.2") + '\0' + "pine64,pinephone" + '\0' +
                   "allwinner,sun50i-a64" + '\0';
}

// A USB-style camera: modes and controls on the video node itself.
void build_uvc(Graph &g, int media_index, int &video_index)
{
    MediaDev *m = add_media(g, media_index, "emu-uvc", "Emulated USB Camera");
    Video *v = add_video(g, *m, video_index++, "Emulated USB Camera",
                         MEDIA_PAD_FL_SINK | MEDIA_PAD_FL_MUST_CONNECT);
    v->own_modes = true;
    v->modes = {{V4L2_PIX_FMT_YUYV, 640, 480, fps({30, 15})},
                {V4L2_PIX_FMT_YUYV, 1280, 720, fps({10})}};
    v->controls = {user_class,
                   {V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", -64, 64, 1, 0, 0},
                   {V4L2_CID_CONTRAST, V4L2_CTRL_TYPE_INTEGER, "Contrast", 0, 95, 1, 32, 0}};
    v->pixfmt = V4L2_PIX_FMT_YUYV;
    add_interface(*m, *v, MEDIA_INTF_T_V4L_VIDEO);
}

std::unique_ptr<Graph> build(const std::string &spec)
{
    auto g = std::make_unique<Graph>();
    g->spec = spec;
    g->compatible = std::string("quirel,camera-emulator") + '\0';
    int media_index = 0, video_index = 0, subdev_index = 0;
    std::stringstream kinds(spec);
    std::string kind;
    // Kinds may repeat, and each one adds a further media device. An empty or unknown entry is
    // skipped and uses up no number, so "csi,,uvc" gives the same nodes as "csi,uvc".
    while (std::getline(kinds, kind, ',')) {
        if (kind == "csi") {
            build_csi(*g, media_index++, video_index, subdev_index);
        } else if (kind == "pinephone" || kind == "pinephone-linked") {
            build_pinephone(*g, media_index++, video_index, subdev_index,
                            kind == "pinephone-linked" || env_flag("QUIREL_EMU_LINKED"));
        } else if (kind == "uvc") {
            build_uvc(*g, media_index++, video_index);
        } else if (kind == "empty") {
            add_media(*g, media_index++, "emu-empty", "Emulated Empty Device");
        }
    }

    // Gives every node a run of slots in one array; control i of a node lives at ctrl_base + i. In
    // the csi graph the rear sensor's 11 controls take slots 0 to 10 and the front sensor's 7 take
    // slots 11 to 17. The controls of a node must not change in number or order after this.
    for (auto &node : g->nodes) {
        node->ctrl_base = g->num_values;
        g->num_values += node->controls.size();
    }
    if (g->num_values > 0) {
        // The mapping is shared so that a process and the children it forks see the same control
        // values, as they would with a real device; ordinary memory would be copied at the fork.
        void *shared = real().mmap(nullptr, g->num_values * sizeof(std::atomic<int32_t>),
                                   PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared != MAP_FAILED) {
            g->values = static_cast<std::atomic<int32_t> *>(shared);
            // Where the lens rests after power-on, when not on the page.
            const long lens = env_long("QUIREL_EMU_FOCUS_POSITION", focus_sharp);
            for (auto &node : g->nodes) {
                for (size_t i = 0; i < node->controls.size(); ++i) {
                    const ControlDef &c = node->controls[i];
                    // Only the lens position can be set from the environment. It is clamped to the
                    // control's range: 5000 becomes 1023 and -5 becomes 0. All other controls
                    // start at their default.
                    const int32_t value = c.id == V4L2_CID_FOCUS_ABSOLUTE
                                              ? int32_t(std::clamp<long>(lens, c.min, c.max))
                                              : c.def;
                    new (&g->values[node->ctrl_base + i]) std::atomic<int32_t>(value);
                }
            }
        } else {
            // Without the mapping there are no slots, and a count of zero says so.
            g->num_values = 0;
        }
    }
    return g;
}

// Runs in the child after each fork. Only the locks are renewed: the graph is the child's own
// copy, while the control values stay shared with the parent.
void reset_after_fork()
{
    // Only the forking thread lives on in the child: a lock held by another thread would
    // never be released, so the child starts with fresh ones.
    new (&mutex()) std::recursive_mutex;
    new (&cond()) std::condition_variable_any;
}

// Never destroyed: frame threads may still use the graph while the process exits.
std::unique_ptr<Graph> &current_graph()
{
    static auto *graph = new std::unique_ptr<Graph>;
    return *graph;
}

} // namespace

// Reads the variable on each call, so a process can switch to other devices while it runs. The old
// graph is replaced only when no emulated file and no /dev listing is open, since these depend on
// its nodes; until then a changed variable has no effect. Pointers to nodes must not be kept
// across a call that may rebuild the graph.
Graph &graph()
{
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, reset_after_fork); });
    const char *spec_env = std::getenv("QUIREL_EMU_MEDIA");
    const std::string spec = spec_env != nullptr ? spec_env : "csi";
    std::unique_ptr<Graph> &g = current_graph();
    if (!g || (g->spec != spec && open_files().empty() && g_open_dirs == 0))
        g = build(spec);
    return *g;
}

// Takes the bare node name, such as "video0", without its directory. The result belongs to the
// current graph and is null when no node has that name.
Node *find_dev(const std::string &name)
{
    for (auto &node : graph().nodes) {
        if (node->name == name)
            return node.get();
    }
    return nullptr;
}

// Media devices and V4L nodes count their minors separately, so a minor identifies a node only
// together with its major.
Node *find_devnum(uint32_t major, uint32_t minor)
{
    for (auto &node : graph().nodes) {
        if (node->major == major && node->minor == minor)
            return node.get();
    }
    return nullptr;
}

// The device itself is left out: it counts as a node of its own, but no entity was made for it, so
// its entity_id means nothing. `m` must belong to the current graph, or no node will match.
Node *node_of_entity(MediaDev &m, uint32_t entity_id)
{
    for (auto &node : graph().nodes) {
        if (node->media == &m && node.get() != &m && node->entity_id == entity_id)
            return node.get();
    }
    return nullptr;
}

const media_v2_pad *pad_by_id(const MediaDev &m, uint32_t id)
{
    for (const media_v2_pad &p : m.pads) {
        if (p.id == id)
            return &p;
    }
    return nullptr;
}

// `index` is the pad's position within its entity, not its id: index 2 of the bridge is its source
// pad. Null means that the entity has no such pad.
const media_v2_pad *pad_of(const MediaDev &m, uint32_t entity, uint16_t index)
{
    for (const media_v2_pad &p : m.pads) {
        if (p.entity_id == entity && p.index == index)
            return &p;
    }
    return nullptr;
}

// Follows the pipeline one step upstream from a sink pad. Interface links are enabled too and lie
// in the same list, hence the second flag test. If several links to the pad are enabled the first
// added wins; null means that nothing feeds it.
const media_v2_link *enabled_link_to(const MediaDev &m, uint32_t sink_id)
{
    for (const media_v2_link &l : m.links) {
        if (l.sink_id == sink_id && (l.flags & MEDIA_LNK_FL_ENABLED) &&
            !(l.flags & MEDIA_LNK_FL_INTERFACE_LINK))
            return &l;
    }
    return nullptr;
}

} // namespace emu

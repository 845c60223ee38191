// The format side of the video nodes: capabilities, input, priority, format enumeration and
// negotiation. The image node takes its formats from the sensor feeding it; the statistics
// node has one fixed metadata format.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frames.h"
#include "model.h"

namespace emu {

namespace {

// Answers a video node's requests about capabilities, formats, inputs, intervals and priority.
// video_format_request is the way in: it puts the outcome in `result` and returns true, or returns
// false for a request that is not handled here. Enumeration and negotiation both work from
// video_modes, so what one lists the other accepts; the list is the node's own or comes from the
// sensor that upstream finds along the media links. The negotiated format is kept in the Video,
// and line and image sizes are worked out from it on demand.
constexpr uint32_t meta_format = V4L2_META_FMT_VIVID;
constexpr uint32_t meta_size = 4096;

// The kernel's own names of the formats: tools compare them.
const char *description(uint32_t code)
{
    static constexpr struct {
        uint32_t code;
        const char *text;
    } names[] = {
        {V4L2_PIX_FMT_SBGGR8, "8-bit Bayer BGBG/GRGR"},
        {V4L2_PIX_FMT_SGBRG8, "8-bit Bayer GBGB/RGRG"},
        {V4L2_PIX_FMT_SGRBG8, "8-bit Bayer GRGR/BGBG"},
        {V4L2_PIX_FMT_SRGGB8, "8-bit Bayer RGRG/GBGB"},
        {V4L2_PIX_FMT_SBGGR10P, "10-bit Bayer BGBG/GRGR Packed"},
        {V4L2_PIX_FMT_SGBRG10P, "10-bit Bayer GBGB/RGRG Packed"},
        {V4L2_PIX_FMT_SGRBG10P, "10-bit Bayer GRGR/BGBG Packed"},
        {V4L2_PIX_FMT_SRGGB10P, "10-bit Bayer RGRG/GBGB Packed"},
        {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2"},
        {V4L2_PIX_FMT_UYVY, "UYVY 4:2:2"},
        {V4L2_META_FMT_VIVID, "Vivid Metadata"},
    };
    for (const auto &n : names) {
        if (n.code == code)
            return n.text;
    }
    return "";
}

// Both device_caps and video_type ask this, so the capability a node advertises matches the buffer
// type it accepts.
bool mplane_requested()
{
    return env_flag("QUIREL_EMU_MPLANE");
}

uint32_t device_caps(const Video &v)
{
    if (v.meta)
        return V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_IO_MC |
               V4L2_CAP_EXT_PIX_FORMAT;
    return (mplane_requested() ? V4L2_CAP_VIDEO_CAPTURE_MPLANE : V4L2_CAP_VIDEO_CAPTURE) |
           V4L2_CAP_STREAMING | V4L2_CAP_IO_MC | V4L2_CAP_EXT_PIX_FORMAT;
}

// A bridged node enumerates its formats before any sensor is linked: those of the first
// sensor wired to the bridge.
Sensor *first_wired_sensor(Video &v)
{
    // Unlike upstream, this looks at links whether enabled or not, and takes the first match in
    // the order of the media device's link list.
    MediaDev &m = *v.media;
    for (const media_v2_link &l : m.links) {
        const media_v2_pad *pad = l.sink_id == v.pad_id() ? pad_by_id(m, l.source_id) : nullptr;
        auto *bridge =
            pad != nullptr ? dynamic_cast<Bridge *>(node_of_entity(m, pad->entity_id)) : nullptr;
        // A link from anything but a bridge is passed over, as is one that ends at another node.
        if (bridge == nullptr)
            continue;
        for (const media_v2_link &in : m.links) {
            // Only the bridge's pad 0, the bus sink, counts; what is wired to its other sinks is
            // ignored.
            const media_v2_pad *from =
                in.sink_id == bridge->pads[0] ? pad_by_id(m, in.source_id) : nullptr;
            if (from != nullptr) {
                if (auto *s = dynamic_cast<Sensor *>(node_of_entity(m, from->entity_id)))
                    return s;
            }
        }
    }
    return nullptr;
}

// The modes a video node enumerates, as pixel formats: its own, or its sensor's.
std::vector<Mode> video_modes(Video &v)
{
    // The node's own modes already carry pixel formats and need no conversion.
    if (v.own_modes)
        return v.modes;
    std::vector<Mode> out;
    Bridge *bridge = nullptr;
    Sensor *s = upstream(v, &bridge);
    // A sensor on enabled links comes first, so the list follows the current routing; the wired
    // one is only a fallback. With neither, the list stays empty.
    if (s == nullptr)
        s = first_wired_sensor(v);
    if (s != nullptr) {
        // Copied by value: the code is rewritten below and the sensor's own list must keep its bus
        // codes.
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
    // The node takes the sizes it enumerates, those of its own or of its sensor.
    const std::vector<Mode> modes = video_modes(v);
    if (!modes.empty()) {
        // Refers into the local `modes`, so the values are copied out before returning.
        const Mode &m = nearest_mode(modes, *pixfmt, *width, *height);
        *pixfmt = m.code;
        *width = m.width;
        *height = m.height;
        return;
    }
    // With no modes to go by, almost any size passes: a format without a line size is replaced,
    // then each dimension is clamped to 32..4096 and rounded down to even, so 641 becomes 640 and
    // 5000 becomes 4096.
    if (line_bytes(*pixfmt, 2) == 0)
        *pixfmt = V4L2_PIX_FMT_SBGGR8;
    *width = std::clamp<uint32_t>(*width, 32, 4096) & ~1u;
    *height = std::clamp<uint32_t>(*height, 32, 4096) & ~1u;
}

// The caller must have set f->type, which selects the union member to fill. Everything else in
// that member is overwritten, so requested values have to be read before this call.
void fill_format(const Video &v, v4l2_format *f, uint32_t pixfmt, uint32_t w, uint32_t h)
{
    if (v.meta) {
        f->fmt.meta = {};
        f->fmt.meta.dataformat = meta_format;
        f->fmt.meta.buffersize = meta_size;
        return;
    }
    // The padding is in bytes per line, and a negative setting counts as 0. A padding of 64 on 480
    // lines enlarges the image by 30720 bytes. bytesperline() repeats this sum for the stored
    // format, and the two must change together.
    const uint32_t bpl = static_cast<uint32_t>(line_bytes(pixfmt, w) +
                                               std::max(0L, env_long("QUIREL_EMU_PAD_LINES", 0)));
    const bool yuv = pixfmt == V4L2_PIX_FMT_YUYV || pixfmt == V4L2_PIX_FMT_UYVY;
    const uint32_t colorspace = yuv ? V4L2_COLORSPACE_SRGB : V4L2_COLORSPACE_RAW;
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
        // Marks the extended fields of the single-planar struct as valid, in line with the
        // V4L2_CAP_EXT_PIX_FORMAT capability.
        p.priv = V4L2_PIX_FMT_PRIV_MAGIC;
    }
}

int querycap(const Video &v, v4l2_capability *cap)
{
    *cap = {};
    // snprintf cuts a long name to the fixed field and still terminates it.
    snprintf(reinterpret_cast<char *>(cap->driver), sizeof cap->driver, "%s", v.driver.c_str());
    snprintf(reinterpret_cast<char *>(cap->card), sizeof cap->card, "%s", v.media->info.model);
    snprintf(reinterpret_cast<char *>(cap->bus_info), sizeof cap->bus_info, "%s",
             v.media->info.bus_info);
    cap->version = kernel_version;
    cap->device_caps = device_caps(v);
    // The device's capabilities cover all its video nodes, not just this one.
    cap->capabilities = V4L2_CAP_DEVICE_CAPS;
    for (const Video *other : v.media->videos)
        cap->capabilities |= device_caps(*other);
    return 0;
}

int enum_fmt(Video &v, v4l2_fmtdesc *d)
{
    if (d->type != video_type(v))
        return fail(EINVAL);
    std::vector<uint32_t> codes;
    if (v.meta) {
        codes.push_back(meta_format);
    } else {
        // The modes list a pixel format once per size; codes_of reduces that to one entry each.
        // The index counts what is left after the filter: asked for MEDIA_BUS_FMT_SBGGR8_1X8, only
        // SBGGR8 can remain and index 1 fails.
        for (uint32_t code : codes_of(video_modes(v))) {
            // A media-controller node may be asked for the formats of one bus code.
            if (d->mbus_code == 0 || pix_of_bus(d->mbus_code) == code)
                codes.push_back(code);
        }
    }
    if (d->index >= codes.size())
        return fail(EINVAL);
    // The wipe below would also clear the caller's inputs, which belong in the reply, so they are
    // saved first.
    const uint32_t index = d->index, type = d->type, mbus_code = d->mbus_code;
    *d = {};
    d->index = index;
    d->type = type;
    d->mbus_code = mbus_code;
    d->pixelformat = codes[index];
    snprintf(reinterpret_cast<char *>(d->description), sizeof d->description, "%s",
             description(codes[index]));
    return 0;
}

// Serves G_FMT, TRY_FMT and S_FMT: the first reports the stored format, the second adjusts the
// request and reports it, the third stores it as well.
int format(Video &v, File &file, unsigned long request, v4l2_format *f)
{
    if (f->type != video_type(v))
        return fail(EINVAL);
    // These stored values are the whole answer for G_FMT, and for the metadata node they stay
    // unchanged whatever was requested.
    uint32_t pixfmt = v.pixfmt, w = v.width, h = v.height;
    if (request != VIDIOC_G_FMT && !v.meta) {
        const bool mp = f->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        pixfmt = mp ? f->fmt.pix_mp.pixelformat : f->fmt.pix.pixelformat;
        w = mp ? f->fmt.pix_mp.width : f->fmt.pix.width;
        h = mp ? f->fmt.pix_mp.height : f->fmt.pix.height;
        adjust_format(v, &pixfmt, &w, &h);
    }
    if (request == VIDIOC_S_FMT) {
        // Changing the format under allocated buffers would leave them with the wrong size. The
        // check comes before anything is stored or written to the reply, so a refusal leaves both
        // the node and the caller's struct as they were.
        if (!prio_allows(v, file) || !v.bufs.empty())
            return fail(EBUSY);
        v.pixfmt = pixfmt;
        v.width = w;
        v.height = h;
        v.mode_switched = true;
        // A pixel format code holds its first character in the lowest byte, so on a little-endian
        // machine its memory reads as text.
        log_line("%s S_FMT type %u %.4s %ux%u\n", v.name.c_str(), f->type,
                 reinterpret_cast<const char *>(&pixfmt), w, h);
    }
    fill_format(v, f, pixfmt, w, h);
    return 0;
}

int input_request(Video &v, File &file, unsigned long request, void *arg)
{
    switch (request) {
    case VIDIOC_ENUMINPUT: {
        auto *in = static_cast<v4l2_input *>(arg);
        if (in->index != 0)
            return fail(EINVAL);
        *in = {};
        snprintf(reinterpret_cast<char *>(in->name), sizeof in->name, "%s",
                 v.meta ? "Statistics" : "Camera");
        in->type = V4L2_INPUT_TYPE_CAMERA;
        return 0;
    }
    case VIDIOC_G_INPUT:
        *static_cast<int *>(arg) = 0;
        return 0;
    // Any request other than the two above lands here and writes nothing to the argument, so the
    // caller must pass only the three input requests.
    default: // VIDIOC_S_INPUT
        // Priority is checked first: a file that is outranked gets EBUSY even when it selects the
        // input already in use.
        if (!prio_allows(v, file))
            return fail(EBUSY);
        return *static_cast<int *>(arg) == 0 ? 0 : fail(EINVAL);
    }
}

// Frame intervals: of the node's own mode, or as the sensor runs (set on the sensor).
int stream_parm(Video &v, unsigned long request, v4l2_streamparm *p)
{
    if (p->type != video_type(v) || v.meta)
        return fail(EINVAL);
    // The answer when no sensor is linked, or when the node's current format is not among its own
    // modes.
    v4l2_fract interval{1, 30};
    Bridge *bridge = nullptr;
    if (v.own_modes) {
        const Mode *m = exact_mode(v.modes, v.pixfmt, v.width, v.height);
        if (m != nullptr) {
            // The first interval is the default, and also the answer to an S_PARM that matches
            // none of the list.
            interval = m->intervals[0];
            if (request == VIDIOC_S_PARM) {
                for (const v4l2_fract &f : m->intervals) {
                    // Cross-multiplying compares the fractions by value without dividing: a
                    // request of 2/60 equals 1/30 because 1 * 60 = 30 * 2. The 64-bit products
                    // cannot overflow.
                    if (uint64_t(f.numerator) * p->parm.capture.timeperframe.denominator ==
                        uint64_t(f.denominator) * p->parm.capture.timeperframe.numerator)
                        interval = f;
                }
            }
        }
    } else if (Sensor *s = upstream(v, &bridge)) {
        interval = s->interval;
    }
    // The type is an input that must survive the wipe of the struct.
    const uint32_t type = p->type;
    *p = {};
    p->type = type;
    p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
    p->parm.capture.timeperframe = interval;
    return 0;
}

// Looks through all open files for those on this node; without one the result is
// V4L2_PRIORITY_UNSET.
uint32_t highest_prio(const Video &v)
{
    uint32_t prio = V4L2_PRIORITY_UNSET;
    for (const auto &[fd, f] : open_files()) {
        if (f->node == &v)
            prio = std::max(prio, f->prio);
    }
    return prio;
}

} // namespace

// The only buffer type the node takes; the format, enumeration and interval requests refuse
// others.
uint32_t video_type(const Video &v)
{
    if (v.meta)
        return V4L2_BUF_TYPE_META_CAPTURE;
    return mplane_requested() ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
}

// Computed from the stored format, so the value follows the latest S_FMT.
uint32_t sizeimage(const Video &v)
{
    if (v.meta)
        return meta_size;
    return bytesperline(v) * v.height;
}

uint32_t bytesperline(const Video &v)
{
    return static_cast<uint32_t>(line_bytes(v.pixfmt, v.width) +
                                 std::max(0L, env_long("QUIREL_EMU_PAD_LINES", 0)));
}

// Walks enabled links backwards from the node's pad, through at most one bridge, to the sensor.
// `bridge` must point to a variable; it is set to null for a direct connection, and to the bridge
// even when no sensor is linked behind it.
Sensor *upstream(Video &v, Bridge **bridge)
{
    *bridge = nullptr;
    const media_v2_link *link = enabled_link_to(*v.media, v.pad_id());
    const media_v2_pad *pad = link != nullptr ? pad_by_id(*v.media, link->source_id) : nullptr;
    Node *node = pad != nullptr ? node_of_entity(*v.media, pad->entity_id) : nullptr;
    // Casting a null node gives null, so a missing link needs no test of its own here or at the
    // end.
    if (auto *b = dynamic_cast<Bridge *>(node)) {
        *bridge = b;
        // Only the bus sink leads to the sensor that feeds the image.
        link = enabled_link_to(*v.media, b->pads[0]);
        pad = link != nullptr ? pad_by_id(*v.media, link->source_id) : nullptr;
        node = pad != nullptr ? node_of_entity(*v.media, pad->entity_id) : nullptr;
    }
    return dynamic_cast<Sensor *>(node);
}

// The file's own priority is part of the maximum, so the test passes unless another file on the
// node ranks higher. Two files at V4L2_PRIORITY_INTERACTIVE may both make changes; once one rises
// to V4L2_PRIORITY_RECORD, the other is refused.
bool prio_allows(const Video &v, const File &file)
{
    return file.prio >= highest_prio(v);
}

bool video_format_request(Video &v, File &file, unsigned long request, void *arg, int *result)
{
    switch (request) {
    case VIDIOC_QUERYCAP:
        *result = querycap(v, static_cast<v4l2_capability *>(arg));
        return true;
    case VIDIOC_ENUM_FMT:
        *result = enum_fmt(v, static_cast<v4l2_fmtdesc *>(arg));
        return true;
    case VIDIOC_ENUM_FRAMESIZES: {
        auto *s = static_cast<v4l2_frmsizeenum *>(arg);
        // The metadata node has no sizes: its empty list yields no mode, hence EINVAL. The list is
        // kept in a variable because `m` points into it.
        const std::vector<Mode> modes = v.meta ? std::vector<Mode>{} : video_modes(v);
        const Mode *m = mode_at(modes, s->pixel_format, s->index);
        if (m == nullptr) {
            *result = fail(EINVAL);
            return true;
        }
        s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        s->discrete = {m->width, m->height};
        memset(s->reserved, 0, sizeof s->reserved);
        *result = 0;
        return true;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto *i = static_cast<v4l2_frmivalenum *>(arg);
        const std::vector<Mode> modes = v.meta ? std::vector<Mode>{} : video_modes(v);
        // Intervals exist only for a size exactly as enumerated; nothing is rounded to a near one
        // here.
        const Mode *m = exact_mode(modes, i->pixel_format, i->width, i->height);
        if (m == nullptr || i->index >= m->intervals.size()) {
            *result = fail(EINVAL);
            return true;
        }
        i->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        i->discrete = m->intervals[i->index];
        memset(i->reserved, 0, sizeof i->reserved);
        *result = 0;
        return true;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT:
        *result = format(v, file, request, static_cast<v4l2_format *>(arg));
        return true;
    case VIDIOC_ENUMINPUT:
    case VIDIOC_G_INPUT:
    case VIDIOC_S_INPUT:
        *result = input_request(v, file, request, arg);
        return true;
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM:
        *result =
            v.meta ? fail(ENOTTY) : stream_parm(v, request, static_cast<v4l2_streamparm *>(arg));
        return true;
    // Reports the highest priority among the node's open files, not that of the calling file.
    case VIDIOC_G_PRIORITY:
        *static_cast<uint32_t *>(arg) = highest_prio(v);
        *result = 0;
        return true;
    case VIDIOC_S_PRIORITY: {
        const uint32_t prio = *static_cast<uint32_t *>(arg);
        // The range is checked before the rank, so a bad value gives EINVAL even to an outranked
        // file. V4L2_PRIORITY_UNSET lies below the range and cannot be requested.
        if (prio < V4L2_PRIORITY_BACKGROUND || prio > V4L2_PRIORITY_RECORD)
            *result = fail(EINVAL);
        else if (!prio_allows(v, file))
            *result = fail(EBUSY);
        else
            file.prio = prio, *result = 0;
        return true;
    }
    default:
        // `result` is left untouched, so the caller may read it only after true.
        return false;
    }
}

} // namespace emu

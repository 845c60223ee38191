// Sub-device nodes: the sensors (modes, format, frame interval) and the bridge (a format on
// each pad, the source pad following the bus sink).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <linux/media-bus-format.h>

#include "model.h"

namespace emu {

namespace {

// Answers the ioctls of sub-device nodes. subdev_ioctl handles the capability query itself and
// passes the rest to the sensor's or the bridge's handler, picked by the node's dynamic type;
// requests those do not know go on to control_ioctl. An active format lives in the node and a
// trial one in the open file; format_slot picks between them, so one path serves both. The mode
// lookups near the end take any list of modes: the sensor passes bus codes, the video nodes pass
// pixel formats, which pix_of_bus derives from this table.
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

// The bridge passes raw Bayer data of any size within these bounds.
constexpr uint32_t bridge_min = 32, bridge_max = 4096;
constexpr uint32_t bridge_codes[] = {MEDIA_BUS_FMT_SBGGR8_1X8, MEDIA_BUS_FMT_SGBRG8_1X8,
                                     MEDIA_BUS_FMT_SGRBG8_1X8, MEDIA_BUS_FMT_SRGGB8_1X8};

// Frames per second of an interval: 1/30 gives 30.0. A zero numerator counts as an enormous rate
// instead of dividing by zero, so such a request ends up at the mode's fastest interval.
double rate(const v4l2_fract &f)
{
    return f.numerator == 0 ? 1e9 : double(f.denominator) / f.numerator;
}

// Compares rates, not durations, and the two can differ: for a wanted 1/20 the durations 1/15 and
// 1/30 are equally far, but 15 fps is 5 away and 30 fps is 10, so 1/15 wins. The mode needs at
// least one interval, even on a sensor without has_intervals, since S_FMT calls this for any
// sensor.
v4l2_fract nearest_interval(const Mode &mode, const v4l2_fract &want)
{
    v4l2_fract best = mode.intervals[0];
    for (const v4l2_fract &f : mode.intervals) {
        // Strictly less, so of two equally near rates the one listed first stays.
        if (std::fabs(rate(f) - rate(want)) < std::fabs(rate(best) - rate(want)))
            best = f;
    }
    return best;
}

// Only size and code come from the pad; the colour fields are the same for any code. The struct is
// wiped first, so nothing the caller left in it survives.
void fill_mbus(v4l2_mbus_framefmt *f, const PadFormat &p)
{
    *f = {};
    f->width = p.width;
    f->height = p.height;
    f->code = p.code;
    f->field = V4L2_FIELD_NONE;
    f->colorspace = V4L2_COLORSPACE_RAW;
    f->ycbcr_enc = V4L2_YCBCR_ENC_601;
    f->quantization = V4L2_QUANTIZATION_FULL_RANGE;
    f->xfer_func = V4L2_XFER_FUNC_NONE;
}

bool valid_which(uint32_t which)
{
    return which == V4L2_SUBDEV_FORMAT_TRY || which == V4L2_SUBDEV_FORMAT_ACTIVE;
}

// The format a request reads or writes: the active one, or this file's trial one.
PadFormat &format_slot(File &file, uint32_t which, uint32_t pad, PadFormat &active)
{
    if (which == V4L2_SUBDEV_FORMAT_ACTIVE)
        return active;
    // A trial format starts as a copy of the active one at its first use, even if that use is a
    // read; later changes of the active format do not reach it. The bridge holds one slot while
    // asking for another, so adding an entry must not move the existing ones.
    auto it = file.try_fmts.find(pad);
    if (it == file.try_fmts.end())
        it = file.try_fmts.emplace(pad, active).first;
    return it->second;
}

int sensor_ioctl(Sensor &s, File &file, unsigned long request, void *arg)
{
    switch (request) {
    case VIDIOC_SUBDEV_ENUM_MBUS_CODE: {
        auto *e = static_cast<v4l2_subdev_mbus_code_enum *>(arg);
        // Duplicates are gone from this list, so the index counts distinct codes, not modes.
        const std::vector<uint32_t> codes = codes_of(s.modes);
        if (e->pad != 0 || !valid_which(e->which) || e->index >= codes.size())
            return fail(EINVAL);
        e->code = codes[e->index];
        e->flags = 0;
        return 0;
    }
    case VIDIOC_SUBDEV_ENUM_FRAME_SIZE: {
        auto *e = static_cast<v4l2_subdev_frame_size_enum *>(arg);
        // The index counts only the modes of the requested code. A wrong pad or `which` also
        // becomes a null mode and shares the error below.
        const Mode *m =
            e->pad == 0 && valid_which(e->which) ? mode_at(s.modes, e->code, e->index) : nullptr;
        if (m == nullptr)
            return fail(EINVAL);
        // Equal bounds describe one discrete size.
        e->min_width = e->max_width = m->width;
        e->min_height = e->max_height = m->height;
        return 0;
    }
    case VIDIOC_SUBDEV_ENUM_FRAME_INTERVAL: {
        // Without interval support the request fails as if the driver did not implement it.
        if (!s.has_intervals)
            return fail(ENOTTY);
        auto *e = static_cast<v4l2_subdev_frame_interval_enum *>(arg);
        const Mode *m = e->pad == 0 && valid_which(e->which)
                            ? exact_mode(s.modes, e->code, e->width, e->height)
                            : nullptr;
        if (m == nullptr || e->index >= m->intervals.size())
            return fail(EINVAL);
        e->interval = m->intervals[e->index];
        return 0;
    }
    case VIDIOC_SUBDEV_G_FMT: {
        auto *f = static_cast<v4l2_subdev_format *>(arg);
        if (f->pad != 0 || !valid_which(f->which))
            return fail(EINVAL);
        fill_mbus(&f->format, format_slot(file, f->which, 0, s.fmt));
        return 0;
    }
    case VIDIOC_SUBDEV_S_FMT: {
        auto *f = static_cast<v4l2_subdev_format *>(arg);
        if (f->pad != 0 || !valid_which(f->which))
            return fail(EINVAL);
        // Only the active format is locked while streaming; trial formats may still be negotiated.
        if (f->which == V4L2_SUBDEV_FORMAT_ACTIVE && s.streaming)
            return fail(EBUSY);
        // An unsupported code or size is not an error: the request is moved to a listed mode and
        // the caller reads the outcome from the reply.
        const Mode &m = nearest_mode(s.modes, f->format.code, f->format.width, f->format.height);
        PadFormat &slot = format_slot(file, f->which, 0, s.fmt);
        slot = {m.code, m.width, m.height};
        fill_mbus(&f->format, slot);
        // A trial ends here, before anything of the sensor itself changes.
        if (f->which == V4L2_SUBDEV_FORMAT_TRY)
            return 0;
        // The new size may not run at the old rate: keep the nearest it can.
        s.interval = nearest_interval(m, s.interval);
        s.mode_switched = true;
        log_line("%s S_FMT 0x%04x %ux%u\n", s.name.c_str(), m.code, m.width, m.height);
        return 0;
    }
    case VIDIOC_SUBDEV_G_FRAME_INTERVAL: {
        if (!s.has_intervals)
            return fail(ENOTTY);
        auto *f = static_cast<v4l2_subdev_frame_interval *>(arg);
        if (f->pad != 0)
            return fail(EINVAL);
        f->interval = s.interval;
        memset(f->reserved, 0, sizeof f->reserved);
        return 0;
    }
    case VIDIOC_SUBDEV_S_FRAME_INTERVAL: {
        if (!s.has_intervals)
            return fail(ENOTTY);
        auto *f = static_cast<v4l2_subdev_frame_interval *>(arg);
        if (f->pad != 0)
            return fail(EINVAL);
        if (s.streaming)
            return fail(EBUSY);
        // The result is used unchecked, so s.fmt must name a listed mode from the start. S_FMT
        // keeps that true by storing only what nearest_mode returns.
        const Mode *m = exact_mode(s.modes, s.fmt.code, s.fmt.width, s.fmt.height);
        s.interval = nearest_interval(*m, f->interval);
        // The caller learns the interval really chosen, which may differ from the one asked for.
        f->interval = s.interval;
        memset(f->reserved, 0, sizeof f->reserved);
        log_line("%s S_FRAME_INTERVAL %u/%u\n", s.name.c_str(), s.interval.numerator,
                 s.interval.denominator);
        return 0;
    }
    default:
        return control_ioctl(s, file, request, arg);
    }
}

bool bridge_code(uint32_t code)
{
    return std::find(std::begin(bridge_codes), std::end(bridge_codes), code) !=
           std::end(bridge_codes);
}

int bridge_ioctl(Bridge &b, File &file, unsigned long request, void *arg)
{
    // The last pad is the source, the ones before it are sinks, and pad 0 is the bus sink.
    const uint32_t source = static_cast<uint32_t>(b.pads.size() - 1);
    switch (request) {
    case VIDIOC_SUBDEV_ENUM_MBUS_CODE: {
        auto *e = static_cast<v4l2_subdev_mbus_code_enum *>(arg);
        if (e->pad > source || !valid_which(e->which))
            return fail(EINVAL);
        // The source sends what the bus sink receives.
        if (e->pad == source) {
            if (e->index != 0)
                return fail(EINVAL);
            e->code = format_slot(file, e->which, 0, b.fmts[0]).code;
        } else {
            if (e->index >= std::size(bridge_codes))
                return fail(EINVAL);
            e->code = bridge_codes[e->index];
        }
        e->flags = 0;
        return 0;
    }
    case VIDIOC_SUBDEV_ENUM_FRAME_SIZE: {
        auto *e = static_cast<v4l2_subdev_frame_size_enum *>(arg);
        // One continuous range covers all sizes, so only index 0 exists.
        if (e->pad > source || !valid_which(e->which) || e->index != 0 || !bridge_code(e->code))
            return fail(EINVAL);
        e->min_width = e->min_height = bridge_min;
        e->max_width = e->max_height = bridge_max;
        return 0;
    }
    case VIDIOC_SUBDEV_G_FMT:
    case VIDIOC_SUBDEV_S_FMT: {
        auto *f = static_cast<v4l2_subdev_format *>(arg);
        if (f->pad > source || !valid_which(f->which))
            return fail(EINVAL);
        PadFormat &slot = format_slot(file, f->which, f->pad, b.fmts[f->pad]);
        if (request == VIDIOC_SUBDEV_S_FMT) {
            if (f->which == V4L2_SUBDEV_FORMAT_ACTIVE && b.streaming)
                return fail(EBUSY);
            // The source cannot be set on its own: whatever was asked, it takes pad 0's format of
            // the same kind, trial or active.
            if (f->pad == source) {
                slot = format_slot(file, f->which, 0, b.fmts[0]);
            } else {
                // An unknown code becomes the first supported one, and each dimension is clamped
                // separately: 5000x20 turns into 4096x32.
                slot.code = bridge_code(f->format.code) ? f->format.code : bridge_codes[0];
                slot.width = std::clamp(f->format.width, bridge_min, bridge_max);
                slot.height = std::clamp(f->format.height, bridge_min, bridge_max);
                // Only the bus sink drives the source; the other sinks keep their formats to
                // themselves.
                if (f->pad == 0)
                    format_slot(file, f->which, source, b.fmts[source]) = slot;
            }
            if (f->which == V4L2_SUBDEV_FORMAT_ACTIVE)
                log_line("%s S_FMT pad %u 0x%04x %ux%u\n", b.name.c_str(), f->pad, slot.code,
                         slot.width, slot.height);
        }
        fill_mbus(&f->format, slot);
        return 0;
    }
    default:
        return control_ioctl(b, file, request, arg);
    }
}

} // namespace

// Keeps the order of first appearance: modes with codes A, B, A give A, B.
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
        // The index drops only on a matching code, because && skips the decrement otherwise. With
        // codes A, B, A and index 1 for A, the first A lowers it to 0, B is passed over and the
        // second A is returned.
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

// An unlisted code is replaced by that of the first mode, so the list must not be empty. The
// result refers into `modes` and lives no longer than that vector.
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
        // The distance is the sum of both differences, in signed 64 bits so that a smaller mode
        // does not wrap around. For 1280x720, a 640x480 mode is 640 + 240 = 880 away and a
        // 1920x1080 one 640 + 360 = 1000, so the smaller wins.
        const uint64_t d =
            uint64_t(std::abs(int64_t(m.width) - w)) + uint64_t(std::abs(int64_t(m.height) - h));
        if (best == nullptr || d < best_distance) {
            best = &m;
            best_distance = d;
        }
    }
    return *best;
}

// Returns 0 for a bus code that has no row in the table.
uint32_t pix_of_bus(uint32_t bus)
{
    for (const auto &row : bus_to_pix) {
        if (row.bus == bus)
            return row.pixfmt;
    }
    return 0;
}

int subdev_ioctl(Node &node, File &file, unsigned long request, void *arg)
{
    if (request == VIDIOC_SUBDEV_QUERYCAP) {
        auto *cap = static_cast<v4l2_subdev_capability *>(arg);
        *cap = {};
        cap->version = kernel_version;
        return 0;
    }
    if (auto *bridge = dynamic_cast<Bridge *>(&node))
        return bridge_ioctl(*bridge, file, request, arg);
    // Unchecked cast: a node that is not a Bridge must be a Sensor, so callers may pass no other
    // kind.
    return sensor_ioctl(static_cast<Sensor &>(node), file, request, arg);
}

} // namespace emu

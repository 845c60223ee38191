/*
 * Drives a V4L2 capture node, optionally paired with a sensor subdevice: it enumerates and sets
 * modes, then streams frames through memory-mapped buffers that are also exported as file
 * descriptors. The single-planar or multi-planar interface is chosen once, when the camera is
 * created, and helpers hide the difference from then on. A mode must be set before capture starts,
 * since starting depends on it and the frame check uses its size and line pitch. Each captured
 * frame is lent to the caller, who gives it back by index so that the driver can fill it again.
 * The buffer count in the camera doubles as the sign that capture is running.
 */
#include "camera.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include <linux/v4l2-subdev.h>
#include <sys/mman.h>

#include "camera_private.h"
#include "glib_checks.h"
#include "support/trace.h"
#include "xioctl.h"

// Copies errno before anything else can change it, so call this straight after the failing call.
void oc_camera_print_error(const char *what)
{
    const int err = errno;
    trace_err("OCCamera: %s error %d, %s\n", what, err, strerror(err));
}

namespace {

// The type must agree across all requests on the node, so they take it from here rather than
// naming one themselves.
uint32_t buf_type(const OCCamera *camera)
{
    return camera->use_mplane ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
}

// A buffer request of the camera's type; multi-planar requests carry their one plane along.
struct BufferRequest {
    v4l2_buffer buf{};
    v4l2_plane plane{};

    BufferRequest(const OCCamera *camera, uint32_t index)
    {
        buf.type = buf_type(camera);
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = index;
        if (camera->use_mplane) {
            buf.m.planes = &plane;
            // For multi-planar requests `length` is the number of entries in `planes`, not a byte
            // count; the byte count is in the plane itself, which is why the accessors below need
            // to know the kind.
            buf.length = 1;
        }
    }
    // `buf.m.planes` points into this very object, so a copy would refer to the plane of the
    // original.
    BufferRequest(const BufferRequest &) = delete;
    BufferRequest &operator=(const BufferRequest &) = delete;

    uint32_t length(bool mplane) const { return mplane ? plane.length : buf.length; }
    uint32_t offset(bool mplane) const { return mplane ? plane.m.mem_offset : buf.m.offset; }
    uint32_t bytesused(bool mplane) const { return mplane ? plane.bytesused : buf.bytesused; }
};

bool fract_equal(const v4l2_fract &a, const v4l2_fract &b)
{
    // Compares the terms, not the value: 1/30 and 2/60 count as different.
    return a.numerator == b.numerator && a.denominator == b.denominator;
}

// The video node's format request of set and try; on success `mode` shows the driver's answer,
// and `bytes_per_line` (when given) its line pitch.
bool video_format(OCCamera *camera, unsigned long request, OCCameraMode *mode,
                  uint32_t *bytes_per_line = nullptr)
{
    v4l2_format fmt{};
    fmt.type = buf_type(camera);
    const uint32_t pixelformat = oc_pixel_format_to_v4l_pixel_format(mode->pixel_format);
    if (camera->use_mplane) {
        fmt.fmt.pix_mp.width = mode->width;
        fmt.fmt.pix_mp.height = mode->height;
        fmt.fmt.pix_mp.pixelformat = pixelformat;
        fmt.fmt.pix_mp.field = V4L2_FIELD_ANY;
    } else {
        fmt.fmt.pix.width = mode->width;
        fmt.fmt.pix.height = mode->height;
        fmt.fmt.pix.pixelformat = pixelformat;
        fmt.fmt.pix.field = V4L2_FIELD_ANY;
    }
    // On failure `mode` is still as the caller passed it. On success its size and pixel format are
    // overwritten, but frame_interval stays, as v4l2_format has no such field.
    if (xioctl(camera->video_fd, request, &fmt) == -1)
        return false;

    uint32_t pitch;
    if (camera->use_mplane) {
        mode->width = fmt.fmt.pix_mp.width;
        mode->height = fmt.fmt.pix_mp.height;
        mode->pixel_format = oc_pixel_format_from_v4l_pixel_format(fmt.fmt.pix_mp.pixelformat);
        pitch = fmt.fmt.pix_mp.plane_fmt[0].bytesperline;
    } else {
        mode->width = fmt.fmt.pix.width;
        mode->height = fmt.fmt.pix.height;
        mode->pixel_format = oc_pixel_format_from_v4l_pixel_format(fmt.fmt.pix.pixelformat);
        pitch = fmt.fmt.pix.bytesperline;
    }
    // Null when a mode is only tried, so that the camera's stored pitch keeps describing the mode
    // that is set.
    if (bytes_per_line != nullptr) {
        // A driver that reports no pitch (or one shorter than a line) packs the lines tightly.
        const size_t line = oc_pixel_format_width_to_bytes(mode->pixel_format, mode->width);
        *bytes_per_line = pitch >= line ? pitch : static_cast<uint32_t>(line);
    }
    return true;
}

// Covers the first num_buffers entries, which are complete ones. An error is printed but does not
// stop the loop, so the remaining mappings and descriptors are still released. Zeroing the count
// marks the camera as not capturing.
void unmap_buffers(OCCamera *camera)
{
    for (uint32_t i = 0; i < camera->num_buffers; ++i) {
        OCCamera::Buffer &b = camera->buffers[i];
        if (munmap(b.data, b.length) == -1)
            oc_camera_print_error("munmap");
        if (close(b.fd) == -1)
            oc_camera_print_error("close");
        b = {};
    }
    camera->num_buffers = 0;
}

// A request for zero buffers frees the ones the driver holds. Callers unmap first, since a driver
// may answer EBUSY while mappings remain.
void free_driver_buffers(OCCamera *camera)
{
    v4l2_requestbuffers req{};
    req.count = 0;
    req.type = buf_type(camera);
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(camera->video_fd, VIDIOC_REQBUFS, &req) == -1)
        oc_camera_print_error("VIDIOC_REQBUFS");
}

// Undoes a start that got as far as VIDIOC_REQBUFS but is not streaming, whether or not any
// buffers are mapped yet. It returns false so that callers can pass that on directly.
bool fail_start(OCCamera *camera)
{
    unmap_buffers(camera);
    free_driver_buffers(camera);
    return false;
}

// Prepends, so a finished list runs in the reverse of the driver's order.
void push_mode(OCCameraModeList **list, const OCCameraMode &mode)
{
    *list = new OCCameraModeList{mode, *list};
}

// Keeps `mode` when every mode counts, or when the video node takes it unchanged.
void offer_mode(OCCamera *camera, OCCameraModeList **list, const OCCameraMode &mode, bool check)
{
    if (check) {
        // The driver overwrites what it is given, so a copy is tried and then compared. If 1280 x
        // 720 comes back as 1280 x 800, the mode is dropped.
        OCCameraMode tried = mode;
        if (!oc_camera_try_mode(camera, &tried) || !oc_camera_mode_is_equivalent(&tried, &mode))
            return;
    }
    push_mode(list, mode);
}

// V4L2 enumerations answer EINVAL once the index is past the last entry, so that is the normal end
// of a loop and not worth a message. errno must still be that of the enumeration call.
void print_unless_einval(const char *what)
{
    if (errno != EINVAL)
        oc_camera_print_error(what);
}

// Walks bus codes, then the sizes of each code, then the intervals of each size, raising an index
// until the driver refuses it. An error in an inner loop ends only that loop; one at the code
// level ends the listing with the modes found so far.
void list_subdev_modes(OCCamera *camera, OCCameraModeList **list, bool check)
{
    for (uint32_t code_index = 0;; ++code_index) {
        v4l2_subdev_mbus_code_enum code{};
        code.pad = 0;
        code.index = code_index;
        code.which = V4L2_SUBDEV_FORMAT_TRY;
        if (xioctl(camera->subdev_fd, VIDIOC_SUBDEV_ENUM_MBUS_CODE, &code) == -1) {
            print_unless_einval("VIDIOC_SUBDEV_ENUM_MBUS_CODE");
            return;
        }
        const OCPixelFormat format = oc_pixel_format_from_v4l_bus_code(code.code);
        // An unknown code is skipped, not taken as the end, because later ones may be usable.
        if (format == OC_PIXEL_FMT_UNSUPPORTED)
            continue;

        for (uint32_t size_index = 0;; ++size_index) {
            v4l2_subdev_frame_size_enum size{};
            size.index = size_index;
            size.pad = 0;
            size.code = code.code;
            size.which = V4L2_SUBDEV_FORMAT_TRY;
            if (xioctl(camera->subdev_fd, VIDIOC_SUBDEV_ENUM_FRAME_SIZE, &size) == -1) {
                print_unless_einval("VIDIOC_SUBDEV_ENUM_FRAME_SIZE");
                break;
            }
            // Unequal limits describe a range rather than one size. Ranges are not expanded into
            // modes, and the first one ends the sizes of this code.
            if (size.min_width != size.max_width || size.min_height != size.max_height)
                break;

            for (uint32_t interval_index = 0;; ++interval_index) {
                v4l2_subdev_frame_interval_enum interval{};
                interval.index = interval_index;
                interval.pad = 0;
                interval.code = code.code;
                // Minimum and maximum are equal here, so either names the exact size.
                interval.width = size.max_width;
                interval.height = size.max_height;
                interval.which = V4L2_SUBDEV_FORMAT_TRY;
                if (xioctl(camera->subdev_fd, VIDIOC_SUBDEV_ENUM_FRAME_INTERVAL, &interval) == -1) {
                    print_unless_einval("VIDIOC_SUBDEV_ENUM_FRAME_INTERVAL");
                    break;
                }
                offer_mode(camera, list,
                           {format, interval.interval, size.max_width, size.max_height}, check);
            }
        }
    }
}

// The same three-level walk on the video node, for cameras without a subdevice. Here the driver
// says outright whether a size or an interval is discrete.
void list_video_modes(OCCamera *camera, OCCameraModeList **list, bool check)
{
    for (uint32_t fmt_index = 0;; ++fmt_index) {
        v4l2_fmtdesc desc{};
        desc.index = fmt_index;
        desc.type = buf_type(camera);
        if (xioctl(camera->video_fd, VIDIOC_ENUM_FMT, &desc) == -1) {
            print_unless_einval("VIDIOC_ENUM_FMT");
            return;
        }
        const OCPixelFormat format = oc_pixel_format_from_v4l_pixel_format(desc.pixelformat);
        if (format == OC_PIXEL_FMT_UNSUPPORTED)
            continue;

        for (uint32_t size_index = 0;; ++size_index) {
            v4l2_frmsizeenum size{};
            size.index = size_index;
            size.pixel_format = desc.pixelformat;
            if (xioctl(camera->video_fd, VIDIOC_ENUM_FRAMESIZES, &size) == -1) {
                print_unless_einval("VIDIOC_ENUM_FRAMESIZES");
                break;
            }
            // Stepwise and continuous sizes are described by a single entry, so there is nothing
            // more to enumerate for this format and it adds no modes.
            if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE)
                break;

            for (uint32_t interval_index = 0;; ++interval_index) {
                v4l2_frmivalenum interval{};
                interval.index = interval_index;
                interval.pixel_format = desc.pixelformat;
                interval.width = size.discrete.width;
                interval.height = size.discrete.height;
                if (xioctl(camera->video_fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == -1) {
                    // The size enumeration's name, as the tools' output has always read.
                    print_unless_einval("VIDIOC_ENUM_FRAMESIZES");
                    break;
                }
                if (interval.type != V4L2_FRMIVAL_TYPE_DISCRETE)
                    break;
                offer_mode(camera, list,
                           {format, interval.discrete, size.discrete.width, size.discrete.height},
                           check);
            }
        }
    }
}

// The caller owns the list and frees it with oc_camera_mode_list_free. Null means that no mode was
// found, which includes an enumeration that failed at once.
OCCameraModeList *list_modes(OCCamera *camera, bool check)
{
    OCCameraModeList *list = nullptr;
    if (oc_camera_is_subdev(camera))
        list_subdev_modes(camera, &list, check);
    else
        list_video_modes(camera, &list, check);
    return list;
}

} // namespace

// A subdev_fd of -1 means there is no separate sensor node. Returns null when the query fails or
// the node cannot capture; the descriptors then remain open and are the caller's to deal with.
OCCamera *oc_camera_new(int32_t video_fd, int32_t subdev_fd)
{
    g_return_val_if_fail(video_fd != -1, nullptr);

    v4l2_capability cap{};
    if (xioctl(video_fd, VIDIOC_QUERYCAP, &cap) == -1)
        return nullptr;

    // `capabilities` covers the whole device (all its nodes); this node's own abilities are in
    // `device_caps` when the driver fills it in.
    const uint32_t caps =
        (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    bool use_mplane;
    // Multi-planar wins if a node offers both interfaces.
    if (caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE) {
        use_mplane = true;
        trace_out("!!\n");
    } else if (caps & V4L2_CAP_VIDEO_CAPTURE) {
        use_mplane = false;
    } else {
        return nullptr;
    }

    auto *camera = new OCCamera;
    camera->video_fd = video_fd;
    camera->subdev_fd = subdev_fd;
    camera->use_mplane = use_mplane;
    return camera;
}

// Waits for background tasks before anything is torn down. A capture that is still running is
// reported as a misuse but stopped all the same, so its mappings and descriptors do not leak.
void oc_camera_free(OCCamera *camera)
{
    oc_camera_wait_bg_tasks(camera);
    g_warn_if_fail(camera->num_buffers == 0);
    if (camera->num_buffers != 0)
        oc_camera_stop_capture(camera);
    delete camera;
}

bool oc_camera_is_subdev(const OCCamera *camera)
{
    return camera->subdev_fd != -1;
}

int32_t oc_camera_get_video_fd(const OCCamera *camera)
{
    return camera->video_fd;
}

int32_t oc_camera_get_subdev_fd(const OCCamera *camera)
{
    return camera->subdev_fd;
}

// Points into the camera: the content changes with the next successful oc_camera_set_mode, and the
// pointer dies with the camera.
const OCCameraMode *oc_camera_get_mode(const OCCamera *camera)
{
    return &camera->current_mode;
}

uint32_t oc_camera_get_bytes_per_line(const OCCamera *camera)
{
    return camera->bytes_per_line;
}

// The count becomes non-zero while a start is mapping buffers and returns to zero in
// unmap_buffers, on a failed start as well as on a stop.
bool oc_camera_is_capturing(const OCCamera *camera)
{
    return camera->num_buffers != 0;
}

bool oc_camera_mode_is_equivalent(const OCCameraMode *m1, const OCCameraMode *m2)
{
    return m1->pixel_format == m2->pixel_format &&
           fract_equal(m1->frame_interval, m2->frame_interval) && m1->width == m2->width &&
           m1->height == m2->height;
}

// True means only that the driver answered. It may have changed `mode` to the nearest thing it
// supports, so compare it with the request to learn whether that was taken as it stood. The
// camera's own mode is not touched.
bool oc_camera_try_mode(OCCamera *camera, OCCameraMode *mode)
{
    if (!video_format(camera, VIDIOC_TRY_FMT, mode)) {
        oc_camera_print_error("VIDIOC_S_FMT");
        return false;
    }
    return true;
}

// Sets the sensor first, if there is one, then asks the video node for what the sensor granted, so
// that both ends of the link agree. `mode` ends up as the granted mode, which may differ from the
// request. The camera records it only when every required step succeeds.
bool oc_camera_set_mode(OCCamera *camera, OCCameraMode *mode)
{
    if (oc_camera_is_subdev(camera)) {
        v4l2_subdev_frame_interval interval{};
        interval.pad = 0;
        interval.interval = mode->frame_interval;
        if (xioctl(camera->subdev_fd, VIDIOC_SUBDEV_S_FRAME_INTERVAL, &interval) == -1) {
            oc_camera_print_error("VIDIOC_SUBDEV_S_FRAME_INTERVAL");
            return false;
        }
        v4l2_fract granted = interval.interval;
        // Sensors limit the interval to what the current size allows; after the size change
        // the requested interval may be possible.
        const bool interval_taken = fract_equal(granted, mode->frame_interval);

        v4l2_subdev_format fmt{};
        fmt.pad = 0;
        fmt.which = V4L2_SUBDEV_FORMAT_ACTIVE;
        fmt.format.width = mode->width;
        fmt.format.height = mode->height;
        fmt.format.code = oc_pixel_format_to_v4l_bus_code(mode->pixel_format);
        fmt.format.field = V4L2_FIELD_ANY;
        if (xioctl(camera->subdev_fd, VIDIOC_SUBDEV_S_FMT, &fmt) == -1) {
            oc_camera_print_error("VIDIOC_SUBDEV_S_FMT");
            return false;
        }

        // The second attempt is optional: if it fails, the interval granted the first time stays
        // in `granted` and the mode is still set.
        if (!interval_taken) {
            // The first call left the driver's answer in the structure, so it is cleared and
            // filled again with the original request.
            interval = {};
            interval.pad = 0;
            interval.interval = mode->frame_interval;
            if (xioctl(camera->subdev_fd, VIDIOC_SUBDEV_S_FRAME_INTERVAL, &interval) == -1)
                oc_camera_print_error("VIDIOC_SUBDEV_S_FRAME_INTERVAL");
            else
                granted = interval.interval;
        }

        // From here on `mode` carries the sensor's answer, which becomes the request to the video
        // node below.
        mode->pixel_format = oc_pixel_format_from_v4l_bus_code(fmt.format.code);
        mode->frame_interval = granted;
        mode->width = fmt.format.width;
        mode->height = fmt.format.height;
    }

    if (!video_format(camera, VIDIOC_S_FMT, mode, &camera->bytes_per_line)) {
        oc_camera_print_error("VIDIOC_S_FMT");
        return false;
    }
    camera->has_set_mode = true;
    camera->current_mode = *mode;
    return true;
}

// Lists what the sensor, or the video node if there is no sensor, enumerates, without asking
// whether the video node would take each mode.
OCCameraModeList *oc_camera_list_supported_modes(OCCamera *camera)
{
    return list_modes(camera, false);
}

// As above, but keeps only modes that the video node accepts unchanged, at the cost of one
// VIDIOC_TRY_FMT per mode.
OCCameraModeList *oc_camera_list_available_modes(OCCamera *camera)
{
    return list_modes(camera, true);
}

OCCameraMode *oc_camera_mode_list_get(OCCameraModeList *list)
{
    g_return_val_if_fail(list, nullptr);
    return &list->mode;
}

// Returns null after the last entry; that null must not be passed back in, as the check would
// complain.
OCCameraModeList *oc_camera_mode_list_next(OCCameraModeList *list)
{
    g_return_val_if_fail(list, nullptr);
    return list->next;
}

// Accepts null. std::exchange moves `list` on to the next entry before the old one is deleted, so
// freed memory is not read.
void oc_camera_mode_list_free(OCCameraModeList *list)
{
    while (list != nullptr)
        delete std::exchange(list, list->next);
}

// Requests buffers, maps and exports each one, queues them all and only then turns the stream on.
// After VIDIOC_REQBUFS succeeds, every failure goes through fail_start, so a false return leaves
// no mappings behind.
bool oc_camera_start_capture(OCCamera *camera)
{
    g_return_val_if_fail(camera->has_set_mode, false);
    g_return_val_if_fail(camera->num_buffers == 0, false);

    v4l2_requestbuffers req{};
    // Only a wish: the driver writes the number it really allocated back into req.count.
    req.count = MAX_VIDEO_BUFFERS;
    req.type = buf_type(camera);
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(camera->video_fd, VIDIOC_REQBUFS, &req) == -1) {
        oc_camera_print_error("VIDIOC_REQBUFS");
        return false;
    }
    // With a single buffer the driver would have nowhere to write while the program holds a frame.
    if (req.count < 2) {
        trace_err("Insufficient buffer memory. Only %d buffers available.\n", req.count);
        return fail_start(camera);
    }
    // The table has room for 20; any further buffers a driver insists on stay unused.
    const uint32_t count = std::min<uint32_t>(req.count, MAX_VIDEO_BUFFERS);

    for (uint32_t i = 0; i < count; ++i) {
        BufferRequest query(camera, i);
        if (xioctl(camera->video_fd, VIDIOC_QUERYBUF, &query.buf) == -1) {
            oc_camera_print_error("VIDIOC_QUERYBUF");
            break;
        }
        OCCamera::Buffer &b = camera->buffers[i];
        // Written before the entry is complete, which does no harm: entries at or beyond
        // num_buffers are ignored by the clean-up.
        b.length = query.length(camera->use_mplane);
        void *data = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, camera->video_fd,
                          query.offset(camera->use_mplane));
        if (data == MAP_FAILED) {
            oc_camera_print_error("mmap");
            break;
        }

        // Exports the buffer as a DMA-BUF descriptor, so that other devices can use the frame
        // without a copy. unmap_buffers closes it.
        v4l2_exportbuffer expbuf{};
        expbuf.type = buf_type(camera);
        expbuf.index = i;
        expbuf.plane = 0;
        expbuf.flags = O_CLOEXEC;
        if (xioctl(camera->video_fd, VIDIOC_EXPBUF, &expbuf) == -1) {
            oc_camera_print_error("VIDIOC_EXPBUF");
            // Not counted yet, so the clean-up would not see this mapping.
            munmap(data, b.length);
            break;
        }
        b.data = static_cast<uint8_t *>(data);
        b.fd = expbuf.fd;
        // Counted last, once both the mapping and the descriptor exist, so the clean-up meets only
        // complete entries.
        ++camera->num_buffers;
    }

    // Any break above shows up here: if 4 buffers were granted and the third fails, the count is
    // 2, and fail_start releases those two.
    if (camera->num_buffers != count) {
        trace_err("Unable to map all buffers\n");
        return fail_start(camera);
    }

    // Every buffer is queued before streaming starts, so the driver has somewhere to put the first
    // frames.
    for (uint32_t i = 0; i < camera->num_buffers; ++i) {
        BufferRequest queue(camera, i);
        if (xioctl(camera->video_fd, VIDIOC_QBUF, &queue.buf) == -1) {
            oc_camera_print_error("VIDIOC_QBUF");
            return fail_start(camera);
        }
    }

    int type = static_cast<int>(buf_type(camera));
    if (xioctl(camera->video_fd, VIDIOC_STREAMON, &type) == -1) {
        oc_camera_print_error("VIDIOC_STREAMON");
        return fail_start(camera);
    }
    return true;
}

// Streaming stops before the memory goes away. Errors are printed but the clean-up carries on, and
// the result is still true. Frame data and descriptors obtained earlier are invalid afterwards.
bool oc_camera_stop_capture(OCCamera *camera)
{
    g_return_val_if_fail(camera->num_buffers > 0, false);

    int type = static_cast<int>(buf_type(camera));
    if (xioctl(camera->video_fd, VIDIOC_STREAMOFF, &type) == -1)
        oc_camera_print_error("VIDIOC_STREAMOFF");
    unmap_buffers(camera);
    free_driver_buffers(camera);
    return true;
}

// On true, the frame belongs to the caller until its index goes to oc_camera_release_buffer;
// frames that are not returned leave the driver with fewer buffers to fill. False means no usable
// frame this time, and nothing to release. Any dequeue error but EAGAIN ends the process.
bool oc_camera_capture_buffer(OCCamera *camera, OCBuffer *buffer)
{
    // The index 0 is only a filler, as the driver chooses the buffer and writes its index back.
    BufferRequest frame(camera, 0);
    if (xioctl(camera->video_fd, VIDIOC_DQBUF, &frame.buf) == -1) {
        // Nothing is ready yet on a non-blocking descriptor, which is not an error.
        if (errno == EAGAIN)
            return false;
        oc_camera_print_error("VIDIOC_DQBUF");
        // Dequeues run on a capture thread while other threads may still be drawing; exit()'s
        // handlers would tear their libraries down under them and crash instead of ending.
        std::fflush(nullptr);
        _exit(1);
    }

    const uint32_t index = frame.buf.index;
    const OCCameraMode &mode = camera->current_mode;
    // Every line at the driver's pitch; the last one needs only its pixels.
    const size_t line = oc_pixel_format_width_to_bytes(mode.pixel_format, mode.width);
    // At one byte per pixel, 2592 x 1944 with a pitch of 2624 needs 2624 * 1943 + 2592 = 5,101,024
    // bytes. Zero height is handled apart because the unsigned `height - 1` would wrap, and size_t
    // keeps the product from being cut to 32 bits.
    const size_t expected =
        mode.height == 0 ? 0 : size_t{camera->bytes_per_line} * (mode.height - 1) + line;
    // The test below checks the index before using it to look up a length, so the table is not
    // read past its filled part.
    const uint32_t used = frame.bytesused(camera->use_mplane);
    // A partial frame goes straight back: readers take whole frames.
    if (index >= camera->num_buffers || used < expected || used > camera->buffers[index].length) {
        g_debug("dropping frame %u of %u bytes, expected %zu", index, used, expected);
        oc_camera_release_buffer(camera, index);
        return false;
    }

    // Nothing is copied: `data` and `fd` refer to the camera's own mapping and descriptor, so the
    // caller must not unmap or close them.
    buffer->index = index;
    buffer->data = camera->buffers[index].data;
    buffer->fd = camera->buffers[index].fd;
    buffer->bytes_per_line = camera->bytes_per_line;
    return true;
}

// Queues the buffer again, after which the driver may overwrite it at any moment; finish reading
// the frame first. Also used above for frames that are dropped.
bool oc_camera_release_buffer(OCCamera *camera, uint32_t buffer_index)
{
    BufferRequest queue(camera, buffer_index);
    if (xioctl(camera->video_fd, VIDIOC_QBUF, &queue.buf) == -1) {
        oc_camera_print_error("VIDIOC_QBUF");
        return false;
    }
    return true;
}

// capture-probe: lists a camera's controls and modes and times ten captures in every fast mode.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include <sys/time.h>

#include "camera.h"
#include "device.h"
#include "support/trace.h"

namespace {

// Looks up a media device by name, optionally routes a sub-device into its video node, and opens a
// camera on the resulting descriptors to list controls and time captures. The steps depend on each
// other: the graph lookup gives the entities, their ids give the pads and /dev paths, and the
// links are set before the camera is created. Each mode that is tested is set, started, captured
// from and stopped before the next one. All durations come from the wall clock, as differences
// between two readings in milliseconds.
double now()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

double ms_since(double start)
{
    return (now() - start) * 1000.0;
}

// Opens the /dev node behind an entity; prints `no_path` or `no_open` and returns -1 on failure.
int open_entity_node(const OCDevice *device, const media_v2_entity *entity, const char *no_path,
                     const char *no_open)
{
    // The path is found in two steps: the entity's interface gives the device number, and that
    // number gives the path. The null check must stay first, because the second test reads through
    // `intf`.
    const media_v2_interface *intf = oc_device_find_entity_interface(device, entity->id);
    char path[256];
    if (intf == nullptr || !oc_find_device_path(intf->devnode, path, sizeof path)) {
        trace_out("%s", no_path);
        return -1;
    }
    const int fd = open(path, O_RDWR);
    if (fd == -1)
        trace_out("%s", no_open);
    return fd;
}

// The camera must already be streaming in `mode`. A round's time covers the capture, the copy, the
// first trace and the release, so it is more than the wait for a frame. A failed capture still
// counts as a round and prints its time.
void capture_rounds(OCCamera *camera, const OCCameraMode &mode)
{
    double last = now();
    for (int i = 0; i < 10; ++i) {
        OCBuffer buffer{};
        if (!oc_camera_capture_buffer(camera, &buffer)) {
            trace_out("      Failed to capture buffer");
        } else {
            // The size is worked out from the mode, as bytes per row times rows: if a row takes
            // 1280 bytes, 480 rows make 614400. The buffer has to hold at least that much, since
            // the copy below reads all of it.
            const size_t size =
                oc_pixel_format_width_to_bytes(mode.pixel_format, mode.width) * mode.height;
            std::vector<uint8_t> copy(buffer.data, buffer.data + size);
            trace_out("      first byte: %d.", copy.empty() ? 0 : copy[0]);
            // Released only after the copy, and only when the capture succeeded, as `buffer.index`
            // means nothing otherwise.
            oc_camera_release_buffer(camera, buffer.index);
        }
        trace_out(" capture took %fms\n", ms_since(last));
        // Restarted after the trace, so printing one round's time is not charged to the next.
        last = now();
    }
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2 && argc != 3) {
        trace_out("Usage: %s <media_device_name> [<sub_device_name>]\n", argv[0]);
        return 1;
    }
    const char *media_name = argv[1];
    const char *subdev_name = argc == 3 ? argv[2] : nullptr;

    double start = now();
    OCDevice *device = oc_device_find(media_name);
    if (device == nullptr) {
        trace_out("Device not found");
        return 1;
    }
    trace_out("Finding the device took %fms\n", ms_since(start));

    start = now();
    const media_v2_entity *entity = oc_device_find_entity(device, media_name);
    if (entity == nullptr) {
        trace_out("Unable to find video device interface");
        return 1;
    }
    const int video_fd = open_entity_node(device, entity, "Unable to find video device path",
                                          "Unable to open video device");
    if (video_fd == -1)
        return 1;

    // Stays -1 when no sub-device was named; the camera is then created without one and the
    // cleanup skips its close.
    int subdev_fd = -1;
    if (subdev_name != nullptr) {
        const media_v2_entity *subdev = oc_device_find_entity(device, subdev_name);
        if (subdev == nullptr) {
            trace_out("Unable to find sub-device");
            return 1;
        }
        // Links join pads, not entities, so each entity id is first turned into the id of a pad.
        const media_v2_pad *video_pad = oc_device_get_pad_from_entity(device, entity->id);
        const media_v2_pad *subdev_pad = oc_device_get_pad_from_entity(device, subdev->id);
        const media_v2_entity *entities = oc_device_get_entities(device);
        // Other entities are unlinked from the video pad before the chosen one is linked to it.
        // With entities 1, 2 and 3, where 1 is the video node and 3 the sub-device, only the pad
        // of 2 is switched off here.
        for (size_t i = 0; i < oc_device_get_num_entities(device); ++i) {
            const uint32_t id = entities[i].id;
            if (id == entity->id || id == subdev->id)
                continue;
            const media_v2_pad *pad = oc_device_get_pad_from_entity(device, id);
            if (pad != nullptr && video_pad != nullptr)
                oc_device_setup_link(device, pad->id, video_pad->id, false);
        }
        if (subdev_pad != nullptr && video_pad != nullptr)
            oc_device_setup_link(device, subdev_pad->id, video_pad->id, true);

        subdev_fd = open_entity_node(device, subdev, "Unable to find sub-device path",
                                     "Unable to open sub-device");
        if (subdev_fd == -1)
            return 1;
    }
    trace_out("Opening the device took %fms\n", ms_since(start));

    start = now();
    OCCamera *camera = oc_camera_new(video_fd, subdev_fd);
    if (camera == nullptr) {
        trace_out("Unable to open video device");
        return 1;
    }
    OCControlList *controls = oc_camera_list_controls(camera);
    trace_out("Available controls: (took %fms)\n", ms_since(start));
    for (OCControlList *node = controls; node != nullptr; node = oc_control_list_next(node)) {
        const OCControl *c = oc_control_list_get(node);
        trace_out("  %32s id:%s type:%s default:%d\n", c->name, oc_control_id_to_str(c->id),
                  oc_control_type_to_str(c->type), c->default_value);
    }
    oc_control_list_free(controls);

    start = now();
    OCCameraModeList *modes = oc_camera_list_available_modes(camera);
    trace_out("Available modes: (took %fms)\n", ms_since(start));
    for (OCCameraModeList *node = modes; node != nullptr; node = oc_camera_mode_list_next(node)) {
        // A copy, so that nothing done through the pointer given to oc_camera_set_mode() reaches
        // the list node; capture_rounds() then takes its sizes from this same object.
        OCCameraMode mode = *oc_camera_mode_list_get(node);
        trace_out("  %dx%d interval:%d/%d fmt:%s\n", mode.width, mode.height,
                  mode.frame_interval.numerator, mode.frame_interval.denominator,
                  oc_pixel_format_to_str(mode.pixel_format));
        // Only the denominator is compared: an interval of 1/15 is tested, while 1/14 is listed
        // but skipped.
        if (mode.frame_interval.denominator <= 14) {
            trace_out("    Skipping");
            continue;
        }
        start = now();
        // The camera module has printed why; dequeuing from a camera that is not streaming
        // would end the probe instead of going on to the next mode.
        if (!oc_camera_set_mode(camera, &mode) || !oc_camera_start_capture(camera))
            continue;
        trace_out("    Testing 10 captures, starting took %fms\n", ms_since(start));
        capture_rounds(camera, mode);
        oc_camera_stop_capture(camera);
    }
    oc_camera_mode_list_free(modes);

    start = now();
    // The camera goes before the descriptors it was created on are closed.
    oc_camera_free(camera);
    close(video_fd);
    if (subdev_fd != -1)
        close(subdev_fd);
    oc_device_close(device);
    trace_out("Cleanup took %fms\n", ms_since(start));
    return 0;
}

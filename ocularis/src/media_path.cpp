/*
 * Turns a camera's configured list of media links into pad ids and open sub-device descriptors,
 * then uses them to switch the links and set bridge formats. Resolving comes first, since enabling
 * and format setting only walk the arrays it filled. Closing ends the path's life, and a failed
 * resolve does it by itself. Link switching goes through the media device, pad formats through the
 * descriptors kept in the path.
 */
#include "media_path.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <linux/media.h>
#include <linux/v4l2-subdev.h>

#include "support/trace.h"
#include "xioctl.h"

namespace {

// The entity of that name; an exact name first, so that "sun6i-csi" does not stand for
// "sun6i-csi-bridge", then the first name it begins.
const media_v2_entity *find_entity(OCDevice *device, const char *name)
{
    const media_v2_entity *entities = oc_device_get_entities(device);
    for (size_t i = 0; i < oc_device_get_num_entities(device); i++) {
        if (std::strncmp(entities[i].name, name, sizeof entities[i].name) == 0)
            return &entities[i];
    }
    return oc_device_find_entity(device, name);
}

// The pad list covers the whole device, so a pad is identified by its entity id together with its
// index within that entity.
const media_v2_pad *find_pad(OCDevice *device, uint32_t entity_id, int32_t index)
{
    const media_v2_pad *pads = oc_device_get_pads(device);
    for (size_t i = 0; i < oc_device_get_num_pads(device); i++) {
        if (pads[i].entity_id == entity_id && static_cast<int32_t>(pads[i].index) == index)
            return &pads[i];
    }
    return nullptr;
}

// Returns a descriptor the caller must close, or -1 with errno set. ENODEV is filled in by hand
// because the caller prints errno, which would otherwise be left over from some earlier call.
int32_t open_subdev(OCDevice *device, uint32_t entity_id)
{
    const media_v2_interface *interface = oc_device_find_entity_interface(device, entity_id);
    char node[260];
    if (interface == nullptr || !oc_find_device_path(interface->devnode, node, sizeof node)) {
        errno = ENODEV;
        return -1;
    }
    return open(node, O_RDWR);
}

} // namespace

// The path is wiped without closing anything, so one that was resolved before must be closed first
// or its descriptors leak.
bool oc_media_path_resolve(OCDevice *device, const oc_camera_config *config,
                           uint32_t video_entity_id, OCMediaPath *path)
{
    *path = {};
    uint32_t bridge = 0; // the bridge entered by the last link, 0 for none
    int32_t bridge_fd = -1;
    // Links past NUM_LINKS are ignored. Each round adds one link and at most two pads, which is
    // why pads holds 2 * NUM_LINKS.
    for (int32_t i = 0; i < config->num_media_links && i < NUM_LINKS; i++) {
        const oc_media_link_config &l = config->media_links[i];
        const media_v2_entity *source = find_entity(device, l.source_name);
        const media_v2_entity *sink = find_entity(device, l.target_name);
        const media_v2_pad *source_pad =
            source != nullptr ? find_pad(device, source->id, l.source_port) : nullptr;
        const media_v2_pad *sink_pad =
            sink != nullptr ? find_pad(device, sink->id, l.target_port) : nullptr;
        // A missing entity gives a null pad and a missing pad gives a null link, so the single
        // check below covers every failed lookup.
        const media_v2_link *link =
            source_pad != nullptr && sink_pad != nullptr
                ? oc_device_find_link_between(device, source_pad->id, sink_pad->id)
                : nullptr;
        if (link == nullptr) {
            trace_err("Could not find media link '%s:%d->%s:%d' of camera %s\n", l.source_name,
                      l.source_port, l.target_name, l.target_port, config->cfg_name);
            oc_media_path_close(path);
            return false;
        }
        path->links[path->num_links++] = {source_pad->id, sink_pad->id,
                                          (link->flags & MEDIA_LNK_FL_IMMUTABLE) != 0};

        // The link that leaves a bridge: its source pad sends what its sink takes.
        if (bridge != 0 && source->id == bridge)
            path->pads[path->num_pads++] = {bridge_fd, source_pad->index, false};
        // A link into anything but the capture node enters a bridge.
        if (sink->id != video_entity_id) {
            // With sensor->bridge and bridge->capture node, the first round opens the bridge and
            // records its sink pad as owner. The second finds source->id == bridge and records the
            // source pad with the same descriptor, borrowed.
            bridge = sink->id;
            bridge_fd = open_subdev(device, bridge);
            if (bridge_fd == -1) {
                trace_err("Could not open the sub-device of %s: %s\n", sink->name,
                          std::strerror(errno));
                oc_media_path_close(path);
                return false;
            }
            // Recorded only once the open has succeeded, so closing the path after a failure
            // releases just the bridges opened so far.
            path->pads[path->num_pads++] = {bridge_fd, sink_pad->index, true};
        }
    }
    return true;
}

bool oc_media_path_enable(OCDevice *device, const OCMediaPath *path, bool enabled)
{
    bool ok = true;
    for (int32_t i = 0; i < path->num_links; i++) {
        const OCMediaPath::Link &link = path->links[i];
        // The setup call stands before `&& ok` so that one refusal does not keep the remaining
        // links from being switched.
        if (!link.immutable)
            ok = oc_device_setup_link(device, link.source_pad_id, link.sink_pad_id, enabled) && ok;
    }
    return ok;
}

bool oc_media_path_set_format(const OCMediaPath *path, const OCCameraMode *mode)
{
    bool ok = true;
    // Pads are in stream order, so a bridge's sink pad is set before its source pad. A refusal is
    // reported and the loop goes on.
    for (int32_t i = 0; i < path->num_pads; i++) {
        v4l2_subdev_format format{};
        format.which = V4L2_SUBDEV_FORMAT_ACTIVE;
        format.pad = path->pads[i].pad;
        format.format.code = oc_pixel_format_to_v4l_bus_code(mode->pixel_format);
        format.format.width = mode->width;
        format.format.height = mode->height;
        format.format.field = V4L2_FIELD_NONE;
        if (xioctl(path->pads[i].fd, VIDIOC_SUBDEV_S_FMT, &format) == -1) {
            trace_err("Could not set the format of bridge pad %u: %s\n", path->pads[i].pad,
                      std::strerror(errno));
            ok = false;
        }
    }
    return ok;
}

void oc_media_path_close(OCMediaPath *path)
{
    for (int32_t i = 0; i < path->num_pads; i++) {
        // Only the owning entry closes, since a bridge's two pads share one descriptor and a
        // second close could hit an unrelated file.
        if (path->pads[i].owns_fd && path->pads[i].fd != -1)
            close(path->pads[i].fd);
    }
    // With the counts at zero, closing again does nothing.
    path->num_pads = 0;
    path->num_links = 0;
}

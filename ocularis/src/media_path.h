// The media links a camera streams through, as its configuration lists them (sensor, bridge,
// capture node), and the pad formats along them. Thread-bound: the IO thread.
#pragma once

#include <cstdint>

#include "camera.h"
#include "camera_config.h"
#include "device.h"

struct OCMediaPath {
    struct Link {
        uint32_t source_pad_id;
        uint32_t sink_pad_id;
        bool immutable; // the hardware keeps it as it is
    };
    // A pad of a bridge between the sensor and the capture node, set to the mode's format.
    struct BridgePad {
        int32_t fd; // the bridge's sub-device node
        uint32_t pad;
        bool owns_fd; // the first pad of a bridge opened the node; its others borrow it
    };
    Link links[NUM_LINKS];
    int32_t num_links;
    BridgePad pads[2 * NUM_LINKS];
    int32_t num_pads;
};

// Finds every listed link in the device's graph and opens the sub-device nodes of the bridges
// on the way. False, with a message on standard error, when the graph lacks one of them.
bool oc_media_path_resolve(OCDevice *device, const oc_camera_config *config,
                           uint32_t video_entity_id, OCMediaPath *path);
// Switches every link of the path that may change; false when one refused.
bool oc_media_path_enable(OCDevice *device, const OCMediaPath *path, bool enabled);
// Sets each bridge pad of the path to the mode's size and bus code; false when one refused.
bool oc_media_path_set_format(const OCMediaPath *path, const OCCameraMode *mode);
void oc_media_path_close(OCMediaPath *path);

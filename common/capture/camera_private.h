// The camera object, shared by the streaming and the control halves of the module.
#pragma once

#include <array>
#include <cstddef>

#include "camera.h"

struct OCCamera {
    int32_t video_fd = -1;
    int32_t subdev_fd = -1;
    bool has_set_mode = false;
    OCCameraMode current_mode{};
    uint32_t bytes_per_line = 0; // the video node's line pitch in the current mode

    struct Buffer {
        uint32_t length = 0;
        uint8_t *data = nullptr;
        int fd = -1;
    };
    std::array<Buffer, MAX_VIDEO_BUFFERS> buffers{};
    uint32_t num_buffers = 0;

    std::array<pid_t, MAX_BG_TASKS> child_bg_pids{};

    bool use_mplane = false;
};

void oc_camera_print_error(const char *what);

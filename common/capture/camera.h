// One V4L2 camera sensor: modes, memory-mapped streaming with DMA-buf export, controls and
// background control writes. Thread-bound per camera (the IO thread, or a tool's main thread).
#pragma once

#include <cstdint>

#include <linux/videodev2.h>
#include <sys/types.h>

#include "pixel_formats.h"

constexpr uint32_t MAX_VIDEO_BUFFERS = 20;
constexpr int MAX_BG_TASKS = 8;

struct OCCameraMode {
    OCPixelFormat pixel_format;
    struct v4l2_fract frame_interval; // seconds per frame
    uint32_t width;
    uint32_t height;
};

// One dequeued frame; the caller holds it until oc_camera_release_buffer(index).
struct OCBuffer {
    uint32_t index;
    const uint8_t *data;
    int32_t fd; // DMA-buf of the driver's buffer
    // Bytes from one line to the next, as the driver lays the frame out: a driver may pad each
    // line beyond its pixels. 0 means tightly packed.
    uint32_t bytes_per_line;
};

struct OCCameraModeList {
    OCCameraMode mode;
    OCCameraModeList *next;
};

struct OCControl {
    uint32_t id;
    uint32_t type;
    char name[32];
    int32_t min;
    int32_t max;
    int32_t step;
    int32_t default_value;
    uint32_t flags;
    uint32_t element_size;
    uint32_t element_count;
    uint32_t dimensions_count;
    uint32_t dimensions[4];
};

struct OCControlList {
    OCControl control;
    OCControlList *next;
};

struct OCCamera;

// The camera borrows both descriptors; `subdev_fd` is -1 for a camera without a sensor node.
OCCamera *oc_camera_new(int32_t video_fd, int32_t subdev_fd);
void oc_camera_free(OCCamera *camera);

bool oc_camera_is_subdev(const OCCamera *camera);
int32_t oc_camera_get_video_fd(const OCCamera *camera);
int32_t oc_camera_get_subdev_fd(const OCCamera *camera);
const OCCameraMode *oc_camera_get_mode(const OCCamera *camera);
// The line pitch of the video node's format as last set (bytesperline), 0 before a mode is set.
uint32_t oc_camera_get_bytes_per_line(const OCCamera *camera);
bool oc_camera_is_capturing(const OCCamera *camera);

bool oc_camera_mode_is_equivalent(const OCCameraMode *m1, const OCCameraMode *m2);

// Both adjust `mode` to what the drivers grant.
bool oc_camera_try_mode(OCCamera *camera, OCCameraMode *mode);
bool oc_camera_set_mode(OCCamera *camera, OCCameraMode *mode);

OCCameraModeList *oc_camera_list_supported_modes(OCCamera *camera);
OCCameraModeList *oc_camera_list_available_modes(OCCamera *camera);
OCCameraMode *oc_camera_mode_list_get(OCCameraModeList *list);
OCCameraModeList *oc_camera_mode_list_next(OCCameraModeList *list);
void oc_camera_mode_list_free(OCCameraModeList *list);

bool oc_camera_start_capture(OCCamera *camera);
bool oc_camera_stop_capture(OCCamera *camera);
// False when no complete frame is ready; a dequeue error ends the process with status 1. A frame
// shorter than the format's lines (at the driver's line pitch) goes straight back.
bool oc_camera_capture_buffer(OCCamera *camera, OCBuffer *buffer);
bool oc_camera_release_buffer(OCCamera *camera, uint32_t buffer_index);

const char *oc_control_id_to_str(uint32_t id);
const char *oc_control_type_to_str(uint32_t type);

OCControlList *oc_camera_list_controls(OCCamera *camera);
OCControl *oc_control_list_get(OCControlList *list);
OCControlList *oc_control_list_next(OCControlList *list);
void oc_control_list_free(OCControlList *list);

bool oc_camera_query_control(OCCamera *camera, uint32_t id, OCControl *control);

bool oc_camera_control_try_int32(OCCamera *camera, uint32_t id, int32_t *value);
bool oc_camera_control_set_int32(OCCamera *camera, uint32_t id, int32_t value);
int32_t oc_camera_control_get_int32(OCCamera *camera, uint32_t id);
bool oc_camera_control_try_boolean(OCCamera *camera, uint32_t id, bool *value);
bool oc_camera_control_set_bool(OCCamera *camera, uint32_t id, bool value);
bool oc_camera_control_get_bool(OCCamera *camera, uint32_t id);

// Writes in a child process so the camera thread never waits for the sensor; returns the
// child's id, or 0 when none could be started. Blocks while eight writes are still running.
pid_t oc_camera_control_set_int32_bg(OCCamera *camera, uint32_t id, int32_t value);
pid_t oc_camera_control_set_bool_bg(OCCamera *camera, uint32_t id, bool value);

void oc_camera_add_bg_task(OCCamera *camera, pid_t pid);
void oc_camera_wait_bg_tasks(OCCamera *camera);
bool oc_camera_check_task_complete(OCCamera *camera, pid_t pid);

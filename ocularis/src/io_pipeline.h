// The camera thread: owns the media devices and cameras, streams the selected camera, applies
// control requests and switches to the capture mode for a photo. The calls below only post tasks;
// start and stop are for the main thread, release_buffer for the process pipeline's thread.
#pragma once

#include <cstdint>

#include "process_pipeline.h"

struct oc_camera_config;

struct oc_io_pipeline_state {
    const oc_camera_config *camera;
    int32_t burst_length;
    int32_t preview_width;
    int32_t preview_height;
    int32_t device_rotation;
    bool gain_is_manual;
    int32_t gain;
    bool exposure_is_manual;
    int32_t exposure;
    bool save_dng;
};

// Where the camera thread's outputs go; the shell wires it at start.
struct OCIoPipelineSink {
    void *user_data;
    // IO thread: the camera did not start the photo; `why` is the caller's.
    void (*capture_failed)(void *user_data, const char *why);
    // Handed on to the process pipeline, which this one starts.
    OCProcessPipelineSink process;
};

// The sink is copied.
void oc_io_pipeline_start(const OCIoPipelineSink *sink);
void oc_io_pipeline_stop();
void oc_io_pipeline_update_state(const oc_io_pipeline_state *state);
void oc_io_pipeline_focus();
void oc_io_pipeline_capture();
// Gives a running burst up and returns to the preview.
void oc_io_pipeline_abort_capture();
void oc_io_pipeline_release_buffer(uint32_t buffer_index);

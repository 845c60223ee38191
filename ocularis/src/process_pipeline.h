// The image thread: turns each raw frame into a preview texture, feeds the barcode thread, writes
// a photo burst as DNG files and runs the post-process script on it; its outputs go to the sink
// it was started with. Calls are thread-bound as noted; everything else posts a task.
#pragma once

#include <atomic>
#include <cstdint>

#include "camera.h"
#include "guidance_pipeline.h"
#include "zbar_pipeline.h"

struct oc_camera_config;
typedef struct _GdkSurface GdkSurface;
typedef struct _GdkTexture GdkTexture;

struct oc_process_pipeline_state {
    const oc_camera_config *camera;
    OCCameraMode mode;
    int32_t burst_length;
    int32_t preview_width;
    int32_t preview_height;
    int32_t device_rotation;
    bool gain_is_manual;
    int32_t gain;
    int32_t gain_max;
    bool exposure_is_manual;
    int32_t exposure;
    bool has_auto_focus_continuous;
    bool has_auto_focus_start;
    bool save_dng;
};

// The state as the pipeline holds it, reported after each update.
struct oc_main_state {
    const oc_camera_config *camera;
    OCCameraMode mode;
    int32_t image_width;
    int32_t image_height;
    bool gain_is_manual;
    int32_t gain;
    int32_t gain_max;
    bool exposure_is_manual;
    int32_t exposure;
    bool has_auto_focus_continuous;
    bool has_auto_focus_start;
};

// One preview texture; 0 references means the pipeline may draw into it again.
struct OCProcessPipelineBuffer {
    uint32_t texture_id;
    std::atomic<int32_t> refcount;
};

// Where the pipeline's outputs go; the shell wires it at start. Each call gets `user_data`.
struct OCProcessPipelineSink {
    void *user_data;
    // Process thread: the state after an update; the record is the caller's.
    void (*update_state)(void *user_data, const oc_main_state *state);
    // Process thread: a new preview texture, one reference taken for the receiver.
    void (*set_preview)(void *user_data, OCProcessPipelineBuffer *buffer);
    // Main thread: the burst is written and its post-process step runs.
    void (*capture_developing)(void *user_data);
    // Main thread: takes the thumbnail (may be null); the file name is the caller's.
    void (*capture_completed)(void *user_data, GdkTexture *thumb, const char *fname);
    // Any thread: the photo could not be taken; `why` is the caller's.
    void (*capture_failed)(void *user_data, const char *why);
    // Process or IO thread: a camera buffer the pipeline was lent is given back.
    void (*release_buffer)(void *user_data, uint32_t buffer_index);
    // Handed on to the barcode pipeline, which this one starts.
    OCZBarPipelineSink barcodes;
    // Handed on to the guidance pipeline, which this one starts as well.
    OCGuidancePipelineSink guidance;
};

// Main thread. The sink is copied.
void oc_process_pipeline_start(const OCProcessPipelineSink *sink);
void oc_process_pipeline_stop();
// Creates and realises the pipeline's GL context from the window's surface on the calling (main)
// thread, as GDK requires, and hands it to the pipeline's thread.
void oc_process_pipeline_init_gl(GdkSurface *surface);

// Any thread.
void oc_process_pipeline_sync();
void oc_process_pipeline_update_state(const oc_process_pipeline_state *state);

// IO thread.
void oc_process_pipeline_process_image(OCBuffer buffer);
void oc_process_pipeline_capture();
// Gives the running burst up (IO thread): no post-process, its partial files removed.
void oc_process_pipeline_abort_capture();

// Main thread, on buffers it was handed.
void oc_process_pipeline_buffer_ref(OCProcessPipelineBuffer *buffer);
void oc_process_pipeline_buffer_unref(OCProcessPipelineBuffer *buffer);
uint32_t oc_process_pipeline_buffer_get_texture_id(OCProcessPipelineBuffer *buffer);

// The script's standard output to the photo's file name: the text after the last newline once a
// final newline is dropped. Null (nothing to report) for output shorter than two characters.
// Returns a new string. Reentrant.
char *oc_process_pipeline_parse_script_output(const char *output, size_t length);

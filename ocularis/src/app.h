// The camera program's main-thread module: the GTK application, the camera channel and the
// entry points through which the pipelines reach the main thread. The oc_main_* calls may come
// from any thread; they post to the default main context (capture_completed is already on it).
#pragma once

#include <cstdint>

#include "camera.h"

struct oc_camera_config;
struct OCProcessPipelineBuffer;
struct OCZBarScanResult;
typedef struct _GdkTexture GdkTexture;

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

void oc_main_update_state(const oc_main_state *state);
void oc_main_set_preview(OCProcessPipelineBuffer *buffer);
void oc_main_set_zbar_result(OCZBarScanResult *result);
// Takes the thumbnail (may be null); copies the file name. Main thread.
void oc_main_capture_completed(GdkTexture *thumb, const char *fname);
// The burst is written and its post-process step runs. Main thread.
void oc_main_capture_developing();
// The photo could not be taken (camera, burst or post-process step): "photo_failed" is sent and
// the shutter freed. Any thread; `why` is copied.
void oc_main_capture_failed(const char *why);

// The program's entry: socket, configuration, application. Returns the exit status.
int oc_main_run(int argc, char **argv);

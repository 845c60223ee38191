// The camera program's main-thread state, shared by the shell and its views (preview, controls,
// display rotation). Thread-bound: the main thread only.
#pragma once

#include <cstdint>

#include <gtk/gtk.h>

#include "camera.h"

struct RENDERDOC_API_1_1_2;
struct oc_camera_config;
struct OCProcessPipelineBuffer;
struct OCZBarScanResult;

struct OCAppState {
    RENDERDOC_API_1_1_2 *rdoc_api = nullptr;

    const oc_camera_config *camera = nullptr;
    OCCameraMode mode{};
    bool camera_is_initialized = false;
    int32_t preview_width = -1;
    int32_t preview_height = -1;
    int32_t preview_buffer_width = -1;
    int32_t preview_buffer_height = -1;
    int32_t device_rotation = 0;
    bool gain_is_manual = false;
    int32_t gain = 0;
    int32_t gain_max = 0;
    bool exposure_is_manual = false;
    int32_t exposure = 0;
    bool has_auto_focus_continuous = false;
    bool has_auto_focus_start = false;

    OCProcessPipelineBuffer *current_preview_buffer = nullptr;
    OCZBarScanResult *zbar_result = nullptr;

    GtkWidget *window = nullptr;
    GtkWidget *preview = nullptr;
    GtkWidget *preview_top_box = nullptr;
    GtkWidget *preview_bottom_box = nullptr;
};

extern OCAppState oc_app;

// Posts the state the camera thread follows (camera, sizes, rotation, controls) to it.
void oc_app_update_io_pipeline();

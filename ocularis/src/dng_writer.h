// Raw burst frames as DNG files (libtiff). Thread-bound: the process pipeline's thread; the tag
// extender is installed once, before the first file is written.
#pragma once

#include <cstdint>

#include "camera.h"
#include "camera_config.h"

// What the process pipeline knows about the frame being written.
struct oc_dng_frame_info {
    const oc_camera_config *camera;
    OCCameraMode mode;
    int32_t camera_rotation; // degrees, 0 to 359
    bool exposure_is_manual;
    int32_t exposure; // lines
    int32_t gain;
    int32_t gain_max;
};

// Registers the ForwardMatrix1 tag for every file libtiff opens from now on.
void oc_dng_install_tag_extender();

// Writes `image` (the frame tightly packed) to "<burst_dir>/<count>.dng". False, with "Could not
// open tiff", when the file cannot be created, and false with the file removed when a write
// fails; the burst goes on without the frame.
bool oc_dng_write_frame(const char *burst_dir, int count, const uint8_t *image,
                        const oc_dng_frame_info *info);

// `value` moved from [input_min, input_max] to [output_min, output_max], in 64-bit integers.
int32_t remap(int32_t value, int32_t input_min, int32_t input_max, int32_t output_min,
              int32_t output_max);

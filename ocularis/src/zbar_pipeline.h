// The barcode worker: scans a half-size grey copy of preview frames with ZBar and reports the
// codes to the sink it was started with. Start, stop and sync from the main thread; images are
// offered from the process pipeline's thread; reference counting is thread-safe.
#pragma once

#include <cstdint>

#include "pixel_formats.h"

// A raw frame shared by the process and barcode pipelines; freed with its last reference.
struct OCZBarImage {
    uint8_t *data; // owned; released with g_free
    OCPixelFormat pixel_format;
    int32_t width;
    int32_t height;
    int32_t rotation;
    bool mirrored;
    int32_t ref_count; // changed only atomically
};

struct OCZBarCode {
    int32_t bounds_x[4]; // corners in preview-texture pixels
    int32_t bounds_y[4];
    char *data;       // owned by the result
    const char *type; // ZBar's static name of the symbology
};

constexpr int OC_ZBAR_MAX_CODES = 8;

struct OCZBarScanResult {
    OCZBarCode codes[OC_ZBAR_MAX_CODES];
    uint8_t size;
};

// Where the scans go; the shell wires it at start.
struct OCZBarPipelineSink {
    void *user_data;
    // Barcode thread: takes ownership of `result`, null for no codes.
    void (*set_result)(void *user_data, OCZBarScanResult *result);
};

// The sink is copied.
void oc_zbar_pipeline_start(const OCZBarPipelineSink *sink);
void oc_zbar_pipeline_stop();
// Returns once the scans already posted have finished.
void oc_zbar_pipeline_sync();

// Takes ownership of `data` (allocated with g_malloc).
OCZBarImage *oc_zbar_image_new(uint8_t *data, OCPixelFormat pixel_format, int32_t width,
                               int32_t height, int32_t rotation, bool mirrored);
OCZBarImage *oc_zbar_image_ref(OCZBarImage *image);
void oc_zbar_image_unref(OCZBarImage *image);

// Passes one reference to the barcode pipeline; dropped at once while a scan is pending.
void oc_zbar_pipeline_process_image(OCZBarImage *image);

void oc_zbar_scan_result_free(OCZBarScanResult *result);

// A point of the grey image (size after any quarter turn) in preview-texture coordinates.
void oc_zbar_map_coords(int32_t *x, int32_t *y, int32_t width, int32_t height, int32_t rotation,
                        bool mirrored);

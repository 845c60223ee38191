// The guidance worker: analyses a few preview frames a second for aiming the camera by ear and
// reports the hints to the sink it was started with. Start, stop and sync from the main thread;
// frames are offered from the process pipeline's thread; the other calls are thread-safe.
#pragma once

#include "guidance_hints.h"
#include "zbar_pipeline.h"

struct OCGuidancePipelineSink {
    void *user_data;
    // Guidance thread: the hint to speak now. May be null (nothing is reported).
    void (*hint)(void *user_data, OCHint hint);
};

// The sink is copied. Frames are analysed only once enabled.
void oc_guidance_pipeline_start(const OCGuidancePipelineSink *sink);
void oc_guidance_pipeline_stop();
// Returns once the analyses already posted have finished.
void oc_guidance_pipeline_sync();

void oc_guidance_pipeline_set_enabled(bool enabled);
bool oc_guidance_pipeline_is_enabled();
// "ready" may be said again: the photo it announced could not be taken.
void oc_guidance_pipeline_rearm_ready();

// Passes one reference on a preview frame; it is dropped at once while an analysis is pending,
// when it comes before the next analysis is due (about twelve a second), or while guidance is
// off.
void oc_guidance_pipeline_process_image(OCZBarImage *image);

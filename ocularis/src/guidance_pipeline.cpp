#include "guidance_pipeline.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

#include <glib.h>

#include "guidance_analysis.h"
#include "pipeline.h"

namespace {

// About this many analyses a second: enough to follow a hand, little enough to leave the
// preview its processor time.
constexpr gint64 kPeriod = G_USEC_PER_SEC / 12;

double monotonic_seconds()
{
    return static_cast<double>(g_get_monotonic_time()) / G_USEC_PER_SEC;
}

struct GuidanceState {
    OCGuidancePipelineSink sink;
    OCPipeline *pipeline;
    std::unique_ptr<OCGuidance> guidance; // guidance thread only
    bool trace;
    std::atomic<bool> enabled;
    std::atomic<int32_t> frames_received;
    std::atomic<int32_t> frames_processed;
    std::atomic<gint64> next_due; // process thread only, atomic for restarts
};

GuidanceState state = {};

void setup_cb(OCPipeline *, const void *)
{
    state.guidance = std::make_unique<OCGuidance>(monotonic_seconds);
}

// Developers' and the benchmarks' view of every analysis; peers read it byte for byte.
void print_trace(const OCGuidanceAnalysis &a, const char *hint)
{
    std::fprintf(stderr,
                 "guidance: found=%d conf=%.2f corners=%.1f,%.1f;%.1f,%.1f;%.1f,%.1f;%.1f,%.1f "
                 "sharp=%.1f light=%.2f glare=%.3f hint=%s\n",
                 a.found ? 1 : 0, a.confidence, a.corners_x[0], a.corners_y[0], a.corners_x[1],
                 a.corners_y[1], a.corners_x[2], a.corners_y[2], a.corners_x[3], a.corners_y[3],
                 a.sharpness, a.light, a.glare, hint);
}

void process_image_cb(OCPipeline *pipeline, const void *data)
{
    g_assert(g_main_context_is_owner(pipeline->main_context));
    OCZBarImage *image = *static_cast<OCZBarImage *const *>(data);
    OCGuidanceAnalysis a = oc_guidance_analyse(image->data, image->pixel_format, image->width,
                                               image->height, static_cast<size_t>(image->width));
    const int32_t rotation = image->rotation;
    const bool mirrored = image->mirrored;
    oc_zbar_image_unref(image);

    OCGuidanceAnalysis seen = a;
    oc_guidance_turn_edges(&seen, rotation, mirrored);
    const std::optional<OCHint> hint = state.guidance->step(seen);
    if (state.trace)
        print_trace(a, hint ? oc_hint_word(*hint) : "none");
    if (hint && state.sink.hint != nullptr)
        state.sink.hint(state.sink.user_data, *hint);
    state.frames_processed.fetch_add(1);
}

void rearm_cb(OCPipeline *, const void *)
{
    if (state.guidance)
        state.guidance->rearm_ready();
}

} // namespace

void oc_guidance_pipeline_start(const OCGuidancePipelineSink *sink)
{
    state.sink = *sink;
    state.trace = g_strcmp0(g_getenv("OCULARIS_GUIDANCE_TRACE"), "1") == 0;
    state.frames_received = 0;
    state.frames_processed = 0;
    state.next_due = 0;
    state.pipeline = oc_pipeline_new();
    oc_pipeline_invoke(state.pipeline, setup_cb, nullptr, 0);
}

void oc_guidance_pipeline_stop()
{
    oc_pipeline_free(state.pipeline);
    state.pipeline = nullptr;
    state.guidance.reset();
}

void oc_guidance_pipeline_sync()
{
    oc_pipeline_sync(state.pipeline);
}

void oc_guidance_pipeline_set_enabled(bool enabled)
{
    state.enabled = enabled;
}

bool oc_guidance_pipeline_is_enabled()
{
    return state.enabled;
}

void oc_guidance_pipeline_rearm_ready()
{
    if (state.pipeline == nullptr)
        return;
    oc_pipeline_invoke(state.pipeline, rearm_cb, nullptr, 0);
}

void oc_guidance_pipeline_process_image(OCZBarImage *image)
{
    const gint64 now = g_get_monotonic_time();
    if (!state.enabled || state.frames_received != state.frames_processed || now < state.next_due) {
        oc_zbar_image_unref(image);
        return;
    }
    // Due times advance by the period, not from each frame's arrival: frames a little faster
    // than the period would otherwise be taken only every second one. After a pause the
    // schedule starts afresh.
    state.next_due = std::max(state.next_due + kPeriod, now - kPeriod / 2);
    state.frames_received.fetch_add(1);
    oc_pipeline_invoke_value(state.pipeline, process_image_cb, image);
}

// A worker thread running its own GLib main loop; work reaches it as posted tasks. Thread-safe:
// any thread may invoke, sync or add a capture source; tasks run on the pipeline's thread only.
#pragma once

#include <cstddef>
#include <type_traits>

#include <glib.h>

#include "camera.h"

struct OCPipeline {
    GMainContext *main_context;
    GMainLoop *main_loop;
    GThread *thread;
};

// `data` points at the task's argument block: a copy made at posting, or the caller's own block
// when the caller already is the pipeline's thread.
typedef void (*OCPipelineCallback)(OCPipeline *pipeline, const void *data);
typedef void (*OCPipelineCaptureCallback)(OCBuffer buffer, void *user_data);

OCPipeline *oc_pipeline_new();
void oc_pipeline_invoke(OCPipeline *pipeline, OCPipelineCallback callback, const void *data,
                        size_t size);
// Returns once every default-priority task posted before the call has run.
void oc_pipeline_sync(OCPipeline *pipeline);
void oc_pipeline_free(OCPipeline *pipeline);

// Ends the program from a pipeline's thread with `status`, output flushed. exit() would run the
// libraries' exit handlers while the main thread still draws with them, and crash instead.
[[noreturn]] void oc_pipeline_exit_from_worker(int status);

// A source on the camera's video descriptor: each readable event dequeues one frame and hands it
// to `callback` on the pipeline's thread. The caller destroys it with g_source_destroy.
GSource *oc_pipeline_add_capture_source(OCPipeline *pipeline, OCCamera *camera,
                                        OCPipelineCaptureCallback callback, void *user_data);

// Tasks carry a byte copy: only plain value records may be posted.
template <typename T>
void oc_pipeline_invoke_value(OCPipeline *pipeline, OCPipelineCallback callback, const T &value)
{
    static_assert(std::is_trivially_copyable_v<T>, "post a plain value record");
    oc_pipeline_invoke(pipeline, callback, &value, sizeof value);
}

#include "pipeline.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include <glib-unix.h>

namespace {

// Posted task: the header, then the caller's bytes right behind it.
struct invoke_args {
    OCPipeline *pipeline;
    OCPipelineCallback callback;
};

struct capture_source_args {
    OCCamera *camera;
    OCPipelineCaptureCallback callback;
    void *user_data;
};

// One-shot signal for sync. A mutex released by a thread other than its locker is undefined
// behaviour, so the waiter sleeps on a condition with a flag instead.
struct SyncSignal {
    GMutex mutex;
    GCond cond;
    bool done;
};

gpointer thread_main_loop(gpointer data)
{
    // The context is deliberately not made the thread's default: asynchronous GIO calls
    // started on a pipeline complete on the main thread's context.
    auto *pipeline = static_cast<OCPipeline *>(data);
    g_main_loop_run(pipeline->main_loop);
    return nullptr;
}

gboolean invoke_impl_cb(gpointer data)
{
    auto *args = static_cast<invoke_args *>(data);
    args->callback(args->pipeline, reinterpret_cast<const char *>(args) + sizeof(invoke_args));
    return G_SOURCE_REMOVE;
}

void post(OCPipeline *pipeline, gint priority, GSourceFunc func, gpointer data,
          GDestroyNotify destroy)
{
    GSource *source = g_idle_source_new();
    g_source_set_priority(source, priority);
    g_source_set_callback(source, func, data, destroy);
    g_source_attach(source, pipeline->main_context);
    g_source_unref(source);
}

gboolean sync_signal_cb(gpointer data)
{
    auto *signal = static_cast<SyncSignal *>(data);
    g_mutex_lock(&signal->mutex);
    signal->done = true;
    g_cond_signal(&signal->cond);
    g_mutex_unlock(&signal->mutex);
    return G_SOURCE_REMOVE;
}

gboolean quit_cb(gpointer data)
{
    g_main_loop_quit(static_cast<GMainLoop *>(data));
    return G_SOURCE_REMOVE;
}

gboolean capture_cb(gint /*fd*/, GIOCondition /*condition*/, gpointer data)
{
    auto *args = static_cast<capture_source_args *>(data);
    OCBuffer buffer{};
    // No complete frame yet: wait for the next readable event.
    if (oc_camera_capture_buffer(args->camera, &buffer))
        args->callback(buffer, args->user_data);
    return G_SOURCE_CONTINUE;
}

} // namespace

OCPipeline *oc_pipeline_new()
{
    auto *pipeline = static_cast<OCPipeline *>(g_malloc0(sizeof(OCPipeline)));
    pipeline->main_context = g_main_context_new();
    pipeline->main_loop = g_main_loop_new(pipeline->main_context, FALSE);

    GError *error = nullptr;
    pipeline->thread = g_thread_try_new("pipeline", thread_main_loop, pipeline, &error);
    const int res = pipeline->thread != nullptr ? 0 : -1;
    if (error != nullptr)
        g_error_free(error);
    g_assert(res == 0);
    return pipeline;
}

void oc_pipeline_invoke(OCPipeline *pipeline, OCPipelineCallback callback, const void *data,
                        size_t size)
{
    if (g_main_context_is_owner(pipeline->main_context)) {
        callback(pipeline, data);
        return;
    }

    auto *args = static_cast<invoke_args *>(malloc(sizeof(invoke_args) + size));
    if (args == nullptr)
        abort();
    args->pipeline = pipeline;
    args->callback = callback;
    if (size > 0)
        memcpy(reinterpret_cast<char *>(args) + sizeof(invoke_args), data, size);
    post(pipeline, G_PRIORITY_DEFAULT, invoke_impl_cb, args, free);
}

void oc_pipeline_sync(OCPipeline *pipeline)
{
    if (g_main_context_is_owner(pipeline->main_context))
        return;

    SyncSignal signal{};
    g_mutex_init(&signal.mutex);
    g_cond_init(&signal.cond);
    post(pipeline, G_PRIORITY_LOW, sync_signal_cb, &signal, nullptr);

    g_mutex_lock(&signal.mutex);
    while (!signal.done)
        g_cond_wait(&signal.cond, &signal.mutex);
    g_mutex_unlock(&signal.mutex);

    g_cond_clear(&signal.cond);
    g_mutex_clear(&signal.mutex);
}

void oc_pipeline_free(OCPipeline *pipeline)
{
    // The loop is quit from its own thread: a quit from here before that thread has entered
    // g_main_loop_run would be lost (the run sets the loop running again), and the join would
    // wait forever. Ahead of the tasks still queued, as a quit from here would be.
    post(pipeline, G_PRIORITY_HIGH, quit_cb, pipeline->main_loop, nullptr);
    g_thread_join(pipeline->thread);
    g_main_loop_unref(pipeline->main_loop);
    g_main_context_unref(pipeline->main_context);
    g_free(pipeline);
}

void oc_pipeline_exit_from_worker(int status)
{
    std::fflush(nullptr);
    _exit(status);
}

GSource *oc_pipeline_add_capture_source(OCPipeline *pipeline, OCCamera *camera,
                                        OCPipelineCaptureCallback callback, void *user_data)
{
    auto *args = static_cast<capture_source_args *>(g_malloc(sizeof(capture_source_args)));
    args->camera = camera;
    args->callback = callback;
    args->user_data = user_data;

    GSource *source = g_unix_fd_source_new(oc_camera_get_video_fd(camera), G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(capture_cb), args, g_free);
    g_source_attach(source, pipeline->main_context);
    g_source_unref(source);
    return source;
}

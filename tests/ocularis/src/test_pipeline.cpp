#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulated.h"
#include "pipeline.h"

namespace {

using PipelinePtr = std::unique_ptr<OCPipeline, decltype(&oc_pipeline_free)>;

PipelinePtr make_pipeline()
{
    return {oc_pipeline_new(), &oc_pipeline_free};
}

// A latch the test opens from outside; a task waiting on it holds the pipeline busy.
struct Gate {
    std::mutex mutex;
    std::condition_variable cond;
    bool open = false;
    bool entered = false;

    void wait_open()
    {
        std::unique_lock lock(mutex);
        entered = true;
        cond.notify_all();
        cond.wait(lock, [this] { return open; });
    }
    void wait_entered()
    {
        std::unique_lock lock(mutex);
        cond.wait(lock, [this] { return entered; });
    }
    void release()
    {
        std::scoped_lock lock(mutex);
        open = true;
        cond.notify_all();
    }
};

void block_on_gate_cb(OCPipeline *, const void *data)
{
    (*static_cast<Gate *const *>(data))->wait_open();
}

struct Record {
    int value;
    std::vector<int> *log;
};

void append_cb(OCPipeline *, const void *data)
{
    const auto *record = static_cast<const Record *>(data);
    record->log->push_back(record->value);
}

TEST(Pipeline, InvokeFromAnotherThreadCopiesAndReturnsBeforeTheTaskRuns)
{
    PipelinePtr pipeline = make_pipeline();
    Gate gate;
    Gate *gate_ptr = &gate;
    oc_pipeline_invoke_value(pipeline.get(), block_on_gate_cb, gate_ptr);
    gate.wait_entered();

    std::vector<int> log;
    Record record{7, &log};
    oc_pipeline_invoke_value(pipeline.get(), append_cb, record);
    record.value = 99; // the task carries its own copy
    EXPECT_TRUE(log.empty());

    gate.release();
    oc_pipeline_sync(pipeline.get());
    EXPECT_EQ(log, std::vector<int>{7});
}

struct OwnThreadProbe {
    const void *seen = nullptr;
    bool ran_before_return = false;
};

void record_pointer_cb(OCPipeline *, const void *data)
{
    // The caller's own block: write through it to show the callback saw the very same bytes.
    (*static_cast<OwnThreadProbe *const *>(data))->seen = data;
}

void invoke_on_own_thread_cb(OCPipeline *pipeline, const void *data)
{
    auto *probe = *static_cast<OwnThreadProbe *const *>(data);
    OwnThreadProbe *local = probe;
    oc_pipeline_invoke(pipeline, record_pointer_cb, &local, sizeof local);
    probe->ran_before_return = probe->seen == &local;
}

std::atomic<const void *> zero_size_data{nullptr};

void remember_data_cb(OCPipeline *, const void *data)
{
    zero_size_data = data; // only the address: a task of size 0 has no bytes to read
}

TEST(Pipeline, InvokeOnItsOwnThreadRunsAtOnceWithTheCallersPointer)
{
    PipelinePtr pipeline = make_pipeline();
    OwnThreadProbe probe;
    OwnThreadProbe *probe_ptr = &probe;
    oc_pipeline_invoke_value(pipeline.get(), invoke_on_own_thread_cb, probe_ptr);
    oc_pipeline_invoke(pipeline.get(), remember_data_cb, nullptr, 0);
    oc_pipeline_sync(pipeline.get());
    EXPECT_TRUE(probe.ran_before_return);
    EXPECT_NE(zero_size_data.load(), nullptr);
}

TEST(Pipeline, SyncReturnsAfterEveryTaskPostedBeforeIt)
{
    PipelinePtr pipeline = make_pipeline();
    Gate gate;
    Gate *gate_ptr = &gate;
    oc_pipeline_invoke_value(pipeline.get(), block_on_gate_cb, gate_ptr);

    std::vector<int> log;
    for (int i = 0; i < 50; ++i)
        oc_pipeline_invoke_value(pipeline.get(), append_cb, Record{i, &log});

    std::atomic<bool> synced{false};
    std::thread waiter([&] {
        oc_pipeline_sync(pipeline.get());
        synced = true;
    });
    gate.wait_entered();
    EXPECT_FALSE(synced); // the gate task still holds the pipeline
    gate.release();
    waiter.join();

    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i)
        expected[i] = i;
    EXPECT_EQ(log, expected);
}

void sync_on_own_thread_cb(OCPipeline *pipeline, const void *data)
{
    oc_pipeline_sync(pipeline); // would wait for itself forever if it posted and waited
    **static_cast<bool *const *>(data) = true;
}

TEST(Pipeline, SyncOnItsOwnThreadReturnsAtOnce)
{
    PipelinePtr pipeline = make_pipeline();
    bool returned = false;
    bool *returned_ptr = &returned;
    oc_pipeline_invoke_value(pipeline.get(), sync_on_own_thread_cb, returned_ptr);
    oc_pipeline_sync(pipeline.get());
    EXPECT_TRUE(returned);
}

// A pipeline freed at once, before its thread may have started its loop, still ends (a quit that
// came before the loop ran used to be lost, and the free waited forever).
TEST(Pipeline, APipelineFreedAsSoonAsMadeEnds)
{
    for (int i = 0; i < 200; i++)
        oc_pipeline_free(oc_pipeline_new());
}

// Frames reach the callback on the pipeline's thread; each is given back there.
struct FrameSink {
    OCCamera *camera = nullptr;
    GThread *pipeline_thread = nullptr;
    std::mutex mutex;
    std::condition_variable cond;
    int frames = 0;
    bool on_pipeline_thread = true;
};

void thread_of_cb(OCPipeline *, const void *data)
{
    (*static_cast<FrameSink *const *>(data))->pipeline_thread = g_thread_self();
}

void frame_cb(OCBuffer buffer, void *user_data)
{
    auto *sink = static_cast<FrameSink *>(user_data);
    oc_camera_release_buffer(sink->camera, buffer.index);
    std::scoped_lock lock(sink->mutex);
    sink->on_pipeline_thread = sink->on_pipeline_thread && g_thread_self() == sink->pipeline_thread;
    ++sink->frames;
    sink->cond.notify_all();
}

void destroy_source_cb(OCPipeline *, const void *data)
{
    g_source_destroy(*static_cast<GSource *const *>(data));
}

TEST(Pipeline, CaptureSourceOutlivesFailedDequeues)
{
    REQUIRE_EMULATOR();
    // The first three frames arrive incomplete: each dequeue fails and gives the buffer back.
    ScopedEnv partial("QUIREL_EMU_PARTIAL_FRAMES", "3");
    SensorNodes nodes(rear_subdev, O_RDWR | O_NONBLOCK);
    ASSERT_GE(nodes.video_fd, 0);
    std::unique_ptr<OCCamera, decltype(&oc_camera_free)> camera(
        oc_camera_new(nodes.video_fd, nodes.subdev_fd), &oc_camera_free);
    OCCameraMode mode{OC_PIXEL_FMT_BGGR8, {1, 60}, 640, 480};
    ASSERT_TRUE(oc_camera_set_mode(camera.get(), &mode));
    ASSERT_TRUE(oc_camera_start_capture(camera.get()));

    PipelinePtr pipeline = make_pipeline();
    FrameSink sink;
    sink.camera = camera.get();
    FrameSink *sink_ptr = &sink;
    oc_pipeline_invoke_value(pipeline.get(), thread_of_cb, sink_ptr);
    oc_pipeline_sync(pipeline.get());
    GSource *source = oc_pipeline_add_capture_source(pipeline.get(), camera.get(), frame_cb, &sink);
    {
        std::unique_lock lock(sink.mutex);
        sink.cond.wait(lock, [&] { return sink.frames >= 2; });
        EXPECT_TRUE(sink.on_pipeline_thread);
    }
    oc_pipeline_invoke_value(pipeline.get(), destroy_source_cb, source);
    oc_pipeline_sync(pipeline.get());
    EXPECT_TRUE(oc_camera_stop_capture(camera.get()));
}

} // namespace

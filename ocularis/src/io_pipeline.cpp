#include "io_pipeline.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <linux/media.h>
#include <linux/v4l2-controls.h>
#include <sys/syscall.h>

#include <glib-unix.h>
#include <glib.h>

#include "camera.h"
#include "camera_config.h"
#include "device.h"
#include "media_path.h"
#include "pipeline.h"
#include "process_pipeline.h"
#include "support/trace.h"

namespace {

constexpr int MAX_DEVICES = NUM_CAMERAS;
constexpr int BLANK_LIMIT = 20;

struct camera_info {
    size_t device_index;
    uint32_t pad_id;
    char dev_fname[260];
    int32_t fd;
    OCCamera *camera;
    int32_t gain_ctrl;
    int32_t gain_max;
    bool has_auto_focus_continuous;
    bool has_auto_focus_start;
    // Buffers handed to the process pipeline and not yet given back, by index. A release posted
    // before a stream restart must not give back an index of the new stream.
    uint32_t lent;
    // The configuration's media links, when it lists them: they replace the one link from the
    // sensor to the capture node.
    bool has_path;
    OCMediaPath path;
};
static_assert(MAX_VIDEO_BUFFERS <= 32, "one bit per buffer");

struct device_info {
    const char *media_dev_name;
    OCDevice *device;
    uint32_t interface_pad_id;
    uint32_t video_entity_id;
    int32_t video_fd;
};

struct control_state {
    bool gain_is_manual;
    int32_t gain;
    bool exposure_is_manual;
    int32_t exposure;
};

struct IoState {
    OCIoPipelineSink sink;
    camera_info cameras[NUM_CAMERAS];
    device_info devices[MAX_DEVICES];
    size_t num_devices;

    control_state desired_controls;
    control_state current_controls;

    const oc_camera_config *camera;
    OCCameraMode mode;
    bool just_switched_mode;
    int32_t blank_frame_count;
    int32_t burst_length;
    int32_t captures_remaining;
    int32_t preview_width;
    int32_t preview_height;
    int32_t device_rotation;
    bool save_dng;
    bool want_focus;

    OCPipeline *pipeline;
    GSource *capture_source;
    pid_t focus_continuous_task;
    pid_t start_focus_task;
    // One watch per background control task still running: it reaps the task when it ends.
    std::vector<GSource *> task_watches;
};

IoState io = {};

void assert_io_thread()
{
    g_assert(g_main_context_is_owner(io.pipeline->main_context));
}

// ---- Background control tasks ------------------------------------------------------------

struct TaskWatch {
    OCCamera *camera;
    pid_t pid;
    int pidfd;
};

void forget_watch(gpointer data)
{
    auto *watch = static_cast<TaskWatch *>(data);
    close(watch->pidfd);
    delete watch;
}

gboolean task_ended_cb(gint, GIOCondition, gpointer data)
{
    auto *watch = static_cast<TaskWatch *>(data);
    // Reaps it and frees its slot; a task the slot search reaped already is left alone.
    oc_camera_check_task_complete(watch->camera, watch->pid);
    GSource *self = g_main_current_source();
    std::erase(io.task_watches, self);
    return G_SOURCE_REMOVE;
}

// A control written in a forked child: the child is reaped as soon as it ends, so that no zombie
// stays behind until the next write looks for a free slot.
pid_t watch_task(OCCamera *camera, pid_t pid)
{
    if (pid <= 0)
        return pid;
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd == -1)
        return pid; // without process descriptors the slot search reaps it later
    GSource *source = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(task_ended_cb), new TaskWatch{camera, pid, fd},
                          forget_watch);
    g_source_attach(source, io.pipeline->main_context);
    io.task_watches.push_back(source);
    g_source_unref(source);
    return pid;
}

pid_t set_bool_bg(OCCamera *camera, uint32_t id, bool value)
{
    return watch_task(camera, oc_camera_control_set_bool_bg(camera, id, value));
}

pid_t set_int32_bg(OCCamera *camera, uint32_t id, int32_t value)
{
    return watch_task(camera, oc_camera_control_set_int32_bg(camera, id, value));
}

void stop_watching_tasks()
{
    for (GSource *source : io.task_watches)
        g_source_destroy(source);
    io.task_watches.clear();
}

// ---- Setup ---------------------------------------------------------------------------------

// Switches the camera's way to the capture node: its configured links, else the one link from
// the sensor.
void link_camera(const camera_info *info, bool enabled)
{
    const device_info &dev = io.devices[info->device_index];
    if (info->has_path)
        oc_media_path_enable(dev.device, &info->path, enabled);
    else
        oc_device_setup_link(dev.device, info->pad_id, dev.interface_pad_id, enabled);
}

// Sets the mode on the sensor and the capture node, and on every bridge between them: a bridge
// passes a stream only when its pads agree with what arrives and what leaves.
bool set_mode(camera_info *info, OCCameraMode *mode)
{
    if (!oc_camera_set_mode(info->camera, mode))
        return false;
    return !info->has_path || oc_media_path_set_format(&info->path, mode);
}

void setup_camera(OCDeviceList **device_list, const oc_camera_config *config)
{
    size_t device_index = 0;
    for (; device_index < io.num_devices; device_index++) {
        if (std::strcmp(config->media_dev_name, io.devices[device_index].media_dev_name) == 0)
            break;
    }
    if (device_index == io.num_devices) {
        device_info *dev = &io.devices[device_index];
        dev->media_dev_name = config->media_dev_name;
        dev->device = oc_device_list_find_remove(device_list, config->media_dev_name);
        if (dev->device == nullptr) {
            trace_err("Could not find /dev/media* node matching '%s'\n", config->media_dev_name);
            oc_pipeline_exit_from_worker(1);
        }
        const media_v2_entity *entity = oc_device_find_entity_type(dev->device, MEDIA_ENT_F_IO_V4L);
        if (entity == nullptr) {
            trace_err("Could not find device video entity\n");
            oc_pipeline_exit_from_worker(1);
        }
        const media_v2_pad *pad = oc_device_get_pad_from_entity(dev->device, entity->id);
        dev->interface_pad_id = pad != nullptr ? pad->id : 0;
        dev->video_entity_id = entity->id;

        const media_v2_interface *interface =
            oc_device_find_entity_interface(dev->device, entity->id);
        char path[260];
        if (interface == nullptr || !oc_find_device_path(interface->devnode, path, sizeof path)) {
            trace_err("Could not find video path\n");
            oc_pipeline_exit_from_worker(1);
        }
        dev->video_fd = open(path, O_RDWR);
        if (dev->video_fd == -1) {
            trace_err("Could not open %s: %s\n", path, std::strerror(errno));
            oc_pipeline_exit_from_worker(1);
        }
        io.num_devices++;
    }

    device_info *dev = &io.devices[device_index];
    camera_info *info = &io.cameras[config->index];
    info->device_index = device_index;
    const media_v2_entity *entity = oc_device_find_entity(dev->device, config->dev_name);
    if (entity == nullptr) {
        trace_err("Could not find camera entity matching '%s'\n", config->dev_name);
        oc_pipeline_exit_from_worker(1);
    }
    const media_v2_pad *pad = oc_device_get_pad_from_entity(dev->device, entity->id);
    info->pad_id = pad != nullptr ? pad->id : 0;
    if (config->num_media_links > 0) {
        if (!oc_media_path_resolve(dev->device, config, dev->video_entity_id, &info->path))
            oc_pipeline_exit_from_worker(1);
        info->has_path = true;
    }
    link_camera(info, false);

    const media_v2_interface *interface = oc_device_find_entity_interface(dev->device, entity->id);
    if (interface == nullptr ||
        !oc_find_device_path(interface->devnode, info->dev_fname, sizeof info->dev_fname)) {
        trace_err("Could not find camera device path\n");
        oc_pipeline_exit_from_worker(1);
    }
    info->fd = open(info->dev_fname, O_RDWR);
    if (info->fd == -1) {
        trace_err("Could not open %s: %s\n", info->dev_fname, std::strerror(errno));
        oc_pipeline_exit_from_worker(1);
    }

    info->camera = oc_camera_new(dev->video_fd, info->fd);
    OCCameraMode mode = config->capture_mode;
    oc_camera_set_mode(info->camera, &mode);

    OCControl control;
    if (oc_camera_query_control(info->camera, V4L2_CID_FOCUS_AUTO, &control)) {
        info->has_auto_focus_continuous = true;
        set_bool_bg(info->camera, V4L2_CID_FOCUS_AUTO, true);
    }
    if (oc_camera_query_control(info->camera, V4L2_CID_AUTO_FOCUS_START, &control))
        info->has_auto_focus_start = true;

    if (oc_camera_query_control(info->camera, V4L2_CID_GAIN, &control)) {
        info->gain_ctrl = V4L2_CID_GAIN;
        info->gain_max = control.max;
    } else if (oc_camera_query_control(info->camera, V4L2_CID_ANALOGUE_GAIN, &control)) {
        info->gain_ctrl = V4L2_CID_ANALOGUE_GAIN;
        info->gain_max = control.max;
    }
}

void setup(OCPipeline * /*pipeline*/, const void * /*data*/)
{
    assert_io_thread();
    OCDeviceList *device_list = oc_device_list_new();
    for (size_t i = 0; i < NUM_CAMERAS; i++) {
        const oc_camera_config *config = oc_get_camera_config(i);
        if (config == nullptr)
            break;
        setup_camera(&device_list, config);
    }
    oc_device_list_free(device_list);
}

camera_info *selected_info()
{
    return io.camera != nullptr ? &io.cameras[io.camera->index] : nullptr;
}

void stop_streaming(camera_info *info)
{
    if (oc_camera_is_capturing(info->camera))
        oc_camera_stop_capture(info->camera);
    // Every buffer of the old stream is gone; late releases for it are dropped.
    info->lent = 0;
}

void drop_capture_source()
{
    if (io.capture_source != nullptr) {
        g_source_destroy(io.capture_source);
        io.capture_source = nullptr;
    }
}

void on_frame(OCBuffer buffer, void *user_data);

// Sets the mode and starts streaming, once more if that fails. Frames are watched only while the
// node streams: an idle node polls as an error at once, and its source would spin.
bool start_streaming(camera_info *info, const OCCameraMode &mode)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        stop_streaming(info);
        io.mode = mode;
        if (set_mode(info, &io.mode) && oc_camera_start_capture(info->camera)) {
            if (io.capture_source == nullptr)
                io.capture_source =
                    oc_pipeline_add_capture_source(io.pipeline, info->camera, on_frame, nullptr);
            return true;
        }
        trace_err("Could not start streaming (attempt %d of 2)\n", attempt + 1);
    }
    drop_capture_source();
    return false;
}

void update_process_pipeline()
{
    camera_info *info = selected_info();
    if (info == nullptr)
        return;
    if (!io.current_controls.gain_is_manual && info->gain_ctrl != 0)
        io.current_controls.gain = oc_camera_control_get_int32(info->camera, info->gain_ctrl);
    if (!io.current_controls.exposure_is_manual)
        io.current_controls.exposure = oc_camera_control_get_int32(info->camera, V4L2_CID_EXPOSURE);

    const oc_process_pipeline_state state = {
        .camera = io.camera,
        .mode = io.mode,
        .burst_length = io.burst_length,
        .preview_width = io.preview_width,
        .preview_height = io.preview_height,
        .device_rotation = io.device_rotation,
        .gain_is_manual = io.current_controls.gain_is_manual,
        .gain = io.current_controls.gain,
        .gain_max = info->gain_max,
        .exposure_is_manual = io.current_controls.exposure_is_manual,
        .exposure = io.current_controls.exposure,
        .has_auto_focus_continuous = info->has_auto_focus_continuous,
        .has_auto_focus_start = info->has_auto_focus_start,
        .save_dng = io.save_dng,
    };
    oc_process_pipeline_update_state(&state);
}

bool switch_mode(camera_info *info, const OCCameraMode &mode)
{
    io.just_switched_mode = true;
    return start_streaming(info, mode);
}

// After the burst, or instead of it: the controls the user left automatic are automatic again and
// the preview streams.
void return_to_preview(camera_info *info)
{
    if (!io.current_controls.exposure_is_manual)
        set_int32_bg(info->camera, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_AUTO);
    if (!io.current_controls.gain_is_manual)
        set_bool_bg(info->camera, V4L2_CID_AUTOGAIN, true);
    oc_process_pipeline_sync();
    switch_mode(info, io.camera->preview_mode);
    update_process_pipeline();
}

void start_focus(camera_info *info)
{
    if (!oc_camera_check_task_complete(info->camera, io.start_focus_task) ||
        !oc_camera_check_task_complete(info->camera, io.focus_continuous_task))
        return;
    // A tap focuses once on what the lens sees now. Drivers ignore the trigger while continuous
    // focus runs, so that is switched off first, before the trigger's write can overtake it;
    // a sensor without a trigger is asked for continuous focus again.
    if (info->has_auto_focus_start) {
        if (info->has_auto_focus_continuous)
            oc_camera_control_set_bool(info->camera, V4L2_CID_FOCUS_AUTO, false);
        io.start_focus_task = set_bool_bg(info->camera, V4L2_CID_AUTO_FOCUS_START, true);
    } else if (info->has_auto_focus_continuous) {
        io.focus_continuous_task = set_bool_bg(info->camera, V4L2_CID_FOCUS_AUTO, true);
    }
}

void update_controls(camera_info *info)
{
    if (io.captures_remaining > 0)
        return;
    if (io.want_focus) {
        start_focus(info);
        io.want_focus = false;
    }
    const control_state &desired = io.desired_controls;
    const control_state &current = io.current_controls;
    if (current.gain_is_manual != desired.gain_is_manual)
        set_bool_bg(info->camera, V4L2_CID_AUTOGAIN, !desired.gain_is_manual);
    if (desired.gain_is_manual && current.gain != desired.gain && info->gain_ctrl != 0)
        set_int32_bg(info->camera, info->gain_ctrl, desired.gain);
    if (current.exposure_is_manual != desired.exposure_is_manual)
        set_int32_bg(info->camera, V4L2_CID_EXPOSURE_AUTO,
                     desired.exposure_is_manual ? V4L2_EXPOSURE_MANUAL : V4L2_EXPOSURE_AUTO);
    if (desired.exposure_is_manual && current.exposure != desired.exposure)
        set_int32_bg(info->camera, V4L2_CID_EXPOSURE, desired.exposure);
    io.current_controls = io.desired_controls;
}

bool frame_is_blank(const OCBuffer &buffer)
{
    const uint32_t width = io.mode.width < 10 ? io.mode.width : 10;
    const uint32_t height = io.mode.height < 10 ? io.mode.height : 10;
    for (uint32_t i = 0; i < width * height; i++) {
        if (buffer.data[i] != 0)
            return false;
    }
    return true;
}

void on_frame(OCBuffer buffer, void * /*user_data*/)
{
    assert_io_thread();
    camera_info *info = selected_info();
    if (info == nullptr)
        return;
    update_controls(info);

    if (io.just_switched_mode) {
        if (io.blank_frame_count < BLANK_LIMIT) {
            if (frame_is_blank(buffer)) {
                io.blank_frame_count++;
                oc_camera_release_buffer(info->camera, buffer.index);
                return;
            }
        } else {
            trace_out("Blank image limit reached, resulting capture may be blank\n");
        }
        io.just_switched_mode = false;
        io.blank_frame_count = 0;
    }

    info->lent |= 1u << buffer.index;
    oc_process_pipeline_process_image(buffer);

    if (io.captures_remaining > 0 && --io.captures_remaining == 0)
        return_to_preview(info);
}

void update_state(OCPipeline * /*pipeline*/, const void *data)
{
    assert_io_thread();
    const auto *state = static_cast<const oc_io_pipeline_state *>(data);

    if (state->camera != io.camera) {
        if (camera_info *old = selected_info()) {
            oc_process_pipeline_sync();
            stop_streaming(old);
            link_camera(old, false);
        }
        drop_capture_source();

        io.camera = state->camera;
        if (camera_info *info = selected_info()) {
            link_camera(info, true);
            start_streaming(info, io.camera->preview_mode);

            io.current_controls.gain_is_manual =
                !oc_camera_control_get_bool(info->camera, V4L2_CID_AUTOGAIN);
            io.current_controls.gain =
                info->gain_ctrl != 0 ? oc_camera_control_get_int32(info->camera, info->gain_ctrl)
                                     : 0;
            io.current_controls.exposure_is_manual =
                oc_camera_control_get_int32(info->camera, V4L2_CID_EXPOSURE_AUTO) ==
                V4L2_EXPOSURE_MANUAL;
            io.current_controls.exposure =
                oc_camera_control_get_int32(info->camera, V4L2_CID_EXPOSURE);
        }
    }

    io.burst_length = state->burst_length;
    io.preview_width = state->preview_width;
    io.preview_height = state->preview_height;
    io.device_rotation = state->device_rotation;
    io.save_dng = state->save_dng;

    if (io.camera != nullptr) {
        io.desired_controls.gain_is_manual = state->gain_is_manual;
        io.desired_controls.gain = state->gain;
        io.desired_controls.exposure_is_manual = state->exposure_is_manual;
        io.desired_controls.exposure = state->exposure;
    }
    update_process_pipeline();
}

void focus(OCPipeline * /*pipeline*/, const void * /*data*/)
{
    assert_io_thread();
    io.want_focus = true;
}

void capture(OCPipeline * /*pipeline*/, const void * /*data*/)
{
    assert_io_thread();
    camera_info *info = selected_info();
    if (info == nullptr) {
        trace_err("No camera selected, no photo taken\n");
        return;
    }
    io.captures_remaining = io.burst_length;
    oc_camera_control_set_bool(info->camera, V4L2_CID_AUTOGAIN, false);
    oc_camera_control_set_int32(info->camera, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL);
    oc_process_pipeline_sync();
    if (!switch_mode(info, io.camera->capture_mode)) {
        io.captures_remaining = 0;
        return_to_preview(info);
        io.sink.capture_failed(io.sink.user_data, "the camera did not start its capture mode");
        return;
    }
    update_process_pipeline();
    oc_process_pipeline_capture();
}

// The main thread gave the burst up: whatever of it is still to come is not wanted.
void abort_capture(OCPipeline * /*pipeline*/, const void * /*data*/)
{
    assert_io_thread();
    camera_info *info = selected_info();
    if (info == nullptr || io.captures_remaining == 0)
        return;
    io.captures_remaining = 0;
    oc_process_pipeline_abort_capture();
    return_to_preview(info);
}

void release_buffer(OCPipeline * /*pipeline*/, const void *data)
{
    assert_io_thread();
    const uint32_t index = *static_cast<const uint32_t *>(data);
    camera_info *info = selected_info();
    if (info == nullptr || index >= MAX_VIDEO_BUFFERS || (info->lent & (1u << index)) == 0)
        return;
    info->lent &= ~(1u << index);
    oc_camera_release_buffer(info->camera, index);
}

// First half of the stop, on the IO thread: no new frames, and the process pipeline has copied
// and given back every frame it was lent (its releases are queued here behind this task).
void stop_streaming_task(OCPipeline * /*pipeline*/, const void * /*data*/)
{
    assert_io_thread();
    drop_capture_source();
    stop_watching_tasks();
    oc_process_pipeline_sync();
    if (camera_info *info = selected_info())
        stop_streaming(info);
}

} // namespace

void oc_io_pipeline_start(const OCIoPipelineSink *sink)
{
    io.sink = *sink;
    oc_process_pipeline_start(&io.sink.process);
    io.pipeline = oc_pipeline_new();
    oc_pipeline_invoke(io.pipeline, setup, nullptr, 0);
}

void oc_io_pipeline_stop()
{
    if (io.pipeline == nullptr)
        return;
    // Freeing the cameras unmaps their buffers, so nothing may still run in a frame handler,
    // copy a lent buffer on the process thread or post a release into freed state: stop the
    // frames and drain the process pipeline on the IO thread, then run the queued releases.
    oc_pipeline_invoke(io.pipeline, stop_streaming_task, nullptr, 0);
    oc_pipeline_sync(io.pipeline);

    for (camera_info &info : io.cameras) {
        if (info.camera == nullptr)
            continue;
        oc_camera_free(info.camera);
        info.camera = nullptr;
        oc_media_path_close(&info.path);
    }
    oc_pipeline_free(io.pipeline);
    io.pipeline = nullptr;
    oc_process_pipeline_stop();
}

void oc_io_pipeline_update_state(const oc_io_pipeline_state *state)
{
    oc_pipeline_invoke_value(io.pipeline, update_state, *state);
}

void oc_io_pipeline_focus()
{
    oc_pipeline_invoke(io.pipeline, focus, nullptr, 0);
}

void oc_io_pipeline_capture()
{
    oc_pipeline_invoke(io.pipeline, capture, nullptr, 0);
}

void oc_io_pipeline_abort_capture()
{
    oc_pipeline_invoke(io.pipeline, abort_capture, nullptr, 0);
}

void oc_io_pipeline_release_buffer(uint32_t buffer_index)
{
    oc_pipeline_invoke_value(io.pipeline, release_buffer, buffer_index);
}

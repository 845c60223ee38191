/*
 * Feeds camera frames through one worker thread, whose state in proc is shared by the tasks that
 * the public functions post. Setup is posted first; the GL context and the camera state may then
 * arrive in either order, since whichever comes second sizes the textures. An accepted frame is
 * copied and its camera buffer returned, then the copy is shown as a texture or, in a burst,
 * written to disk. The last burst frame starts the script, whose end is handled on the main thread
 * and reported through the sink. A camera state must precede the first frame, because
 * process_image reads proc.camera.
 */
#include "process_pipeline.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <epoxy/gl.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include "camera_config.h"
#include "dng_writer.h"
#include "gl_util.h"
#include "gles2_debayer.h"
#include "guidance_pipeline.h"
#include "pipeline.h"
#include "support/paths.h"
#include "support/trace.h"
#include "zbar_pipeline.h"

namespace {

constexpr int NUM_BUFFERS = 4;
// mkdtemp replaces the six trailing X in place, so capture copies this constant into
// proc.burst_dir before each burst.
constexpr const char *burst_template = "/tmp/ocularis.XXXXXX";

// The settings, sizes and the burst counter are touched only by tasks on the pipeline's thread.
// The atomics are what the other threads may read or write while those tasks run.
struct ProcessState {
    OCProcessPipelineSink sink;
    OCPipeline *pipeline;
    GdkGLContext *context;
    GLES2Debayer *debayer;
    OCProcessPipelineBuffer output_buffers[NUM_BUFFERS];

    char processing_script[512];
    char burst_dir[512];
    char capture_fname[512];

    const oc_camera_config *camera;
    OCCameraMode mode;
    int32_t camera_rotation;
    int32_t burst_length;
    // Above 0 means a burst is running: capture sets it to burst_length, process_image lowers it
    // once per written frame, and abort_capture puts it back to 0.
    int32_t captures_remaining;
    int32_t preview_width;
    int32_t preview_height;
    int32_t device_rotation;
    int32_t output_buffer_width;
    int32_t output_buffer_height;
    int32_t gain;
    int32_t gain_max;
    bool exposure_is_manual;
    int32_t exposure;
    bool save_dng;

    std::atomic<bool> is_capturing;
    // From the burst's end until the post-process step has answered: the processor belongs to
    // the photo the user is waiting for, so the preview's barcode scan and aiming analysis rest.
    std::atomic<bool> developing;
    // Equal to frames_processed when no frame is queued or in work;
    // oc_process_pipeline_process_image uses that to decide whether a preview frame is taken or
    // given straight back.
    std::atomic<int32_t> frames_received;
    std::atomic<int32_t> frames_processed;
};

ProcessState proc = {};

void capture_failed(const char *why)
{
    proc.sink.capture_failed(proc.sink.user_data, why);
}

void assert_process_thread()
{
    g_assert(g_main_context_is_owner(proc.pipeline->main_context));
}

// Tries the paths in order and stops at the first that exists, so a copy under ./data wins over
// the user's and the installed ones. Only existence is tested; a script that cannot be started
// shows up later, when process_capture_burst spawns it.
bool find_processor(char *script, size_t size)
{
    const char *name = "postprocess.sh";
    snprintf(script, size, "./data/%s", name);
    if (access(script, F_OK) == 0)
        return true;
    snprintf(script, size, "%s/ocularis/%s", g_get_user_config_dir(), name);
    if (access(script, F_OK) == 0)
        return true;
    snprintf(script, size, "%s/ocularis/%s", "etc", name);
    if (access(script, F_OK) == 0)
        return true;
    snprintf(script, size, "%s/ocularis/%s", "/usr/local/share", name);
    if (access(script, F_OK) == 0)
        return true;
    // A packaged program's own step, when the device installed none of its own.
    snprintf(script, size, "%s/ocularis/%s", "/usr/share", name);
    return access(script, F_OK) == 0;
}

// The first task on the new thread, so the script's path is known before any burst can need it.
void setup(OCPipeline * /*pipeline*/, const void * /*data*/)
{
    assert_process_thread();
    oc_dng_install_tag_extender();
    if (!find_processor(proc.processing_script, sizeof proc.processing_script)) {
        trace_err("Could not find any post-process script\n");
        oc_pipeline_exit_from_worker(1);
    }
    trace_out("Found postprocessor script at %s\n", proc.processing_script);
}

bool is_bayer8(OCPixelFormat format)
{
    return format == OC_PIXEL_FMT_BGGR8 || format == OC_PIXEL_FMT_GBRG8 ||
           format == OC_PIXEL_FMT_GRBG8 || format == OC_PIXEL_FMT_RGGB8;
}

// Sizes the preview from the mode and rotation. Each 2x2 Bayer cell gives one output pixel: a
// 4000x3000 mode becomes 2000x1500, and 1500x2000 when the camera is rotated by 90 or 270. The
// size is stored even without a GL context, as update_state reports it to the sink.
void output_changed()
{
    proc.output_buffer_width = static_cast<int32_t>(proc.mode.width / 2);
    proc.output_buffer_height = static_cast<int32_t>(proc.mode.height / 2);
    if (proc.camera->rotate == 90 || proc.camera->rotate == 270)
        std::swap(proc.output_buffer_width, proc.output_buffer_height);
    if (proc.context == nullptr || proc.debayer == nullptr)
        return;

    // A null pixel pointer allocates storage without filling it. The texture ids stay the same, so
    // holders of a buffer keep a valid id across a size change.
    for (OCProcessPipelineBuffer &buffer : proc.output_buffers) {
        glBindTexture(GL_TEXTURE_2D, buffer.texture_id);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, proc.output_buffer_width, proc.output_buffer_height,
                     0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    glBindTexture(GL_TEXTURE_2D, 0);

    // A first matrix entry of 0 counts as having no preview matrix, and null is passed in its
    // place.
    gles2_debayer_configure(
        proc.debayer, proc.output_buffer_width, proc.output_buffer_height, proc.mode.width,
        proc.mode.height, proc.camera->rotate, proc.camera->mirrored,
        proc.camera->previewmatrix[0] != 0 ? proc.camera->previewmatrix : nullptr,
        proc.camera->blacklevel);
}

void init_gl(OCPipeline * /*pipeline*/, const void *data)
{
    assert_process_thread();
    // The task's data is a copy of the pointer, not the context itself, hence the extra
    // dereference.
    auto *context = *static_cast<GdkGLContext *const *>(data);
    gdk_gl_context_make_current(context);
    proc.context = context;
    gl_util_check_error(__FILE__, __LINE__);

    // A desktop core profile refuses to draw without a bound vertex array object; OpenGL ES 2 has
    // no such need.
    if (!gdk_gl_context_get_use_es(context)) {
        GLuint vao;
        glGenVertexArrays(1, &vao);
        glBindVertexArray(vao);
        gl_util_check_error(__FILE__, __LINE__);
    }

    proc.debayer = gles2_debayer_new(OC_PIXEL_FMT_BGGR8);
    // Frames are uploaded with no padding between lines. At GL's default alignment of 4, a line of
    // 1002 bytes would be read as 1004 and each following line would shift by two more bytes.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl_util_check_error(__FILE__, __LINE__);
    if (proc.debayer != nullptr)
        gles2_debayer_use(proc.debayer);

    for (OCProcessPipelineBuffer &buffer : proc.output_buffers) {
        glGenTextures(1, &buffer.texture_id);
        glBindTexture(GL_TEXTURE_2D, buffer.texture_id);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    gl_util_check_error(__FILE__, __LINE__);

    // A state that came before the context has sized nothing on the GPU yet.
    if (proc.camera != nullptr)
        output_changed();

    int major, minor;
    gdk_gl_context_get_version(context, &major, &minor);
    trace_out("Initialized %s %d.%d\n", gdk_gl_context_get_use_es(context) ? "OpenGL ES" : "OpenGL",
              major, minor);
}

void update_state(OCPipeline * /*pipeline*/, const void *data)
{
    assert_process_thread();
    const auto *state = static_cast<const oc_process_pipeline_state *>(data);

    // A camera switch changes rotation and mirroring even for an equivalent mode.
    const bool output_changed_now = state->camera != proc.camera ||
                                    !oc_camera_mode_is_equivalent(&proc.mode, &state->mode) ||
                                    proc.preview_width != state->preview_width ||
                                    proc.preview_height != state->preview_height ||
                                    proc.device_rotation != state->device_rotation;

    proc.camera = state->camera;
    proc.mode = state->mode;
    proc.preview_width = state->preview_width;
    proc.preview_height = state->preview_height;
    proc.device_rotation = state->device_rotation;
    proc.burst_length = state->burst_length;
    proc.save_dng = state->save_dng;
    proc.gain = state->gain;
    proc.gain_max = state->gain_max;
    proc.exposure_is_manual = state->exposure_is_manual;
    proc.exposure = state->exposure;

    if (output_changed_now && proc.camera != nullptr) {
        // The C++ remainder keeps the sign, so 360 is added before the second one. A camera at 90
        // with the device at 270 gives -180, then 180, which keeps the result within 0 to 359.
        proc.camera_rotation = ((proc.camera->rotate - proc.device_rotation) % 360 + 360) % 360;
        output_changed();
    }

    // Built after output_changed, so the image size reported here already belongs to the new mode
    // and rotation.
    const oc_main_state main_state = {
        .camera = proc.camera,
        .mode = proc.mode,
        .image_width = proc.output_buffer_width,
        .image_height = proc.output_buffer_height,
        .gain_is_manual = state->gain_is_manual,
        .gain = proc.gain,
        .gain_max = proc.gain_max,
        .exposure_is_manual = proc.exposure_is_manual,
        .exposure = proc.exposure,
        .has_auto_focus_continuous = state->has_auto_focus_continuous,
        .has_auto_focus_start = state->has_auto_focus_start,
    };
    proc.sink.update_state(proc.sink.user_data, &main_state);
}

// Shows the frame; with `thumbnail`, also reads it back as the photo's thumbnail.
GdkTexture *process_image_for_preview(const uint8_t *image, bool thumbnail)
{
    if (proc.context == nullptr || proc.debayer == nullptr)
        return nullptr;

    // A buffer with no references is free to draw into; of several free ones the last in the array
    // is taken. If the receiver still holds all four, the frame is not shown and a burst's photo
    // gets no thumbnail.
    OCProcessPipelineBuffer *output = nullptr;
    for (OCProcessPipelineBuffer &buffer : proc.output_buffers) {
        if (buffer.refcount.load(std::memory_order_acquire) == 0)
            output = &buffer;
    }
    if (output == nullptr)
        return nullptr;

    const GLuint input = gl_util_new_texture();
    glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, proc.mode.width, proc.mode.height, 0, GL_LUMINANCE,
                 GL_UNSIGNED_BYTE, image);
    gl_util_check_error(__FILE__, __LINE__);

    gles2_debayer_process(proc.debayer, output->texture_id, input);
    // The main thread's context samples the texture next: it must be complete.
    glFinish();
    glDeleteTextures(1, &input);

    // The reference is taken for the receiver before the hand-over. Taken afterwards, the
    // receiver's unref could come first and drive the count below 0.
    oc_process_pipeline_buffer_ref(output);
    proc.sink.set_preview(proc.sink.user_data, output);

    if (!thumbnail)
        return nullptr;

    trace_out("Making thumbnail\n");
    const size_t stride = static_cast<size_t>(proc.output_buffer_width) * 4;
    const size_t size = stride * proc.output_buffer_height;
    auto *pixels = static_cast<uint8_t *>(g_malloc(size));
    glReadPixels(0, 0, proc.output_buffer_width, proc.output_buffer_height, GL_RGBA,
                 GL_UNSIGNED_BYTE, pixels);
    gl_util_check_error(__FILE__, __LINE__);
    // GL reads bottom row first.
    std::vector<uint8_t> row(stride);
    // Swaps rows from the outside in, using one spare row. With a height of 5, rows 0 and 4 and
    // then 1 and 3 change places, and the middle row stays.
    for (int32_t y = 0; y < proc.output_buffer_height / 2; y++) {
        uint8_t *a = pixels + y * stride;
        uint8_t *b = pixels + (proc.output_buffer_height - 1 - y) * stride;
        std::memcpy(row.data(), a, stride);
        std::memcpy(a, b, stride);
        std::memcpy(b, row.data(), stride);
    }
    // The bytes object takes over pixels, and the texture keeps its own reference to it, so
    // dropping ours below leaves the texture valid.
    GBytes *bytes = g_bytes_new_take(pixels, size);
    GdkTexture *thumb = gdk_memory_texture_new(proc.output_buffer_width, proc.output_buffer_height,
                                               GDK_MEMORY_R8G8B8A8, bytes, stride);
    g_bytes_unref(bytes);
    return thumb;
}

// Carries the process and the thumbnail from the worker to the main thread and owns a reference to
// each. The thumbnail may be null; post_process_done_cb releases both and deletes the record.
struct ScriptRun {
    GSubprocess *process;
    GdkTexture *thumb;
};

void post_process_done_cb(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *run = static_cast<ScriptRun *>(data);
    // Cleared before the outcome is looked at, so scanning resumes after a failure as well as
    // after a photo.
    proc.developing = false;
    GSubprocess *process = G_SUBPROCESS(source);
    g_autoptr(GBytes) out = nullptr;
    g_autoptr(GError) error = nullptr;
    if (!g_subprocess_communicate_finish(process, result, &out, nullptr, &error)) {
        trace_err("Failed to read postprocess output: %s\n", error->message);
        capture_failed("the post-process output could not be read");
    } else if (!g_subprocess_get_successful(process)) {
        // A stale photo from an earlier run must never be announced as this one.
        trace_err("Postprocess script failed (exit status %d), no photo\n",
                  g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1);
        capture_failed("the post-process step failed");
    } else {
        gsize length = 0;
        const auto *text = static_cast<const char *>(g_bytes_get_data(out, &length));
        // The output is not null-terminated, so its length goes along with it. Empty output gives
        // a null name and ends in the failure branch.
        g_autofree char *fname = oc_process_pipeline_parse_script_output(text, length);
        if (fname == nullptr) {
            trace_err("Postprocess script printed no file name, no photo\n");
            capture_failed("the post-process step named no photo");
        } else {
            trace_out("entras en el el post process");
            proc.sink.capture_completed(proc.sink.user_data, run->thumb, fname);
            // The sink now owns the thumbnail; clearing the pointer keeps the clean-up below from
            // releasing it again. In the failure branches it is still set and is released there.
            run->thumb = nullptr;
        }
    }
    if (run->thumb != nullptr)
        g_object_unref(run->thumb);
    g_object_unref(run->process);
    delete run;
}

// On the main thread, so that the completion runs there.
gboolean start_reading_cb(gpointer data)
{
    auto *run = static_cast<ScriptRun *>(data);
    // Reported before the read is started, so the sink hears of developing ahead of completion or
    // failure.
    proc.sink.capture_developing(proc.sink.user_data);
    g_subprocess_communicate_async(run->process, nullptr, nullptr, post_process_done_cb, run);
    return G_SOURCE_REMOVE;
}

// The burst's files are all written: the post-process step starts at once, and the last frame
// is shown and made the thumbnail while it runs.
void process_capture_burst(const uint8_t *last_frame)
{
    const std::string base = quirel::rooted(quirel::paths::last_foto);
    snprintf(proc.capture_fname, sizeof proc.capture_fname, "%s", base.c_str());
    trace_out("Post process %s to %s.ext (save-dng %s)\n", proc.burst_dir, proc.capture_fname, "0");

    g_autoptr(GError) error = nullptr;
    // Set before the spawn, well before the completion callback that clears it can be scheduled.
    // If the spawn fails no callback will come, so the branch below clears it itself.
    proc.developing = true;
    GSubprocess *process =
        g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, proc.processing_script,
                         proc.burst_dir, proc.capture_fname, "0", nullptr);
    if (process == nullptr) {
        proc.developing = false;
        trace_err("Failed to spawn postprocess process: %s\n", error->message);
        capture_failed("the post-process step did not start");
        return;
    }
    // Null when there is no GL context or no free buffer; the photo then goes on without a
    // thumbnail.
    GdkTexture *thumb = process_image_for_preview(last_frame, true);
    g_main_context_invoke(nullptr, start_reading_cb, new ScriptRun{process, thumb});
    trace_out("llegue al final del post");
}

void process_image(OCPipeline * /*pipeline*/, const void *data)
{
    assert_process_thread();
    const OCBuffer buffer = *static_cast<const OCBuffer *>(data);

    // The copy drops any padding the driver put after each line: every reader after it (DNG
    // rows, the GPU upload, barcodes, the thumbnail) takes tightly packed lines.
    const size_t row_size = oc_pixel_format_width_to_bytes(proc.mode.pixel_format, proc.mode.width);
    // A reported pitch smaller than a packed line, such as 0, is taken to mean that there is no
    // padding.
    const size_t pitch = buffer.bytes_per_line > row_size ? buffer.bytes_per_line : row_size;
    const size_t size = row_size * proc.mode.height;
    auto *image = static_cast<uint8_t *>(g_malloc(size));
    if (pitch == row_size) {
        std::memcpy(image, buffer.data, size);
    } else {
        for (uint32_t y = 0; y < proc.mode.height; y++)
            std::memcpy(image + y * row_size, buffer.data + y * pitch, row_size);
    }
    // From here on only the copy may be read, since the camera may refill the buffer at once.
    proc.sink.release_buffer(proc.sink.user_data, buffer.index);

    // The barcode thread only reads 8-bit Bayer frames, and only the preview's: a burst frame
    // would have it search a full-size picture while the burst still needs the processor. Nor
    // while a photo is being developed.
    const bool in_burst = proc.captures_remaining > 0;
    const bool scan = !in_burst && !proc.developing && is_bayer8(proc.mode.pixel_format);
    // This function never frees the copy itself; its lifetime hangs on this wrapper. Each analysis
    // thread is given a reference of its own, as the one held here is dropped at the end.
    OCZBarImage *zbar_image = oc_zbar_image_new(
        image, proc.mode.pixel_format, static_cast<int32_t>(proc.mode.width),
        static_cast<int32_t>(proc.mode.height), proc.camera_rotation, proc.camera->mirrored);
    if (scan)
        oc_zbar_pipeline_process_image(oc_zbar_image_ref(zbar_image));
    // Aiming hints look at preview frames only, never at a photo's burst or while it develops.
    if (scan && !proc.is_capturing && oc_guidance_pipeline_is_enabled())
        oc_guidance_pipeline_process_image(oc_zbar_image_ref(zbar_image));

    // Of a burst only the last frame is shown, once the post-process step runs, and it gives
    // the thumbnail: each full-size frame through the debayer costs as much as its file.
    if (!in_burst)
        process_image_for_preview(image, false);

    if (proc.captures_remaining > 0) {
        // Numbers the frames from 0: a burst of 3 sees 3, 2 and 1 remaining and so writes frames
        // 0, 1 and 2. abort_capture relies on the same numbering to find the files.
        const int32_t count = proc.burst_length - proc.captures_remaining;
        proc.captures_remaining--;
        const oc_dng_frame_info info = {
            .camera = proc.camera,
            .mode = proc.mode,
            .camera_rotation = proc.camera_rotation,
            .exposure_is_manual = proc.exposure_is_manual,
            .exposure = proc.exposure,
            .gain = proc.gain,
            .gain_max = proc.gain_max,
        };
        oc_dng_write_frame(proc.burst_dir, count, image, &info);
        if (proc.captures_remaining == 0)
            process_capture_burst(image);
    }

    // Dropped only after the DNG writer and the thumbnail have finished reading the pixels.
    oc_zbar_image_unref(zbar_image);
    // Counted once all the work is done, so the next preview frame is not accepted while this one
    // still occupies the thread.
    proc.frames_processed++;
    if (proc.captures_remaining == 0)
        proc.is_capturing = false;
}

void capture(OCPipeline * /*pipeline*/, const void * /*data*/)
{
    assert_process_thread();
    const std::string templ = quirel::rooted(burst_template);
    snprintf(proc.burst_dir, sizeof proc.burst_dir, "%s", templ.c_str());
    g_autofree char *parent = g_path_get_dirname(proc.burst_dir);
    g_mkdir_with_parents(parent, 0700);
    if (mkdtemp(proc.burst_dir) == nullptr) {
        trace_err("Could not make capture directory %s\n", templ.c_str());
        oc_pipeline_exit_from_worker(1);
    }
    // Set last, when the directory exists: the next frame task already writes into it.
    proc.captures_remaining = proc.burst_length;
}

// The burst was given up: frames still queued are previews again, and its partial files go.
void abort_capture(OCPipeline * /*pipeline*/, const void * /*data*/)
{
    assert_process_thread();
    // Nothing is left to give up once the last frame is written, so a directory already handed to
    // the script is not touched.
    if (proc.captures_remaining == 0)
        return;
    proc.captures_remaining = 0;
    proc.is_capturing = false;
    // Walks through the whole burst, written or not; removing a file that was never made just
    // fails. The directory must be emptied first, because g_rmdir does not remove one with
    // content.
    for (int i = 0; i < proc.burst_length; i++) {
        g_autofree char *path = g_strdup_printf("%s/%d.dng", proc.burst_dir, i);
        g_remove(path);
    }
    g_rmdir(proc.burst_dir);
}

} // namespace

void oc_process_pipeline_start(const OCProcessPipelineSink *sink)
{
    // The sink and the pipeline pointer are stored before the first task is posted, since tasks
    // read both. The barcode and guidance pipelines get pointers into this copy, which lives as
    // long as the program.
    proc.sink = *sink;
    proc.pipeline = oc_pipeline_new();
    oc_pipeline_invoke(proc.pipeline, setup, nullptr, 0);
    oc_zbar_pipeline_start(&proc.sink.barcodes);
    oc_guidance_pipeline_start(&proc.sink.guidance);
}

void oc_process_pipeline_stop()
{
    // Freed ahead of the barcode and guidance pipelines, because its frame tasks hand images to
    // them.
    oc_pipeline_free(proc.pipeline);
    proc.pipeline = nullptr;
    oc_zbar_pipeline_stop();
    oc_guidance_pipeline_stop();
}

void oc_process_pipeline_sync()
{
    oc_pipeline_sync(proc.pipeline);
}

// On failure proc.context stays null: frames are still scanned and bursts written, but no preview
// or thumbnail is made.
void oc_process_pipeline_init_gl(GdkSurface *surface)
{
    g_autoptr(GError) error = nullptr;
    GdkGLContext *context = gdk_surface_create_gl_context(surface, &error);
    if (context == nullptr) {
        trace_out("Failed to initialize OpenGL context: %s\n", error->message);
        return;
    }
    // The API and version limits must be set before the context is realised, as that is when GDK
    // applies them.
    gdk_gl_context_set_allowed_apis(context, GDK_GL_API_GLES);
    gdk_gl_context_set_required_version(context, 2, 0);
    gdk_gl_context_set_forward_compatible(context, false);
    gdk_gl_context_set_debug_enabled(context, true);
    if (!gdk_gl_context_realize(context, &error)) {
        trace_out("Failed to create OpenGL context: %s\n", error->message);
        g_object_unref(context);
        return;
    }
    // Realising made it current here; from now on only the pipeline's thread uses it.
    gdk_gl_context_clear_current();
    oc_pipeline_invoke_value(proc.pipeline, init_gl, context);
}

void oc_process_pipeline_update_state(const oc_process_pipeline_state *state)
{
    oc_pipeline_invoke_value(proc.pipeline, update_state, *state);
}

void oc_process_pipeline_process_image(OCBuffer buffer)
{
    // Outside a capture at most one frame is in flight. With 7 received and 7 processed the frame
    // is queued; the next one finds 8 against 7 and goes straight back to the camera. During a
    // capture every frame is queued, so that the burst has no gaps.
    if (proc.frames_received == proc.frames_processed || proc.is_capturing) {
        proc.frames_received++;
        oc_pipeline_invoke_value(proc.pipeline, process_image, buffer);
    } else {
        proc.sink.release_buffer(proc.sink.user_data, buffer.index);
    }
}

void oc_process_pipeline_capture()
{
    // Set here and not in the task, so frames that arrive before the worker reaches capture are
    // already queued instead of dropped.
    proc.is_capturing = true;
    oc_pipeline_invoke(proc.pipeline, capture, nullptr, 0);
}

void oc_process_pipeline_abort_capture()
{
    oc_pipeline_invoke(proc.pipeline, abort_capture, nullptr, 0);
}

void oc_process_pipeline_buffer_ref(OCProcessPipelineBuffer *buffer)
{
    buffer->refcount.fetch_add(1, std::memory_order_acq_rel);
}

// Frees nothing: at 0 the texture merely becomes available again. The release half of this
// decrement pairs with the acquire load in process_image_for_preview, so the holder's last use
// comes before the next drawing.
void oc_process_pipeline_buffer_unref(OCProcessPipelineBuffer *buffer)
{
    buffer->refcount.fetch_sub(1, std::memory_order_acq_rel);
}

uint32_t oc_process_pipeline_buffer_get_texture_id(OCProcessPipelineBuffer *buffer)
{
    return buffer->texture_id;
}

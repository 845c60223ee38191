// Runs the GTK side of a camera application, joining the user's actions, the capture pipelines and
// a message channel to another program. Startup loads the camera configuration, sets the locale
// and enters the application loop, whose activation builds the window, starts the pipelines and
// shows it. State flows down as one snapshot sent to the IO pipeline. Preview frames, state
// reports, scan results, failures and aiming hints come back through small callbacks queued on the
// main context. A photo is guarded by the shutter state: taken by the capture action, then ended
// by delivery, failure or timeout, and the outcome is sent on the channel.
#define G_LOG_DOMAIN "ocularis"

#include "app.h"

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>

#include <glib/gi18n.h>
#include <gtk/gtk.h>

#include "app_state.h"
#include "camera_config.h"
#include "channel.h"
#include "controls.h"
#include "display_rotation.h"
#include "guidance_hints.h"
#include "guidance_pipeline.h"
#include "io_pipeline.h"
#include "preview.h"
#include "process_pipeline.h"
#include "renderdoc.h"
#include "shutter.h"
#include "support/trace.h"
#include "zbar_pipeline.h"

OCAppState oc_app;

namespace {

constexpr double READY_SECONDS = 6.0;

// The shell's own state; what the views share is in oc_app.
struct ShellState {
    clock_t begin = 0;
    // Number of frames asked for in each burst; it goes out unchanged with each state snapshot.
    int32_t burst_length = 3;
    // Path of the last delivered photo, at most 259 bytes and a terminator. It stays empty until a
    // photo is accepted, and open_last_activated does nothing while it is.
    char last_path[260] = "";

    // These widget pointers are borrowed from the window's tree. An id absent from the UI file
    // leaves its pointer null, which is why users of these fields test them first.
    GtkWidget *main_stack = nullptr;
    GtkWidget *open_last_stack = nullptr;
    GtkWidget *thumb_last = nullptr;
    GtkWidget *process_spinner = nullptr;
    GtkWidget *scanned_codes = nullptr;
    GtkWidget *setting_dng = nullptr;
    // Null when the schema is not installed; read keys through setting(), which copes with that.
    GSettings *settings = nullptr;
    // "exit" was sent: nothing may follow it on the channel.
    bool quitting = false;
    // The gate is given its clock as a function returning seconds: a monotonic reading of
    // 2,500,000 microseconds becomes 2.5. Being monotonic, it is not disturbed when the system
    // time is changed.
    OCHintGate hint_gate{
        [] { return static_cast<double>(g_get_monotonic_time()) / G_USEC_PER_SEC; }};
};

ShellState shell;

// Keys of the settings schema; without the schema, or with an older one that lacks the key,
// their defaults (GSettings would abort the program on an unknown key).
bool setting(const char *key, bool fallback)
{
    if (shell.settings == nullptr)
        return fallback;
    // The property getter hands over a reference of its own, which g_autoptr drops on return. The
    // key is looked up in the schema this settings object really uses, so an installed schema
    // older than the program yields the fallback.
    g_autoptr(GSettingsSchema) schema = nullptr;
    g_object_get(shell.settings, "settings-schema", &schema, nullptr);
    return schema != nullptr && g_settings_schema_has_key(schema, key)
               ? g_settings_get_boolean(shell.settings, key)
               : fallback;
}

} // namespace

// Gathers the complete camera state afresh on each call instead of sending differences, so a
// change to oc_app or to the raw checkbox reaches the pipeline only with the next call.
// capture_activated calls this just before the burst, which makes the checkbox count as it stands
// at that moment. Without the checkbox, save_dng is false.
void oc_app_update_io_pipeline()
{
    const oc_io_pipeline_state state = {
        .camera = oc_app.camera,
        .burst_length = shell.burst_length,
        .preview_width = oc_app.preview_width,
        .preview_height = oc_app.preview_height,
        .device_rotation = oc_app.device_rotation,
        .gain_is_manual = oc_app.gain_is_manual,
        .gain = oc_app.gain,
        .exposure_is_manual = oc_app.exposure_is_manual,
        .exposure = oc_app.exposure,
        .save_dng = shell.setting_dng != nullptr &&
                    gtk_check_button_get_active(GTK_CHECK_BUTTON(shell.setting_dng)),
    };
    oc_io_pipeline_update_state(&state);
}

namespace {

// ---- Entry points from the pipelines --------------------------------------------------------

gboolean update_state_cb(gpointer data)
{
    const auto *state = static_cast<const oc_main_state *>(data);
    oc_app.camera_is_initialized = true;
    // A report may still come from the camera used before a switch; its mode, gain, exposure and
    // focus abilities must not overwrite those of the current one. The image size below is taken
    // from any report.
    if (state->camera == oc_app.camera) {
        oc_app.mode = state->mode;
        // A manual value belongs to the user and is not replaced by the reported one. With
        // gain_is_manual set and gain at 4, a report of gain 9 leaves 4 in place, while gain_max
        // is still updated. In automatic mode the reported value is copied, so oc_app follows the
        // camera.
        if (!oc_app.gain_is_manual)
            oc_app.gain = state->gain;
        oc_app.gain_max = state->gain_max;
        if (!oc_app.exposure_is_manual)
            oc_app.exposure = state->exposure;
        oc_app.has_auto_focus_continuous = state->has_auto_focus_continuous;
        oc_app.has_auto_focus_start = state->has_auto_focus_start;
    }
    oc_app.preview_buffer_width = state->image_width;
    oc_app.preview_buffer_height = state->image_height;
    return G_SOURCE_REMOVE;
}

// Takes over the reference that came with the buffer. oc_app holds one frame at a time and gives
// up its reference when the next arrives, so code that needs a frame for longer must hold a
// reference of its own.
gboolean set_preview_cb(gpointer data)
{
    auto *buffer = static_cast<OCProcessPipelineBuffer *>(data);
    if (oc_app.current_preview_buffer != nullptr)
        oc_process_pipeline_buffer_unref(oc_app.current_preview_buffer);
    oc_app.current_preview_buffer = buffer;
    g_debug("preview frame");
    if (oc_app.preview != nullptr)
        gtk_widget_queue_draw(oc_app.preview);
    return G_SOURCE_REMOVE;
}

// Owns the result from here on: it stays in oc_app for drawing until the next one replaces it and
// frees it. The redraw is needed even if no new frame arrives, because the preview would otherwise
// keep showing the old result.
gboolean set_zbar_result_cb(gpointer data)
{
    oc_zbar_scan_result_free(oc_app.zbar_result);
    oc_app.zbar_result = static_cast<OCZBarScanResult *>(data);
    if (oc_app.preview != nullptr)
        gtk_widget_queue_draw(oc_app.preview);
    return G_SOURCE_REMOVE;
}

// Runs func on the default main context. GLib may call it at once when the calling thread already
// owns that context, and otherwise queues it at idle priority, so callers must not rely on it
// being delayed. The callbacks passed here return G_SOURCE_REMOVE to run once; destroy, if given,
// releases data afterwards.
void post_to_main(GSourceFunc func, gpointer data, GDestroyNotify destroy)
{
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT_IDLE, func, data, destroy);
}

// ---- The photo's failures ----------------------------------------------------------------------

// Tells the reader that this photo is lost and frees the shutter for another; a failure reported
// after the photo was given up or delivered changes nothing.
void photo_failed(const char *why)
{
    // The shutter decides whether a photo is still owed. Testing it first keeps one lost photo
    // from being announced twice, for example when the timeout has reported it and the pipeline
    // then reports a failure too.
    if (!oc_shutter_fail())
        return;
    trace_err("No photo: %s\n", why);
    if (shell.process_spinner != nullptr)
        gtk_spinner_stop(GTK_SPINNER(shell.process_spinner));
    oc_channel_send_message("photo_failed");
    // The page may still be in view as it was: "ready" (and the automatic photo) may come again.
    oc_guidance_pipeline_rearm_ready();
}

// Given to oc_shutter_take as the timeout handler. The capture is aborted before photo_failed
// frees the shutter, so a new photo cannot be requested while the late burst is still wanted.
void burst_timed_out()
{
    oc_io_pipeline_abort_capture();
    photo_failed("the burst was not taken in time");
}

gboolean capture_failed_cb(gpointer data)
{
    // The text is the copy made by oc_main_capture_failed and is freed once this callback returns,
    // so it must not be kept.
    photo_failed(static_cast<const char *>(data));
    return G_SOURCE_REMOVE;
}

// ---- Actions --------------------------------------------------------------------------------

bool camera_is_ready()
{
    return static_cast<double>(clock() - shell.begin) / CLOCKS_PER_SEC > READY_SECONDS;
}

// Shared by the button, the volume key and the automatic photo in hint_cb. It ignores its
// parameters, so it can be called with nulls. Each call sends exactly one answer on the channel:
// "not_ready", "already_proc" or "procesando". Readiness is tested first, so an early request gets
// "not_ready" whatever the shutter state.
void capture_activated(GSimpleAction *, GVariant *, gpointer)
{
    const double t = static_cast<double>(clock() - shell.begin) / CLOCKS_PER_SEC;
    trace_out("Time spent %lf\n", t);
    if (!(t > READY_SECONDS)) {
        trace_out("LA CAMARA AUN NO ESTA LISTA\n");
        oc_channel_send_message("not_ready");
    } else if (oc_shutter_state() != OCShutter::free) {
        trace_out("YA ESTA GENERANDO UNA IMAGEN\n");
        oc_channel_send_message("already_proc");
    } else {
        // The shutter is taken before anything is started, so a second request made during the
        // burst gets "already_proc". From here the photo must end in oc_main_capture_completed or
        // photo_failed, or the shutter stays taken.
        oc_shutter_take(burst_timed_out);
        if (shell.process_spinner != nullptr) {
            gtk_spinner_start(GTK_SPINNER(shell.process_spinner));
            // The spinner takes the thumbnail's place in the stack; oc_main_capture_completed puts
            // the thumbnail back.
            if (shell.open_last_stack != nullptr)
                gtk_stack_set_visible_child(GTK_STACK(shell.open_last_stack),
                                            shell.process_spinner);
        }
        // The snapshot must go out before the capture command, so that the burst is requested with
        // the current gain, exposure and raw setting.
        oc_app_update_io_pipeline();
        oc_io_pipeline_capture();
        trace_out("EMPECE A CAPTURAR LA IMAGEN\n");
        oc_channel_send_message("procesando");
    }
}

// ---- Aiming hints -------------------------------------------------------------------------

// Analyses run while hints are wanted, or while a developer traces them.
void update_guidance()
{
    // Only the exact value "1" turns tracing on. Tracing keeps the analyses running even with the
    // setting off, but hint_cb checks the setting again, so no hint reaches the channel on account
    // of tracing alone.
    const bool trace = g_strcmp0(g_getenv("OCULARIS_GUIDANCE_TRACE"), "1") == 0;
    oc_guidance_pipeline_set_enabled(setting("guidance", true) || trace);
}

void guidance_changed_cb(GSettings *, const char *, gpointer)
{
    update_guidance();
}

// A hint is for a user still aiming: none once a photo is under way or taken, none after "exit".
gboolean hint_cb(gpointer data)
{
    const auto hint = static_cast<OCHint>(GPOINTER_TO_INT(data));
    // These conditions are tested when the hint is handled, not when it was posted: the user may
    // have quit, switched hints off or taken a photo while it waited in the queue.
    if (shell.quitting || !setting("guidance", true) || oc_shutter_state() != OCShutter::free)
        return G_SOURCE_REMOVE;
    // Only "ready" can fire the shutter, and only if the user has chosen it: without the key or
    // the schema, auto-shutter counts as off.
    const bool shutter = hint == OCHint::ready && setting("auto-shutter", false);
    if (shutter && !camera_is_ready()) {
        // The button would only be refused now: "ready" waits until a photo can be taken.
        oc_guidance_pipeline_rearm_ready();
        return G_SOURCE_REMOVE;
    }
    // The gate is asked last, so it sees only hints that would otherwise be sent. A refused
    // "ready" is rearmed because it may also have to trigger the photo; other refused hints are
    // simply dropped.
    if (!shell.hint_gate.pass(hint)) {
        if (hint == OCHint::ready)
            oc_guidance_pipeline_rearm_ready(); // said again once the gate lets it
        return G_SOURCE_REMOVE;
    }
    // The hint goes out before the capture starts, so with the automatic shutter the reader sees
    // the word for "ready" first and "procesando" after it.
    oc_channel_send_message(oc_hint_word(hint));
    if (shutter)
        capture_activated(nullptr, nullptr, nullptr); // the photo button's own path
    return G_SOURCE_REMOVE;
}

void switch_camera_activated(GSimpleAction *, GVariant *, gpointer)
{
    // Steps to the next index and wraps to camera 0 when there is no configuration there. With
    // cameras 0 and 1, switching from 1 asks for 2, gets null and returns to 0. It also picks 0 if
    // no camera was chosen yet.
    const oc_camera_config *next =
        oc_app.camera != nullptr ? oc_get_camera_config(oc_app.camera->index + 1) : nullptr;
    oc_app.camera = next != nullptr ? next : oc_get_camera_config(0);
    oc_app_update_io_pipeline();
}

void open_settings_activated(GSimpleAction *, GVariant *, gpointer)
{
    if (shell.main_stack != nullptr)
        gtk_stack_set_visible_child_name(GTK_STACK(shell.main_stack), "settings");
}

void close_settings_activated(GSimpleAction *, GVariant *, gpointer)
{
    if (shell.main_stack != nullptr)
        gtk_stack_set_visible_child_name(GTK_STACK(shell.main_stack), "main");
}

void open_last_activated(GSimpleAction *, GVariant *, gpointer)
{
    if (shell.last_path[0] == '\0')
        return;
    g_autofree char *uri = g_strdup_printf("file://%s", shell.last_path);
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error))
        trace_err("Could not launch image viewer for '%s': %s\n", uri, error->message);
}

void open_photos_activated(GSimpleAction *, GVariant *, gpointer)
{
    g_autofree char *uri =
        g_strdup_printf("file://%s", g_get_user_special_dir(G_USER_DIRECTORY_PICTURES));
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error))
        trace_err("Could not launch image viewer: %s\n", error->message);
}

void about_activated(GSimpleAction *, GVariant *, gpointer)
{
    gtk_show_about_dialog(GTK_WINDOW(oc_app.window), "program-name", "Ocularis", "title",
                          "Ocularis", "logo-icon-name", "org.norvane.Ocularis", "comments",
                          _("The Norvane camera application"), "version", "1.3.0", nullptr);
}

void quit_activated(GSimpleAction *, GVariant *, gpointer user_data)
{
    // Set before the message is sent, so a hint still waiting in the main loop is dropped by
    // hint_cb instead of following "exit".
    shell.quitting = true;
    oc_channel_send_message("exit");
    // user_data is the application, passed as the last argument when the actions were registered
    // in activate_cb.
    g_application_quit(G_APPLICATION(user_data));
}

void light_activated(GSimpleAction *, GVariant *, gpointer)
{
    oc_channel_send_message("light");
}

// ---- Application ----------------------------------------------------------------------------

void window_realize_cb(GtkWidget *window, gpointer)
{
    oc_process_pipeline_init_gl(gtk_native_get_surface(GTK_NATIVE(window)));
    trace_out("estoy en ON_REALIZe\n");
    oc_app.camera = oc_get_camera_config(0);
    oc_app_update_io_pipeline();
}

// Returns a borrowed pointer, or null if the UI file has no object with this id.
GtkWidget *lookup(GtkBuilder *builder, const char *id)
{
    GObject *object = gtk_builder_get_object(builder, id);
    return object != nullptr ? GTK_WIDGET(object) : nullptr;
}

// Screen-reader users find the three picture buttons by these names.
void label_buttons(GtkWidget *widget)
{
    for (GtkWidget *child = gtk_widget_get_first_child(widget); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        if (GTK_IS_BUTTON(child)) {
            const char *action = gtk_actionable_get_action_name(GTK_ACTIONABLE(child));
            const char *label = nullptr;
            if (g_strcmp0(action, "app.light") == 0)
                label = _("Light");
            else if (g_strcmp0(action, "app.quit") == 0)
                label = _("Exit");
            else if (g_strcmp0(action, "app.capture") == 0)
                label = _("Take photo");
            if (label != nullptr) {
                // The property list is variadic and must end with -1.
                gtk_accessible_update_property(GTK_ACCESSIBLE(child), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                               label, -1);
                gtk_widget_set_tooltip_text(child, label);
            }
        } else {
            label_buttons(child);
        }
    }
}

void capture_failed(void *, const char *why)
{
    oc_main_capture_failed(why);
}

// The pipelines report through these; the process pipeline gives its lent frames back to the IO
// pipeline's queue.
void start_pipelines()
{
    OCIoPipelineSink sink{};
    sink.capture_failed = capture_failed;
    OCProcessPipelineSink &process = sink.process;
    process.update_state = [](void *, const oc_main_state *state) { oc_main_update_state(state); };
    process.set_preview = [](void *, OCProcessPipelineBuffer *buffer) {
        oc_main_set_preview(buffer);
    };
    process.capture_developing = [](void *) { oc_main_capture_developing(); };
    process.capture_completed = [](void *, GdkTexture *thumb, const char *fname) {
        oc_main_capture_completed(thumb, fname);
    };
    process.capture_failed = capture_failed;
    process.release_buffer = [](void *, uint32_t buffer_index) {
        oc_io_pipeline_release_buffer(buffer_index);
    };
    process.barcodes.set_result = [](void *, OCZBarScanResult *result) {
        oc_main_set_zbar_result(result);
    };
    // The hint's numeric value travels inside the pointer itself, so nothing is allocated and no
    // destroy function is needed; hint_cb turns it back into the enum.
    process.guidance.hint = [](void *, OCHint hint) {
        post_to_main(hint_cb, GINT_TO_POINTER(static_cast<int>(hint)), nullptr);
    };
    oc_io_pipeline_start(&sink);
}

void activate_cb(GtkApplication *gtk_app, gpointer)
{
    // A second launch reaches the running instance: show it, do not build a second one.
    if (oc_app.window != nullptr) {
        gtk_window_present(GTK_WINDOW(oc_app.window));
        return;
    }

    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    GdkDisplay *display = gdk_display_get_default();
    gtk_icon_theme_add_resource_path(gtk_icon_theme_get_for_display(display),
                                     "/org/norvane/Ocularis");
    g_autoptr(GtkCssProvider) provider = gtk_css_provider_new();
    gtk_css_provider_load_from_resource(provider, "/org/norvane/Ocularis/camera.css");
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    // The builder is released when this function returns. The widgets outlive it because GTK keeps
    // the toplevel window alive and the window holds its children, so the pointers stored below
    // stay valid as long as the window does.
    g_autoptr(GtkBuilder) builder =
        gtk_builder_new_from_resource("/org/norvane/Ocularis/camera.ui");
    oc_app.window = lookup(builder, "window");
    GtkWidget *iso_button = lookup(builder, "iso-controls-button");
    GtkWidget *shutter_button = lookup(builder, "shutter-controls-button");
    oc_app.preview = lookup(builder, "preview");
    shell.main_stack = lookup(builder, "main_stack");
    shell.open_last_stack = lookup(builder, "open_last_stack");
    shell.thumb_last = lookup(builder, "thumb_last");
    shell.process_spinner = lookup(builder, "process_spinner");
    shell.scanned_codes = lookup(builder, "scanned-codes");
    oc_app.preview_top_box = lookup(builder, "top-box");
    oc_app.preview_bottom_box = lookup(builder, "bottom-box");
    shell.setting_dng = lookup(builder, "setting-raw");

    g_signal_connect(oc_app.window, "realize", G_CALLBACK(window_realize_cb), nullptr);
    oc_preview_attach(oc_app.preview);
    oc_controls_attach(iso_button, shutter_button);
    label_buttons(oc_app.window);

    static const GActionEntry actions[] = {
        {"capture", capture_activated, nullptr, nullptr, nullptr, {}},
        {"switch-camera", switch_camera_activated, nullptr, nullptr, nullptr, {}},
        {"open-settings", open_settings_activated, nullptr, nullptr, nullptr, {}},
        {"close-settings", close_settings_activated, nullptr, nullptr, nullptr, {}},
        {"open-last", open_last_activated, nullptr, nullptr, nullptr, {}},
        {"open-photos", open_photos_activated, nullptr, nullptr, nullptr, {}},
        {"about", about_activated, nullptr, nullptr, nullptr, {}},
        {"quit", quit_activated, nullptr, nullptr, nullptr, {}},
        {"light", light_activated, nullptr, nullptr, nullptr, {}},
    };
    // The application is passed as user data for all of these actions; quit_activated depends on
    // it.
    g_action_map_add_action_entries(G_ACTION_MAP(gtk_app), actions, G_N_ELEMENTS(actions), gtk_app);
    static const char *capture_accels[] = {"AudioRaiseVolume", nullptr};
    static const char *quit_accels[] = {"<Ctrl>q", "<Ctrl>w", nullptr};
    // The volume-up key works as a hardware shutter button while the window has the keyboard
    // focus.
    gtk_application_set_accels_for_action(gtk_app, "app.capture", capture_accels);
    gtk_application_set_accels_for_action(gtk_app, "app.quit", quit_accels);

    // Without the installed schema GSettings would abort the program; the key is optional here.
    g_autoptr(GSettingsSchema) schema = g_settings_schema_source_lookup(
        g_settings_schema_source_get_default(), "org.norvane.Ocularis", TRUE);
    if (schema != nullptr) {
        shell.settings = g_settings_new("org.norvane.Ocularis");
        // Binds in both directions: the stored value sets the checkbox, and toggling the checkbox
        // saves it. oc_app_update_io_pipeline then needs to read only the widget.
        if (shell.setting_dng != nullptr)
            g_settings_bind(shell.settings, "save-raw", shell.setting_dng, "active",
                            G_SETTINGS_BIND_DEFAULT);
        // GSettings promises this signal only for a key that has been read since the handler was
        // connected. The update_guidance call further down does that first read, so it must stay
        // after this line.
        g_signal_connect(shell.settings, "changed::guidance", G_CALLBACK(guidance_changed_cb),
                         nullptr);
    } else {
        trace_err("GSettings schema org.norvane.Ocularis is not installed\n");
    }

    GDBusConnection *connection = g_application_get_dbus_connection(G_APPLICATION(gtk_app));
    // There is no connection when the application runs without a session bus; rotation is then not
    // watched.
    if (connection != nullptr)
        oc_display_rotation_watch(connection);

    start_pipelines();
    update_guidance();

    // Ties the application's life to the window: once its last window is closed, the main loop
    // ends and g_application_run returns.
    gtk_application_add_window(gtk_app, GTK_WINDOW(oc_app.window));
    gtk_widget_show(oc_app.window);
    // Starting point for the readiness tests in camera_is_ready and capture_activated.
    shell.begin = clock();
}

// GApplication emits "shutdown" after the main loop has ended, so the pipelines are stopped before
// oc_main_run returns.
void shutdown_cb(GtkApplication *, gpointer)
{
    oc_io_pipeline_stop();
}

void hook_renderdoc()
{
    // RTLD_NOLOAD never loads the library; it yields a handle only if RenderDoc is already in the
    // process, as when the program is launched from it. A normal run therefore ends at the "not
    // found" message.
    void *mod = dlopen("librenderdoc.so", RTLD_NOW | RTLD_NOLOAD);
    if (mod == nullptr) {
        trace_out("Renderdoc not found\n");
        return;
    }
    auto get_api = reinterpret_cast<pRENDERDOC_GetAPI>(dlsym(mod, "RENDERDOC_GetAPI"));
    const int ret = get_api != nullptr ? get_api(eRENDERDOC_API_Version_1_1_2,
                                                 reinterpret_cast<void **>(&oc_app.rdoc_api))
                                       : 0;
    // RENDERDOC_GetAPI returns 1 on success. A library that lacks the symbol gives 0 here and
    // stops the program just as a refused API version does.
    g_assert(ret == 1);
}

} // namespace

void oc_main_update_state(const oc_main_state *state)
{
    // Queues a copy, so the caller may reuse or discard its state as soon as this returns. The
    // copy is shallow: the camera pointer in it still refers to the shared configuration, which is
    // what lets update_state_cb compare it with the current camera.
    post_to_main(update_state_cb, g_memdup2(state, sizeof *state), g_free);
}

void oc_main_set_preview(OCProcessPipelineBuffer *buffer)
{
    // No destroy function is given because the caller's reference passes to set_preview_cb, which
    // keeps it in oc_app; releasing it here as well would drop it twice.
    post_to_main(set_preview_cb, buffer, nullptr);
}

void oc_main_set_zbar_result(OCZBarScanResult *result)
{
    // Ownership of the result moves to set_zbar_result_cb in the same way.
    post_to_main(set_zbar_result_cb, result, nullptr);
}

void oc_main_capture_failed(const char *why)
{
    // The text is copied because the callback may run after the caller's string is gone.
    post_to_main(capture_failed_cb, g_strdup(why), g_free);
}

void oc_main_capture_developing()
{
    oc_shutter_developing();
}

// Takes over the caller's reference to thumb, which may be null, and drops it on both paths; the
// image widget holds its own. The path is stored before the message goes out, so "open-last"
// already finds the photo when the reader learns of it. The message is the file name itself, not a
// fixed word.
void oc_main_capture_completed(GdkTexture *thumb, const char *fname)
{
    // A burst given up for lateness may still be developed: its photo is not this request's.
    if (!oc_shutter_done()) {
        trace_err("Dropping a photo that was given up: %s\n", fname);
        if (thumb != nullptr)
            g_object_unref(thumb);
        return;
    }
    trace_out("%s soy el nombre del archivo", fname);
    g_strlcpy(shell.last_path, fname, sizeof shell.last_path);
    if (thumb != nullptr) {
        if (shell.thumb_last != nullptr)
            gtk_image_set_from_paintable(GTK_IMAGE(shell.thumb_last), GDK_PAINTABLE(thumb));
        g_object_unref(thumb);
    }
    if (shell.process_spinner != nullptr)
        gtk_spinner_stop(GTK_SPINNER(shell.process_spinner));
    if (shell.open_last_stack != nullptr && shell.thumb_last != nullptr)
        gtk_stack_set_visible_child(GTK_STACK(shell.open_last_stack), shell.thumb_last);
    trace_out("%s EL FIN DEL ARCHIVO DE DIGO YO ENVIO MENSAJE", fname);
    oc_channel_send_message(fname);
}

int oc_main_run(int argc, char **argv)
{
    hook_renderdoc();
    oc_channel_connect();
    // Without a camera configuration the program ends with status 1 before any window or pipeline
    // exists.
    if (!oc_load_config())
        return 1;
    // GTK calls setlocale(LC_ALL, "") again during its own initialisation, and this variable makes
    // that call choose the C form for numbers too. The direct LC_NUMERIC call below covers the
    // time until then. In a Spanish locale, 0.5 would otherwise be printed as "0,5", and text with
    // a decimal point would be misread.
    setenv("LC_NUMERIC", "C", 1);
    // Labels, tooltips and dialogs in the user's language; numbers stay in the C form.
    setlocale(LC_ALL, "");
    setlocale(LC_NUMERIC, "C");
    // The environment variable replaces the built-in catalogue directory, for instance to run from
    // a build tree; an empty value counts as unset.
    const char *locale_dir = g_getenv("OCULARIS_LOCALEDIR");
    bindtextdomain(GETTEXT_PACKAGE,
                   locale_dir != nullptr && *locale_dir != '\0' ? locale_dir : OCULARIS_LOCALEDIR);
    bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
    textdomain(GETTEXT_PACKAGE);

    GtkApplication *gtk_app =
        gtk_application_new("org.norvane.Ocularis", G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(gtk_app, "activate", G_CALLBACK(activate_cb), nullptr);
    g_signal_connect(gtk_app, "shutdown", G_CALLBACK(shutdown_cb), nullptr);
    // Activation happens inside this call, so everything the window relies on, such as the
    // configuration and translations, must be set up above it.
    g_application_run(G_APPLICATION(gtk_app), argc, argv);
    g_object_unref(gtk_app);
    return 0;
}

#define G_LOG_DOMAIN "ocularis"

#include "app.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <epoxy/gl.h>
#include <glib/gi18n.h>
#include <gtk/gtk.h>

#include "camera_config.h"
#include "gl_util.h"
#include "io_pipeline.h"
#include "process_pipeline.h"
#include "renderdoc.h"
#include "shutter.h"
#include "support/paths.h"
#include "support/trace.h"
#include "zbar_pipeline.h"

namespace {

constexpr double READY_SECONDS = 6.0;

struct MainState {
    int32_t FD_SOCKET = -1;
    clock_t begin = 0;
    RENDERDOC_API_1_1_2 *rdoc_api = nullptr;

    const oc_camera_config *camera = nullptr;
    OCCameraMode mode{};
    bool camera_is_initialized = false;
    int32_t preview_width = -1;
    int32_t preview_height = -1;
    int32_t preview_buffer_width = -1;
    int32_t preview_buffer_height = -1;
    int32_t device_rotation = 0;
    bool gain_is_manual = false;
    int32_t gain = 0;
    int32_t gain_max = 0;
    bool exposure_is_manual = false;
    int32_t exposure = 0;
    bool has_auto_focus_continuous = false;
    bool has_auto_focus_start = false;
    int32_t burst_length = 3;

    OCProcessPipelineBuffer *current_preview_buffer = nullptr;
    OCZBarScanResult *zbar_result = nullptr;
    char last_path[260] = "";

    GtkWidget *window = nullptr;
    GtkWidget *preview = nullptr;
    GtkWidget *main_stack = nullptr;
    GtkWidget *open_last_stack = nullptr;
    GtkWidget *thumb_last = nullptr;
    GtkWidget *process_spinner = nullptr;
    GtkWidget *scanned_codes = nullptr;
    GtkWidget *preview_top_box = nullptr;
    GtkWidget *preview_bottom_box = nullptr;
    GtkWidget *setting_dng = nullptr;
    GSettings *settings = nullptr;

    // Preview area GL objects.
    GLuint blit_program = 0;
    GLint blit_uniform_transform = -1;
    GLint blit_uniform_texture = -1;
    GLuint solid_program = 0;
    GLint solid_uniform_color = -1;
    GLuint quad = 0;
};

MainState app;

// One send per message, no terminator. A reader that has gone must not end the camera.
void send_message(const char *message)
{
    if (send(app.FD_SOCKET, message, std::strlen(message), MSG_NOSIGNAL) == -1)
        perror("send() failed");
}

void update_io_pipeline()
{
    const oc_io_pipeline_state state = {
        .camera = app.camera,
        .burst_length = app.burst_length,
        .preview_width = app.preview_width,
        .preview_height = app.preview_height,
        .device_rotation = app.device_rotation,
        .gain_is_manual = app.gain_is_manual,
        .gain = app.gain,
        .exposure_is_manual = app.exposure_is_manual,
        .exposure = app.exposure,
        .save_dng = app.setting_dng != nullptr &&
                    gtk_check_button_get_active(GTK_CHECK_BUTTON(app.setting_dng)),
    };
    oc_io_pipeline_update_state(&state);
}

// ---- Entry points from the pipelines --------------------------------------------------------

gboolean update_state_cb(gpointer data)
{
    const auto *state = static_cast<const oc_main_state *>(data);
    app.camera_is_initialized = true;
    if (state->camera == app.camera) {
        app.mode = state->mode;
        if (!app.gain_is_manual)
            app.gain = state->gain;
        app.gain_max = state->gain_max;
        if (!app.exposure_is_manual)
            app.exposure = state->exposure;
        app.has_auto_focus_continuous = state->has_auto_focus_continuous;
        app.has_auto_focus_start = state->has_auto_focus_start;
    }
    app.preview_buffer_width = state->image_width;
    app.preview_buffer_height = state->image_height;
    return G_SOURCE_REMOVE;
}

gboolean set_preview_cb(gpointer data)
{
    auto *buffer = static_cast<OCProcessPipelineBuffer *>(data);
    if (app.current_preview_buffer != nullptr)
        oc_process_pipeline_buffer_unref(app.current_preview_buffer);
    app.current_preview_buffer = buffer;
    g_debug("preview frame");
    if (app.preview != nullptr)
        gtk_widget_queue_draw(app.preview);
    return G_SOURCE_REMOVE;
}

gboolean set_zbar_result_cb(gpointer data)
{
    oc_zbar_scan_result_free(app.zbar_result);
    app.zbar_result = static_cast<OCZBarScanResult *>(data);
    if (app.preview != nullptr)
        gtk_widget_queue_draw(app.preview);
    return G_SOURCE_REMOVE;
}

void post_to_main(GSourceFunc func, gpointer data, GDestroyNotify destroy)
{
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT_IDLE, func, data, destroy);
}

// ---- The photo's failures ----------------------------------------------------------------------

// Tells the reader that this photo is lost and frees the shutter for another; a failure reported
// after the photo was given up or delivered changes nothing.
void photo_failed(const char *why)
{
    if (!oc_shutter_fail())
        return;
    trace_err("No photo: %s\n", why);
    if (app.process_spinner != nullptr)
        gtk_spinner_stop(GTK_SPINNER(app.process_spinner));
    send_message("photo_failed");
}

void burst_timed_out()
{
    oc_io_pipeline_abort_capture();
    photo_failed("the burst was not taken in time");
}

gboolean capture_failed_cb(gpointer data)
{
    photo_failed(static_cast<const char *>(data));
    return G_SOURCE_REMOVE;
}

// ---- Actions --------------------------------------------------------------------------------

void capture_activated(GSimpleAction *, GVariant *, gpointer)
{
    const double t = static_cast<double>(clock() - app.begin) / CLOCKS_PER_SEC;
    trace_out("Time spent %lf\n", t);
    if (!(t > READY_SECONDS)) {
        trace_out("LA CAMARA AUN NO ESTA LISTA\n");
        send_message("not_ready");
    } else if (oc_shutter_state() != OCShutter::free) {
        trace_out("YA ESTA GENERANDO UNA IMAGEN\n");
        send_message("already_proc");
    } else {
        oc_shutter_take(burst_timed_out);
        if (app.process_spinner != nullptr) {
            gtk_spinner_start(GTK_SPINNER(app.process_spinner));
            if (app.open_last_stack != nullptr)
                gtk_stack_set_visible_child(GTK_STACK(app.open_last_stack), app.process_spinner);
        }
        update_io_pipeline();
        oc_io_pipeline_capture();
        trace_out("EMPECE A CAPTURAR LA IMAGEN\n");
        send_message("procesando");
    }
}

void switch_camera_activated(GSimpleAction *, GVariant *, gpointer)
{
    const oc_camera_config *next =
        app.camera != nullptr ? oc_get_camera_config(app.camera->index + 1) : nullptr;
    app.camera = next != nullptr ? next : oc_get_camera_config(0);
    update_io_pipeline();
}

void open_settings_activated(GSimpleAction *, GVariant *, gpointer)
{
    if (app.main_stack != nullptr)
        gtk_stack_set_visible_child_name(GTK_STACK(app.main_stack), "settings");
}

void close_settings_activated(GSimpleAction *, GVariant *, gpointer)
{
    if (app.main_stack != nullptr)
        gtk_stack_set_visible_child_name(GTK_STACK(app.main_stack), "main");
}

void open_last_activated(GSimpleAction *, GVariant *, gpointer)
{
    if (app.last_path[0] == '\0')
        return;
    char *uri = g_strdup_printf("file://%s", app.last_path);
    GError *error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        trace_err("Could not launch image viewer for '%s': %s\n", uri, error->message);
        g_clear_error(&error);
    }
    g_free(uri);
}

void open_photos_activated(GSimpleAction *, GVariant *, gpointer)
{
    char *uri = g_strdup_printf("file://%s", g_get_user_special_dir(G_USER_DIRECTORY_PICTURES));
    GError *error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        trace_err("Could not launch image viewer: %s\n", error->message);
        g_clear_error(&error);
    }
    g_free(uri);
}

void about_activated(GSimpleAction *, GVariant *, gpointer)
{
    gtk_show_about_dialog(GTK_WINDOW(app.window), "program-name", "Ocularis", "title", "Ocularis",
                          "logo-icon-name", "org.norvane.Ocularis", "comments",
                          _("The Norvane camera application"), "version", "1.3.0", nullptr);
}

void quit_activated(GSimpleAction *, GVariant *, gpointer user_data)
{
    send_message("exit");
    g_application_quit(G_APPLICATION(user_data));
}

void light_activated(GSimpleAction *, GVariant *, gpointer)
{
    send_message("light");
}

// ---- Preview: GL, drawing, taps -------------------------------------------------------------

void preview_realize_cb(GtkGLArea *area, gpointer)
{
    gtk_gl_area_make_current(area);
    if (gtk_gl_area_get_error(area) != nullptr)
        return;
    if (!gdk_gl_context_get_use_es(gtk_gl_area_get_context(area))) {
        GLuint vao;
        glGenVertexArrays(1, &vao);
        glBindVertexArray(vao);
        gl_util_check_error(__FILE__, __LINE__);
    }

    GLuint blit_shaders[] = {
        gl_util_load_shader("/org/norvane/Ocularis/blit.vert", GL_VERTEX_SHADER, nullptr, 0),
        gl_util_load_shader("/org/norvane/Ocularis/blit.frag", GL_FRAGMENT_SHADER, nullptr, 0),
    };
    app.blit_program = gl_util_link_program(blit_shaders, 2);
    app.blit_uniform_transform = glGetUniformLocation(app.blit_program, "transform");
    app.blit_uniform_texture = glGetUniformLocation(app.blit_program, "texture");

    GLuint solid_shaders[] = {
        gl_util_load_shader("/org/norvane/Ocularis/solid.vert", GL_VERTEX_SHADER, nullptr, 0),
        gl_util_load_shader("/org/norvane/Ocularis/solid.frag", GL_FRAGMENT_SHADER, nullptr, 0),
    };
    app.solid_program = gl_util_link_program(solid_shaders, 2);
    app.solid_uniform_color = glGetUniformLocation(app.solid_program, "color");

    app.quad = gl_util_new_quad();
}

gboolean preview_render_cb(GtkGLArea *area, GdkGLContext *context, gpointer)
{
    if (gtk_gl_area_get_error(area) != nullptr || !app.camera_is_initialized)
        return FALSE;
    if (app.rdoc_api != nullptr)
        app.rdoc_api->StartFrameCapture(nullptr, nullptr);

    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glViewport(0, 0, 1440, 720);

    if (app.current_preview_buffer != nullptr) {
        static const GLfloat table[] = {0, -1, 0, 1};
        const int index = (app.device_rotation / 90) % 4;
        const GLfloat sin_rot = table[index];
        const GLfloat cos_rot = table[(index + 3) % 4];
        const GLfloat transform[9] = {cos_rot, sin_rot, 0, -sin_rot, cos_rot, 0, 0, 0, 1};

        glUseProgram(app.blit_program);
        glUniformMatrix3fv(app.blit_uniform_transform, 1, GL_FALSE, transform);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D,
                      oc_process_pipeline_buffer_get_texture_id(app.current_preview_buffer));
        glUniform1i(app.blit_uniform_texture, 0);
        gl_util_check_error(__FILE__, __LINE__);
        gl_util_bind_quad(app.quad);
        gl_util_draw_quad(app.quad);
    }

    if (app.zbar_result != nullptr && app.preview_buffer_width > 0 &&
        app.preview_buffer_height > 0) {
        glUseProgram(app.solid_program);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glUniform4f(app.solid_uniform_color, 1, 0, 0, 0.5);
        const bool es = gdk_gl_context_get_use_es(context);
        for (uint8_t i = 0; i < app.zbar_result->size; i++) {
            const OCZBarCode &code = app.zbar_result->codes[i];
            GLfloat vertices[8];
            static const int order[] = {0, 1, 3, 2};
            for (int k = 0; k < 4; k++) {
                const int c = order[k];
                vertices[2 * k] = 2.0f * code.bounds_x[c] / app.preview_buffer_width - 1.0f;
                vertices[2 * k + 1] = 1.0f - 2.0f * code.bounds_y[c] / app.preview_buffer_height;
            }
            if (es) {
                glBindBuffer(GL_ARRAY_BUFFER, 0);
                glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, vertices);
            } else {
                GLuint buffer;
                glGenBuffers(1, &buffer);
                glBindBuffer(GL_ARRAY_BUFFER, buffer);
                glBufferData(GL_ARRAY_BUFFER, sizeof vertices, vertices, GL_STREAM_DRAW);
                glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
                glDeleteBuffers(1, &buffer);
            }
            glEnableVertexAttribArray(0);
            glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
            gl_util_check_error(__FILE__, __LINE__);
        }
        glDisable(GL_BLEND);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
    }

    glFlush();
    if (app.rdoc_api != nullptr)
        app.rdoc_api->EndFrameCapture(nullptr, nullptr);
    return FALSE;
}

gboolean preview_resize_cb(GtkGLArea *, int width, int height, gpointer)
{
    trace_out("width ->%i\n", width);
    trace_out("height ->%i\n", height);
    trace_out("preview_width ->%i\n", app.preview_width);
    trace_out("previw_height ->%i\n", app.preview_height);
    if (width != app.preview_width || height != app.preview_height) {
        app.preview_width = width;
        app.preview_height = height;
        update_io_pipeline();
    }
    return TRUE;
}

struct Placement {
    double offset_x, offset_y, size_x, size_y;
};

Placement position_preview()
{
    double extent_w = app.preview_buffer_width;
    double extent_h = app.preview_buffer_height;
    if (app.device_rotation == 90 || app.device_rotation == 270)
        std::swap(extent_w, extent_h);
    const double ratio = std::min(app.preview_width / extent_w, app.preview_height / extent_h);
    Placement p{};
    p.size_x = extent_w * ratio;
    p.size_y = extent_h * ratio;
    p.offset_x = (app.preview_width - p.size_x) / 2.0;

    const int scale = gtk_widget_get_scale_factor(app.preview);
    const int top =
        app.preview_top_box != nullptr ? gtk_widget_get_allocated_height(app.preview_top_box) : 0;
    const int bottom = app.preview_bottom_box != nullptr
                           ? gtk_widget_get_allocated_height(app.preview_bottom_box)
                           : 0;
    const double free_height = app.preview_height - scale * top - scale * bottom;
    if (free_height < p.size_y)
        p.offset_y = (app.preview_height - p.size_y) / 2.0;
    else
        p.offset_y = scale * top + (free_height - p.size_y) / 2.0;
    return p;
}

void code_dialog_response_cb(GtkDialog *dialog, int response, gpointer data)
{
    auto *text = static_cast<char *>(data);
    if (response == GTK_RESPONSE_YES) {
        GError *error = nullptr;
        if (!g_app_info_launch_default_for_uri(text, nullptr, &error)) {
            g_printerr("Could not launch application: %s\n", error->message);
            g_clear_error(&error);
        }
    }
    if (response == GTK_RESPONSE_YES || response == GTK_RESPONSE_ACCEPT) {
        gdk_clipboard_set_text(gdk_display_get_clipboard(gdk_display_get_default()), text);
    } else if (response != GTK_RESPONSE_CANCEL && response != GTK_RESPONSE_DELETE_EVENT) {
        g_printerr("Wrong dialog response: %d\n", response);
    }
    g_free(text);
    gtk_window_destroy(GTK_WINDOW(dialog));
}

void open_code_dialog(const OCZBarCode &code)
{
    // Barcode contents are outside input: valid UTF-8 before GTK shows them, escaped before they
    // go into markup.
    char *text = g_utf8_make_valid(code.data, -1);
    GtkWidget *dialog;
    const auto flags =
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
    if (g_uri_is_valid(text, G_URI_FLAGS_PARSE_RELAXED, nullptr)) {
        dialog = gtk_message_dialog_new(GTK_WINDOW(app.window), flags, GTK_MESSAGE_QUESTION,
                                        GTK_BUTTONS_NONE, _("Found a URL '%s' encoded in a %s."),
                                        text, code.type);
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), _("_Open URL"), GTK_RESPONSE_YES, nullptr);
    } else {
        dialog =
            gtk_message_dialog_new(GTK_WINDOW(app.window), flags, GTK_MESSAGE_QUESTION,
                                   GTK_BUTTONS_NONE, _("Found data encoded in a %s."), code.type);
        char *escaped = g_markup_escape_text(text, -1);
        gtk_message_dialog_format_secondary_markup(GTK_MESSAGE_DIALOG(dialog), "<small>%s</small>",
                                                   escaped);
        g_free(escaped);
    }
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), _("_Copy"), GTK_RESPONSE_ACCEPT, _("_Cancel"),
                           GTK_RESPONSE_CANCEL, nullptr);
    g_signal_connect(dialog, "response", G_CALLBACK(code_dialog_response_cb), text);
    gtk_widget_show(dialog);
}

void preview_pressed_cb(GtkGestureClick *, int, double x, double y, gpointer)
{
    if (app.zbar_result != nullptr && app.preview_buffer_width > 0 &&
        app.preview_buffer_height > 0) {
        const Placement p = position_preview();
        const int scale = gtk_widget_get_scale_factor(app.preview);
        const int tx =
            static_cast<int>((x - p.offset_x) * scale / p.size_x * app.preview_buffer_width);
        const int ty =
            static_cast<int>((y - p.offset_y) * scale / p.size_y * app.preview_buffer_height);
        for (uint8_t i = 0; i < app.zbar_result->size; i++) {
            const OCZBarCode &code = app.zbar_result->codes[i];
            int min_x = code.bounds_x[0], max_x = min_x, min_y = code.bounds_y[0], max_y = min_y;
            for (int k = 1; k < 4; k++) {
                min_x = std::min(min_x, code.bounds_x[k]);
                max_x = std::max(max_x, code.bounds_x[k]);
                min_y = std::min(min_y, code.bounds_y[k]);
                max_y = std::max(max_y, code.bounds_y[k]);
            }
            if (tx >= min_x && tx <= max_x && ty >= min_y && ty <= max_y) {
                open_code_dialog(code);
                return;
            }
        }
    }
    if (!app.has_auto_focus_start)
        return;
    oc_io_pipeline_focus();
    if (oc_shutter_state() == OCShutter::free) {
        trace_out("Haciendo autofoco\n");
        send_message("focusing");
    }
}

// ---- Controls popovers ----------------------------------------------------------------------

using ValueSetter = void (*)(double);
using AutoSetter = void (*)(bool);

struct PopoverSetters {
    ValueSetter set_value;
    AutoSetter set_auto;
    GtkWidget *value_label;
    GtkWidget *scale;
};

void scale_changed_cb(GtkRange *range, gpointer data)
{
    auto *setters = static_cast<PopoverSetters *>(data);
    const double value = gtk_range_get_value(range);
    setters->set_value(value);
    char text[12];
    snprintf(text, sizeof text, "%.0f", value);
    gtk_label_set_label(GTK_LABEL(setters->value_label), text);
}

void auto_toggled_cb(GtkToggleButton *button, gpointer data)
{
    auto *setters = static_cast<PopoverSetters *>(data);
    const bool active = gtk_toggle_button_get_active(button);
    setters->set_auto(active);
    gtk_widget_set_sensitive(setters->scale, !active);
}

void open_controls(GtkWidget *parent, const char *title_name, bool auto_enabled, double value,
                   double value_min, double value_max, ValueSetter set_value, AutoSetter set_auto)
{
    GtkBuilder *builder =
        gtk_builder_new_from_resource("/org/norvane/Ocularis/controls-popover.ui");
    GtkWidget *popover = GTK_WIDGET(gtk_builder_get_object(builder, "controls"));
    GtkWidget *scale = GTK_WIDGET(gtk_builder_get_object(builder, "scale"));
    GtkWidget *title = GTK_WIDGET(gtk_builder_get_object(builder, "title"));
    GtkWidget *value_label = GTK_WIDGET(gtk_builder_get_object(builder, "value-label"));
    GtkWidget *auto_button = GTK_WIDGET(gtk_builder_get_object(builder, "auto-button"));

    gtk_label_set_label(GTK_LABEL(title), title_name);
    gtk_range_set_range(GTK_RANGE(scale), value_min, value_max);
    gtk_range_set_value(GTK_RANGE(scale), value);
    char text[12];
    snprintf(text, sizeof text, "%.0f", value);
    gtk_label_set_label(GTK_LABEL(value_label), text);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(auto_button), auto_enabled);
    gtk_widget_set_sensitive(scale, !auto_enabled);

    auto *setters = g_new0(PopoverSetters, 1);
    *setters = {set_value, set_auto, value_label, scale};
    g_object_set_data_full(G_OBJECT(popover), "setters", setters, g_free);
    g_signal_connect(scale, "value-changed", G_CALLBACK(scale_changed_cb), setters);
    g_signal_connect(auto_button, "toggled", G_CALLBACK(auto_toggled_cb), setters);

    gtk_widget_set_parent(popover, parent);
    gtk_popover_popup(GTK_POPOVER(popover));
    g_object_unref(builder);
}

void set_gain(double value)
{
    if (static_cast<int32_t>(value) != app.gain) {
        app.gain = static_cast<int32_t>(value);
        update_io_pipeline();
    }
}

void set_gain_auto(bool is_auto)
{
    if (!is_auto != app.gain_is_manual) {
        app.gain_is_manual = !is_auto;
        update_io_pipeline();
    }
}

void set_shutter(double value)
{
    if (app.camera == nullptr)
        return;
    const auto exposure = static_cast<int32_t>(value / 360.0 * app.camera->capture_mode.height);
    if (exposure != app.exposure) {
        app.exposure = exposure;
        update_io_pipeline();
    }
}

void set_shutter_auto(bool is_auto)
{
    if (!is_auto != app.exposure_is_manual) {
        app.exposure_is_manual = !is_auto;
        update_io_pipeline();
    }
}

void open_iso_controls(GtkWidget *button, gpointer)
{
    open_controls(button, "ISO", !app.gain_is_manual, app.gain, 0, app.gain_max, set_gain,
                  set_gain_auto);
}

void open_shutter_controls(GtkWidget *button, gpointer)
{
    open_controls(button, _("Shutter"), !app.exposure_is_manual, app.exposure, 1, 360, set_shutter,
                  set_shutter_auto);
}

// ---- Screen rotation ------------------------------------------------------------------------

void arrange_boxes(int rotation)
{
    GtkWidget *top = app.preview_top_box;
    GtkWidget *bottom = app.preview_bottom_box;
    if (top == nullptr || bottom == nullptr)
        return;
    if (rotation == 0 || rotation == 180) {
        gtk_widget_set_halign(top, GTK_ALIGN_FILL);
        gtk_orientable_set_orientation(GTK_ORIENTABLE(top), GTK_ORIENTATION_VERTICAL);
        gtk_widget_set_valign(top, rotation == 0 ? GTK_ALIGN_START : GTK_ALIGN_END);
        gtk_widget_set_halign(bottom, GTK_ALIGN_FILL);
        gtk_orientable_set_orientation(GTK_ORIENTABLE(bottom), GTK_ORIENTATION_HORIZONTAL);
        gtk_widget_set_valign(bottom, rotation == 0 ? GTK_ALIGN_END : GTK_ALIGN_START);
    } else {
        gtk_widget_set_valign(top, GTK_ALIGN_FILL);
        gtk_orientable_set_orientation(GTK_ORIENTABLE(top), GTK_ORIENTATION_HORIZONTAL);
        gtk_widget_set_halign(top, rotation == 90 ? GTK_ALIGN_END : GTK_ALIGN_START);
        gtk_widget_set_valign(bottom, GTK_ALIGN_FILL);
        gtk_orientable_set_orientation(GTK_ORIENTABLE(bottom), GTK_ORIENTATION_VERTICAL);
        gtk_widget_set_halign(bottom, rotation == 90 ? GTK_ALIGN_START : GTK_ALIGN_END);
    }
}

void display_config_done_cb(GObject *source, GAsyncResult *result, gpointer)
{
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
        trace_out("Failed to get display configuration: %s\n", error->message);
        g_clear_error(&error);
        return;
    }
    GVariant *crtcs = g_variant_get_child_value(reply, 1);
    if (g_variant_n_children(crtcs) > 0) {
        GVariant *crtc = g_variant_get_child_value(crtcs, 0);
        guint32 transform = 0;
        g_variant_get_child(crtc, 7, "u", &transform);
        g_variant_unref(crtc);
        // Flipped transforms (4 and up) are not rotations this program can show.
        const int rotation = static_cast<int>(transform) * 90;
        if (transform < 4 && rotation != app.device_rotation) {
            app.device_rotation = rotation;
            update_io_pipeline();
            arrange_boxes(rotation);
        }
    }
    g_variant_unref(crtcs);
    g_variant_unref(reply);
}

void query_display_config(GDBusConnection *connection)
{
    g_dbus_connection_call(
        connection, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
        "org.gnome.Mutter.DisplayConfig", "GetResources", nullptr,
        G_VARIANT_TYPE("(ua(uxiiiiiuaua{sv})a(uxiausauaua{sv})a(uxuudu)ii)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, display_config_done_cb, nullptr);
}

void monitors_changed_cb(GDBusConnection *connection, const char *, const char *, const char *,
                         const char *, GVariant *, gpointer)
{
    query_display_config(connection);
}

// ---- Application ----------------------------------------------------------------------------

void window_realize_cb(GtkWidget *window, gpointer)
{
    oc_process_pipeline_init_gl(gtk_native_get_surface(GTK_NATIVE(window)));
    trace_out("estoy en ON_REALIZe\n");
    app.camera = oc_get_camera_config(0);
    update_io_pipeline();
}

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
                gtk_accessible_update_property(GTK_ACCESSIBLE(child), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                               label, -1);
                gtk_widget_set_tooltip_text(child, label);
            }
        } else {
            label_buttons(child);
        }
    }
}

void activate_cb(GtkApplication *gtk_app, gpointer)
{
    // A second launch reaches the running instance: show it, do not build a second one.
    if (app.window != nullptr) {
        gtk_window_present(GTK_WINDOW(app.window));
        return;
    }

    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    GdkDisplay *display = gdk_display_get_default();
    gtk_icon_theme_add_resource_path(gtk_icon_theme_get_for_display(display),
                                     "/org/norvane/Ocularis");
    GtkCssProvider *provider = gtk_css_provider_new();
    gtk_css_provider_load_from_resource(provider, "/org/norvane/Ocularis/camera.css");
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);

    GtkBuilder *builder = gtk_builder_new_from_resource("/org/norvane/Ocularis/camera.ui");
    app.window = lookup(builder, "window");
    GtkWidget *iso_button = lookup(builder, "iso-controls-button");
    GtkWidget *shutter_button = lookup(builder, "shutter-controls-button");
    app.preview = lookup(builder, "preview");
    app.main_stack = lookup(builder, "main_stack");
    app.open_last_stack = lookup(builder, "open_last_stack");
    app.thumb_last = lookup(builder, "thumb_last");
    app.process_spinner = lookup(builder, "process_spinner");
    app.scanned_codes = lookup(builder, "scanned-codes");
    app.preview_top_box = lookup(builder, "top-box");
    app.preview_bottom_box = lookup(builder, "bottom-box");
    app.setting_dng = lookup(builder, "setting-raw");

    g_signal_connect(app.window, "realize", G_CALLBACK(window_realize_cb), nullptr);
    g_signal_connect(app.preview, "realize", G_CALLBACK(preview_realize_cb), nullptr);
    g_signal_connect(app.preview, "render", G_CALLBACK(preview_render_cb), nullptr);
    g_signal_connect(app.preview, "resize", G_CALLBACK(preview_resize_cb), nullptr);
    GtkGesture *click = gtk_gesture_click_new();
    g_signal_connect(click, "pressed", G_CALLBACK(preview_pressed_cb), nullptr);
    gtk_widget_add_controller(app.preview, GTK_EVENT_CONTROLLER(click));
    if (iso_button != nullptr)
        g_signal_connect(iso_button, "clicked", G_CALLBACK(open_iso_controls), nullptr);
    if (shutter_button != nullptr)
        g_signal_connect(shutter_button, "clicked", G_CALLBACK(open_shutter_controls), nullptr);
    label_buttons(app.window);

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
    g_action_map_add_action_entries(G_ACTION_MAP(gtk_app), actions, G_N_ELEMENTS(actions), gtk_app);
    static const char *capture_accels[] = {"AudioRaiseVolume", nullptr};
    static const char *quit_accels[] = {"<Ctrl>q", "<Ctrl>w", nullptr};
    gtk_application_set_accels_for_action(gtk_app, "app.capture", capture_accels);
    gtk_application_set_accels_for_action(gtk_app, "app.quit", quit_accels);

    // Without the installed schema GSettings would abort the program; the key is optional here.
    GSettingsSchema *schema = g_settings_schema_source_lookup(
        g_settings_schema_source_get_default(), "org.norvane.Ocularis", TRUE);
    if (schema != nullptr) {
        app.settings = g_settings_new("org.norvane.Ocularis");
        if (app.setting_dng != nullptr)
            g_settings_bind(app.settings, "save-raw", app.setting_dng, "active",
                            G_SETTINGS_BIND_DEFAULT);
        g_settings_schema_unref(schema);
    } else {
        trace_err("GSettings schema org.norvane.Ocularis is not installed\n");
    }

    GDBusConnection *connection = g_application_get_dbus_connection(G_APPLICATION(gtk_app));
    if (connection != nullptr) {
        g_dbus_connection_signal_subscribe(connection, nullptr, "org.gnome.Mutter.DisplayConfig",
                                           "MonitorsChanged", "/org/gnome/Mutter/DisplayConfig",
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, monitors_changed_cb,
                                           nullptr, nullptr);
        query_display_config(connection);
    }

    oc_io_pipeline_start();

    gtk_application_add_window(gtk_app, GTK_WINDOW(app.window));
    gtk_widget_show(app.window);
    app.begin = clock();
    g_object_unref(builder);
}

void shutdown_cb(GtkApplication *, gpointer)
{
    oc_io_pipeline_stop();
}

void hook_renderdoc()
{
    void *mod = dlopen("librenderdoc.so", RTLD_NOW | RTLD_NOLOAD);
    if (mod == nullptr) {
        trace_out("Renderdoc not found\n");
        return;
    }
    auto get_api = reinterpret_cast<pRENDERDOC_GetAPI>(dlsym(mod, "RENDERDOC_GetAPI"));
    const int ret = get_api != nullptr ? get_api(eRENDERDOC_API_Version_1_1_2,
                                                 reinterpret_cast<void **>(&app.rdoc_api))
                                       : 0;
    g_assert(ret == 1);
}

void connect_channel()
{
    app.FD_SOCKET = socket(AF_UNIX, SOCK_STREAM, 0);
    if (app.FD_SOCKET == -1) {
        perror("socket() failed");
        return;
    }
    const std::string path = quirel::rooted(quirel::paths::ocularis_socket);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "connect() failed: socket path too long\n");
        return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (connect(app.FD_SOCKET, reinterpret_cast<sockaddr *>(&address), length) == -1)
        perror("connect() failed");
}

} // namespace

void oc_main_update_state(const oc_main_state *state)
{
    post_to_main(update_state_cb, g_memdup2(state, sizeof *state), g_free);
}

void oc_main_set_preview(OCProcessPipelineBuffer *buffer)
{
    post_to_main(set_preview_cb, buffer, nullptr);
}

void oc_main_set_zbar_result(OCZBarScanResult *result)
{
    post_to_main(set_zbar_result_cb, result, nullptr);
}

void oc_main_capture_failed(const char *why)
{
    post_to_main(capture_failed_cb, g_strdup(why), g_free);
}

void oc_main_capture_developing()
{
    oc_shutter_developing();
}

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
    g_strlcpy(app.last_path, fname, sizeof app.last_path);
    if (thumb != nullptr) {
        if (app.thumb_last != nullptr)
            gtk_image_set_from_paintable(GTK_IMAGE(app.thumb_last), GDK_PAINTABLE(thumb));
        g_object_unref(thumb);
    }
    if (app.process_spinner != nullptr)
        gtk_spinner_stop(GTK_SPINNER(app.process_spinner));
    if (app.open_last_stack != nullptr && app.thumb_last != nullptr)
        gtk_stack_set_visible_child(GTK_STACK(app.open_last_stack), app.thumb_last);
    trace_out("%s EL FIN DEL ARCHIVO DE DIGO YO ENVIO MENSAJE", fname);
    send_message(fname);
}

int oc_main_run(int argc, char **argv)
{
    hook_renderdoc();
    connect_channel();
    if (!oc_load_config())
        return 1;
    setenv("LC_NUMERIC", "C", 1);
    // Labels, tooltips and dialogs in the user's language; numbers stay in the C form.
    setlocale(LC_ALL, "");
    setlocale(LC_NUMERIC, "C");
    const char *locale_dir = g_getenv("OCULARIS_LOCALEDIR");
    bindtextdomain(GETTEXT_PACKAGE,
                   locale_dir != nullptr && *locale_dir != '\0' ? locale_dir : OCULARIS_LOCALEDIR);
    bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
    textdomain(GETTEXT_PACKAGE);

    GtkApplication *gtk_app =
        gtk_application_new("org.norvane.Ocularis", G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(gtk_app, "activate", G_CALLBACK(activate_cb), nullptr);
    g_signal_connect(gtk_app, "shutdown", G_CALLBACK(shutdown_cb), nullptr);
    g_application_run(G_APPLICATION(gtk_app), argc, argv);
    g_object_unref(gtk_app);
    return 0;
}

/*
 * Draws the camera preview in a GtkGLArea and reacts to clicks on it. Realizing the area builds
 * the programs and the quad that each render then uses to draw the current preview buffer, with
 * detected codes tinted on top. A resize records the new area size and updates the IO pipeline. A
 * click is mapped into buffer coordinates and either opens the code it hits or asks for focus. The
 * callbacks share their state through oc_app and the GL objects kept here.
 */
#include "preview.h"

#include <algorithm>
#include <cstdint>

#include <epoxy/gl.h>

#include "app_state.h"
#include "channel.h"
#include "code_dialog.h"
#include "gl_util.h"
#include "io_pipeline.h"
#include "process_pipeline.h"
#include "renderdoc.h"
#include "shutter.h"
#include "support/trace.h"
#include "zbar_pipeline.h"

namespace {

// The preview area's GL objects, made when it is realised.
struct PreviewGl {
    GLuint blit_program = 0;
    // -1 is the location that glUniform calls silently ignore, so a uniform the linked program
    // lacks sets nothing instead of raising an error.
    GLint blit_uniform_transform = -1;
    GLint blit_uniform_texture = -1;
    GLuint solid_program = 0;
    GLint solid_uniform_color = -1;
    GLuint quad = 0;
};

// One set for the whole program, filled on realize and read on render, so only one preview area
// can be served at a time.
PreviewGl gl;

void preview_realize_cb(GtkGLArea *area, gpointer)
{
    gtk_gl_area_make_current(area);
    if (gtk_gl_area_get_error(area) != nullptr)
        return;
    // A desktop core context refuses to draw without a vertex array object, while ES has a usable
    // default one. This one stays bound for the later draws.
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
    gl.blit_program = gl_util_link_program(blit_shaders, 2);
    gl.blit_uniform_transform = glGetUniformLocation(gl.blit_program, "transform");
    gl.blit_uniform_texture = glGetUniformLocation(gl.blit_program, "texture");

    GLuint solid_shaders[] = {
        gl_util_load_shader("/org/norvane/Ocularis/solid.vert", GL_VERTEX_SHADER, nullptr, 0),
        gl_util_load_shader("/org/norvane/Ocularis/solid.frag", GL_FRAGMENT_SHADER, nullptr, 0),
    };
    gl.solid_program = gl_util_link_program(solid_shaders, 2);
    gl.solid_uniform_color = glGetUniformLocation(gl.solid_program, "color");

    gl.quad = gl_util_new_quad();
}

gboolean preview_render_cb(GtkGLArea *area, GdkGLContext *context, gpointer)
{
    if (gtk_gl_area_get_error(area) != nullptr || !oc_app.camera_is_initialized)
        return FALSE;
    // The early return above comes before the capture starts, so each start is paired with the end
    // at the bottom.
    if (oc_app.rdoc_api != nullptr)
        oc_app.rdoc_api->StartFrameCapture(nullptr, nullptr);

    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glViewport(0, 0, 1440, 720);

    if (oc_app.current_preview_buffer != nullptr) {
        // Sines of the negated rotation at 0, 90, 180 and 270 degrees; the cosine is the entry
        // three places on. At 90, index is 1, so sin_rot = -1 and cos_rot = table[0] = 0. At 0,
        // cos_rot = table[3] = 1. The rotation must not be negative, or the index would fall
        // outside the table.
        static const GLfloat table[] = {0, -1, 0, 1};
        const int index = (oc_app.device_rotation / 90) % 4;
        const GLfloat sin_rot = table[index];
        const GLfloat cos_rot = table[(index + 3) % 4];
        // Column by column, as GL_FALSE below asks for no transposing: the first three values are
        // where the x axis goes.
        const GLfloat transform[9] = {cos_rot, sin_rot, 0, -sin_rot, cos_rot, 0, 0, 0, 1};

        glUseProgram(gl.blit_program);
        glUniformMatrix3fv(gl.blit_uniform_transform, 1, GL_FALSE, transform);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D,
                      oc_process_pipeline_buffer_get_texture_id(oc_app.current_preview_buffer));
        // A sampler takes the number of the texture unit, not the texture's id; 0 matches
        // GL_TEXTURE0 above.
        glUniform1i(gl.blit_uniform_texture, 0);
        gl_util_check_error(__FILE__, __LINE__);
        gl_util_bind_quad(gl.quad);
        gl_util_draw_quad(gl.quad);
    }

    // Both sizes are divisors in the corner mapping below, so nothing is outlined until they are
    // known.
    if (oc_app.zbar_result != nullptr && oc_app.preview_buffer_width > 0 &&
        oc_app.preview_buffer_height > 0) {
        glUseProgram(gl.solid_program);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glUniform4f(gl.solid_uniform_color, 1, 0, 0, 0.5);
        const bool es = gdk_gl_context_get_use_es(context);
        for (uint8_t i = 0; i < oc_app.zbar_result->size; i++) {
            const OCZBarCode &code = oc_app.zbar_result->codes[i];
            GLfloat vertices[8];
            // A strip draws the triangles 0-1-3 and 1-3-2, which fill the shape when corners are
            // numbered around its outline. Plain 0, 1, 2, 3 would leave part of it uncovered.
            static const int order[] = {0, 1, 3, 2};
            for (int k = 0; k < 4; k++) {
                const int c = order[k];
                // Maps buffer pixels to clip space, -1 to 1, with y flipped because rows count
                // downwards. In a 640x480 buffer the point (160, 120) becomes (-0.5, 0.5). The
                // leading 2.0f keeps the division from being done in integers.
                vertices[2 * k] = 2.0f * code.bounds_x[c] / oc_app.preview_buffer_width - 1.0f;
                vertices[2 * k + 1] = 1.0f - 2.0f * code.bounds_y[c] / oc_app.preview_buffer_height;
            }
            // With no buffer bound, ES reads the vertices straight from this array, which must
            // therefore live until the draw call below.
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
        // Blending is switched off again so that the next frame's preview is not mixed with what
        // lies beneath it.
        glDisable(GL_BLEND);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
    }

    glFlush();
    if (oc_app.rdoc_api != nullptr)
        oc_app.rdoc_api->EndFrameCapture(nullptr, nullptr);
    return FALSE;
}

gboolean preview_resize_cb(GtkGLArea *, int width, int height, gpointer)
{
    trace_out("width ->%i\n", width);
    trace_out("height ->%i\n", height);
    trace_out("preview_width ->%i\n", oc_app.preview_width);
    trace_out("previw_height ->%i\n", oc_app.preview_height);
    // The size is stored before the update call, so whatever that reads from oc_app is already
    // current. A repeated signal with the same size costs no update.
    if (width != oc_app.preview_width || height != oc_app.preview_height) {
        oc_app.preview_width = width;
        oc_app.preview_height = height;
        oc_app_update_io_pipeline();
    }
    return TRUE;
}

// The rectangle the image fills inside the preview area, in the units of preview_width and
// preview_height.
struct Placement {
    double offset_x, offset_y, size_x, size_y;
};

// Fits the image into the area, keeping its proportions. A 640x480 buffer at rotation 90 counts as
// 480x640; in a 720x1440 area the ratio is min(1.5, 2.25) = 1.5, giving 720x960. Buffer sizes must
// not be zero, as they are divisors; the caller checks that.
Placement position_preview()
{
    double extent_w = oc_app.preview_buffer_width;
    double extent_h = oc_app.preview_buffer_height;
    if (oc_app.device_rotation == 90 || oc_app.device_rotation == 270)
        std::swap(extent_w, extent_h);
    const double ratio =
        std::min(oc_app.preview_width / extent_w, oc_app.preview_height / extent_h);
    Placement p{};
    p.size_x = extent_w * ratio;
    p.size_y = extent_h * ratio;
    p.offset_x = (oc_app.preview_width - p.size_x) / 2.0;

    const int scale = gtk_widget_get_scale_factor(oc_app.preview);
    const int top = oc_app.preview_top_box != nullptr
                        ? gtk_widget_get_allocated_height(oc_app.preview_top_box)
                        : 0;
    const int bottom = oc_app.preview_bottom_box != nullptr
                           ? gtk_widget_get_allocated_height(oc_app.preview_bottom_box)
                           : 0;
    // Box heights come in widget units, hence the scale factor. With scale 2, boxes of 40 and 100,
    // an area height of 1440 and an image height of 960, 1160 is free and offset_y = 80 + 100 =
    // 180. An image too tall for the gap is centred on the whole area instead, reaching behind the
    // boxes.
    const double free_height = oc_app.preview_height - scale * top - scale * bottom;
    if (free_height < p.size_y)
        p.offset_y = (oc_app.preview_height - p.size_y) / 2.0;
    else
        p.offset_y = scale * top + (free_height - p.size_y) / 2.0;
    return p;
}

void preview_pressed_cb(GtkGestureClick *, int, double x, double y, gpointer)
{
    if (oc_app.zbar_result != nullptr && oc_app.preview_buffer_width > 0 &&
        oc_app.preview_buffer_height > 0) {
        const Placement p = position_preview();
        const int scale = gtk_widget_get_scale_factor(oc_app.preview);
        const int tx =
            static_cast<int>((x - p.offset_x) * scale / p.size_x * oc_app.preview_buffer_width);
        const int ty =
            static_cast<int>((y - p.offset_y) * scale / p.size_y * oc_app.preview_buffer_height);
        for (uint8_t i = 0; i < oc_app.zbar_result->size; i++) {
            const OCZBarCode &code = oc_app.zbar_result->codes[i];
            // The hit area is the upright box around the four corners, edges included, so a tilted
            // code also answers slightly outside its outline.
            int min_x = code.bounds_x[0], max_x = min_x, min_y = code.bounds_y[0], max_y = min_y;
            for (int k = 1; k < 4; k++) {
                min_x = std::min(min_x, code.bounds_x[k]);
                max_x = std::max(max_x, code.bounds_x[k]);
                min_y = std::min(min_y, code.bounds_y[k]);
                max_y = std::max(max_y, code.bounds_y[k]);
            }
            if (tx >= min_x && tx <= max_x && ty >= min_y && ty <= max_y) {
                // The first code hit wins where boxes overlap, and returning here keeps the same
                // click from also starting a focus run.
                oc_code_dialog_open(GTK_WINDOW(oc_app.window), &code);
                return;
            }
        }
    }
    if (!oc_app.has_auto_focus_start)
        return;
    oc_io_pipeline_focus();
    // Focus is requested whatever the shutter state; only the message depends on the shutter being
    // free.
    if (oc_shutter_state() == OCShutter::free) {
        trace_out("Haciendo autofoco\n");
        oc_channel_send_message("focusing");
    }
}

} // namespace

// Connect before the widget is realised, or the realize handler misses its signal and the GL
// objects are never built.
void oc_preview_attach(GtkWidget *preview)
{
    g_signal_connect(preview, "realize", G_CALLBACK(preview_realize_cb), nullptr);
    g_signal_connect(preview, "render", G_CALLBACK(preview_render_cb), nullptr);
    g_signal_connect(preview, "resize", G_CALLBACK(preview_resize_cb), nullptr);
    GtkGesture *click = gtk_gesture_click_new();
    g_signal_connect(click, "pressed", G_CALLBACK(preview_pressed_cb), nullptr);
    // The widget takes ownership of the gesture, so it is not released here.
    gtk_widget_add_controller(preview, GTK_EVENT_CONTROLLER(click));
}

/*
 * Draws a raw Bayer texture through a shader program into another texture, turning, flipping and
 * colour-correcting it on the way. Uniforms belong to the program in use, so gles2_debayer_use has
 * to precede gles2_debayer_configure and gles2_debayer_process. The configured values stay in the
 * program and serve every later frame until they are set again. All calls need the GL context in
 * which the object was made.
 */
#include "gles2_debayer.h"

#include <cstdlib>

#include <glib.h>

#include "gl_util.h"

// An unsupported format is turned away before any GL object exists, so null leaves nothing to
// clean up.
GLES2Debayer *gles2_debayer_new(OCPixelFormat format)
{
    if (format != OC_PIXEL_FMT_BGGR8)
        return nullptr;

    GLuint frame_buffer = 0;
    glGenFramebuffers(1, &frame_buffer);
    check_gl();

    GLuint shaders[] = {
        gl_util_load_shader("/org/norvane/Ocularis/debayer.vert", GL_VERTEX_SHADER, nullptr, 0),
        gl_util_load_shader("/org/norvane/Ocularis/debayer.frag", GL_FRAGMENT_SHADER, nullptr, 0),
    };
    // Attribute locations "vert" = 0 and "tex_coord" = 1 are bound by the linker helper.
    GLuint program = gl_util_link_program(shaders, 2);
    check_gl();

    auto *self = static_cast<GLES2Debayer *>(g_malloc0(sizeof(GLES2Debayer)));
    self->frame_buffer = frame_buffer;
    self->program = program;
    self->uniform_transform = glGetUniformLocation(program, "transform");
    self->uniform_pixel_size = glGetUniformLocation(program, "pixel_size");
    self->uniform_texture = glGetUniformLocation(program, "texture");
    self->uniform_color_matrix = glGetUniformLocation(program, "color_matrix");
    check_gl();

    self->quad = gl_util_new_quad();
    return self;
}

void gles2_debayer_free(GLES2Debayer *self)
{
    glDeleteFramebuffers(1, &self->frame_buffer);
    glDeleteProgram(self->program);
    g_free(self);
}

void gles2_debayer_use(GLES2Debayer *self)
{
    glUseProgram(self->program);
    check_gl();
    gl_util_bind_quad(self->quad);
}

void gles2_debayer_configure(GLES2Debayer *self, uint32_t dst_width, uint32_t dst_height,
                             uint32_t src_width, uint32_t src_height, uint32_t rotation,
                             bool mirrored, const float *colormatrix, uint8_t /*blacklevel*/)
{
    // The viewport is context state, not part of the object: drawing elsewhere with another
    // viewport calls for configuring again.
    glViewport(0, 0, static_cast<GLsizei>(dst_width), static_cast<GLsizei>(dst_height));
    check_gl();

    // A half turn is part of the convention: rotation 180 draws the frame unturned.
    static const GLfloat rotation_list[4] = {0, -1, 0, 1};
    // The list holds minus the sine of 0, 90, 180 and 270 degrees, and the next entry serves as
    // the cosine. Rotation 90 gives index 3, so sin 1 and cos 0; rotation 180 gives index 2, so
    // sin 0 and cos 1; rotation 0 gives cos -1, the half turn.
    const int rotation_index = static_cast<int>((4 - rotation / 90) % 4);
    const GLfloat sin_rot = rotation_list[rotation_index];
    const GLfloat cos_rot = rotation_list[(rotation_index + 1) % 4];
    // A camera that is not mirrored is flipped horizontally.
    const GLfloat scale_x = mirrored ? 1 : -1;
    // Read by column, scale_x multiplies the whole first row. Applied to a column vector, the
    // matrix turns first and then flips across the output's x axis, whatever the rotation.
    const GLfloat transform[9] = {
        cos_rot * scale_x, sin_rot, 0, -sin_rot * scale_x, cos_rot, 0, 0, 0, 1,
    };
    glUniformMatrix3fv(self->uniform_transform, 1, GL_FALSE, transform);
    check_gl();

    // One source pixel in texture coordinates, for example 1 / 640 = 0.0015625, so neither source
    // size may be 0.
    const GLfloat pixel_size_x = 1.0f / static_cast<GLfloat>(src_width);
    const GLfloat pixel_size_y = 1.0f / static_cast<GLfloat>(src_height);
    glUniform2f(self->uniform_pixel_size, pixel_size_x, pixel_size_y);
    check_gl();

    if (colormatrix != nullptr) {
        // GL reads matrices by column: the transpose keeps the given rows as rows.
        GLfloat transposed[9];
        // Done by hand because OpenGL ES 2 accepts only GL_FALSE as the transpose argument. Row 0,
        // column 1 of the input, colormatrix[1], lands in transposed[3].
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                transposed[i + j * 3] = colormatrix[j + i * 3];
        glUniformMatrix3fv(self->uniform_color_matrix, 1, GL_FALSE, transposed);
    } else {
        static const GLfloat identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        glUniformMatrix3fv(self->uniform_color_matrix, 1, GL_FALSE, identity);
    }
    check_gl();
}

void gles2_debayer_process(GLES2Debayer *self, GLuint dst_id, GLuint source_id)
{
    glBindFramebuffer(GL_FRAMEBUFFER, self->frame_buffer);
    glBindTexture(GL_TEXTURE_2D, dst_id);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, dst_id, 0);
    check_gl();

    // The target texture needs storage in a renderable format by now; an incomplete framebuffer
    // ends the program here.
    g_assert(glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE);

    glActiveTexture(GL_TEXTURE0);
    // The source takes unit 0, the one the sampler is pointed at below. The framebuffer stays
    // bound after the draw, with the target attached.
    glBindTexture(GL_TEXTURE_2D, source_id);
    glUniform1i(self->uniform_texture, 0);
    check_gl();

    gl_util_draw_quad(self->quad);
}

// Debayering of raw BGGR frames on the GPU into a turned, mirrored RGBA preview texture.
// Thread-bound: the thread whose OpenGL ES 2 context is current (the process pipeline's).
#pragma once

#include <cstdint>

#include <epoxy/gl.h>

#include "pixel_formats.h"

struct GLES2Debayer {
    GLuint frame_buffer;
    GLuint program;
    GLint uniform_transform;
    GLint uniform_pixel_size;
    GLint uniform_texture;
    GLint uniform_color_matrix;
    GLuint quad;
};

// Null for any format but OC_PIXEL_FMT_BGGR8.
GLES2Debayer *gles2_debayer_new(OCPixelFormat format);
void gles2_debayer_free(GLES2Debayer *self);
void gles2_debayer_use(GLES2Debayer *self);
// `colormatrix` is nine floats row by row, or null; `blacklevel` is not used (the shader has a
// fixed one).
void gles2_debayer_configure(GLES2Debayer *self, uint32_t dst_width, uint32_t dst_height,
                             uint32_t src_width, uint32_t src_height, uint32_t rotation,
                             bool mirrored, const float *colormatrix, uint8_t blacklevel);
void gles2_debayer_process(GLES2Debayer *self, GLuint dst_id, GLuint source_id);

// GL helpers shared by the debayer and the preview: error reports, shaders from the resource
// bundle, programs and the full-screen quad. Stateless; they act on the calling thread's current
// GL context.
#pragma once

#include <cstddef>

#include <epoxy/gl.h>

#define check_gl() gl_util_check_error(__FILE__, __LINE__)

void gl_util_check_error(const char *file, int line);

// Compiles `extra_sources` followed by the resource's text; 0 on any failure or compiler message.
GLuint gl_util_load_shader(const char *resource, GLenum type, const char **extra_sources,
                           size_t num_extra);
// Attribute "vert" is bound to location 0 and "tex_coord" to 1 before linking.
GLuint gl_util_link_program(GLuint *shaders, size_t num_shaders);

// A new texture, bound, sampled nearest and clamped to its edge (what a frame's cells need).
GLuint gl_util_new_texture();

// On OpenGL ES the quad is drawn from client memory and its buffer name is 0.
GLuint gl_util_new_quad();
void gl_util_bind_quad(GLuint buffer);
void gl_util_draw_quad(GLuint buffer);

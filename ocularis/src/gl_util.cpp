/*
 * Wraps the OpenGL calls for compiling shaders, linking programs, creating textures and drawing
 * one quad over the whole viewport. A program linked here finds the quad's positions at attribute
 * 0 and its texture coordinates at attribute 1, which is where gl_util_bind_quad puts them. The
 * usual order is to load the shaders, link them, make the quad once, then bind the quad and draw
 * it. Desktop GL keeps the vertices in a buffer object, while OpenGL ES reads them straight from
 * quad_data. GL errors are traced and do not stop the caller.
 */
#include "gl_util.h"

#include <cstdint>
#include <gdk/gdk.h>
#include <vector>

#include <epoxy/egl.h>
#include <gio/gio.h>

#include "support/trace.h"

namespace {

// The corners run bottom left, bottom right, top left, top right, the order a four-vertex triangle
// strip needs to cover the square. Texture coordinate (0, 0) belongs to the corner (-1, -1).
constexpr GLfloat quad_data[] = {
    // Vertices
    -1,
    -1,
    1,
    -1,
    -1,
    1,
    1,
    1,
    // Texcoords
    0,
    0,
    1,
    0,
    0,
    1,
    1,
    1,
};
// Sixteen floats of 4 bytes make 64, and the eight position floats fill the first 32.
// gl_util_bind_quad relies on both offsets.
static_assert(sizeof quad_data == 64, "positions at byte 0, texture coordinates at byte 32");

// A GL context is current on this thread: GTK's own, or one made directly with EGL (the
// process pipeline's offscreen context, and the tests' surfaceless one).
bool gl_context_is_current()
{
    if (gdk_gl_context_get_current() != nullptr)
        return true;
    // libepoxy cannot resolve an EGL call where there is no EGL library, so its presence is tested
    // first.
    return epoxy_has_egl() && eglGetCurrentContext() != EGL_NO_CONTEXT;
}

bool gl_is_es()
{
    return !epoxy_is_desktop_gl();
}

} // namespace

// Takes one error flag from GL and clears it. An error left by an earlier, unchecked call is
// therefore reported at the next check_gl(), so the traced line is the latest place it can have
// come from.
void gl_util_check_error(const char *file, int line)
{
    const GLenum error = glGetError();
    const char *name;
    switch (error) {
    case GL_NO_ERROR:
        return;
    case GL_INVALID_ENUM:
        name = "GL_INVALID_ENUM";
        break;
    case GL_INVALID_VALUE:
        name = "GL_INVALID_VALUE";
        break;
    case GL_INVALID_OPERATION:
        name = "GL_INVALID_OPERATION";
        break;
    case GL_OUT_OF_MEMORY:
        name = "GL_OUT_OF_MEMORY";
        break;
    case GL_INVALID_FRAMEBUFFER_OPERATION:
        name = "GL_INVALID_FRAMEBUFFER_OPERATION";
        break;
    default:
        name = "UNKNOWN ERROR!";
        break;
    }
    trace_out("GL error at %s:%d - %s\n", file, line, name);
}

// The caller owns the returned shader. Every failure path after glCreateShader deletes it again,
// so 0 leaves nothing to release.
GLuint gl_util_load_shader(const char *resource, GLenum type, const char **extra_sources,
                           size_t num_extra)
{
    const bool context = gl_context_is_current();
    g_assert(context);

    GLuint shader = glCreateShader(type);
    if (shader == 0)
        return 0;

    GError *error = nullptr;
    GBytes *bytes = g_resources_lookup_data(resource, G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (bytes == nullptr) {
        trace_out("Failed to load shader resource %s\n", resource);
        g_clear_error(&error);
        glDeleteShader(shader);
        return 0;
    }

    gsize size = 0;
    const auto *code = static_cast<const GLchar *>(g_bytes_get_data(bytes, &size));
    // The size is handed to GL as a signed 32-bit GLint, so 2^31 bytes or more cannot be
    // expressed.
    if (size == 0 || size >= (gsize(1) << 31)) {
        trace_out("Invalid size for resource\n");
        g_bytes_unref(bytes);
        glDeleteShader(shader);
        return 0;
    }

    // The extra sources go first because GLSL wants a #version line ahead of all other code, and
    // macros must be defined before use. With num_extra 0 the pointer may be null.
    std::vector<const GLchar *> sources(extra_sources, extra_sources + num_extra);
    std::vector<GLint> lengths(num_extra, -1); // the extra sources end with a NUL
    sources.push_back(code);
    // Resource data is passed with its exact length, so it needs no closing NUL.
    lengths.push_back(static_cast<GLint>(size));
    glShaderSource(shader, static_cast<GLsizei>(sources.size()), sources.data(), lengths.data());
    glCompileShader(shader);
    check_gl();
    // glShaderSource has copied the text by now, so the resource bytes can go.
    g_bytes_unref(bytes);

    GLint status = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status != GL_TRUE) {
        trace_out("Shader compilation failed for %s\n", resource);
        glDeleteShader(shader);
        return 0;
    }

    // A clean shader compiles without a word; warnings reject it as well, so that nothing
    // that differs between drivers slips through unnoticed.
    GLint log_length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &log_length);
    // The reported length counts the closing NUL, so 1 means an empty log. The first character is
    // tested as well, for a driver that reports a longer length with no text.
    if (log_length > 1) {
        std::vector<GLchar> log(static_cast<size_t>(log_length));
        glGetShaderInfoLog(shader, log_length, nullptr, log.data());
        if (log[0] != '\0') {
            trace_out("Shader %s log: %s\n", resource, log.data());
            glDeleteShader(shader);
            return 0;
        }
    }
    return shader;
}

GLuint gl_util_link_program(GLuint *shaders, size_t num_shaders)
{
    GLuint program = glCreateProgram();
    for (size_t i = 0; i < num_shaders; ++i)
        glAttachShader(program, shaders[i]);
    // The quad's attributes have fixed locations in every program.
    glBindAttribLocation(program, 0, "vert");
    // Attribute bindings take effect at the next link, so they have to come before glLinkProgram.
    glBindAttribLocation(program, 1, "tex_coord");
    glLinkProgram(program);
    check_gl();

    GLint status = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &status);
    if (status != GL_TRUE)
        trace_out("Program linking failed\n");

    GLint log_length = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &log_length);
    // Text in the link log is only traced, whereas a shader with a log is rejected.
    if (log_length > 1) {
        std::vector<GLchar> log(static_cast<size_t>(log_length));
        glGetProgramInfoLog(program, log_length, nullptr, log.data());
        if (log[0] != '\0')
            trace_out("Program log: %s\n", log.data());
    }
    check_gl();
    return program;
}

GLuint gl_util_new_texture()
{
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // GL's default minification filter expects mipmaps, and a texture with a single level would
    // count as incomplete. Clamping is also what OpenGL ES 2 requires for sizes that are not
    // powers of two.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return texture;
}

// On desktop GL the array buffer binding is reset to 0 afterwards, so any buffer the caller had
// bound there is no longer bound.
GLuint gl_util_new_quad()
{
    const bool context = gl_context_is_current();
    g_assert(context);

    if (gl_is_es())
        return 0;

    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof quad_data, quad_data, GL_STATIC_DRAW);
    check_gl();
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    check_gl();
    return buffer;
}

void gl_util_bind_quad(GLuint buffer)
{
    const bool context = gl_context_is_current();
    g_assert(context);

    if (gl_is_es()) {
        // With a client pointer, GL reads the vertices at draw time, which works because quad_data
        // is static. No buffer may be bound to GL_ARRAY_BUFFER here, or GL would take the address
        // as an offset into it.
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, quad_data);
        check_gl();
        glEnableVertexAttribArray(0);
        check_gl();
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, quad_data + 8);
        check_gl();
        glEnableVertexAttribArray(1);
        check_gl();
    } else {
        // With a buffer bound, the pointer arguments below are byte offsets into it: 0 for
        // positions, 32 for texture coordinates.
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        check_gl();
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        check_gl();
        glEnableVertexAttribArray(0);
        check_gl();
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0,
                              reinterpret_cast<const void *>(uintptr_t{32}));
        check_gl();
        glEnableVertexAttribArray(1);
        check_gl();
    }
}

// The vertices come from the attribute state that gl_util_bind_quad set, so that call and
// glUseProgram must come first.
void gl_util_draw_quad(GLuint /*buffer*/)
{
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    check_gl();
}

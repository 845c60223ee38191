#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_output.h"
#include "egl_context.h"
#include "gl_util.h"
#include "gles2_debayer.h"

namespace {

TEST(GlUtil, CheckErrorReportsOneErrorWithItsLocation)
{
    EglContext gl;
    REQUIRE_GL(gl);
    glEnable(0xFFFF);         // GL_INVALID_ENUM
    glViewport(0, 0, -1, -1); // GL_INVALID_VALUE, while the first is still pending
    CaptureOutput out;
    gl_util_check_error("../src/gles2_debayer.c", 42);
    EXPECT_EQ(out.text(), "GL error at ../src/gles2_debayer.c:42 - GL_INVALID_ENUM\n");
    while (glGetError() != GL_NO_ERROR) {
    }
    CaptureOutput none;
    gl_util_check_error("x.c", 1);
    EXPECT_EQ(none.text(), "");
}

TEST(GlUtil, ShadersLoadFromTheBundleAndAnyCompilerMessageRejectsThem)
{
    EglContext gl;
    REQUIRE_GL(gl);
    const char *frag = "/org/norvane/Ocularis/debayer.frag";
    // Every shader of the bundle compiles without a single message.
    for (const char *name : {"debayer", "blit", "solid"}) {
        for (GLenum type : {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER}) {
            const std::string resource = std::string("/org/norvane/Ocularis/") + name +
                                         (type == GL_VERTEX_SHADER ? ".vert" : ".frag");
            SCOPED_TRACE(resource);
            CaptureOutput out;
            const GLuint shader = gl_util_load_shader(resource.c_str(), type, nullptr, 0);
            EXPECT_NE(shader, 0u);
            EXPECT_EQ(out.text(), "");
            glDeleteShader(shader);
        }
    }
    struct Case {
        const char *resource;
        std::vector<const char *> extra;
        std::string printed; // the start of what is printed
    };
    const Case cases[] = {
        // Compiles, but the unknown extension asked for with "warn" leaves a warning in the log.
        {frag, {"#extension GL_QUIREL_nothing : warn\n"}, std::string("Shader ") + frag + " log: "},
        {frag,
         {"this is not GLSL;\n"},
         std::string("Shader compilation failed for ") + frag + "\n"},
        {"/org/norvane/Ocularis/nothing.frag",
         {},
         "Failed to load shader resource /org/norvane/Ocularis/nothing.frag\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.printed);
        CaptureOutput out;
        std::vector<const char *> extra = c.extra;
        EXPECT_EQ(gl_util_load_shader(c.resource, GL_FRAGMENT_SHADER, extra.data(), extra.size()),
                  0u);
        const std::string printed = out.text();
        EXPECT_EQ(printed.rfind(c.printed, 0), 0u) << printed;
    }
}

TEST(GlUtil, QuadComesFromClientMemoryOnOpenGlEs)
{
    EglContext gl;
    REQUIRE_GL(gl);
    const GLuint quad = gl_util_new_quad();
    EXPECT_EQ(quad, 0u);
    gl_util_bind_quad(quad);
    for (GLuint attribute : {0u, 1u}) {
        GLint enabled = 0, size = 0, buffer = -1;
        void *pointer = nullptr;
        glGetVertexAttribiv(attribute, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
        glGetVertexAttribiv(attribute, GL_VERTEX_ATTRIB_ARRAY_SIZE, &size);
        glGetVertexAttribiv(attribute, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &buffer);
        glGetVertexAttribPointerv(attribute, GL_VERTEX_ATTRIB_ARRAY_POINTER, &pointer);
        EXPECT_TRUE(enabled);
        EXPECT_EQ(size, 2);
        EXPECT_EQ(buffer, 0);
        ASSERT_NE(pointer, nullptr);
        const auto *data = static_cast<const float *>(pointer);
        // First vertex: position (-1, -1), texture coordinate (0, 0); last (1, 1) and (1, 1).
        EXPECT_EQ(data[0], attribute == 0 ? -1.0f : 0.0f);
        EXPECT_EQ(data[7], 1.0f);
    }
}

TEST(GlUtil, LinkFailureIsReportedAndTheProgramStillReturned)
{
    EglContext gl;
    REQUIRE_GL(gl);
    GLuint vert =
        gl_util_load_shader("/org/norvane/Ocularis/solid.vert", GL_VERTEX_SHADER, nullptr, 0);
    ASSERT_NE(vert, 0u);
    CaptureOutput out;
    const GLuint program = gl_util_link_program(&vert, 1); // no fragment stage
    EXPECT_NE(program, 0u);
    EXPECT_EQ(out.text().rfind("Program linking failed\n", 0), 0u);
}

struct Debayer {
    GLES2Debayer *self = gles2_debayer_new(OC_PIXEL_FMT_BGGR8);
    ~Debayer()
    {
        if (self != nullptr)
            gles2_debayer_free(self);
    }
};

std::vector<float> uniform_matrix(const GLES2Debayer *d, GLint location)
{
    std::vector<float> m(9);
    glGetUniformfv(d->program, location, m.data());
    return m;
}

// Makes the debayer current and uploads a raw frame of W x H cells; the texture's name.
GLuint upload_frame(Debayer &d, const std::vector<uint8_t> &frame, int width, int height)
{
    gles2_debayer_use(d.self);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    const GLuint source = gl_util_new_texture();
    glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, width, height, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                 frame.data());
    return source;
}

TEST(Debayer, OnlyBggr8HasADebayer)
{
    EglContext gl;
    REQUIRE_GL(gl);
    for (OCPixelFormat f : {OC_PIXEL_FMT_RGGB8, OC_PIXEL_FMT_BGGR10P, OC_PIXEL_FMT_YUYV})
        EXPECT_EQ(gles2_debayer_new(f), nullptr);
}

TEST(Debayer, TransformAndUniformsFollowRotationAndMirroring)
{
    EglContext gl;
    REQUIRE_GL(gl);
    CaptureOutput out;
    Debayer d;
    ASSERT_NE(d.self, nullptr);
    gles2_debayer_use(d.self);

    struct Case {
        uint32_t rotation;
        bool mirrored;
        std::vector<float> transform; // column order, as GL holds it
    };
    const Case cases[] = {
        {90, false, {0, 1, 0, 1, 0, 0, 0, 0, 1}}, // (x, y) -> (y, x)
        {180, true, {1, 0, 0, 0, 1, 0, 0, 0, 1}}, // identity
        {0, false, {1, 0, 0, 0, -1, 0, 0, 0, 1}}, // (x, y) -> (x, -y)
        {0, true, {-1, 0, 0, 0, -1, 0, 0, 0, 1}},   {270, false, {0, -1, 0, -1, 0, 0, 0, 0, 1}},
        {180, false, {-1, 0, 0, 0, 1, 0, 0, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rotation) + (c.mirrored ? " mirrored" : ""));
        gles2_debayer_configure(d.self, 320, 240, 640, 480, c.rotation, c.mirrored, nullptr, 0);
        EXPECT_EQ(uniform_matrix(d.self, d.self->uniform_transform), c.transform);
    }

    float pixel_size[2];
    glGetUniformfv(d.self->program, d.self->uniform_pixel_size, pixel_size);
    EXPECT_FLOAT_EQ(pixel_size[0], 1.0f / 640);
    EXPECT_FLOAT_EQ(pixel_size[1], 1.0f / 480);
    // The shader does not apply the colour matrix, so the compiler may drop the uniform;
    // uploading it (identity or the given rows) must still raise no GL error.
    const float rows[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    gles2_debayer_configure(d.self, 320, 240, 640, 480, 0, false, rows, 0);
    EXPECT_EQ(out.text(), "");
}

// The shader's formula on the CPU for one channel value in [0, 1].
double expected_channel(double c)
{
    c -= 0.02;
    if (c <= 0)
        return 0;
    return std::clamp((1.138 / std::sqrt(c) - 0.138) * c, 0.0, 1.0) * 255.0;
}

TEST(Debayer, GpuOutputMatchesTheFormulaForEveryRotationAndMirroring)
{
    EglContext gl;
    REQUIRE_GL(gl);
    constexpr int W = 64, H = 48;
    std::mt19937 random(5);
    std::vector<uint8_t> frame(W * H);
    for (uint8_t &b : frame)
        b = static_cast<uint8_t>(random());
    // Black print: a band of cells darker than the black level.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < W; ++x)
            frame[y * W + x] = static_cast<uint8_t>(random() % 6);

    CaptureOutput out;
    Debayer d;
    ASSERT_NE(d.self, nullptr);
    const GLuint source = upload_frame(d, frame, W, H);

    for (uint32_t rotation : {0u, 90u, 180u, 270u}) {
        for (bool mirrored : {false, true}) {
            SCOPED_TRACE(std::to_string(rotation) + (mirrored ? " mirrored" : ""));
            const bool quarter = rotation == 90 || rotation == 270;
            const int dw = quarter ? H / 2 : W / 2, dh = quarter ? W / 2 : H / 2;
            const GLuint output = gl_util_new_texture();
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, dw, dh, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
            gles2_debayer_configure(d.self, dw, dh, W, H, rotation, mirrored, nullptr, 0);
            gles2_debayer_process(d.self, output, source);
            std::vector<uint8_t> pixels(dw * dh * 4);
            glReadPixels(0, 0, dw, dh, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());

            // Position transform, as the vertex stage applies it to the quad.
            const int index = (4 - static_cast<int>(rotation) / 90) % 4;
            const double table[4] = {0, -1, 0, 1};
            const double s = table[index], c = table[(index + 1) % 4];
            const double k = mirrored ? 1 : -1;
            int worst = 0;
            for (int j = 0; j < dh; ++j) {
                for (int i = 0; i < dw; ++i) {
                    // Output pixel centre in clip space, back through the (orthogonal) transform
                    // to the quad, and from there to the Bayer cell it samples.
                    const double qx = (2.0 * i + 1) / dw - 1, qy = (2.0 * j + 1) / dh - 1;
                    const double x = k * c * qx + s * qy, y = -k * s * qx + c * qy;
                    const int cx = static_cast<int>(std::floor((x + 1) / 2 * (W / 2)));
                    const int cy = static_cast<int>(std::floor((y + 1) / 2 * (H / 2)));
                    const uint8_t *cell = &frame[2 * cy * W + 2 * cx];
                    const double blue = cell[0] / 255.0, red = cell[W + 1] / 255.0;
                    const double green = (cell[1] + cell[W]) / 2.0 / 255.0;
                    const double expected[3] = {expected_channel(red), expected_channel(green),
                                                expected_channel(blue)};
                    const uint8_t *got = &pixels[(j * dw + i) * 4];
                    for (int ch = 0; ch < 3; ++ch)
                        worst = std::max(worst, static_cast<int>(std::lround(
                                                    std::fabs(got[ch] - expected[ch]))));
                    ASSERT_EQ(got[3], 255);
                }
            }
            EXPECT_LE(worst, 2);
            glDeleteTextures(1, &output);
        }
    }
    glDeleteTextures(1, &source);
    EXPECT_EQ(out.text(), "");
}

// Pixels darker than the black level (black print) come out black, not undefined. A float
// target shows what the shader computes before the conversion to bytes would hide a NaN.
TEST(Debayer, BlackPrintBelowTheBlackLevelIsBlack)
{
    EglContext gl(3);
    REQUIRE_GL(gl);
    if (!epoxy_has_gl_extension("GL_EXT_color_buffer_float"))
        GTEST_SKIP() << "no float render targets";
    constexpr int W = 8, H = 4;
    // Cells of values 0 to 5: at or below 0.02 of full scale once read as [0, 1].
    std::vector<uint8_t> frame(W * H);
    for (int i = 0; i < W * H; ++i)
        frame[i] = static_cast<uint8_t>(i % 6);

    CaptureOutput out;
    Debayer d;
    ASSERT_NE(d.self, nullptr);
    const GLuint source = upload_frame(d, frame, W, H);
    const GLuint output = gl_util_new_texture();
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, W / 2, H / 2, 0, GL_RGBA, GL_FLOAT, nullptr);
    gles2_debayer_configure(d.self, W / 2, H / 2, W, H, 0, false, nullptr, 0);
    gles2_debayer_process(d.self, output, source);
    std::vector<float> pixels(W / 2 * H / 2 * 4, -1.0f);
    glReadPixels(0, 0, W / 2, H / 2, GL_RGBA, GL_FLOAT, pixels.data());
    for (size_t i = 0; i < pixels.size(); ++i)
        EXPECT_EQ(pixels[i], i % 4 == 3 ? 1.0f : 0.0f) << "component " << i;
    glDeleteTextures(1, &output);
    glDeleteTextures(1, &source);
    EXPECT_EQ(out.text(), "");
}

} // namespace

// Prints how long the camera program's heavy steps take on this machine: a 3-frame DNG burst
// (beside dd writing the same number of bytes), the GPU debayer of one 5 MP frame on the
// available OpenGL ES driver, and one barcode scan of a preview frame.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <glib.h>

#include "camera_config.h"
#include "dng_writer.h"
#include "gles2_debayer.h"
#include "zbar_pipeline.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The pipeline hands each scan result to its sink; the benchmark has no use for it, but it must
// still be freed here.
void drop_result(void *, OCZBarScanResult *result)
{
    oc_zbar_scan_result_free(result);
}

// One BGGR8 frame holds a byte per pixel, so its size is 2592 * 1944 = 5,038,848 bytes.
constexpr uint32_t W = 2592, H = 1944;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The writer's progress lines would drown the figures: send them elsewhere while it runs.
class QuietStdout
{
public:
    // Redirects descriptor 1 itself, not just the stdio stream, so raw writes to it are silenced
    // too. The flush comes first so that text already buffered still reaches the real output.
    // Closing `null` is fine because descriptor 1 keeps the device open.
    QuietStdout()
    {
        fflush(stdout);
        saved_ = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    // Flushes while descriptor 1 still points at /dev/null; in the other order the buffered
    // progress lines would appear on the restored output.
    ~QuietStdout()
    {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

void bench_dng(const std::vector<uint8_t> &frame)
{
    // mkdtemp writes the final name over the X's, so it needs a modifiable string that outlives
    // the call.
    std::string tmpl = (fs::temp_directory_path() / "ocbench-XXXXXX").string();
    const std::string dir = mkdtemp(tmpl.data());
    oc_dng_install_tag_extender();
    oc_dng_frame_info info{};
    info.camera = oc_get_camera_config(0);
    info.mode = {OC_PIXEL_FMT_BGGR8, {1, 15}, W, H};
    info.exposure = 972;
    info.gain = 16;
    info.gain_max = 1023;

    constexpr int rounds = 5;
    double dng = 0, dd = 0;
    // Each round times one burst and then one dd run, so both sums cover the same number of
    // rounds. The printed figures are per burst of three frames, not per frame.
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        {
            QuietStdout quiet;
            for (int i = 0; i < 3; ++i)
                oc_dng_write_frame(dir.c_str(), i, frame.data(), &info);
        }
        dng += ms_since(start);

        // With bs = 5,038,848 and count=3, dd writes about 15.1 MB, the size of the raw pixels in
        // the burst. The time includes starting the shell and dd.
        const std::string command = "dd if=/dev/zero of=" + dir +
                                    "/dd.raw bs=" + std::to_string(W * H) + " count=3 status=none";
        start = Clock::now();
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "dd failed\n");
        dd += ms_since(start);
    }
    std::printf("DNG burst of 3 frames (%ux%u BGGR8, %.1f MB): %.1f ms; dd of the same bytes "
                "(its own process): %.1f ms\n",
                W, H, 3.0 * W * H / 1e6, dng / rounds, dd / rounds);
    fs::remove_all(dir);
}

bool make_gl_context()
{
    // The last argument, 0, keeps a value the user has already set. It must be in the environment
    // before EGL starts the driver.
    setenv("MESA_SHADER_CACHE_DISABLE", "1", 0);
    // The surfaceless platform needs no window system, so the benchmark can run without a display
    // server.
    EGLDisplay display =
        eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr) ||
        !eglBindAPI(EGL_OPENGL_ES_API))
        return false;
    const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    // With neither a config nor a surface there is no default framebuffer to draw to, so results
    // have to go into a texture.
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    return context != EGL_NO_CONTEXT &&
           eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
}

void bench_debayer(const std::vector<uint8_t> &frame)
{
    // Returns instead of ending the program, so the barcode benchmark still runs on a machine
    // without a usable driver.
    if (!make_gl_context()) {
        std::printf("Debayer: no OpenGL ES 2 context\n");
        return;
    }
    GLES2Debayer *debayer = gles2_debayer_new(OC_PIXEL_FMT_BGGR8);
    gles2_debayer_use(debayer);
    // Rows are uploaded tightly packed. The width 2592 is a multiple of 4, so the default
    // alignment would also fit, but another W might not be.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    GLuint textures[2];
    glGenTextures(2, textures);
    glBindTexture(GL_TEXTURE_2D, textures[1]);
    // Null data only allocates storage. The target is 1296 x 972, one RGBA pixel for each 2 x 2
    // cell of the Bayer pattern.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, W / 2, H / 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gles2_debayer_configure(debayer, W / 2, H / 2, W, H, 0, false, nullptr, 0);

    constexpr int frames = 10;
    double total = 0;
    // Runs 11 passes and adds up the last 10, which is why the total is divided by `frames`.
    for (int i = 0; i <= frames; ++i) {
        const auto start = Clock::now();
        // As the process pipeline does per frame: upload, debayer, wait for the GPU.
        glBindTexture(GL_TEXTURE_2D, textures[0]);
        // Nearest filtering keeps neighbouring samples, which belong to different colours, from
        // being blended. The minifying filter must be set in any case: its default expects
        // mipmaps, and without them the texture would be incomplete.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, W, H, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                     frame.data());
        gles2_debayer_process(debayer, textures[1], textures[0]);
        // GL calls may return before the GPU has done the work; without this wait the clock would
        // mostly measure the submission.
        glFinish();
        if (i > 0) // the first frame also compiles the driver's pipeline
            total += ms_since(start);
    }
    std::printf("Debayer of one %ux%u frame on %s: %.1f ms\n", W, H,
                reinterpret_cast<const char *>(glGetString(GL_RENDERER)), total / frames);
    glDeleteTextures(2, textures);
    gles2_debayer_free(debayer);
}

void bench_zbar()
{
    constexpr int PW = 1280, PH = 720;
    std::mt19937 random(1);
    // The null is the user data, which drop_result ignores.
    const OCZBarPipelineSink sink = {nullptr, drop_result};
    oc_zbar_pipeline_start(&sink);
    constexpr int frames = 20;
    double total = 0;
    for (int i = 0; i < frames; ++i) {
        // Paper with print-like noise; no code, so every frame is scanned in full.
        auto *data = static_cast<uint8_t *>(g_malloc(PW * PH));
        // Gives grey values from 200 to 239. Filling the buffer happens before the clock starts,
        // so the cost of the random numbers is not counted.
        for (int p = 0; p < PW * PH; ++p)
            data[p] = static_cast<uint8_t>(200 + random() % 40);
        const auto start = Clock::now();
        oc_zbar_pipeline_process_image(
            oc_zbar_image_new(data, OC_PIXEL_FMT_BGGR8, PW, PH, 0, false));
        // The clock is read only after the sync, so work that the previous call leaves to the
        // pipeline is part of the figure.
        oc_zbar_pipeline_sync();
        total += ms_since(start);
    }
    oc_zbar_pipeline_stop();
    std::printf("Barcode scan of one %dx%d preview frame: %.1f ms\n", PW, PH, total / frames);
}

} // namespace

// The configuration must be loaded first, because bench_dng asks for camera 0 from it. Its scope
// ends before the benchmarks so that their figures are printed.
int main()
{
    {
        QuietStdout quiet;
        const std::string config =
            std::string(QUIREL_SOURCE_DIR) + "/ocularis/config/pine64,pinephone-1.2.ini";
        if (!oc_load_config_file(config.c_str()))
            return 1;
    }
    // Random bytes from a fixed seed give the same content on every run. The debayer and the DNG
    // writer share this one frame.
    std::vector<uint8_t> frame(size_t{W} * H);
    std::mt19937 random(2);
    for (uint8_t &b : frame)
        b = static_cast<uint8_t>(random());

    bench_dng(frame);
    bench_debayer(frame);
    bench_zbar();
    return 0;
}

// ocularis-develop: turns a photo burst of raw DNG frames into one developed picture.
//
//   ocularis-develop OUTPUT FRAME.dng...
//
// Measures the sharpness of every frame (variance of the Laplacian of the green samples), develops
// the sharpest with LibRaw (black and white levels and colour matrices from the DNG) and writes it
// to OUTPUT, as JPEG unless OUTPUT ends in ".png". A photo taken by an unsteady hand often has one
// shaken frame among steady ones, and recognition loses most on blur, so the choice matters more
// than any tuning of the development.
//
// Reports one line per frame and the choice on standard output. A frame that cannot be read is
// reported on standard error and left out; with no frame to develop the program ends with
// status 1.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <libraw/libraw.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <allheaders.h>

namespace {

struct PixDestroy {
    void operator()(PIX *p) const noexcept { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixDestroy>;

struct MemImageFree {
    void operator()(libraw_processed_image_t *p) const noexcept { LibRaw::dcraw_clear_mem(p); }
};
using MemImagePtr = std::unique_ptr<libraw_processed_image_t, MemImageFree>;

[[gnu::format(printf, 1, 2)]] void fail(const char *fmt, ...)
{
    std::fputs("ocularis-develop: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

bool open_raw(LibRaw &raw, const char *path)
{
    int ret = raw.open_file(path);
    if (ret == LIBRAW_SUCCESS)
        ret = raw.unpack();
    if (ret != LIBRAW_SUCCESS) {
        fail("cannot read %s: %s", path, libraw_strerror(ret));
        return false;
    }
    if (raw.imgdata.rawdata.raw_image == nullptr || raw.imgdata.idata.filters == 0) {
        fail("%s holds no colour filter array image", path);
        return false;
    }
    return true;
}

// Variance of the 4-neighbour Laplacian over a half-size green image (each 2 x 2 cell's two green
// samples summed), whatever the filter order. Noise is the same in every frame of a burst, so
// blur shows as a clear drop.
double green_sharpness(LibRaw &raw)
{
    const libraw_image_sizes_t &s = raw.imgdata.sizes;
    const unsigned short *image = raw.imgdata.rawdata.raw_image;
    const size_t pitch = s.raw_pitch / sizeof(unsigned short);
    const int w = s.width / 2;
    const int h = s.height / 2;
    if (w < 3 || h < 3)
        return 0.0;

    std::vector<float> green(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            float sum = 0.0f;
            for (int dy = 0; dy < 2; dy++) {
                for (int dx = 0; dx < 2; dx++) {
                    const int row = 2 * y + dy;
                    const int col = 2 * x + dx;
                    const int c = raw.COLOR(row, col);
                    if (c == 1 || c == 3)
                        sum += image[(row + s.top_margin) * pitch + col + s.left_margin];
                }
            }
            green[static_cast<size_t>(y) * w + x] = sum;
        }
    }

    double mean = 0.0, square = 0.0;
    const double n = static_cast<double>(w - 2) * (h - 2);
    for (int y = 1; y < h - 1; y++) {
        const float *row = &green[static_cast<size_t>(y) * w];
        for (int x = 1; x < w - 1; x++) {
            const double lap = 4.0 * row[x] - row[x - 1] - row[x + 1] - row[x - w] - row[x + w];
            mean += lap;
            square += lap * lap;
        }
    }
    mean /= n;
    return square / n - mean * mean;
}

bool ends_with(std::string_view s, std::string_view suffix)
{
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool develop(const char *frame, const char *output)
{
    auto raw = std::make_unique<LibRaw>();
    libraw_output_params_t &p = raw->imgdata.params;
    p.use_camera_wb = 1;     // AsShotNeutral of the DNG
    p.use_camera_matrix = 1; // its ColorMatrix1/ForwardMatrix1
    p.output_color = 1;      // sRGB
    p.output_bps = 8;
    p.user_qual = 1; // VNG: clean edges on print without AHD's cost on a phone
    if (!open_raw(*raw, frame))
        return false;
    int ret = raw->dcraw_process();
    if (ret != LIBRAW_SUCCESS) {
        fail("cannot develop %s: %s", frame, libraw_strerror(ret));
        return false;
    }
    MemImagePtr image{raw->dcraw_make_mem_image(&ret)};
    if (!image || ret != LIBRAW_SUCCESS || image->type != LIBRAW_IMAGE_BITMAP ||
        image->colors != 3 || image->bits != 8) {
        fail("cannot develop %s: %s", frame, libraw_strerror(ret));
        return false;
    }

    PixPtr pix{pixCreate(image->width, image->height, 32)};
    if (!pix) {
        fail("out of memory for a %ux%u picture", image->width, image->height);
        return false;
    }
    l_uint32 *data = pixGetData(pix.get());
    const l_int32 wpl = pixGetWpl(pix.get());
    for (unsigned y = 0; y < image->height; y++) {
        const unsigned char *src = image->data + static_cast<size_t>(y) * image->width * 3;
        l_uint32 *dst = data + static_cast<size_t>(y) * wpl;
        for (unsigned x = 0; x < image->width; x++, src += 3)
            composeRGBPixel(src[0], src[1], src[2], dst + x);
    }

    const int written = ends_with(output, ".png") ? pixWrite(output, pix.get(), IFF_PNG)
                                                  : pixWriteJpeg(output, pix.get(), 92, 0);
    if (written != 0) {
        fail("cannot write %s: %s", output, std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT FRAME.dng...\n", argv[0]);
        return 2;
    }
    const char *output = argv[1];

    // A frame that cannot be read (cut short, or lost to a write error) costs only itself: the
    // photo is developed from the sharpest frame that reads, tried in order of sharpness.
    std::vector<std::pair<double, int>> readable;
    for (int i = 2; i < argc; i++) {
        auto raw = std::make_unique<LibRaw>();
        if (!open_raw(*raw, argv[i]))
            continue;
        const double sharpness = green_sharpness(*raw);
        std::printf("frame %s sharpness %.1f\n", argv[i], sharpness);
        readable.push_back({sharpness, i});
    }
    std::stable_sort(readable.begin(), readable.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &[sharpness, i] : readable) {
        std::printf("sharpest %s\n", argv[i]);
        std::fflush(stdout);
        if (develop(argv[i], output))
            return 0;
    }
    fail("no frame of the burst could be developed");
    return 1;
}

// ocularis-develop: turns a photo burst of raw DNG frames into one developed picture.
//
//   ocularis-develop OUTPUT FRAME.dng...
//
// Measures the sharpness of every frame (variance of the Laplacian of the green samples), develops
// the sharpest into a grey picture (black and white levels and the white balance from the DNG,
// read with LibRaw) and writes it to OUTPUT, as JPEG unless OUTPUT ends in ".png". A photo taken
// by an unsteady hand often has one shaken frame among steady ones, and recognition loses most on
// blur, so the choice matters more than any tuning of the development.
//
// Reports one line per frame and the choice on standard output. A frame that cannot be read is
// reported on standard error and left out; with no frame to develop the program ends with
// status 1.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <libraw/libraw.h>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <allheaders.h>

namespace {

struct PixDestroy {
    void operator()(PIX *p) const noexcept { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixDestroy>;

[[gnu::format(printf, 1, 2)]] void fail(const char *fmt, ...)
{
    // One write a message: frames are read on several threads.
    char message[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "ocularis-develop: %s\n", message);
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

    // Which places of the 2 x 2 cell hold green.
    bool is_green[2][2];
    for (int dy = 0; dy < 2; dy++) {
        for (int dx = 0; dx < 2; dx++) {
            const int c = raw.COLOR(dy, dx);
            is_green[dy][dx] = c == 1 || c == 3;
        }
    }
    std::vector<float> green(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++) {
        const unsigned short *rows[2] = {image + (2 * y + s.top_margin) * pitch + s.left_margin,
                                         image + (2 * y + 1 + s.top_margin) * pitch +
                                             s.left_margin};
        float *out = &green[static_cast<size_t>(y) * w];
        for (int x = 0; x < w; x++) {
            float sum = 0.0f;
            for (int dy = 0; dy < 2; dy++) {
                for (int dx = 0; dx < 2; dx++) {
                    if (is_green[dy][dx])
                        sum += rows[dy][2 * x + dx];
                }
            }
            out[x] = sum;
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

// The share of the brightest samples that may clip to white: the paper, not its print, sets the
// picture's brightness.
constexpr double kClipShare = 0.01;
// The tone curve of the picture: BT.709's, with its linear foot.
constexpr double kGamma = 0.45;
constexpr double kToeSlope = 4.5;
constexpr double kToeEnd = 0.018;

double tone(double linear)
{
    if (linear <= kToeEnd)
        return kToeSlope * linear;
    return 1.099 * std::pow(linear, kGamma) - 0.099;
}

// Above this grain (the median difference of a cell's two greens on the paper, against white) a
// picture is noisy enough that averaging the whole cell reads better than the sharper green.
// Pictures in good light measure under 0.02, in dim light over 0.06.
constexpr double kGrainyAbove = 0.035;

// How a sample's grey level is formed from the mosaic around it. Green: its own green, or at a red
// or blue sample the mean of its four greens corrected by its own colour's curvature; sharp, and
// flat colour gives its green with no trace of the filter pattern. Cell: (R + 2G + B) / 4 from the
// 3 x 3 neighbourhood, which halves the grain of one sample at some cost in sharpness.
enum class Luma { Green, Cell };

// The median difference of the two greens of each cell whose greens are both near the paper's
// level (`lin` gives a sample's linear level, white 1.0, per position of the cell). Print has
// little detail at the scale of one cell, so this is the picture's grain.
template <typename Level>
double grain(const unsigned short *image, size_t pitch, int w, int h, int top, int left,
             const bool (&is_green)[2][2], Level lin)
{
    int gx[2] = {0, 0}; // the column of the green in row 0 and row 1 of the cell
    for (int y = 0; y < 2; y++)
        gx[y] = is_green[y][0] ? 0 : 1;
    constexpr int kBins = 1000;
    std::vector<size_t> histogram(kBins + 1, 0);
    size_t n = 0;
    // Every other row of cells is plenty for a median.
    for (int y = 0; y + 1 < h; y += 4) {
        const unsigned short *r0 = image + (y + top) * pitch + left;
        const unsigned short *r1 = r0 + pitch;
        for (int x = 0; x + 1 < w; x += 2) {
            const float a = lin(0, gx[0], r0[x + gx[0]]);
            const float b = lin(1, gx[1], r1[x + gx[1]]);
            if (a + b > 1.2f) {
                histogram[std::min(kBins, static_cast<int>(std::fabs(a - b) * kBins))]++;
                n++;
            }
        }
    }
    size_t below = 0;
    int bin = 0;
    while (bin < kBins && below + histogram[bin] < n / 2)
        below += histogram[bin++];
    return static_cast<double>(bin) / kBins;
}

// The frame as a grey picture at full resolution, in one pass over the mosaic: every sample is
// freed of its black level and scaled by its colour's white balance, then each grey level is
// formed from the few samples around it (see Luma). Text needs a sharp grey page, not colour: no
// full demosaicing (of which a VNG pass cost a second a frame) and a third of the bytes to encode.
// A grey taken from each sample alone would keep the filter's pattern wherever the print is not
// grey (a coloured link turns into dots the reader cannot join).
PixPtr develop_grey(LibRaw &raw)
{
    const libraw_image_sizes_t &s = raw.imgdata.sizes;
    const libraw_colordata_t &colour = raw.imgdata.color;
    const unsigned short *image = raw.imgdata.rawdata.raw_image;
    const size_t pitch = s.raw_pitch / sizeof(unsigned short);
    const int w = s.width;
    const int h = s.height;
    if (w < 3 || h < 3)
        return nullptr;

    // Per position of the 2 x 2 filter cell: black level and white-balance gain.
    const unsigned white = colour.maximum;
    float mul[4];
    for (int c = 0; c < 4; c++)
        mul[c] = colour.cam_mul[c] > 0.0f ? colour.cam_mul[c] : colour.cam_mul[1];
    if (!(mul[1] > 0.0f))
        std::fill(std::begin(mul), std::end(mul), 1.0f);
    // No channel darkened: the weakest gain is one, as in the usual develop.
    const float weakest = *std::min_element(std::begin(mul), std::end(mul));
    int colour_at[2][2];
    unsigned black_at[2][2];
    for (int y = 0; y < 2; y++) {
        for (int x = 0; x < 2; x++) {
            const int c = raw.COLOR(y, x);
            colour_at[y][x] = c;
            unsigned black = colour.black + colour.cblack[c];
            if (colour.cblack[4] > 0 && colour.cblack[5] > 0)
                black += colour.cblack[6 + (y % colour.cblack[4]) * colour.cblack[5] +
                                       x % colour.cblack[5]];
            black_at[y][x] = black;
        }
    }
    if (white <= std::max({black_at[0][0], black_at[0][1], black_at[1][0], black_at[1][1]}))
        return nullptr;

    // One table per cell position from the sample to its white-balanced linear level (1.0 =
    // the sensor's white), then the level at which the brightest share starts.
    constexpr int kBins = 4096;
    std::vector<float> level[2][2];
    for (int y = 0; y < 2; y++) {
        for (int x = 0; x < 2; x++) {
            const float gain = mul[colour_at[y][x]] / weakest;
            const float range = static_cast<float>(white - black_at[y][x]);
            level[y][x].resize(white + 1);
            for (unsigned v = 0; v <= white; v++) {
                const float above = v > black_at[y][x] ? static_cast<float>(v - black_at[y][x]) : 0;
                level[y][x][v] = above / range * gain;
            }
        }
    }
    std::vector<size_t> histogram(kBins + 1, 0);
    for (int y = 0; y < h; y += 2) {
        const unsigned short *row = image + (y + s.top_margin) * pitch + s.left_margin;
        const std::vector<float> &even = level[y & 1][0];
        const std::vector<float> &odd = level[y & 1][1];
        for (int x = 0; x + 1 < w; x += 2) {
            histogram[std::min(
                kBins, static_cast<int>(even[std::min(row[x], static_cast<unsigned short>(white))] *
                                        kBins))]++;
            histogram[std::min(
                kBins,
                static_cast<int>(odd[std::min(row[x + 1], static_cast<unsigned short>(white))] *
                                 kBins))]++;
        }
    }
    size_t total = 0;
    for (size_t n : histogram)
        total += n;
    const size_t clip = static_cast<size_t>(kClipShare * static_cast<double>(total));
    int top = kBins;
    for (size_t above = 0; top > 1 && above + histogram[top] <= clip; top--)
        above += histogram[top];
    const double brighten = static_cast<double>(kBins) / top;

    // Each sample's linear level, white 1.0; what the brightest share held clips to white.
    std::vector<float> linear[2][2];
    bool is_green[2][2];
    for (int y = 0; y < 2; y++) {
        for (int x = 0; x < 2; x++) {
            linear[y][x].resize(white + 1);
            for (unsigned v = 0; v <= white; v++)
                linear[y][x][v] = static_cast<float>(std::min(1.0, level[y][x][v] * brighten));
            is_green[y][x] = colour_at[y][x] == 1 || colour_at[y][x] == 3;
        }
    }
    auto lin = [&](int y, int x, unsigned short v) {
        return linear[y & 1][x & 1][std::min(v, static_cast<unsigned short>(white))];
    };
    const Luma luma =
        grain(image, pitch, w, h, s.top_margin, s.left_margin, is_green, lin) > kGrainyAbove
            ? Luma::Cell
            : Luma::Green;

    // The tone of a linear level from -0.5 to 1.5, the range of the green formed at a red or
    // blue sample: levels outside 0 .. 1 clip here, not in the loops.
    constexpr int kTones = 16384;
    std::vector<uint8_t> tones(2 * kTones + 1);
    for (int i = 0; i <= 2 * kTones; i++)
        tones[i] = static_cast<uint8_t>(
            std::lround(255.0 * tone(std::clamp(static_cast<double>(i) / kTones - 0.5, 0.0, 1.0))));

    // Five rows of linear levels around the one being formed, each with two samples more on either
    // side: mirrored across the edge, so that every sample keeps its colour and the borders need no
    // case of their own.
    constexpr int kMargin = 2;
    const int padded = w + 2 * kMargin;
    std::vector<float> ring(static_cast<size_t>(5) * padded);
    auto mirror = [](int i, int n) { return i < 0 ? -i : i >= n ? 2 * (n - 1) - i : i; };
    auto load = [&](int y) { // row y of the picture (-2 .. h + 1) into its place in the ring
        const int from = mirror(y, h);
        const unsigned short *row = image + (from + s.top_margin) * pitch + s.left_margin;
        float *dst = &ring[static_cast<size_t>((y + 5) % 5) * padded + kMargin];
        const float *even = linear[from & 1][0].data();
        const float *odd = linear[from & 1][1].data();
        const auto most = static_cast<unsigned short>(white);
        for (int x = 0; x + 1 < w; x += 2) {
            dst[x] = even[std::min(row[x], most)];
            dst[x + 1] = odd[std::min(row[x + 1], most)];
        }
        if (w % 2 != 0)
            dst[w - 1] = even[std::min(row[w - 1], most)];
        for (int m = 1; m <= kMargin; m++) {
            dst[-m] = dst[m];
            dst[w - 1 + m] = dst[w - 1 - m];
        }
    };
    for (int y = -kMargin; y < kMargin; y++)
        load(y);

    PixPtr pix{pixCreate(w, h, 8)};
    if (!pix)
        return nullptr;
    l_uint32 *data = pixGetData(pix.get());
    const l_int32 wpl = pixGetWpl(pix.get());
    // Each row's tone indices, then its bytes four to a word, as Leptonica keeps a line (the
    // first byte the most significant). Both kinds of sample are worked out everywhere and the
    // right one kept: straight loops that the compiler runs several samples at a time.
    std::vector<int> index(static_cast<size_t>(w) + 3, 0);
    const int width = w;
    std::vector<float> not_green[2];
    for (int g = 0; g < 2; g++) {
        not_green[g].resize(w);
        for (int x = 0; x < w; x++)
            not_green[g][x] = ((x ^ g) & 1) != 0 ? 1.0f : 0.0f;
    }
    for (int y = 0; y < h; y++) {
        load(y + kMargin);
        const float *r[5];
        for (int i = 0; i < 5; i++)
            r[i] = &ring[static_cast<size_t>((y + i - kMargin + 5) % 5) * padded + kMargin];
        const float *uu = r[0], *u = r[1], *c = r[2], *d = r[3], *dd = r[4];
        const int green_x = is_green[y & 1][0] ? 0 : 1;
        // 1 where the row's sample is not green, 0 where it is.
        const float *other_at = not_green[green_x].data();
        int *out = index.data();
        if (luma == Luma::Green) {
            for (int x = 0; x < width; x++) {
                const float other = 0.5f * c[x] + 0.25f * (c[x - 1] + c[x + 1] + u[x] + d[x]) -
                                    0.125f * (c[x - 2] + c[x + 2] + uu[x] + dd[x]);
                const float v = c[x] + other_at[x] * (other - c[x]);
                out[x] = static_cast<int>((v + 0.5f) * kTones + 0.5f);
            }
        } else {
            for (int x = 0; x < width; x++) {
                const float cross = c[x - 1] + c[x + 1] + u[x] + d[x];
                const float green = 0.5f * c[x] + 0.125f * cross;
                const float other = 0.25f * c[x] + 0.125f * cross +
                                    0.0625f * (u[x - 1] + u[x + 1] + d[x - 1] + d[x + 1]);
                const float v = green + other_at[x] * (other - green);
                out[x] = static_cast<int>((v + 0.5f) * kTones + 0.5f);
            }
        }
        l_uint32 *line = data + static_cast<size_t>(y) * wpl;
        const uint8_t *t = tones.data();
        for (int x = 0; x < width; x += 4)
            line[x / 4] = static_cast<l_uint32>(t[out[x]]) << 24 |
                          static_cast<l_uint32>(t[out[x + 1]]) << 16 |
                          static_cast<l_uint32>(t[out[x + 2]]) << 8 | t[out[x + 3]];
    }
    return pix;
}

bool develop(LibRaw &raw, const char *frame, const char *output)
{
    PixPtr pix = develop_grey(raw);
    if (!pix) {
        fail("cannot develop %s: no usable black and white levels", frame);
        return false;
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
    // photo is developed from the sharpest frame that reads. Reading a frame is most of the
    // work, so the frames are read side by side, each once.
    struct Frame {
        const char *path;
        std::unique_ptr<LibRaw> raw;
        double sharpness = -1.0;
    };
    std::vector<Frame> frames;
    for (int i = 2; i < argc; i++)
        frames.push_back({argv[i], nullptr});
    std::atomic<size_t> next{0};
    auto reader = [&] {
        for (size_t i = next++; i < frames.size(); i = next++) {
            auto raw = std::make_unique<LibRaw>();
            if (!open_raw(*raw, frames[i].path))
                continue;
            frames[i].sharpness = green_sharpness(*raw);
            frames[i].raw = std::move(raw);
        }
    };
    const size_t workers =
        std::min<size_t>(frames.size(), std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (size_t i = 1; i < workers; i++)
        threads.emplace_back(reader);
    reader();
    for (std::thread &t : threads)
        t.join();

    Frame *best = nullptr;
    for (Frame &f : frames) {
        if (!f.raw)
            continue;
        std::printf("frame %s sharpness %.1f\n", f.path, f.sharpness);
        if (best == nullptr || f.sharpness > best->sharpness)
            best = &f;
    }
    if (best != nullptr) {
        std::printf("sharpest %s\n", best->path);
        std::fflush(stdout);
        return develop(*best->raw, best->path, output) ? 0 : 1;
    }
    fail("no frame of the burst could be developed");
    return 1;
}

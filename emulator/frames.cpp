/*
 * Produces the raw bytes a camera would deliver for a pixel format and size. render() scales one
 * fixed picture, loaded or generated once per process; render_scene() draws a page in the current
 * pose and falls back to render() when there is no page. Both paths end in develop(), which blurs,
 * applies tint, brightness and noise, and then samples the result as Bayer or packed YUV.
 * line_bytes() decides what is supported: where it gives 0, the frame is empty. The picture, the
 * pages and the kept still frames are shared between threads, guarded by a once_flag or a mutex.
 */
#include "frames.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <linux/videodev2.h>

#include <allheaders.h>

#include "model.h"
#include "pose_fifo.h"
#include "scene.h"

namespace emu {

namespace {

struct Scene {
    std::vector<Rgb> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Eight colour bars over the top two thirds and a grey ramp below: a white top-left corner
// makes the first byte of every mosaic 255, and the ramp shows any line misplacement.
Scene colour_bars()
{
    constexpr Rgb bars[] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                            {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    Scene s;
    s.width = 640;
    s.height = 480;
    s.pixels.resize(size_t{s.width} * s.height);
    for (uint32_t y = 0; y < s.height; ++y) {
        for (uint32_t x = 0; x < s.width; ++x) {
            Rgb &p = s.pixels[size_t{y} * s.width + x];
            if (y < s.height * 2 / 3) {
                // Each bar is 640 / 8 = 80 pixels wide: x = 79 gives bar 0, x = 80 bar 1 and x =
                // 639 bar 7. They fill rows 0 to 319.
                p = bars[x * 8 / s.width];
            } else {
                const auto v = static_cast<uint8_t>(x * 255 / (s.width - 1));
                p = {v, v, v};
            }
        }
    }
    return s;
}

Scene load(const char *path)
{
    PIX *read = pixRead(path);
    if (read == nullptr)
        return colour_bars();
    PIX *rgb = pixConvertTo32(read);
    pixDestroy(&read);
    if (rgb == nullptr)
        return colour_bars();
    Scene s;
    s.width = pixGetWidth(rgb);
    s.height = pixGetHeight(rgb);
    s.pixels.resize(size_t{s.width} * s.height);
    for (uint32_t y = 0; y < s.height; ++y) {
        const l_uint32 *line = pixGetData(rgb) + size_t{y} * pixGetWpl(rgb);
        for (uint32_t x = 0; x < s.width; ++x) {
            l_int32 r, g, b;
            extractRGBValues(line[x], &r, &g, &b);
            s.pixels[size_t{y} * s.width + x] = {static_cast<uint8_t>(r), static_cast<uint8_t>(g),
                                                 static_cast<uint8_t>(b)};
        }
    }
    pixDestroy(&rgb);
    return s;
}

// Which colour each position of a 2x2 Bayer tile samples: 0 red, 1 green, 2 blue.
struct Bayer {
    uint32_t code;
    bool packed10;
    // Indexed by row parity, then column parity: {{2, 1}, {1, 0}} puts blue and green on even
    // rows, green and red on odd ones.
    int tile[2][2];
};

constexpr Bayer bayers[] = {
    {V4L2_PIX_FMT_SBGGR8, false, {{2, 1}, {1, 0}}},
    {V4L2_PIX_FMT_SGBRG8, false, {{1, 2}, {0, 1}}},
    {V4L2_PIX_FMT_SGRBG8, false, {{1, 0}, {2, 1}}},
    {V4L2_PIX_FMT_SRGGB8, false, {{0, 1}, {1, 2}}},
    {V4L2_PIX_FMT_SBGGR10P, true, {{2, 1}, {1, 0}}},
    {V4L2_PIX_FMT_SGBRG10P, true, {{1, 2}, {0, 1}}},
    {V4L2_PIX_FMT_SGRBG10P, true, {{1, 0}, {2, 1}}},
    {V4L2_PIX_FMT_SRGGB10P, true, {{0, 1}, {1, 2}}},
};

uint8_t channel(const Rgb &p, int c)
{
    return c == 0 ? p.r : c == 1 ? p.g : p.b;
}

const Bayer *find_bayer(uint32_t code)
{
    for (const Bayer &b : bayers) {
        if (b.code == code)
            return &b;
    }
    return nullptr;
}

uint8_t clamp8(int v)
{
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

} // namespace

const std::vector<Rgb> &scene(uint32_t *width, uint32_t *height)
{
    static std::once_flag once;
    static Scene s;
    // The variable is read on the first call only; afterwards the picture never changes, so the
    // returned reference can be read without a lock.
    std::call_once(once, [] {
        const char *path = std::getenv("QUIREL_EMU_IMAGE");
        s = (path != nullptr && *path != '\0') ? load(path) : colour_bars();
    });
    *width = s.width;
    *height = s.height;
    return s.pixels;
}

// Length of one line without padding. Packed 10-bit lines round up to whole bytes: 640 pixels take
// 800 bytes, 642 take 803. The result 0 stands for an unsupported format, and the renderers rely
// on it.
size_t line_bytes(uint32_t code, uint32_t width)
{
    if (const Bayer *b = find_bayer(code))
        return b->packed10 ? (size_t{width} * 10 + 7) / 8 : width;
    if (code == V4L2_PIX_FMT_UYVY || code == V4L2_PIX_FMT_YUYV)
        return size_t{width} * 2;
    return 0;
}

namespace {

// One pass of a box blur along lines of `count` values `step` apart.
void box_line(Rgb *p, size_t count, size_t step, int blur_radius)
{
    std::vector<Rgb> src(count);
    for (size_t i = 0; i < count; ++i)
        src[i] = p[i * step];
    int sum[3] = {0, 0, 0};
    auto add = [&](long i, int sign) {
        const Rgb &c = src[size_t(std::clamp<long>(i, 0, long(count) - 1))];
        sum[0] += sign * c.r, sum[1] += sign * c.g, sum[2] += sign * c.b;
    };
    // A running sum makes the cost per value independent of the radius: each step drops the
    // leftmost value and adds the next, with positions past an end repeating the edge value. For
    // 10, 20, 60 and radius 1, the first sum is 10 + 10 + 20 = 40, giving 13; the next is 40 - 10
    // + 60 = 90, giving 30.
    for (long i = -blur_radius; i <= blur_radius; ++i)
        add(i, 1);
    const int n = 2 * blur_radius + 1;
    for (size_t i = 0; i < count; ++i) {
        p[i * step] = {uint8_t(sum[0] / n), uint8_t(sum[1] / n), uint8_t(sum[2] / n)};
        add(long(i) - blur_radius, -1);
        add(long(i) + blur_radius + 1, 1);
    }
}

struct Tint {
    float r = 1.0f, g = 1.0f, b = 1.0f;
};

Tint tint()
{
    Tint t;
    const char *text = std::getenv("QUIREL_EMU_TINT");
    // A partly parsed text such as "0.5,x" has already changed `t`, so a fresh default is returned
    // instead: three numbers or no tint.
    if (text == nullptr || std::sscanf(text, "%f,%f,%f", &t.r, &t.g, &t.b) != 3)
        return {};
    return t;
}

// Light, gain and grain on one sample: a fixed pseudo-random grain per position, so that
// every frame of one setting is the same.
struct Exposure {
    Tint tint;
    float brightness;
    float noise;

    uint8_t operator()(uint8_t value, float channel_tint, uint32_t position) const
    {
        float v = value * channel_tint * brightness;
        if (noise > 0.0f) {
            uint32_t h = position * 2654435761u;
            h ^= h >> 15;
            h *= 2246822519u;
            h ^= h >> 13;
            // The sum of two uniform values: a triangular grain of the given spread.
            const float u = float(h & 0xffff) / 65535.0f + float(h >> 16) / 65535.0f - 1.0f;
            // `u` lies between -1 and 1 with a standard deviation of 1/sqrt(6), about 0.408; times
            // 2.45 that is about 1, so `noise` works as the standard deviation in sample levels.
            v += u * noise * 2.45f;
        }
        return clamp8(int(std::lround(v)));
    }
};

} // namespace

namespace {

// The picture as it reaches the sensor (`scaled`, one mode's size), through the sensor's
// settings into the mode's raw data.
std::vector<uint8_t> develop(uint32_t code, uint32_t width, uint32_t height, const Picture &picture,
                             std::vector<Rgb> scaled)
{
    const size_t tight = line_bytes(code, width);
    // Padding bytes keep the zero they are created with. An unsupported format keeps a stride of 0
    // whatever the padding, which makes `out` empty.
    const size_t stride = tight == 0 ? 0 : tight + picture.pad;
    std::vector<uint8_t> out(stride * height);
    if (out.empty())
        return out;
    const Exposure exposure{tint(), picture.brightness, picture.noise};

    // Rows first, then columns over the rows' result, which together average a square. A column's
    // neighbours lie `width` entries apart, hence the step.
    if (picture.blur > 0) {
        for (uint32_t y = 0; y < height; ++y)
            box_line(&scaled[size_t{y} * width], width, 1, picture.blur);
        for (uint32_t x = 0; x < width; ++x)
            box_line(&scaled[x], height, width, picture.blur);
    }
    const Tint &t = exposure.tint;
    const bool plain = t.r == 1.0f && t.g == 1.0f && t.b == 1.0f && picture.brightness == 1.0f &&
                       picture.noise == 0.0f;
    if (!plain) {
        // Light and gain act on the light that reaches the sensor, before the colour filter.
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                Rgb &p = scaled[size_t{y} * width + x];
                // Each colour gets a grain position of its own: pixel 5 uses 15, 16 and 17, so the
                // three channels do not share one noise value.
                const uint32_t at = y * width + x;
                p = {exposure(p.r, t.r, at * 3), exposure(p.g, t.g, at * 3 + 1),
                     exposure(p.b, t.b, at * 3 + 2)};
            }
        }
    }
    auto at = [&](uint32_t x, uint32_t y) -> const Rgb & { return scaled[size_t{y} * width + x]; };

    const Bayer *bayer = find_bayer(code);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t *line = out.data() + size_t{y} * stride;
        if (bayer != nullptr && !bayer->packed10) {
            for (uint32_t x = 0; x < width; ++x)
                line[x] = channel(at(x, y), bayer->tile[y % 2][x % 2]);
        } else if (bayer != nullptr) {
            // Four pixels in five bytes: high eight bits each, then their low two bits.
            for (uint32_t x = 0; x < width; x += 4) {
                uint8_t *group = line + size_t{x} / 4 * 5;
                uint8_t low = 0;
                for (uint32_t i = 0; i < 4 && x + i < width; ++i) {
                    const uint8_t v = channel(at(x + i, y), bayer->tile[y % 2][(x + i) % 2]);
                    group[i] = v;
                    // The 8-bit sample is widened to 10 bits by repeating its top two bits at the
                    // bottom: 255 becomes 1023 and 128 becomes 514. The first pixel takes bits 0
                    // and 1 of the fifth byte, the next one bits 2 and 3.
                    low |= static_cast<uint8_t>((v >> 6) << (2 * i));
                }
                // An incomplete last group gets no fifth byte: at width 642 the line is 803 bytes
                // and the last group starts at 800, so group[4] would land at 804, past the line's
                // end.
                if (x + 4 <= width)
                    group[4] = low;
            }
        } else {
            // Two pixels share one u and one v, taken from their mean colour. With an odd width
            // the last pixel has no partner and its bytes stay 0.
            for (uint32_t x = 0; x + 1 < width; x += 2) {
                const Rgb &p0 = at(x, y);
                const Rgb &p1 = at(x + 1, y);
                auto luma = [](const Rgb &p) {
                    // Maps to the limited range: white gives 56228 / 256 = 219, plus 16 is 235,
                    // and black gives 16. The weights of u and of v each sum to 0, so greys give
                    // 128 there.
                    return clamp8((66 * p.r + 129 * p.g + 25 * p.b + 128) / 256 + 16);
                };
                const int r = (p0.r + p1.r) / 2, g = (p0.g + p1.g) / 2, b = (p0.b + p1.b) / 2;
                const uint8_t u = clamp8((-38 * r - 74 * g + 112 * b + 128) / 256 + 128);
                const uint8_t v = clamp8((112 * r - 94 * g - 18 * b + 128) / 256 + 128);
                uint8_t *q = line + size_t{x} * 2;
                if (code == V4L2_PIX_FMT_UYVY) {
                    q[0] = u, q[1] = luma(p0), q[2] = v, q[3] = luma(p1);
                } else {
                    q[0] = luma(p0), q[1] = u, q[2] = luma(p1), q[3] = v;
                }
            }
        }
    }
    return out;
}

} // namespace

std::vector<uint8_t> render(uint32_t code, uint32_t width, uint32_t height, const Picture &picture)
{
    if (line_bytes(code, width) == 0)
        return {};
    uint32_t sw, sh;
    const std::vector<Rgb> &src = scene(&sw, &sh);
    // Nearest-neighbour scaling: the picture fills the whole mode, whatever its aspect.
    std::vector<Rgb> scaled(size_t{width} * height);
    // The products are 64-bit to avoid overflow, and the division rounds down, so the indices stay
    // below sw and sh: from 640 to 1280 pixels, x = 1279 reads column 639.
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x)
            scaled[size_t{y} * width + x] =
                src[size_t{uint64_t{y} * sh / height} * sw + uint64_t{x} * sw / width];
    }
    return develop(code, width, height, picture, std::move(scaled));
}

namespace {

// The page of QUIREL_EMU_SCENE, read once per path (a test may name another page later).
const PageScene *page_scene()
{
    const char *path = std::getenv("QUIREL_EMU_SCENE");
    if (path == nullptr || *path == '\0')
        return nullptr;
    static std::mutex pages_mutex;
    static std::map<std::string, std::unique_ptr<PageScene>> pages;
    std::lock_guard<std::mutex> guard(pages_mutex);
    // The entry is added before loading, so a page that fails stays as a null pointer and is
    // neither retried nor reported again. Entries are never erased, so returned pointers stay
    // valid after the lock is released.
    auto [it, added] = pages.try_emplace(path);
    if (added) {
        it->second = PageScene::load(path);
        if (!it->second)
            std::fprintf(stderr, "emulator: cannot read the scene's page %s\n", path);
    }
    return it->second.get();
}

} // namespace

bool scene_on()
{
    return page_scene() != nullptr;
}

std::vector<uint8_t> render_scene(uint32_t code, uint32_t width, uint32_t height,
                                  const Picture &picture, double t, uint32_t sequence)
{
    const PageScene *page = page_scene();
    if (page == nullptr || line_bytes(code, width) == 0)
        return render(code, width, height, picture);
    const Pose pose = live_pose().pose;
    const Pose held = tremor(pose, t);
    // The sensor's exposure is about one preview frame long.
    const Point smear = motion(pose, t, 1.0 / 30, width, height);
    log_line("scene: frame %u %ux%u %s smear=%.1f,%.1f\n", sequence, width, height,
             format_pose(held).c_str(), smear.x, smear.y);
    // A still hand sees the same frame again: keep the last one of each node's mode.
    struct Still {
        const PageScene *page;
        uint32_t code, width, height;
        Picture picture;
        Pose pose;
        std::vector<uint8_t> frame;
    };
    static std::mutex stills_mutex;
    static std::vector<Still> stills;
    auto same = [&](const Still &s) {
        return s.page == page && s.code == code && s.width == width && s.height == height &&
               s.picture == picture && s.pose == pose;
    };
    // Only poses without shake are reused, since `t` is not part of the comparison.
    if (pose.shake <= 0.0) {
        std::lock_guard<std::mutex> guard(stills_mutex);
        for (const Still &s : stills) {
            if (same(s))
                return s.frame;
        }
    }
    // Drawn without holding the mutex, so other threads can look up their stills meanwhile. Two
    // threads may draw the same still; the later one replaces the earlier in the list.
    std::vector<uint8_t> frame =
        develop(code, width, height, picture, page->render(held, width, height, smear));
    if (pose.shake <= 0.0) {
        std::lock_guard<std::mutex> guard(stills_mutex);
        // One per size and format is enough: a camera streams one mode at a time.
        std::erase_if(stills, [&](const Still &s) {
            return s.code == code && s.width == width && s.height == height;
        });
        stills.push_back({page, code, width, height, picture, pose, frame});
    }
    return frame;
}

} // namespace emu

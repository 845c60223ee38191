/*
 * Draws a page lying on a wooden table as a camera in a given pose sees it, and reads and prints
 * such poses as text. A pose becomes a 3x3 matrix from table coordinates to frame pixels. Corner
 * and motion queries project points through that matrix, while render takes its inverse and goes
 * from each pixel back to the table. The page is kept as a chain of halved grey images, built once
 * in the constructor, from which render picks one by distance. Page and wood are shaded first,
 * then the glare is added, and the blur comes last.
 */
#include "scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include <allheaders.h>

namespace emu {

namespace {

constexpr double pi = 3.14159265358979323846;
// Camera height at dist 1.0, in page widths: a 62 degree horizontal field on a 4:3 sensor.
constexpr double height_at_one = 1.109;
// Paper under the room's light reflects a little less than the page image's white.
constexpr float paper = 0.93f;

// Indexed as m[row][column] and applied to column vectors, so in a product a * b the right-hand
// matrix acts first.
struct Mat3 {
    double m[3][3];

    std::array<double, 3> operator*(const std::array<double, 3> &v) const
    {
        std::array<double, 3> r{};
        for (int i = 0; i < 3; ++i)
            r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
        return r;
    }
};

Mat3 operator*(const Mat3 &a, const Mat3 &b)
{
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                r.m[i][j] += a.m[i][k] * b.m[k][j];
    return r;
}

// The adjugate divided by the determinant, which must not be zero. For table_to_frame it equals
// the focal length squared times the camera's height above the table, z * cos(tilt). The limits in
// parse_pose, dist at least 0.2 and tilt within 45 degrees, keep that above zero.
Mat3 inverse(const Mat3 &a)
{
    const auto &m = a.m;
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Mat3 r{};
    r.m[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r.m[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r.m[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r.m[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r.m[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r.m[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r.m[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r.m[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r.m[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return r;
}

// In pixels. At dist 1.0 the height cancels out and one page width covers 0.75 of the frame's
// width: for 640 pixels the focal length is 532.3, and 532.3 / 1.109 gives 480.
double focal(uint32_t width)
{
    return height_at_one * 0.75 * width;
}

// Table coordinates (page widths, z = 0) to frame pixels.
Mat3 table_to_frame(const Pose &pose, uint32_t width, uint32_t height)
{
    const double r = pose.roll * pi / 180.0, t = pose.tilt * pi / 180.0;
    const Mat3 roll{{{std::cos(r), -std::sin(r), 0}, {std::sin(r), std::cos(r), 0}, {0, 0, 1}}};
    const Mat3 tilt{{{1, 0, 0}, {0, std::cos(t), -std::sin(t)}, {0, std::sin(t), std::cos(t)}}};
    // With this order the optical axis, the third column, depends on the tilt alone, so a roll
    // turns the picture in place. With the factors swapped, a roll would also carry a tilted
    // camera around the page.
    const Mat3 camera = tilt * roll; // the camera's axes in table coordinates, as columns
    // Without tilt the camera sits at (x, y, -z) and looks along +z, so points before it have
    // positive depth. The horizon test in render relies on that sign.
    const double z = pose.dist * height_at_one;
    // The camera sits on its optical axis, `z` before the point it looks at.
    const std::array<double, 3> centre{pose.x - z * camera.m[0][2], pose.y - z * camera.m[1][2],
                                       -z * camera.m[2][2]};
    // Table points have z = 0, so the third column of the rotation would multiply nothing. The
    // translation takes its place, which leaves a square matrix that can be inverted.
    Mat3 extrinsic{};
    for (int i = 0; i < 3; ++i) {
        // Rows of the transpose: world to camera.
        extrinsic.m[i][0] = camera.m[0][i];
        extrinsic.m[i][1] = camera.m[1][i];
        extrinsic.m[i][2] =
            -(camera.m[0][i] * centre[0] + camera.m[1][i] * centre[1] + camera.m[2][i] * centre[2]);
    }
    const double f = focal(width);
    // The image centre is the principal point, so the table point (pose.x, pose.y) appears in the
    // middle of the frame whatever the roll and tilt.
    const Mat3 intrinsic{{{f, 0, width / 2.0}, {0, f, height / 2.0}, {0, 0, 1}}};
    return intrinsic * extrinsic;
}

// The division by p[2], the depth, makes the perspective. The point must not have depth zero, and
// one behind the camera would come out mirrored.
Point project(const Mat3 &h, double x, double y)
{
    const auto p = h * std::array<double, 3>{x, y, 1.0};
    return {p[0] / p[2], p[1] / p[2]};
}

// Half the page's long side, in page widths.
double half_length(uint32_t width, uint32_t height)
{
    // Starting with 0.5 keeps the division in floating point: 1414 by 1000 gives 0.707, where
    // dividing the integers first would give 0.5.
    return 0.5 * std::max(width, height) / std::min(width, height);
}

uint8_t clamp8(float v)
{
    // The range is tested before the conversion because a uint8_t wraps: 300 would turn into 44.
    // Adding 0.5 rounds to the nearest level.
    return static_cast<uint8_t>(v <= 0.0f ? 0 : v >= 255.0f ? 255 : int(v + 0.5f));
}

// A wooden table top: one tile of grain, repeated.
constexpr int tile_bits = 8;
// A power of two, so that render can wrap a texel index with `& (tile - 1)`.
constexpr int tile = 1 << tile_bits;
// One tile spans 256 / 400 = 0.64 page widths before it repeats.
constexpr double texels_per_width = 400.0;

// Built on first use and then shared by all scenes. The grain is a hash of the texel's index and
// not a random number, so the table looks the same in every frame and every run.
const std::vector<Rgb> &table_tile()
{
    static const std::vector<Rgb> pixels = [] {
        std::vector<Rgb> t(tile * tile);
        for (int y = 0; y < tile; ++y) {
            for (int x = 0; x < tile; ++x) {
                uint32_t h = uint32_t(y * tile + x) * 2654435761u;
                h ^= h >> 15;
                h *= 2246822519u;
                h ^= h >> 13;
                const double grain = double(h & 0xff) / 255.0 - 0.5;
                // Five whole waves down the tile and one whole wave across it: the rings meet at
                // the edges, so the repeats show no break in them.
                const double ring =
                    std::sin(2 * pi * (5.0 * y / tile + 0.12 * std::sin(2 * pi * x / tile)));
                // The ring adds at most 0.12 and the grain at most 0.05 either way, so v stays
                // between 0.68 and 1.02.
                const double v = 0.85 + 0.12 * ring + 0.10 * grain;
                t[y * tile + x] = {clamp8(float(128 * v)), clamp8(float(88 * v)),
                                   clamp8(float(56 * v))};
            }
        }
        return t;
    }();
    return pixels;
}

// A box blur of `radius` along a line of `count` pixels, its ends repeated: running sums of
// the padded line, so that every pixel costs the same few additions.
void box_line(Rgb *p, size_t count, int radius, std::vector<int> &sums)
{
    const size_t r = size_t(radius), padded = count + 2 * r;
    // One entry more than there are pixels: entry i holds the total of the padded pixels before i,
    // so the first stays zero. `sums` belongs to the caller so that its memory is reused from line
    // to line.
    sums.assign(3 * (padded + 1), 0);
    for (size_t i = 0; i < padded; ++i) {
        const Rgb &c = p[i < r ? 0 : i - r >= count ? count - 1 : i - r];
        sums[3 * (i + 1)] = sums[3 * i] + c.r;
        sums[3 * (i + 1) + 1] = sums[3 * i + 1] + c.g;
        sums[3 * (i + 1) + 2] = sums[3 * i + 2] + c.b;
    }
    const int n = 2 * radius + 1;
    const size_t span = 3 * (2 * r + 1);
    for (size_t i = 0; i < count; ++i) {
        // The window for pixel i starts at padded index i, which centres it on the pixel. For 10,
        // 20, 60 and radius 1 the padded line is 10, 10, 20, 60, 60 with sums 0, 10, 20, 40, 100,
        // 160; the results are 40 / 3 = 13, 90 / 3 = 30 and 140 / 3 = 46. Writing in place is
        // fine, as the pixels are no longer read.
        const int *a = &sums[3 * i];
        p[i] = {uint8_t((a[span] - a[0]) / n), uint8_t((a[span + 1] - a[1]) / n),
                uint8_t((a[span + 2] - a[2]) / n)};
    }
}

// A box blur of `radius` down every column, a line at a time: running sums per column keep the
// memory access in line order.
void box_columns(std::vector<Rgb> &image, uint32_t width, uint32_t height, int radius)
{
    // A copy is needed because lines leaving the window are subtracted after they have been
    // overwritten in `image`; blurred values there would spoil the sums.
    const std::vector<Rgb> src = image;
    std::vector<int> sum(size_t{width} * 3, 0);
    auto add = [&](long y, int sign) {
        // Clamping repeats the top and bottom lines beyond the edges, so the window holds the same
        // number of lines everywhere and `n` stays a constant divisor.
        const Rgb *line = &src[size_t(std::clamp<long>(y, 0, long(height) - 1)) * width];
        for (uint32_t x = 0; x < width; ++x) {
            sum[3 * x] += sign * line[x].r;
            sum[3 * x + 1] += sign * line[x].g;
            sum[3 * x + 2] += sign * line[x].b;
        }
    };
    for (long y = -radius; y <= radius; ++y)
        add(y, 1);
    const int n = 2 * radius + 1;
    for (uint32_t y = 0; y < height; ++y) {
        Rgb *line = &image[size_t{y} * width];
        for (uint32_t x = 0; x < width; ++x)
            line[x] = {uint8_t(sum[3 * x] / n), uint8_t(sum[3 * x + 1] / n),
                       uint8_t(sum[3 * x + 2] / n)};
        // Moves the window on to line y + 1. Both calls clamp the same way, so each line is taken
        // out exactly as often as it was put in.
        add(long(y) - radius, -1);
        add(long(y) + radius + 1, 1);
    }
}

} // namespace

bool parse_pose(const std::string &line, Pose *pose, std::string *error)
{
    struct Key {
        const char *name;
        double Pose::*field;
        double low, high;
    };
    static constexpr Key keys[] = {
        {"x", &Pose::x, -10, 10},       {"y", &Pose::y, -10, 10},
        {"dist", &Pose::dist, 0.2, 10}, {"roll", &Pose::roll, -180, 180},
        {"tilt", &Pose::tilt, -45, 45}, {"shake", &Pose::shake, 0, 5},
        {"light", &Pose::light, 0, 4},  {"glare", &Pose::glare, 0, 1},
    };
    // Words are applied to a copy, so an error in the last word also undoes the good ones before
    // it. Keys the line does not name keep their present value, and a key given twice takes the
    // later one.
    Pose next = *pose;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        const size_t eq = word.find('=');
        // Without an equals sign `eq` is npos and the name is the whole word. The test below
        // rejects that case before `eq + 1` is used.
        const std::string name = word.substr(0, eq);
        const Key *key = std::find_if(std::begin(keys), std::end(keys),
                                      [&](const Key &k) { return name == k.name; });
        if (eq == std::string::npos || key == std::end(keys)) {
            *error = "unknown word \"" + word + "\"";
            return false;
        }
        const std::string text = word.substr(eq + 1);
        char *end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // `*end` catches trailing text, as in 0.5cm. strtod also accepts nan, which would slip
        // through the range test below because both of its comparisons are false.
        if (text.empty() || *end != '\0' || !std::isfinite(value)) {
            *error = "\"" + word + "\" is not a number";
            return false;
        }
        if (value < key->low || value > key->high) {
            std::ostringstream why;
            why << "\"" << word << "\" is outside " << key->low << ".." << key->high;
            *error = why.str();
            return false;
        }
        next.*(key->field) = value;
    }
    *pose = next;
    return true;
}

// Writes the words parse_pose reads, so a logged pose can be fed back in, rounded to the printed
// digits.
std::string format_pose(const Pose &p)
{
    char text[160];
    std::snprintf(text, sizeof text,
                  "x=%.4f y=%.4f dist=%.4f roll=%.3f tilt=%.3f shake=%.3f light=%.3f glare=%.3f",
                  p.x, p.y, p.dist, p.roll, p.tilt, p.shake, p.light, p.glare);
    return text;
}

// `aspect` is the long side over the short one, and the long side lies along x: 1.414 puts the
// corners at x = -0.707 and 0.707, y = -0.5 and 0.5. Seen without roll, they run clockwise from
// the top left.
std::array<Point, 4> page_corners(const Pose &pose, uint32_t width, uint32_t height, double aspect)
{
    const double half_long = aspect / 2;
    const Mat3 h = table_to_frame(pose, width, height);
    return {project(h, -half_long, -0.5), project(h, half_long, -0.5), project(h, half_long, 0.5),
            project(h, -half_long, 0.5)};
}

// Depends on `t` alone, so the same moment gives the same pose again, which motion needs to
// compare two moments. The amplitudes grow with `shake`: at 1 the x offset stays within 0.012 *
// 1.5 = 0.018 page widths.
Pose tremor(const Pose &pose, double t)
{
    if (pose.shake <= 0.0)
        return pose;
    auto wave = [t](double hz, double phase) { return std::sin(2 * pi * hz * t + phase); };
    Pose p = pose;
    p.x += pose.shake * 0.012 * (wave(3.7, 0.3) + 0.5 * wave(8.9, 1.1));
    p.y += pose.shake * 0.012 * (wave(4.3, 2.0) + 0.5 * wave(9.7, 0.7));
    p.roll += pose.shake * 0.4 * wave(2.9, 1.7);
    p.dist += pose.shake * 0.01 * wave(2.3, 0.4);
    return p;
}

// The table's origin, which is the page's centre, stands for the whole frame: the result is its
// shift in pixels from the start to the end of the exposure.
Point motion(const Pose &pose, double t, double exposure, uint32_t width, uint32_t height)
{
    if (pose.shake <= 0.0)
        return {0.0, 0.0};
    const Point a = project(table_to_frame(tremor(pose, t), width, height), 0, 0);
    const Point b = project(table_to_frame(tremor(pose, t + exposure), width, height), 0, 0);
    return {b.x - a.x, b.y - a.y};
}

PageScene::PageScene(std::vector<uint8_t> grey, uint32_t width, uint32_t height)
{
    levels_.push_back({std::move(grey), width, height});
    // Halve until the page is small: far poses sample a level near their own scale.
    while (std::min(levels_.back().width, levels_.back().height) >= 64) {
        // A reference into levels_: it must not be used after the push_back below, which may move
        // the levels.
        const Level &big = levels_.back();
        // Integer halving drops an odd last row or column: 125 by 176 becomes 62 by 88, where the
        // loop stops because 62 is below 64.
        Level half{{}, big.width / 2, big.height / 2};
        half.grey.resize(size_t{half.width} * half.height);
        for (uint32_t y = 0; y < half.height; ++y) {
            const uint8_t *a = &big.grey[size_t{2 * y} * big.width];
            const uint8_t *b = a + big.width;
            for (uint32_t x = 0; x < half.width; ++x)
                half.grey[size_t{y} * half.width + x] =
                    uint8_t((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) / 4);
        }
        levels_.push_back(std::move(half));
    }
}

std::unique_ptr<PageScene> PageScene::load(const char *path)
{
    PIX *read = pixRead(path);
    if (read == nullptr)
        return nullptr;
    // Brings every input depth, colour included, to one grey byte per pixel, the only form the
    // levels hold.
    PIX *grey = pixConvertTo8(read, 0);
    pixDestroy(&read);
    if (grey == nullptr)
        return nullptr;
    const uint32_t w = pixGetWidth(grey), h = pixGetHeight(grey);
    std::vector<uint8_t> samples(size_t{w} * h);
    for (uint32_t y = 0; y < h; ++y) {
        // Rows are padded to whole 32-bit words, so the step is the words per line and not the
        // width. GET_DATA_BYTE takes care of the byte order within a word.
        const l_uint32 *line = pixGetData(grey) + size_t{y} * pixGetWpl(grey);
        for (uint32_t x = 0; x < w; ++x)
            samples[size_t{y} * w + x] = uint8_t(GET_DATA_BYTE(line, x));
    }
    pixDestroy(&grey);
    // Shading blends two neighbouring samples each way and subtracts 2 from unsigned sizes, so a
    // page one pixel wide or high cannot be drawn.
    if (w < 2 || h < 2)
        return nullptr;
    return std::make_unique<PageScene>(std::move(samples), w, h);
}

std::array<Point, 4> PageScene::corners(const Pose &pose, uint32_t width, uint32_t height) const
{
    return page_corners(pose, width, height, 2 * half_length(this->width(), this->height()));
}

std::vector<Rgb> PageScene::render(const Pose &pose, uint32_t width, uint32_t height,
                                   Point smear) const
{
    std::vector<Rgb> out(size_t{width} * height);
    // Returns before the matrix is inverted: a width of 0 makes the focal length 0, and no inverse
    // exists.
    if (out.empty())
        return out;
    const uint32_t w0 = levels_.front().width, h0 = levels_.front().height;
    const double half_long = half_length(w0, h0);
    const double short0 = std::min(w0, h0);
    const Mat3 to_table = inverse(table_to_frame(pose, width, height));

    // The level whose samples are closest to (not smaller than) one frame pixel.
    const double page_per_pixel = short0 * pose.dist * height_at_one / focal(width);
    // Each level halves the samples per pixel. With a short side of 1000, dist 1.0 and a 640 pixel
    // frame there are 2.08 per pixel; level 1 has 1.04 and is taken, level 2 would have 0.52 and
    // look soft. A coarser level also avoids the flicker of skipped samples.
    size_t k = 0;
    while (k + 1 < levels_.size() && page_per_pixel / double(1u << (k + 1)) >= 1.0)
        ++k;
    const Level &level = levels_[k];
    const double scale = double(level.width) / w0 * short0; // level samples per page width

    // Table coordinates of a pixel's centre are a ratio of linear terms: step them along a line.
    // The page's sample coordinates are linear in the table's.
    const auto &m = to_table.m;
    const std::vector<Rgb> &wood = table_tile();
    const float light = float(pose.light);
    const float lw = float(level.width - 1), lh = float(level.height - 1);
    // A portrait page lies on its side so that its long side follows the table's x axis, as
    // page_corners assumes. Its top edge is then at tx = -half_long and its left edge at ty = 0.5,
    // hence the negative uy.
    const bool sideways = h0 > w0;
    // u = ux * tx + uy * ty + u0, v likewise (sample centres at .5).
    const float ux = sideways ? 0.0f : float(scale), uy = sideways ? float(-scale) : 0.0f;
    // Subtracting 0.5 moves from edge-based to centre-based positions: at scale 500 the middle of
    // the short side is 249.5, halfway between samples 249 and 250.
    const float u0 = float((sideways ? 0.5 : half_long) * scale) - 0.5f;
    const float vx = sideways ? float(scale) : 0.0f, vy = sideways ? 0.0f : float(scale);
    const float v0 = float((sideways ? half_long : 0.5) * scale) - 0.5f;
    const float half = float(half_long);
    const float gain = paper * light;
    const uint32_t lwidth = level.width;
    const uint8_t *samples = level.grey.data();
    // An offset that keeps table texel indices positive before they wrap.
    constexpr float wrap = float(tile * 4096);
    auto shade = [&](Rgb & pixel, float tx, float ty) __attribute__((always_inline))
    {
        if (std::fabs(tx) < half && std::fabs(ty) < 0.5f) {
            const float u = std::clamp(ux * tx + uy * ty + u0, 0.0f, lw);
            const float v = std::clamp(vx * tx + vy * ty + v0, 0.0f, lh);
            // Stopping at the last sample but one keeps s[1] and the row below inside the level.
            // At the very edge nothing is lost: for u = 499 of 500 samples, iu is 498 and fu is 1,
            // which gives the last sample full weight.
            const uint32_t iu = std::min(uint32_t(u), lwidth - 2);
            const uint32_t iv = std::min(uint32_t(v), level.height - 2);
            const float fu = u - float(iu), fv = v - float(iv);
            const uint8_t *s = samples + size_t{iv} * lwidth + iu;
            const float top = s[0] + fu * float(s[1] - s[0]);
            const float bottom = s[lwidth] + fu * float(s[lwidth + 1] - s[lwidth]);
            // At light 1.0 a white sample of 255 comes out as 237.
            const uint8_t g = clamp8((top + fv * (bottom - top)) * gain);
            pixel = {g, g, g};
        } else {
            // Converting a negative float to an unsigned integer is undefined, hence the offset.
            // It is a whole number of tiles, so the pattern does not shift.
            const uint32_t ix = uint32_t(tx * float(texels_per_width) + wrap) & (tile - 1);
            const uint32_t iy = uint32_t(ty * float(texels_per_width) + wrap) & (tile - 1);
            const Rgb &c = wood[iy * tile + ix];
            pixel = light == 1.0f
                        ? c
                        : Rgb{clamp8(c.r * light), clamp8(c.g * light), clamp8(c.b * light)};
        }
    };
    // The exact table point at every 16th pixel, straight lines between: over 16 pixels the
    // perspective bends them by far less than a pixel, and it spares a division per pixel.
    constexpr uint32_t span = 16;
    for (uint32_t y = 0; y < height; ++y) {
        const double cy = y + 0.5;
        auto at = [&](double cx, int row) { return m[row][0] * cx + m[row][1] * cy + m[row][2]; };
        Rgb *row = &out[size_t{y} * width];
        for (uint32_t x0 = 0; x0 < width; x0 += span) {
            const uint32_t x1 = std::min(width, x0 + span);
            // The second end is the first pixel of the next span, so neighbouring spans meet
            // without a step. The third component is one over the depth: positive on the table
            // before the camera, zero at the horizon and negative above it. Since it is linear
            // along the line, two positive ends prove the whole span visible; otherwise each pixel
            // is tested by itself.
            const double wa = at(x0 + 0.5, 2), wb = at(x1 + 0.5, 2);
            if (wa <= 0.0 || wb <= 0.0) {
                for (uint32_t x = x0; x < x1; ++x) {
                    const double w = at(x + 0.5, 2);
                    // Above the horizon: a dark room.
                    if (w <= 0.0)
                        row[x] = {20, 20, 20};
                    else
                        shade(row[x], float(at(x + 0.5, 0) / w), float(at(x + 0.5, 1) / w));
                }
                continue;
            }
            float tx = float(at(x0 + 0.5, 0) / wa), ty = float(at(x0 + 0.5, 1) / wa);
            const float n = float(x1 - x0);
            const float dtx = (float(at(x1 + 0.5, 0) / wb) - tx) / n;
            const float dty = (float(at(x1 + 0.5, 1) / wb) - ty) / n;
            for (uint32_t x = x0; x < x1; ++x, tx += dtx, ty += dty)
                shade(row[x], tx, ty);
        }
    }

    // Comes after the light and before the blur: a dim room does not dim the lamp's spot, and a
    // shaking hand smears it with the rest.
    if (pose.glare > 0.0) {
        // A lamp's reflection: a bright spot at a fixed place of the frame.
        const double cx = 0.58 * width, cy = 0.42 * height, sigma = 0.06 * width;
        // At glare 1 the peak lies well above 255, so the middle of the spot clips to a flat white
        // area.
        const double amplitude = 420.0 * pose.glare;
        // The distance at which the added light falls to one grey level, which bounds the loops:
        // 3.48 sigma at glare 1, about 133 pixels in a 640 pixel frame. The max keeps the
        // logarithm from going negative for a very faint glare.
        const double reach = sigma * std::sqrt(2.0 * std::log(std::max(amplitude, 1.0)));
        const uint32_t y0 = uint32_t(std::max(0.0, cy - reach));
        const uint32_t y1 = uint32_t(std::min<double>(height, cy + reach + 1));
        const uint32_t x0 = uint32_t(std::max(0.0, cx - reach));
        const uint32_t x1 = uint32_t(std::min<double>(width, cx + reach + 1));
        for (uint32_t y = y0; y < y1; ++y) {
            for (uint32_t x = x0; x < x1; ++x) {
                const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                const float add = float(amplitude * std::exp(-d2 / (2 * sigma * sigma)));
                Rgb &p = out[size_t{y} * width + x];
                p = {clamp8(p.r + add), clamp8(p.g + add), clamp8(p.b + add)};
            }
        }
    }

    // The streak along its main direction: a hand's jitter is mostly one way at a time, and one
    // pass costs half of two.
    const int radius = int(std::lround(std::hypot(smear.x, smear.y) / 2));
    // A smear of (6, 2) is 6.3 pixels long, so the radius is 3 and each row is averaged over 7
    // pixels; equal parts also go along the rows. A smear shorter than one pixel rounds to radius
    // 0 and leaves the picture sharp.
    if (radius > 0 && std::abs(smear.x) >= std::abs(smear.y)) {
        std::vector<int> sums;
        for (uint32_t y = 0; y < height; ++y)
            box_line(&out[size_t{y} * width], width, radius, sums);
    } else if (radius > 0) {
        box_columns(out, width, height, radius);
    }
    return out;
}

} // namespace emu

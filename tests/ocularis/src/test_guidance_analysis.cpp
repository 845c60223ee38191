#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "guidance_analysis.h"

namespace {

constexpr int32_t W = 1280, H = 720;

using Quad = std::array<std::array<double, 2>, 4>; // top-left, top-right, bottom-right, bottom-left

struct Scene {
    Quad page{{{420, 80}, {860, 80}, {860, 650}, {420, 650}}};
    int paper = 200;
    int table = 80;
    int blur = 0;       // box blur radius, in frame pixels
    double glare_r = 0; // a clipped disc on the page's middle
};

bool inside(const Quad &q, double x, double y)
{
    for (int i = 0; i < 4; i++) {
        const auto &a = q[i];
        const auto &b = q[(i + 1) % 4];
        if ((b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]) < 0)
            return false;
    }
    return true;
}

// A grey scene as an 8-bit Bayer frame (every colour sees the same grey) whose lines are
// `stride` bytes apart, the padding filled with noise that must not be read.
std::vector<uint8_t> frame(const Scene &s, size_t stride = W)
{
    std::vector<uint8_t> grey(size_t(W) * H);
    uint32_t seed = 7;
    const double cx = (s.page[0][0] + s.page[2][0]) / 2, cy = (s.page[0][1] + s.page[2][1]) / 2;
    for (int32_t y = 0; y < H; y++)
        for (int32_t x = 0; x < W; x++) {
            seed = seed * 1664525u + 1013904223u;
            int v = s.table + static_cast<int>((seed >> 24) % 31) - 15;
            if (inside(s.page, x + 0.5, y + 0.5)) {
                v = s.paper;
                // Print: words of 3-pixel strokes on lines 16 pixels apart, inside a margin.
                const bool print =
                    inside(s.page, x + 40.5, y + 0.5) && inside(s.page, x - 39.5, y + 0.5) &&
                    inside(s.page, x + 0.5, y + 50.5) && inside(s.page, x + 0.5, y - 49.5);
                if (print && (y % 16) < 3 && (x / 4) % 9 != 0 && (x % 4) < 2)
                    v = 40;
                if (std::hypot(x - cx, y - cy) < s.glare_r)
                    v = 255;
            }
            grey[size_t(y) * W + x] = static_cast<uint8_t>(v);
        }
    if (s.blur > 0) {
        std::vector<uint8_t> out(grey.size());
        for (int32_t y = 0; y < H; y++)
            for (int32_t x = 0; x < W; x++) {
                int sum = 0, n = 0;
                for (int d = -s.blur; d <= s.blur; d++) {
                    const int32_t xx = std::clamp(x + d, 0, W - 1);
                    sum += grey[size_t(y) * W + xx];
                    n++;
                }
                out[size_t(y) * W + x] = static_cast<uint8_t>(sum / n);
            }
        grey.swap(out);
    }
    std::vector<uint8_t> bytes(stride * H, 0);
    for (int32_t y = 0; y < H; y++) {
        std::copy_n(grey.begin() + size_t(y) * W, W, bytes.begin() + size_t(y) * stride);
        for (size_t x = W; x < stride; x++)
            bytes[size_t(y) * stride + x] = static_cast<uint8_t>((x * 37 + y) % 256);
    }
    return bytes;
}

OCGuidanceAnalysis analyse(const Scene &s, size_t stride = W)
{
    const std::vector<uint8_t> f = frame(s, stride);
    return oc_guidance_analyse(f.data(), OC_PIXEL_FMT_BGGR8, W, H, stride);
}

} // namespace

// A whole page: its corners in frame pixels, no edge cut, its share of the frame, square on,
// its paper's light, no glare. Padding after each line changes nothing.
TEST(GuidanceAnalysis, WholePageInView)
{
    const Scene s;
    const OCGuidanceAnalysis a = analyse(s);
    ASSERT_TRUE(a.found);
    EXPECT_GT(a.confidence, 0.8f);
    for (int i = 0; i < 4; i++) {
        EXPECT_NEAR(a.corners_x[i], s.page[i][0], 6.0) << i;
        EXPECT_NEAR(a.corners_y[i], s.page[i][1], 6.0) << i;
    }
    for (bool cut : a.cut)
        EXPECT_FALSE(cut);
    EXPECT_NEAR(a.coverage, 440.0 * 570 / (W * H), 0.01);
    EXPECT_NEAR(a.tilt, 1.0, 0.03);
    EXPECT_NEAR(a.light, 0.7, 0.1);
    EXPECT_LT(a.glare, 0.001f);
    EXPECT_GT(a.sharpness, 100.0f);

    const OCGuidanceAnalysis padded = analyse(s, W + 96);
    EXPECT_EQ(padded.found, a.found);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(padded.corners_x[i], a.corners_x[i]);
    EXPECT_EQ(padded.sharpness, a.sharpness);
    EXPECT_EQ(padded.light, a.light);
}

// Each flaw shows in its own measure: edges cut, a slant, blur, glare, dim light.
TEST(GuidanceAnalysis, FlawsShowInTheirMeasures)
{
    const OCGuidanceAnalysis sharp = analyse(Scene{});

    Scene cut;
    cut.page = Quad{{{-100, 80}, {340, 80}, {340, 650}, {-100, 650}}};
    const OCGuidanceAnalysis a = analyse(cut);
    ASSERT_TRUE(a.found);
    EXPECT_TRUE(a.cut[OC_EDGE_LEFT]);
    EXPECT_FALSE(a.cut[OC_EDGE_RIGHT] || a.cut[OC_EDGE_TOP] || a.cut[OC_EDGE_BOTTOM]);

    Scene bottom_cut;
    bottom_cut.page = Quad{{{420, 300}, {860, 300}, {860, 800}, {420, 800}}};
    const OCGuidanceAnalysis b = analyse(bottom_cut);
    ASSERT_TRUE(b.found);
    EXPECT_TRUE(b.cut[OC_EDGE_BOTTOM]);
    EXPECT_FALSE(b.cut[OC_EDGE_LEFT] || b.cut[OC_EDGE_RIGHT] || b.cut[OC_EDGE_TOP]);

    Scene slant; // the top edge farther away: shorter
    slant.page = Quad{{{500, 90}, {780, 90}, {900, 640}, {380, 640}}};
    const OCGuidanceAnalysis t = analyse(slant);
    ASSERT_TRUE(t.found);
    EXPECT_NEAR(t.tilt, 520.0 / 280.0, 0.1);

    Scene blurred;
    blurred.blur = 4;
    const OCGuidanceAnalysis bl = analyse(blurred);
    ASSERT_TRUE(bl.found);
    EXPECT_LT(bl.sharpness, 0.3f * sharp.sharpness);

    Scene glare;
    glare.glare_r = 60;
    const OCGuidanceAnalysis g = analyse(glare);
    ASSERT_TRUE(g.found);
    EXPECT_NEAR(g.glare, M_PI * 60 * 60 / (440.0 * 570), 0.01);

    Scene dim;
    dim.paper = 50;
    dim.table = 20;
    const OCGuidanceAnalysis d = analyse(dim);
    ASSERT_TRUE(d.found);
    EXPECT_LT(d.light, 0.22f);
}

// Nothing to find: a bare table, or a frame format the analysis does not read.
TEST(GuidanceAnalysis, NoPage)
{
    Scene bare;
    bare.paper = bare.table;
    EXPECT_FALSE(analyse(bare).found);
    const std::vector<uint8_t> f = frame(Scene{});
    EXPECT_FALSE(oc_guidance_analyse(f.data(), OC_PIXEL_FMT_UYVY, W, H, W).found);
    EXPECT_FALSE(oc_guidance_analyse(nullptr, OC_PIXEL_FMT_BGGR8, W, H, W).found);
}

// Edges as the user sees the preview, for each turn of the camera and with mirroring, as the
// barcode marks are turned.
TEST(GuidanceAnalysis, EdgesTurnWithThePreview)
{
    struct Case {
        int32_t rotation;
        bool mirrored;
        OCEdge raw;
        OCEdge seen;
    };
    const Case cases[] = {
        {0, false, OC_EDGE_LEFT, OC_EDGE_LEFT},    {0, true, OC_EDGE_LEFT, OC_EDGE_RIGHT},
        {90, false, OC_EDGE_TOP, OC_EDGE_LEFT},    {90, false, OC_EDGE_LEFT, OC_EDGE_BOTTOM},
        {180, false, OC_EDGE_TOP, OC_EDGE_BOTTOM}, {180, true, OC_EDGE_LEFT, OC_EDGE_LEFT},
        {270, false, OC_EDGE_TOP, OC_EDGE_RIGHT},  {270, false, OC_EDGE_LEFT, OC_EDGE_TOP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.rotation << (c.mirrored ? " mirrored " : " ") << c.raw);
        OCGuidanceAnalysis a{};
        a.cut[c.raw] = true;
        oc_guidance_turn_edges(&a, c.rotation, c.mirrored);
        for (int e = 0; e < OC_EDGE_COUNT; e++)
            EXPECT_EQ(a.cut[e], e == c.seen) << e;
    }
}

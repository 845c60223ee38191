#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hqx/HQ2x.h"

namespace {

// The magnifier's parameters as the session uses them.
std::vector<uint32_t> magnify(const std::vector<uint32_t> &image, uint32_t w, uint32_t h,
                              bool wrapX = false, bool wrapY = false)
{
    std::vector<uint32_t> out(4 * image.size(), 0xDEADBEEF);
    HQ2x hq;
    EXPECT_EQ(hq.resize(image.data(), w, h, out.data(), 64, 7, 6, 80, wrapX, wrapY), out.data());
    return out;
}

} // namespace

TEST(HQx, ColourConversionAndThresholds)
{
    // Greys have U = V = 128, so only Y differs between them.
    EXPECT_EQ(HQx::ARGBtoAYUV(0xFF646464), 0xFF648080u);
    EXPECT_EQ(HQx::ARGBtoAYUV(0x00000000), 0x00008080u);
    // Pure blue has the largest U and pure red the largest V; neither may wrap around.
    EXPECT_EQ(HQx::ARGBtoAYUV(0xFF0000FF), 0xFF1DFF6Bu);
    EXPECT_EQ(HQx::ARGBtoAYUV(0xFFFF0000), 0xFF4C54FFu);

    struct Case {
        uint32_t a, b;
        bool different;
    };
    const Case cases[] = {
        {0xFF646464, 0xFFA4A4A4, false}, // Y 100 and 164: exactly 64 apart
        {0xFF646464, 0xFFA5A5A5, true},  // 65 apart
        {0xFF646464, 0xAF646464, false}, // alpha exactly 80 apart
        {0xFF646464, 0xAE646464, true},  // 81
        {0xFF808080, 0xFF808090, true},  // blue +16: U 8 apart, Y and V 2: U decides
        {0xFF808080, 0xFF80808F, false}, // blue +15: U 7 apart
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.a << " " << c.b);
        EXPECT_EQ(HQx::isDifferent(c.a, c.b, 64, 7, 6, 80), c.different);
        EXPECT_EQ(HQx::isDifferent(c.b, c.a, 64, 7, 6, 80), c.different);
    }
}

TEST(HQ2x, SinglePixelBecomesFourEqualPixels)
{
    // All neighbours are the pixel itself: every blend of it gives it back, alpha included.
    for (uint32_t colour : {0xFF2E86C1u, 0x80123456u, 0x00000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(testing::Message() << std::hex << colour);
        EXPECT_EQ(magnify({colour}, 1, 1), std::vector<uint32_t>(4, colour));
    }
}

TEST(HQ2x, EdgesRepeatOrWrapAroundPerAxis)
{
    // Every pixel of a 4 x 3 image must see the same neighbourhood as the same pixel inside the
    // image bordered by one more pixel on each side, magnified as an inner pixel: the border
    // repeats the edge on an axis without wrapping and comes from the opposite edge with it.
    const int w = 4, h = 3;
    const uint32_t palette[] = {0xFF000000, 0xFFFFFFFF, 0xFFE53935, 0xFF1E3A8A};
    std::mt19937 rng(7);
    std::vector<uint32_t> image(w * h);
    for (uint32_t &p : image)
        p = palette[rng() % 4];

    std::vector<uint32_t> results[4];
    for (int wrap = 0; wrap < 4; wrap++) {
        const bool wrapX = (wrap & 1) != 0, wrapY = (wrap & 2) != 0;
        SCOPED_TRACE(testing::Message() << "wrapX " << wrapX << " wrapY " << wrapY);
        auto source = [](int i, int n, bool wraps) {
            return i < 0 ? (wraps ? n - 1 : 0) : i >= n ? (wraps ? 0 : n - 1) : i;
        };
        const int bw = w + 2, bh = h + 2;
        std::vector<uint32_t> bordered(bw * bh);
        for (int y = 0; y < bh; y++)
            for (int x = 0; x < bw; x++)
                bordered[y * bw + x] = image[source(y - 1, h, wrapY) * w + source(x - 1, w, wrapX)];

        results[wrap] = magnify(image, w, h, wrapX, wrapY);
        const std::vector<uint32_t> reference = magnify(bordered, bw, bh);
        for (int y = 0; y < 2 * h; y++)
            for (int x = 0; x < 2 * w; x++)
                ASSERT_EQ(results[wrap][y * 2 * w + x], reference[(y + 2) * 2 * bw + x + 2])
                    << "at " << x << "," << y;
    }
    // The image is one on which each setting makes a difference.
    for (int a = 0; a < 4; a++)
        for (int b = a + 1; b < 4; b++)
            EXPECT_NE(results[a], results[b]) << a << " vs " << b;
}

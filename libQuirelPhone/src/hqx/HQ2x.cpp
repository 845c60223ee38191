#include "HQ2x.h"

#include <cstddef>

#include "hq2x_table.h"

namespace {

constexpr uint32_t MASK_RB = 0x00FF00FF;
constexpr uint32_t MASK_G = 0x0000FF00;
constexpr uint32_t MASK_A = 0xFF000000;

// Red and blue are summed in one word, green and alpha (moved down a byte) in others; the
// weights add up to at most 16, so no channel spills into its neighbour.
inline uint32_t mix(const hq2x_table::Blend &b, const uint32_t *w)
{
    uint32_t rb = 0, g = 0, a = 0;
    for (int i = 0; i < 3; i++) {
        const uint32_t c = w[b.w[i]];
        rb += b.k[i] * (c & MASK_RB);
        g += b.k[i] * (c & MASK_G);
        a += b.k[i] * ((c & MASK_A) >> 8);
    }
    // The weights add up to a power of two, so the shift is the integer division by their sum.
    return ((rb >> b.shift) & MASK_RB) | ((g >> b.shift) & MASK_G) |
           (((a >> b.shift) << 8) & MASK_A);
}

// The neighbours a corner's test compares, by hq2x_table::Test.
constexpr int kTestPair[][2] = {{4, 4}, {3, 1}, {1, 5}, {5, 7}, {7, 3}};

} // namespace

uint32_t *HQ2x::resize(const uint32_t *image, uint32_t width, uint32_t height, uint32_t *output,
                       uint32_t trY, uint32_t trU, uint32_t trV, uint32_t trA, bool wrapX,
                       bool wrapY) const
{
    namespace tbl = hq2x_table;
    const size_t out_row = 2 * static_cast<size_t>(width);

    for (uint32_t y = 0; y < height; y++) {
        const uint32_t up = y > 0 ? y - 1 : (wrapY ? height - 1 : y);
        const uint32_t down = y + 1 < height ? y + 1 : (wrapY ? 0 : y);
        const uint32_t *rows[3] = {image + static_cast<size_t>(up) * width,
                                   image + static_cast<size_t>(y) * width,
                                   image + static_cast<size_t>(down) * width};
        uint32_t *out = output + 2 * static_cast<size_t>(y) * out_row;

        // The words and converted colours of the three columns around x, by row; moving one
        // pixel right shifts them and converts only the new right column.
        uint32_t w[9];
        uint32_t yuv[9];
        auto load_column = [&](size_t slot, uint32_t col) {
            for (size_t r = 0; r < 3; r++) {
                w[3 * r + slot] = rows[r][col];
                yuv[3 * r + slot] = ARGBtoAYUV(w[3 * r + slot]);
            }
        };

        for (uint32_t x = 0; x < width; x++) {
            const uint32_t right = x + 1 < width ? x + 1 : (wrapX ? 0 : x);
            if (x == 0) {
                load_column(0, wrapX ? width - 1 : 0);
                load_column(1, 0);
            } else {
                for (size_t r = 0; r < 3; r++) {
                    w[3 * r] = w[3 * r + 1];
                    yuv[3 * r] = yuv[3 * r + 1];
                    w[3 * r + 1] = w[3 * r + 2];
                    yuv[3 * r + 1] = yuv[3 * r + 2];
                }
            }
            load_column(2, right);

            auto different = [&](int i, int j) {
                return w[i] != w[j] && isDifferentAYUV(yuv[i], yuv[j], trY, trU, trV, trA);
            };
            static constexpr int kBitNeighbour[8] = {0, 1, 2, 3, 5, 6, 7, 8};
            unsigned pattern = 0;
            for (int bit = 0; bit < 8; bit++) {
                if (different(4, kBitNeighbour[bit]))
                    pattern |= 1u << bit;
            }

            const tbl::Item *items = tbl::kCases[pattern];
            uint32_t corner[4];
            for (int c = 0; c < 4; c++) {
                const tbl::Item &item = items[c];
                tbl::Rule rule = item.then_rule;
                if (item.test != tbl::NONE &&
                    !different(kTestPair[item.test][0], kTestPair[item.test][1]))
                    rule = item.else_rule;
                corner[c] = rule == tbl::CENTRE ? w[4] : mix(tbl::kBlends[rule][c], w);
            }
            const size_t ox = 2 * static_cast<size_t>(x);
            out[ox] = corner[tbl::TL];
            out[ox + 1] = corner[tbl::TR];
            out[out_row + ox] = corner[tbl::BL];
            out[out_row + ox + 1] = corner[tbl::BR];
        }
    }
    return output;
}

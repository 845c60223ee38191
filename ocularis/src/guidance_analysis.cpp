/*
 * Looks for a page in a raw 8-bit Bayer frame and measures how well it is placed, lit and focused.
 * The frame is averaged to a grey detail image of half its size, which is shrunk again for the
 * page search. Corners found there are scaled back to frame pixels and give the cut edges,
 * coverage and tilt. The page's mask is enlarged the other way, to the detail image, where light,
 * glare and sharpness are measured. oc_guidance_turn_edges is a separate, later step that renames
 * the cut edges for a turned or mirrored view.
 */
#include "guidance_analysis.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "page_finder.h"
#include "support/lept_ptr.h"

namespace {

// The page is searched at about this width; the finder is tuned for it.
constexpr int32_t kSearchWidth = 320;
// Grey at or above this is clipped: a reflection, not paper.
constexpr l_uint32 kClipped = 250;
// Sharpness is measured this far (in search pixels) inside the page's edge, which is sharp or
// blurred with the table rather than with the print.
constexpr l_int32 kEdgeClearance = 3;

// half_grey reads one byte per sample, so the packed 10-bit formats are refused.
bool is_bayer8(OCPixelFormat format)
{
    return format == OC_PIXEL_FMT_BGGR8 || format == OC_PIXEL_FMT_GBRG8 ||
           format == OC_PIXEL_FMT_GRBG8 || format == OC_PIXEL_FMT_RGGB8;
}

// Each 2x2 cell of the mosaic (one sample of every colour) averaged: grey at half size.
PIX *half_grey(const uint8_t *frame, int32_t width, int32_t height, size_t bytes_per_line)
{
    // An odd last column or row is dropped, because it has no complete cell.
    const l_int32 w = width / 2, h = height / 2;
    PIX *grey = pixCreate(w, h, 8);
    if (grey == nullptr)
        return nullptr;
    l_uint32 *data = pixGetData(grey);
    const l_int32 wpl = pixGetWpl(grey);
    for (l_int32 y = 0; y < h; y++) {
        const uint8_t *a = frame + size_t(2 * y) * bytes_per_line;
        const uint8_t *b = a + bytes_per_line;
        l_uint32 *line = data + y * wpl;
        for (l_int32 x = 0; x < w; x++) {
            const unsigned sum = a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1];
            // Adding 2 rounds to nearest: samples 10, 11, 12 and 13 sum to 46 and give 12. Four
            // samples of 255 still give 255.
            SET_DATA_BYTE(line, x, (sum + 2) / 4);
        }
    }
    return grey;
}

float side(const OCGuidanceAnalysis &a, int i, int j)
{
    return std::hypot(a.corners_x[i] - a.corners_x[j], a.corners_y[i] - a.corners_y[j]);
}

// Independent of the argument order and at least 1: 300 and 200 give 1.5 either way. A side of
// length 0 gives 100 instead of a division by zero.
float ratio(float p, float q)
{
    const float lo = std::min(p, q), hi = std::max(p, q);
    return lo > 0.0f ? hi / lo : 100.0f;
}

// Sharpness, light and glare of `grey` where `mask` (same size) is set; the whole image's mean
// grey as the light when the mask is null.
void measure(PIX *grey, PIX *mask, OCGuidanceAnalysis &a)
{
    const l_int32 w = pixGetWidth(grey), h = pixGetHeight(grey);
    const l_int32 wpl = pixGetWpl(grey);
    const l_uint32 *data = pixGetData(grey);
    const l_uint32 *mdata = mask != nullptr ? pixGetData(mask) : nullptr;
    const l_int32 mwpl = mask != nullptr ? pixGetWpl(mask) : 0;
    double n = 0, sum_grey = 0, clipped = 0;
    double m = 0, sum_lap = 0, sum_lap2 = 0;
    for (l_int32 y = 0; y < h; y++) {
        const l_uint32 *line = data + y * wpl;
        const l_uint32 *mline = mdata != nullptr ? mdata + y * mwpl : nullptr;
        for (l_int32 x = 0; x < w; x++) {
            if (mline != nullptr && !GET_DATA_BIT(mline, x))
                continue;
            const l_uint32 v = GET_DATA_BYTE(line, x);
            n += 1;
            sum_grey += v;
            clipped += v >= kClipped ? 1 : 0;
            // Pixels on the image border lack one of the four neighbours. They still count for
            // light and glare, just not for sharpness.
            if (mline == nullptr || x == 0 || y == 0 || x == w - 1 || y == h - 1)
                continue;
            // Zero on flat paper and on an even gradient, large at print edges: a grey of 60 among
            // neighbours of 200 gives 240 - 800 = -560.
            const double lap = 4.0 * v - GET_DATA_BYTE(line - wpl, x) -
                               GET_DATA_BYTE(line + wpl, x) - GET_DATA_BYTE(line, x - 1) -
                               GET_DATA_BYTE(line, x + 1);
            m += 1;
            sum_lap += lap;
            sum_lap2 += lap * lap;
        }
    }
    a.light = n > 0 ? static_cast<float>(sum_grey / n / 255.0) : 0.0f;
    // Glare and sharpness keep the caller's values when there is no page to measure.
    if (mask == nullptr)
        return;
    a.glare = n > 0 ? static_cast<float>(clipped / n) : 0.0f;
    if (m > 0) {
        const double mean = sum_lap / m;
        // Sharpness is the variance of the Laplacian, the mean of the squares minus the square of
        // the mean. Rounding can push that slightly below zero, hence the lower bound.
        a.sharpness = static_cast<float>(std::max(0.0, sum_lap2 / m - mean * mean));
    }
}

} // namespace

OCGuidanceAnalysis oc_guidance_analyse(const uint8_t *frame, OCPixelFormat format, int32_t width,
                                       int32_t height, size_t bytes_per_line)
{
    OCGuidanceAnalysis a{};
    a.frame_width = width;
    a.frame_height = height;
    a.tilt = 1.0f;
    // Unusable input returns the frame size, tilt 1 and zeros, with found false. Four pixels each
    // way leave a detail image of at least 2 x 2.
    if (frame == nullptr || !is_bayer8(format) || width < 4 || height < 4 ||
        bytes_per_line < static_cast<size_t>(width))
        return a;

    PixPtr detail{half_grey(frame, width, height, bytes_per_line)};
    if (!detail)
        return a;
    const l_int32 dw = pixGetWidth(detail.get());
    // Rounded to the nearest whole factor: a detail width of 640 gives 800 / 320 = 2, and 400
    // gives 560 / 320 = 1. A whole number lets the mask be enlarged later by plain pixel
    // repetition.
    const l_int32 factor = std::max(1, (dw + kSearchWidth / 2) / kSearchWidth);
    PixPtr search{factor == 1 ? pixCopy(nullptr, detail.get())
                              : pixScaleAreaMap(detail.get(), 1.0f / factor, 1.0f / factor)};
    if (!search)
        return a;

    PageRegion region;
    const PageOutline outline = find_page_outline(search.get(), &region);
    if (!outline.found) {
        // Without a page only the light is measured, over the whole image.
        measure(detail.get(), nullptr, a);
        return a;
    }
    a.found = true;
    a.confidence = outline.confidence;
    // Taken from the real image sizes, so this covers both the halving and the factor. A frame
    // 1280 wide searched at 320 gives 4.
    const float sx = static_cast<float>(width) / pixGetWidth(search.get());
    const float sy = static_cast<float>(height) / pixGetHeight(search.get());
    for (int i = 0; i < 4; i++) {
        a.corners_x[i] = outline.x[i] * sx;
        a.corners_y[i] = outline.y[i] * sy;
    }

    const float band_x = OC_GUIDANCE_EDGE_BAND * width;
    const float band_y = OC_GUIDANCE_EDGE_BAND * height;
    for (int i = 0; i < 4; i++) {
        // One corner inside the band is enough to mark an edge as cut, and a corner near the
        // frame's own corner marks two.
        a.cut[OC_EDGE_LEFT] |= a.corners_x[i] < band_x;
        a.cut[OC_EDGE_RIGHT] |= a.corners_x[i] > width - band_x;
        a.cut[OC_EDGE_TOP] |= a.corners_y[i] < band_y;
        a.cut[OC_EDGE_BOTTOM] |= a.corners_y[i] > height - band_y;
    }

    // Shoelace formula, giving twice the signed area, so the corners must run in order around the
    // page. For a 100 x 50 page the sum is 10000 in size, the area 5000, and the coverage of a 200
    // x 100 frame 0.25. The absolute value makes the direction irrelevant.
    double twice = 0.0;
    for (int i = 0; i < 4; i++) {
        const int j = (i + 1) % 4;
        twice += double(a.corners_x[i]) * a.corners_y[j] - double(a.corners_x[j]) * a.corners_y[i];
    }
    a.coverage = static_cast<float>(std::abs(twice) / 2.0 / (double(width) * height));
    // Compares opposite sides and keeps the worse pair. A page seen straight on gives 1, and the
    // value grows as perspective shortens one side.
    a.tilt = std::max(ratio(side(a, 0, 1), side(a, 3, 2)), ratio(side(a, 0, 3), side(a, 1, 2)));

    // The page's inside at the detail image's size.
    PixPtr inside{
        pixErodeBrick(nullptr, region.mask.get(), 2 * kEdgeClearance + 1, 2 * kEdgeClearance + 1)};
    // Each mask pixel becomes a factor x factor block, which may not match the detail image's size
    // exactly, since the search size was rounded.
    PixPtr big{inside ? (factor == 1 ? pixCopy(nullptr, inside.get())
                                     : pixExpandReplicate(inside.get(), factor))
                      : nullptr};
    PixPtr mask{big ? pixCreate(dw, pixGetHeight(detail.get()), 1) : nullptr};
    if (mask) {
        // pixRasterop clips to both images: surplus is cut off, and a strip the enlarged mask does
        // not reach stays 0, outside the page.
        pixRasterop(mask.get(), 0, 0, dw, pixGetHeight(detail.get()), PIX_SRC, big.get(), 0, 0);
        measure(detail.get(), mask.get(), a);
    }
    return a;
}

// Changes only the cut flags, in place; the corners stay in frame coordinates. Calling it twice
// turns the flags twice.
void oc_guidance_turn_edges(OCGuidanceAnalysis *analysis, int32_t rotation, bool mirrored)
{
    bool raw[OC_EDGE_COUNT];
    // The flags are exchanged in a ring, so they are read from a copy that the writes below cannot
    // disturb.
    std::copy(std::begin(analysis->cut), std::end(analysis->cut), raw);
    bool *view = analysis->cut;
    // Brings negative angles into range: -90 becomes 270. Angles between the quarter turns leave
    // the edges unturned.
    switch (((rotation % 360) + 360) % 360) {
    case 90:
        // A quarter turn counterclockwise: what touched the frame's top now touches the left of
        // the view.
        view[OC_EDGE_LEFT] = raw[OC_EDGE_TOP];
        view[OC_EDGE_BOTTOM] = raw[OC_EDGE_LEFT];
        view[OC_EDGE_TOP] = raw[OC_EDGE_RIGHT];
        view[OC_EDGE_RIGHT] = raw[OC_EDGE_BOTTOM];
        break;
    case 180:
        view[OC_EDGE_LEFT] = raw[OC_EDGE_RIGHT];
        view[OC_EDGE_RIGHT] = raw[OC_EDGE_LEFT];
        view[OC_EDGE_TOP] = raw[OC_EDGE_BOTTOM];
        view[OC_EDGE_BOTTOM] = raw[OC_EDGE_TOP];
        break;
    case 270:
        view[OC_EDGE_RIGHT] = raw[OC_EDGE_TOP];
        view[OC_EDGE_TOP] = raw[OC_EDGE_LEFT];
        view[OC_EDGE_LEFT] = raw[OC_EDGE_BOTTOM];
        view[OC_EDGE_BOTTOM] = raw[OC_EDGE_RIGHT];
        break;
    default:
        break;
    }
    // Mirroring follows the turn, so it swaps the view's left and right. At 90 degrees the frame's
    // top edge ends up on the right.
    if (mirrored)
        std::swap(view[OC_EDGE_LEFT], view[OC_EDGE_RIGHT]);
}

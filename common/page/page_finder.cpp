#include "page_finder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <allheaders.h>

namespace {

// A page smaller than this share of the photo is taken for something else on the table.
constexpr double kMinShare = 0.12;
// A region covering this much of the photo in both directions is the photo itself.
constexpr double kWholePhoto = 0.96;
// Paper must be clearly lighter than what lies around it.
constexpr double kMinContrast = 12.0;
constexpr double kPadding = 0.015;

double mean_grey(PIX *grey, PIX *mask, bool inside)
{
    PixPtr sel{inside ? pixCopy(nullptr, mask) : pixInvert(nullptr, mask)};
    l_float32 mean = 0.0f;
    if (pixGetAverageMasked(grey, sel.get(), 0, 0, 1, L_MEAN_ABSVAL, &mean) != 0)
        return -1.0;
    return mean;
}

PIX *reduced_grey(PIX *photo, float reduction)
{
    // A grey photo is reduced as it is; a copy of 5 MP costs more than the search itself.
    const bool is_grey = pixGetDepth(photo) == 8 && !pixGetColormap(photo);
    PixPtr grey8{is_grey ? nullptr : pixConvertTo8(photo, 0)};
    if (!is_grey && !grey8)
        return nullptr;
    PIX *src = is_grey ? photo : grey8.get();
    if (reduction >= 1.0f)
        return pixCopy(nullptr, src);
    return pixScaleAreaMap(src, reduction, reduction);
}

} // namespace

bool find_page_region(PIX *photo, float reduction, PageRegion &found)
{
    if (photo == nullptr || pixGetWidth(photo) < 64 || pixGetHeight(photo) < 64)
        return false;
    PixPtr grey{reduced_grey(photo, reduction)};
    if (!grey)
        return false;
    const l_int32 gw = pixGetWidth(grey.get());
    const l_int32 gh = pixGetHeight(grey.get());

    // Paper against table: a global Otsu split of the grey levels, which survives the uneven
    // light of a phone photo because the page is lighter than the table across the whole frame.
    PIX *dark = nullptr;
    if (pixOtsuAdaptiveThreshold(grey.get(), gw, gh, 0, 0, 0.0f, nullptr, &dark) != 0 || !dark)
        return false;
    PixPtr paper{pixInvert(nullptr, dark)};
    pixDestroy(&dark);

    // Close over the print, then cut thin bridges to light spots on the table.
    PixPtr closed{pixCloseSafeBrick(nullptr, paper.get(), 9, 9)};
    PixPtr solid{pixOpenBrick(nullptr, closed.get(), 15, 15)};
    if (!solid)
        return false;

    PIXA *parts = nullptr;
    BoxaPtr boxes{pixConnComp(solid.get(), &parts, 8)};
    PixaPtr components{parts};
    if (!boxes || boxaGetCount(boxes.get()) == 0)
        return false;
    NumaPtr counts{pixaCountPixels(components.get())};
    l_float32 largest = 0.0f;
    l_int32 index = 0;
    numaGetMax(counts.get(), &largest, &index);
    if (largest < kMinShare * gw * gh)
        return false;

    l_int32 bx, by, bw, bh;
    boxaGetBoxGeometry(boxes.get(), index, &bx, &by, &bw, &bh);
    if (bw >= kWholePhoto * gw && bh >= kWholePhoto * gh)
        return false;

    PixPtr mask{pixCreate(gw, gh, 1)};
    PixPtr component{pixaGetPix(components.get(), index, L_CLONE)};
    pixRasterop(mask.get(), bx, by, bw, bh, PIX_SRC, component.get(), 0, 0);
    // Pictures and dark headings inside the page are page too.
    PixPtr holes{pixHolesByFilling(mask.get(), 4)};
    if (holes)
        pixOr(mask.get(), mask.get(), holes.get());

    // The page region must stand out from the rest of the photo.
    const double inside = mean_grey(grey.get(), mask.get(), true);
    const double outside = mean_grey(grey.get(), mask.get(), false);
    if (inside < 0 || (outside >= 0 && inside - outside < kMinContrast))
        return false;

    found.grey = std::move(grey);
    found.mask = std::move(mask);
    found.x = bx;
    found.y = by;
    found.w = bw;
    found.h = bh;
    found.contrast = outside >= 0 ? inside - outside : inside;
    return true;
}

BOX *page_box_in_photo(PIX *foto, const PageRegion &f)
{
    const l_int32 w = pixGetWidth(foto);
    const l_int32 h = pixGetHeight(foto);
    const l_int32 pad_x = static_cast<l_int32>(kPadding * f.w * kPageSearchScale);
    const l_int32 pad_y = static_cast<l_int32>(kPadding * f.h * kPageSearchScale);
    const l_int32 x0 = std::max(0, f.x * kPageSearchScale - pad_x);
    const l_int32 y0 = std::max(0, f.y * kPageSearchScale - pad_y);
    const l_int32 x1 = std::min(w, (f.x + f.w) * kPageSearchScale + pad_x);
    const l_int32 y1 = std::min(h, (f.y + f.h) * kPageSearchScale + pad_y);
    return boxCreate(x0, y0, x1 - x0, y1 - y0);
}

BOX *buscarPagina(PIX *foto)
{
    PageRegion f;
    return find_page_region(foto, kPageSearchReduction, f) ? page_box_in_photo(foto, f) : nullptr;
}

namespace {

// A straight side of the outline: along = slope * across + offset, where "across" runs along
// the side (x for the top and bottom sides, y for the left and right ones).
struct Side {
    double slope = 0.0;
    double offset = 0.0;
    bool ok = false;
};

// Least-squares line through (t, v) pairs, refit once without the points farther than a pixel
// and a half, so that a notch or a lump on the page's edge does not tilt the side.
Side fit_side(const std::vector<std::array<double, 2>> &points)
{
    Side side;
    std::vector<bool> keep(points.size(), true);
    for (int pass = 0; pass < 2; pass++) {
        double n = 0, st = 0, sv = 0, stt = 0, stv = 0;
        for (size_t i = 0; i < points.size(); i++) {
            if (!keep[i])
                continue;
            const auto [t, v] = points[i];
            n += 1;
            st += t;
            sv += v;
            stt += t * t;
            stv += t * v;
        }
        const double det = n * stt - st * st;
        if (n < 4 || std::abs(det) < 1e-9)
            return side;
        side.slope = (n * stv - st * sv) / det;
        side.offset = (sv - side.slope * st) / n;
        side.ok = true;
        for (size_t i = 0; i < points.size(); i++)
            keep[i] = std::abs(points[i][1] - (side.slope * points[i][0] + side.offset)) <= 1.5;
    }
    return side;
}

// Where a horizontal side (y = a x + b) meets a vertical one (x = c y + d).
bool meet(const Side &horizontal, const Side &vertical, float &x, float &y)
{
    const double det = 1.0 - vertical.slope * horizontal.slope;
    if (!horizontal.ok || !vertical.ok || std::abs(det) < 1e-6)
        return false;
    const double px = (vertical.slope * horizontal.offset + vertical.offset) / det;
    x = static_cast<float>(px);
    y = static_cast<float>(horizontal.slope * px + horizontal.offset);
    return true;
}

double quad_area(const PageOutline &o)
{
    double twice = 0.0;
    for (int i = 0; i < 4; i++) {
        const int j = (i + 1) % 4;
        twice += double(o.x[i]) * o.y[j] - double(o.x[j]) * o.y[i];
    }
    return std::abs(twice) / 2.0;
}

// Paper this much lighter than the table (in grey levels) is found beyond doubt.
constexpr double kClearContrast = 32.0;
constexpr double kMinContrastForOutline = 12.0;
// Of each side, only its middle part is fit: the corners of the mask are rounded by the
// morphology of the search.
constexpr double kSideMargin = 0.12;

} // namespace

PageOutline find_page_outline(PIX *grey, PageRegion *region)
{
    PageOutline outline;
    PageRegion found;
    if (grey == nullptr || !find_page_region(grey, 1.0f, found))
        return outline;
    PIX *mask = found.mask.get();
    const l_int32 w = pixGetWidth(mask);
    const l_int32 h = pixGetHeight(mask);
    const l_int32 wpl = pixGetWpl(mask);
    const l_uint32 *data = pixGetData(mask);

    // Each column's first and last page row, each row's first and last page column, and the
    // points farthest along the diagonals: the corners, roughly.
    std::vector<l_int32> top(w, -1), bottom(w, -1), left(h, -1), right(h, -1);
    std::array<l_int32, 4> cx{}, cy{};
    l_int32 best_tl = INT32_MAX, best_br = INT32_MIN, best_tr = INT32_MIN, best_bl = INT32_MAX;
    double area = 0.0;
    for (l_int32 y = 0; y < h; y++) {
        const l_uint32 *line = data + y * wpl;
        for (l_int32 x = 0; x < w; x++) {
            if (!GET_DATA_BIT(line, x))
                continue;
            area += 1.0;
            if (top[x] < 0)
                top[x] = y;
            bottom[x] = y;
            if (left[y] < 0)
                left[y] = x;
            right[y] = x;
            if (x + y < best_tl)
                best_tl = x + y, cx[0] = x, cy[0] = y;
            if (x - y > best_tr)
                best_tr = x - y, cx[1] = x, cy[1] = y;
            if (x + y > best_br)
                best_br = x + y, cx[2] = x, cy[2] = y;
            if (x - y < best_bl)
                best_bl = x - y, cx[3] = x, cy[3] = y;
        }
    }
    if (area == 0.0)
        return outline;

    // Pixel edges: a page pixel's top and left edges lie at its row and column, its bottom and
    // right ones one further.
    auto fit_columns = [&](const std::vector<l_int32> &rows, int from, int to, double edge) {
        std::vector<std::array<double, 2>> points;
        const double span = std::abs(cx[to] - cx[from]);
        const l_int32 x0 = std::min(cx[from], cx[to]) + static_cast<l_int32>(kSideMargin * span);
        const l_int32 x1 = std::max(cx[from], cx[to]) - static_cast<l_int32>(kSideMargin * span);
        for (l_int32 x = x0; x <= x1; x++)
            if (rows[x] >= 0)
                points.push_back({x + 0.5, rows[x] + edge});
        return fit_side(points);
    };
    auto fit_rows = [&](const std::vector<l_int32> &cols, int from, int to, double edge) {
        std::vector<std::array<double, 2>> points;
        const double span = std::abs(cy[to] - cy[from]);
        const l_int32 y0 = std::min(cy[from], cy[to]) + static_cast<l_int32>(kSideMargin * span);
        const l_int32 y1 = std::max(cy[from], cy[to]) - static_cast<l_int32>(kSideMargin * span);
        for (l_int32 y = y0; y <= y1; y++)
            if (cols[y] >= 0)
                points.push_back({y + 0.5, cols[y] + edge});
        return fit_side(points);
    };
    const Side top_side = fit_columns(top, 0, 1, 0.0);
    const Side right_side = fit_rows(right, 1, 2, 1.0);
    const Side bottom_side = fit_columns(bottom, 3, 2, 1.0);
    const Side left_side = fit_rows(left, 0, 3, 0.0);
    const Side *horizontal[4] = {&top_side, &top_side, &bottom_side, &bottom_side};
    const Side *vertical[4] = {&left_side, &right_side, &right_side, &left_side};
    const float fallback_dx[4] = {0.0f, 1.0f, 1.0f, 0.0f};
    const float fallback_dy[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    for (int i = 0; i < 4; i++) {
        float x = 0.0f, y = 0.0f;
        if (!meet(*horizontal[i], *vertical[i], x, y) || std::abs(x - cx[i]) > 0.1f * w ||
            std::abs(y - cy[i]) > 0.1f * h) {
            // No clean side to fit: the extreme pixel itself.
            x = cx[i] + fallback_dx[i];
            y = cy[i] + fallback_dy[i];
        }
        outline.x[i] = std::clamp(x, 0.0f, static_cast<float>(w));
        outline.y[i] = std::clamp(y, 0.0f, static_cast<float>(h));
    }

    // Confidence: how clearly the paper stands out, times how well the quadrilateral covers the
    // region (a page with something lying on it, or two regions merged, fit it badly).
    const double contrast = std::clamp((found.contrast - kMinContrastForOutline) /
                                           (kClearContrast - kMinContrastForOutline),
                                       0.0, 1.0);
    const double quad = quad_area(outline);
    const double fill = quad > 0.0 ? area / quad : 0.0;
    const double shape = std::clamp(1.0 - 4.0 * std::abs(1.0 - fill), 0.0, 1.0);
    outline.found = true;
    outline.confidence = static_cast<float>(contrast * shape);
    if (region != nullptr)
        *region = std::move(found);
    return outline;
}

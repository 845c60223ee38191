#include "page_finder.h"

#include <algorithm>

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

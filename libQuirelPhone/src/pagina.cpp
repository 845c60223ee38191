#include "pagina.h"

#include <algorithm>

#include <allheaders.h>

#include "support/lept_ptr.h"

namespace {

// Working on a quarter-size grey copy keeps the search near 0.05 s on a 5 MP photo.
constexpr float kReduction = 0.25f;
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

} // namespace

BOX *buscarPagina(PIX *foto)
{
    if (foto == nullptr)
        return nullptr;
    const l_int32 w = pixGetWidth(foto);
    const l_int32 h = pixGetHeight(foto);
    if (w < 64 || h < 64)
        return nullptr;

    PixPtr grey8{pixConvertTo8(foto, 0)};
    if (!grey8)
        return nullptr;
    PixPtr grey{pixScaleAreaMap(grey8.get(), kReduction, kReduction)};
    grey8.reset();
    if (!grey)
        return nullptr;
    const l_int32 gw = pixGetWidth(grey.get());
    const l_int32 gh = pixGetHeight(grey.get());

    // Paper against table: a global Otsu split of the grey levels, which survives the uneven
    // light of a phone photo because the page is lighter than the table across the whole frame.
    PIX *dark = nullptr;
    if (pixOtsuAdaptiveThreshold(grey.get(), gw, gh, 0, 0, 0.0f, nullptr, &dark) != 0 || !dark)
        return nullptr;
    PixPtr paper{pixInvert(nullptr, dark)};
    pixDestroy(&dark);

    // Close over the print, then cut thin bridges to light spots on the table.
    PixPtr closed{pixCloseSafeBrick(nullptr, paper.get(), 9, 9)};
    PixPtr solid{pixOpenBrick(nullptr, closed.get(), 15, 15)};
    if (!solid)
        return nullptr;

    PIXA *parts = nullptr;
    BoxaPtr boxes{pixConnComp(solid.get(), &parts, 8)};
    PixaPtr components{parts};
    if (!boxes || boxaGetCount(boxes.get()) == 0)
        return nullptr;
    NumaPtr counts{pixaCountPixels(components.get())};
    l_float32 largest = 0.0f;
    l_int32 index = 0;
    numaGetMax(counts.get(), &largest, &index);
    if (largest < kMinShare * gw * gh)
        return nullptr;

    l_int32 bx, by, bw, bh;
    boxaGetBoxGeometry(boxes.get(), index, &bx, &by, &bw, &bh);
    if (bw >= kWholePhoto * gw && bh >= kWholePhoto * gh)
        return nullptr;

    // The page region must stand out from the rest of the photo.
    PixPtr mask{pixCreate(gw, gh, 1)};
    PixPtr component{pixaGetPix(components.get(), index, L_CLONE)};
    pixRasterop(mask.get(), bx, by, bw, bh, PIX_SRC, component.get(), 0, 0);
    const double inside = mean_grey(grey.get(), mask.get(), true);
    const double outside = mean_grey(grey.get(), mask.get(), false);
    if (inside < 0 || (outside >= 0 && inside - outside < kMinContrast))
        return nullptr;

    const double scale = 1.0 / kReduction;
    const l_int32 pad_x = static_cast<l_int32>(kPadding * bw * scale);
    const l_int32 pad_y = static_cast<l_int32>(kPadding * bh * scale);
    const l_int32 x0 = std::max(0, static_cast<l_int32>(bx * scale) - pad_x);
    const l_int32 y0 = std::max(0, static_cast<l_int32>(by * scale) - pad_y);
    const l_int32 x1 = std::min(w, static_cast<l_int32>((bx + bw) * scale) + pad_x);
    const l_int32 y1 = std::min(h, static_cast<l_int32>((by + bh) * scale) + pad_y);
    return boxCreate(x0, y0, x1 - x0, y1 - y0);
}

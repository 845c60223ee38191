#include "pagina.h"

#include <algorithm>

#include <allheaders.h>

#include "support/lept_ptr.h"
#include "support/trace.h"

namespace {

// Working on a quarter-size grey copy keeps the search near 0.05 s on a 5 MP photo.
constexpr float kReduction = 0.25f;
constexpr l_int32 kScale = 4;
// A page smaller than this share of the photo is taken for something else on the table.
constexpr double kMinShare = 0.12;
// A region covering this much of the photo in both directions is the photo itself.
constexpr double kWholePhoto = 0.96;
// Paper must be clearly lighter than what lies around it.
constexpr double kMinContrast = 12.0;
constexpr double kPadding = 0.015;
// The page mask is shrunk by this share of the page's width before what lies around the page is
// painted over, so that the page's edge goes too. Print keeps well clear of it (margins are
// several times wider).
constexpr double kMaskShrink = 0.008;

double mean_grey(PIX *grey, PIX *mask, bool inside)
{
    PixPtr sel{inside ? pixCopy(nullptr, mask) : pixInvert(nullptr, mask)};
    l_float32 mean = 0.0f;
    if (pixGetAverageMasked(grey, sel.get(), 0, 0, 1, L_MEAN_ABSVAL, &mean) != 0)
        return -1.0;
    return mean;
}

// The page as a solid region of a quarter-size copy of the photo, and its box there.
struct Found {
    PixPtr grey; // 8 bpp, quarter size: the photo
    PixPtr mask; // 1 bpp, quarter size: the page with its print filled in
    l_int32 x = 0, y = 0, w = 0, h = 0;
};

bool find(PIX *foto, Found &found)
{
    if (foto == nullptr || pixGetWidth(foto) < 64 || pixGetHeight(foto) < 64)
        return false;
    // A grey photo is reduced as it is; a copy of 5 MP costs more than the search itself.
    const bool is_grey = pixGetDepth(foto) == 8 && !pixGetColormap(foto);
    PixPtr grey8{is_grey ? nullptr : pixConvertTo8(foto, 0)};
    if (!is_grey && !grey8)
        return false;
    PixPtr grey{pixScaleAreaMap(is_grey ? foto : grey8.get(), kReduction, kReduction)};
    grey8.reset();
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
    return true;
}

BOX *full_size_box(PIX *foto, const Found &f)
{
    const l_int32 w = pixGetWidth(foto);
    const l_int32 h = pixGetHeight(foto);
    const l_int32 pad_x = static_cast<l_int32>(kPadding * f.w * kScale);
    const l_int32 pad_y = static_cast<l_int32>(kPadding * f.h * kScale);
    const l_int32 x0 = std::max(0, f.x * kScale - pad_x);
    const l_int32 y0 = std::max(0, f.y * kScale - pad_y);
    const l_int32 x1 = std::min(w, (f.x + f.w) * kScale + pad_x);
    const l_int32 y1 = std::min(h, (f.y + f.h) * kScale + pad_y);
    return boxCreate(x0, y0, x1 - x0, y1 - y0);
}

} // namespace

BOX *buscarPagina(PIX *foto)
{
    Found f;
    return find(foto, f) ? full_size_box(foto, f) : nullptr;
}

PIX *recortarPagina(PIX *foto, BOX **caja)
{
    Found f;
    if (!find(foto, f))
        return nullptr;
    BoxPtr box{full_size_box(foto, f)};
    PixPtr cropped{pixClipRectangle(foto, box.get(), nullptr)};
    if (!cropped)
        return nullptr;

    // What lies around the page takes the grey of the nearest paper, print closed away, so
    // that no edge is left where the page ends: binarised, the page's own edge would be a frame
    // that the layout analysis takes for a picture border and the skew search for text lines.
    const l_int32 shrink = 2 * static_cast<l_int32>(kMaskShrink * f.w) + 1;
    PixPtr inside{pixErodeBrick(nullptr, f.mask.get(), shrink, shrink)};
    PixPtr paper{pixCloseGray(f.grey.get(), 11, 11)};
    if (!inside || !paper)
        return nullptr;
    pixAddConstantGray(paper.get(), 1); // seeds must not be 0
    PixPtr seeds{pixCreate(pixGetWidth(paper.get()), pixGetHeight(paper.get()), 8)};
    pixCombineMasked(seeds.get(), paper.get(), inside.get());
    PixPtr spread{pixSeedspread(seeds.get(), 4)};
    PixPtr fill_big{spread ? pixExpandReplicate(spread.get(), kScale) : nullptr};
    PixPtr inside_big{pixExpandReplicate(inside.get(), kScale)};
    PixPtr fill{fill_big ? pixClipRectangle(fill_big.get(), box.get(), nullptr) : nullptr};
    PixPtr outside{inside_big ? pixClipRectangle(inside_big.get(), box.get(), nullptr) : nullptr};
    if (fill && outside && pixGetWidth(fill.get()) == pixGetWidth(cropped.get()) &&
        pixGetHeight(fill.get()) == pixGetHeight(cropped.get()) &&
        pixGetWidth(outside.get()) == pixGetWidth(cropped.get()) &&
        pixGetHeight(outside.get()) == pixGetHeight(cropped.get())) {
        pixInvert(outside.get(), outside.get());
        if (pixGetDepth(cropped.get()) == 32) {
            PixPtr fill32{pixConvert8To32(fill.get())};
            pixCombineMasked(cropped.get(), fill32.get(), outside.get());
        } else if (pixGetDepth(cropped.get()) == 8 && !pixGetColormap(cropped.get())) {
            pixCombineMasked(cropped.get(), fill.get(), outside.get());
        }
    }
    if (caja != nullptr)
        *caja = box.release();
    return cropped.release();
}

namespace {

// Paper this dark (at its lightest) is a photo taken in dim light: sensor noise is then a large
// share of the print's contrast.
constexpr float kDimPaper = 120.0f;
// Paper whose darkest parts are below this share of its lightest has a shadow or a strong
// light gradient over it.
constexpr float kUnevenShare = 0.78f;
// Target paper grey once the background is evened out.
constexpr l_int32 kPaperGrey = kGrisPapel;
// The global threshold's band on such a paper: below it thin strokes break up, above it the
// grain of a dim page comes through.
constexpr l_int32 kDimSplitMin = 150;
constexpr l_int32 kDimSplitMax = 170;

// Sauvola's local threshold in bands of this many rows. Each band's window sums take a fraction
// of the memory of a whole page's; on a 5 MP page those sums dominate the binarisation.
constexpr l_int32 kSauvolaBand = 256;
// Sauvola's window: 51 pixels wide, a few letters at the photo's resolution.
constexpr l_int32 kSauvolaHalfWindow = 25;

// Sauvola's binarisation of `grey` band by band. The bands overlap by the window, so the result
// is the page's own, bit for bit.
PIX *sauvola_bands(PIX *grey, l_float32 factor)
{
    const l_int32 bands = std::max(1, pixGetHeight(grey) / kSauvolaBand);
    PIX *ink = nullptr;
    if (pixSauvolaBinarizeTiled(grey, kSauvolaHalfWindow, factor, 1, bands, nullptr, &ink) != 0) {
        pixDestroy(&ink);
        return nullptr;
    }
    return ink;
}

PIX *grey_of(PIX *pix)
{
    if (pixGetDepth(pix) == 8 && !pixGetColormap(pix))
        return pixCopy(nullptr, pix);
    return pixConvertTo8(pix, 0);
}

// The page in grey, dim noise smoothed away and the paper brought to kPaperGrey tile by tile.
PIX *evened_grey(PIX *grey, const LuzPagina &luz)
{
    PixPtr work{luz.tenue() ? pixBlockconv(grey, 1, 1) : pixCopy(nullptr, grey)};
    if (!work)
        return nullptr;
    pixMultConstantGray(work.get(),
                        static_cast<float>(kPaperGrey) / std::max(luz.fondo_alto, 1.0f));
    PixPtr even{pixBackgroundNorm(work.get(), nullptr, nullptr, 10, 15, 60, 40, kPaperGrey, 2, 1)};
    return even ? even.release() : work.release();
}

// Dim or unevenly lit page, evened out (`src`): ink taken where Sauvola's local threshold and a
// global one both agree, so that the paper's grain, which the local threshold alone turns into
// speckle where the page is flat (and contrast normalisation would only amplify), stays white.
PIX *binarize_evened(PIX *src)
{
    PixPtr ink{sauvola_bands(src, 0.1f)};
    if (!ink)
        return nullptr;
    // The global threshold: Otsu's split between ink and paper of the evened-out page, kept in
    // the band where it parts print from grain on a paper at kPaperGrey.
    l_int32 split = kDimSplitMax;
    PIX *th = nullptr;
    if (pixOtsuAdaptiveThreshold(src, pixGetWidth(src), pixGetHeight(src), 0, 0, 0.0f, &th,
                                 nullptr) == 0 &&
        th != nullptr) {
        l_uint32 v = 0;
        pixGetPixel(th, 0, 0, &v);
        split = std::clamp(static_cast<l_int32>(v), kDimSplitMin, kDimSplitMax);
    }
    pixDestroy(&th);
    trace_out("Umbral global: %d\n", split);
    PixPtr global{pixThresholdToBinary(src, split)};
    if (global)
        pixAnd(ink.get(), ink.get(), global.get());
    return ink.release();
}

} // namespace

bool LuzPagina::tenue() const
{
    return fondo_alto < kDimPaper;
}

bool LuzPagina::desigual() const
{
    return fondo_bajo < kUnevenShare * fondo_alto;
}

LuzPagina medirLuz(PIX *pagina)
{
    LuzPagina luz;
    PixPtr grey{pagina ? grey_of(pagina) : nullptr};
    PixPtr small{grey ? pixScaleAreaMap(grey.get(), kReduction, kReduction) : nullptr};
    // At quarter size a closing of 11 pixels covers every letter and line gap of body text.
    PixPtr paper{small ? pixCloseGray(small.get(), 11, 11) : nullptr};
    NumaPtr hist{paper ? pixGetGrayHistogram(paper.get(), 1) : nullptr};
    if (!hist)
        return luz;
    numaHistogramGetValFromRank(hist.get(), 0.05f, &luz.fondo_bajo);
    numaHistogramGetValFromRank(hist.get(), 0.5f, &luz.fondo);
    numaHistogramGetValFromRank(hist.get(), 0.95f, &luz.fondo_alto);
    return luz;
}

PIX *binarizarPagina(PIX *pagina, PIX **gris)
{
    if (gris != nullptr)
        *gris = nullptr;
    if (pagina == nullptr)
        return nullptr;
    PixPtr grey{grey_of(pagina)};
    if (!grey)
        return nullptr;
    const LuzPagina luz = medirLuz(grey.get());
    trace_out("Luz de la pagina: fondo %.0f (%.0f..%.0f)%s%s\n", luz.fondo, luz.fondo_bajo,
              luz.fondo_alto, luz.tenue() ? " tenue" : "", luz.desigual() ? " desigual" : "");
    PixPtr even;
    if (gris != nullptr || luz.tenue() || luz.desigual())
        even.reset(evened_grey(grey.get(), luz));
    PixPtr ink;
    if (luz.tenue() || luz.desigual()) {
        if (even)
            ink.reset(binarize_evened(even.get()));
    } else {
        // An evenly lit page: the contrast evened out in tiles, then Sauvola's local threshold.
        PixPtr normed{pixContrastNorm(nullptr, grey.get(), 30, 30, 50, 5, 5)};
        if (normed)
            ink.reset(sauvola_bands(normed.get(), 0.3f));
    }
    if (!ink)
        return nullptr;
    // Specks of one or two pixels are noise at this resolution; the layout analysis would take a
    // field of them for a picture.
    l_int32 changed = 0;
    PixPtr clean{
        pixSelectBySize(ink.get(), 3, 3, 8, L_SELECT_IF_EITHER, L_SELECT_IF_GTE, &changed)};
    if (gris != nullptr)
        *gris = even.release();
    return clean ? clean.release() : ink.release();
}

namespace {

// A rule is a straight run of ink this long, as a share of the page's width: table lines and
// frames are far longer. Across, a letter's widest stroke is far shorter; down, a large-print
// heading's tallest letter stays below 0.05 (an A5 page's 24-point capitals).
constexpr double kRuleAcross = 0.04;
constexpr double kRuleDown = 0.08;
// How far a rule's blurred edge reaches beyond its binarised run, in pixels each way.
constexpr l_int32 kRuleEdge = 2;

} // namespace

PIX *reglasDePagina(PIX *pagina)
{
    if (pagina == nullptr || pixGetDepth(pagina) != 1)
        return nullptr;
    const l_int32 w = pixGetWidth(pagina);
    PixPtr across{pixOpenBrick(nullptr, pagina, std::max(2, static_cast<int>(kRuleAcross * w)), 1)};
    PixPtr down{pixOpenBrick(nullptr, pagina, 1, std::max(2, static_cast<int>(kRuleDown * w)))};
    if (!across || !down)
        return nullptr;
    pixOr(across.get(), across.get(), down.get());
    return pixDilateBrick(nullptr, across.get(), 2 * kRuleEdge + 1, 2 * kRuleEdge + 1);
}

namespace {

// How far around a piece's print its grey is kept, in pixels of the working page: the blurred
// edge of every stroke, not the print of a neighbouring line or column.
constexpr l_int32 kGreyReach = 7;

} // namespace

PIXA *piezasEnGris(PIXA *piezas, PIX *gris)
{
    if (piezas == nullptr || gris == nullptr || pixGetDepth(gris) != 8)
        return nullptr;
    const l_int32 n = pixaGetCount(piezas);
    PixaPtr out{pixaCreate(n)};
    for (l_int32 i = 0; i < n; i++) {
        PixPtr ink{pixaGetPix(piezas, i, L_CLONE)};
        BoxPtr box{pixaGetBox(piezas, i, L_COPY)};
        PixPtr piece{box ? pixClipRectangle(gris, box.get(), nullptr) : nullptr};
        PixPtr near{ink && pixGetDepth(ink.get()) == 1
                        ? pixDilateBrick(nullptr, ink.get(), kGreyReach, kGreyReach)
                        : nullptr};
        if (piece && near && pixGetWidth(piece.get()) == pixGetWidth(near.get()) &&
            pixGetHeight(piece.get()) == pixGetHeight(near.get())) {
            // Paper white, as recognition expects it (and the white border it is given).
            pixGammaTRC(piece.get(), piece.get(), 1.0f, 0, kPaperGrey);
            pixInvert(near.get(), near.get());
            pixSetMasked(piece.get(), near.get(), 255);
            pixaAddPix(out.get(), piece.get(), L_COPY);
        } else {
            pixaAddPix(out.get(), ink.get(), L_COPY);
        }
        if (box)
            pixaAddBox(out.get(), box.get(), L_COPY);
    }
    return out.release();
}

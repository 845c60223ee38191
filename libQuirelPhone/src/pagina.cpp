#include "pagina.h"

#include <algorithm>

#include <allheaders.h>

#include "support/lept_ptr.h"
#include "support/trace.h"

namespace {

// The page mask is shrunk by this share of the page's width before what lies around the page is
// painted over, so that the page's edge goes too. Print keeps well clear of it (margins are
// several times wider).
constexpr double kMaskShrink = 0.008;
constexpr l_int32 kScale = kPageSearchScale;
constexpr float kReduction = kPageSearchReduction;

} // namespace

PIX *recortarPagina(PIX *foto, BOX **caja)
{
    PageRegion f;
    if (!find_page_region(foto, kReduction, f))
        return nullptr;
    BoxPtr box{page_box_in_photo(foto, f)};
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

PIX *binarizarPagina(PIX *pagina, PIX **gris, LuzPagina *medida)
{
    if (gris != nullptr)
        *gris = nullptr;
    if (pagina == nullptr)
        return nullptr;
    PixPtr grey{grey_of(pagina)};
    if (!grey)
        return nullptr;
    const LuzPagina luz = medirLuz(grey.get());
    if (medida != nullptr)
        *medida = luz;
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
// Faint rules are sought in the evened grey page averaged over this many pixels along them:
constexpr l_int32 kFaintStep = 8;
// darker than this (the paper is at kPaperGrey; a dim page's rules, at 170 or so, come out of
// binarising as dashes),
constexpr l_int32 kFaintSplit = 185;
// with the rows this far away on both sides lighter by this much: a rule is a few pixels thick,
// a line of letters a dark band far thicker,
constexpr l_int32 kFaintReach = 6;
constexpr l_int32 kFaintRise = 12;
// and longer, as a share of the page's width, than a word or a number set in bold, whose feet
// and full stops average to a thin dark run along the line: a table's rules cross whole columns.
constexpr double kFaintLength = 0.1;
// A rule is also thin for its length: the bar of a large letter (an H's or a T's, with the stems
// it joins) is a run as long as a short rule on a page of large print, but only a few times
// longer than thick.
constexpr l_float32 kRuleSlender = 15.0f;
// How far apart a table's across and vertical rules may be and still meet, as a share of the
// page's width: the gap a binarised rule's broken end leaves.
constexpr double kTableReach = 0.005;

} // namespace

namespace {

// The tables among a page's rules: a long vertical rule (a column's edge) with at least two
// across rules that it crosses or meets, above and below; the table is the box of them all.
// Rules that frame a note or underline a heading meet no vertical rule; the page's running
// header and footer rules meet none either.
BOXA *tables_of(PIX *across, PIX *down, l_int32 reach)
{
    BoxaPtr verticals{pixConnComp(down, nullptr, 8)};
    BoxaPtr horizontals{pixConnComp(across, nullptr, 8)};
    if (!verticals || !horizontals)
        return nullptr;
    BoxaPtr found{boxaCreate(0)};
    for (l_int32 i = 0; i < boxaGetCount(verticals.get()); i++) {
        l_int32 vx, vy, vw, vh;
        boxaGetBoxGeometry(verticals.get(), i, &vx, &vy, &vw, &vh);
        BoxPtr table{boxCreate(vx, vy, vw, vh)};
        int crossing = 0;
        for (l_int32 j = 0; j < boxaGetCount(horizontals.get()); j++) {
            l_int32 hx, hy, hw, hh;
            boxaGetBoxGeometry(horizontals.get(), j, &hx, &hy, &hw, &hh);
            if (hx > vx + vw + reach || hx + hw < vx - reach || hy + hh < vy - reach ||
                hy > vy + vh + reach)
                continue;
            crossing++;
            BoxPtr rule{boxaGetBox(horizontals.get(), j, L_CLONE)};
            BoxPtr grown{boxBoundingRegion(table.get(), rule.get())};
            table = std::move(grown);
        }
        if (crossing >= 2)
            boxaAddBox(found.get(), table.get(), L_COPY);
    }
    // A table with several columns has several vertical rules: one box.
    return boxaCombineOverlaps(found.get(), nullptr);
}

// `grey` (8 bpp) averaged over runs of `step` pixels along each row: one pixel a run.
PIX *mean_along_rows(PIX *grey, l_int32 step)
{
    const l_int32 w = pixGetWidth(grey) / step, h = pixGetHeight(grey);
    PIX *out = w > 0 ? pixCreate(w, h, 8) : nullptr;
    if (out == nullptr)
        return nullptr;
    const l_int32 wpl_in = pixGetWpl(grey), wpl_out = pixGetWpl(out);
    const l_uint32 *in = pixGetData(grey);
    l_uint32 *dst = pixGetData(out);
    for (l_int32 y = 0; y < h; y++) {
        const l_uint32 *row = in + y * wpl_in;
        l_uint32 *line = dst + y * wpl_out;
        for (l_int32 x = 0; x < w; x++) {
            l_uint32 sum = 0;
            for (l_int32 i = 0; i < step; i++)
                sum += GET_DATA_BYTE(row, x * step + i);
            SET_DATA_BYTE(line, x, (sum + step / 2) / step);
        }
    }
    return out;
}

// Faint rules, in grey: a rule lighter than the print (a dim page's, or a pale one) comes out of
// binarising in dashes, and no run of it is long enough to be taken. Averaged along its length
// it stays darker than the paper over its whole run, where noise averages away, and it is a
// ridge: the paper a few rows above and below it is lighter. A line of text, averaged so, is a
// dark band as tall as its letters, with no such ridge.
PIX *faint_rules(PIX *gris, double length, bool vertical)
{
    PixPtr grey{vertical ? pixRotateOrth(gris, 1) : pixClone(gris)};
    if (!grey)
        return nullptr;
    PixPtr along{mean_along_rows(grey.get(), kFaintStep)};
    if (!along)
        return nullptr;
    PixPtr ridge{pixThresholdToBinary(along.get(), kFaintSplit)};
    if (!ridge)
        return nullptr;
    // The rows kFaintReach above and below, each lighter than the row itself by kFaintRise.
    for (l_int32 dy : {kFaintReach, -kFaintReach}) {
        PixPtr side{pixTranslate(nullptr, along.get(), 0, dy, L_BRING_IN_WHITE)};
        PixPtr lighter{side ? pixSubtractGray(nullptr, side.get(), along.get()) : nullptr};
        PixPtr flat{lighter ? pixThresholdToBinary(lighter.get(), kFaintRise) : nullptr};
        if (!flat)
            return nullptr;
        pixSubtract(ridge.get(), ridge.get(), flat.get());
    }
    const l_int32 run = std::max(2, static_cast<l_int32>(length / kFaintStep));
    PixPtr rules{pixOpenBrick(nullptr, ridge.get(), run, 1)};
    PixPtr wide{rules ? pixScaleBySampling(rules.get(), static_cast<float>(kFaintStep), 1.0f)
                      : nullptr};
    PixPtr sized{wide ? pixCreate(pixGetWidth(grey.get()), pixGetHeight(grey.get()), 1) : nullptr};
    if (!sized)
        return nullptr;
    pixRasterop(sized.get(), 0, 0, pixGetWidth(wide.get()), pixGetHeight(wide.get()), PIX_SRC,
                wide.get(), 0, 0);
    return vertical ? pixRotateOrth(sized.get(), 3) : sized.release();
}

} // namespace

PIX *reglasDePagina(PIX *pagina, BOXA **tablas, PIX *gris)
{
    if (tablas != nullptr)
        *tablas = nullptr;
    if (pagina == nullptr || pixGetDepth(pagina) != 1)
        return nullptr;
    const l_int32 w = pixGetWidth(pagina);
    // Composite bricks: a quarter of the plain bricks' time at these lengths, the same rules.
    PixPtr across{
        pixOpenCompBrick(nullptr, pagina, std::max(2, static_cast<int>(kRuleAcross * w)), 1)};
    PixPtr down{pixOpenCompBrick(nullptr, pagina, 1, std::max(2, static_cast<int>(kRuleDown * w)))};
    if (!across || !down)
        return nullptr;
    if (gris != nullptr && pixGetDepth(gris) == 8 && pixGetWidth(gris) == w &&
        pixGetHeight(gris) == pixGetHeight(pagina)) {
        PixPtr faint_across{faint_rules(gris, kFaintLength * w, false)};
        PixPtr faint_down{faint_rules(gris, kFaintLength * w, true)};
        if (faint_across)
            pixOr(across.get(), across.get(), faint_across.get());
        if (faint_down)
            pixOr(down.get(), down.get(), faint_down.get());
    }
    l_int32 changed = 0;
    PixPtr long_across{
        pixSelectByWidthHeightRatio(across.get(), kRuleSlender, 8, L_SELECT_IF_GTE, &changed)};
    PixPtr long_down{
        pixSelectByWidthHeightRatio(down.get(), 1.0f / kRuleSlender, 8, L_SELECT_IF_LTE, &changed)};
    if (!long_across || !long_down)
        return nullptr;
    if (tablas != nullptr)
        *tablas =
            tables_of(long_across.get(), long_down.get(), static_cast<l_int32>(kTableReach * w));
    pixOr(long_across.get(), long_across.get(), long_down.get());
    return pixDilateBrick(nullptr, long_across.get(), 2 * kRuleEdge + 1, 2 * kRuleEdge + 1);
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
            pixCopyText(piece.get(), ink.get());
            pixaAddPix(out.get(), piece.get(), L_COPY);
        } else {
            pixaAddPix(out.get(), ink.get(), L_COPY);
        }
        if (box)
            pixaAddBox(out.get(), box.get(), L_COPY);
    }
    return out.release();
}

#include "lineas.h"

#include <algorithm>
#include <vector>

#include <allheaders.h>

#include "support/lept_ptr.h"
#include "support/trace.h"

namespace {

// The lines are modelled on the page at half size: the model is the same (the lines are several
// pixels tall and bend over hundreds), in a tenth of the time of a model made at full size.
constexpr l_int32 kReduction = 2;
// Points of the model along each line, this many pixels apart on the half-size page.
constexpr l_int32 kSampling = 15;
// Fewer lines than this make no model: a short page has little to bend and little to go wrong.
constexpr l_int32 kMinLines = 8;
// How far a model point may lie from the line it belongs to, in pixels of the half-size page.
constexpr l_int32 kMaxDistance = 30;

// The model's vertical disparity, row by row of the page, from its samples on the half-size page:
// spread between the samples by linear interpolation, past the last ones by their slope, brought
// to the page's own size and rounded to whole pixels. (Spread over a whole page at once, as a
// float a pixel, it would take far more memory and time than the pages it moves.)
class Disparidad
{
public:
    explicit Disparidad(FPIX *sampled) : samples(sampled) { fpixGetDimensions(sampled, &nx, &ny); }
    bool usable() const { return nx >= 2 && ny >= 2; }
    // The row `y`'s shifts, `w` of them, into `out`.
    void row(l_int32 y, l_int32 w, std::vector<l_int32> &out)
    {
        const float *data = fpixGetData(samples);
        const l_int32 wpl = fpixGetWpl(samples);
        const l_int32 j = std::min(y / kStep, ny - 2);
        const float fy = static_cast<float>(y - j * kStep) / kStep;
        column.resize(static_cast<size_t>(nx));
        for (l_int32 i = 0; i < nx; i++) {
            const float a = data[j * wpl + i], b = data[(j + 1) * wpl + i];
            column[static_cast<size_t>(i)] = (a + (b - a) * fy) * kReduction;
        }
        out.resize(static_cast<size_t>(w));
        for (l_int32 x = 0; x < w; x++) {
            const l_int32 i = std::min(x / kStep, nx - 2);
            const float fx = static_cast<float>(x - i * kStep) / kStep;
            const float a = column[static_cast<size_t>(i)];
            const float b = column[static_cast<size_t>(i) + 1];
            const float v = a + (b - a) * fx;
            out[static_cast<size_t>(x)] = static_cast<l_int32>(v >= 0.0f ? v + 0.5f : v - 0.5f);
        }
    }

private:
    static constexpr l_int32 kStep = kSampling * kReduction; // on the page itself
    FPIX *samples;
    l_int32 nx = 0, ny = 0;
    std::vector<float> column; // the samples' column values on the current row
};

// The 1 bpp `pagina` and, when not null, the 8 bpp `gris` of its size, every pixel moved up or
// down by the disparity at its place, each row's disparity found once for both; what comes in
// from beyond the page is paper. Into `out_pagina` and `out_gris`.
bool moved(PIX *pagina, PIX *gris, Disparidad &disparidad, PixPtr &out_pagina, PixPtr &out_gris)
{
    const l_int32 w = pixGetWidth(pagina), h = pixGetHeight(pagina);
    out_pagina.reset(pixCreateTemplate(pagina));
    if (gris != nullptr) {
        out_gris.reset(pixCreateTemplate(gris));
        if (out_gris)
            pixSetAll(out_gris.get());
    }
    if (!out_pagina || (gris != nullptr && !out_gris))
        return false;
    const l_uint32 *bits = pixGetData(pagina);
    l_uint32 *bits_out = pixGetData(out_pagina.get());
    const l_int32 wpl = pixGetWpl(pagina);
    const l_uint32 *grey = gris != nullptr ? pixGetData(gris) : nullptr;
    l_uint32 *grey_out = gris != nullptr ? pixGetData(out_gris.get()) : nullptr;
    const l_int32 grey_wpl = gris != nullptr ? pixGetWpl(gris) : 0;
    std::vector<l_int32> shift;
    for (l_int32 y = 0; y < h; y++) {
        disparidad.row(y, w, shift);
        l_uint32 *line = bits_out + y * wpl;
        l_uint32 *grey_line = grey_out != nullptr ? grey_out + y * grey_wpl : nullptr;
        for (l_int32 x = 0; x < w; x++) {
            const l_int32 from = y - shift[static_cast<size_t>(x)];
            if (from < 0 || from >= h)
                continue;
            if (GET_DATA_BIT(bits + from * wpl, x))
                SET_DATA_BIT(line, x);
            if (grey_line != nullptr)
                SET_DATA_BYTE(grey_line, x, GET_DATA_BYTE(grey + from * grey_wpl, x));
        }
    }
    return true;
}

} // namespace

PIX *enderezarLineas(PIX *pagina, PIX **gris)
{
    if (pagina == nullptr || pixGetDepth(pagina) != 1)
        return nullptr;
    PixPtr half{pixReduceRankBinary2(pagina, 1, nullptr)};
    DewarpaPtr dewa{dewarpaCreate(1, kSampling, 1, kMinLines, kMaxDistance)};
    if (!half || !dewa)
        return nullptr;
    // Lines level and straight are the gain; moving them sideways would also move the columns'
    // left edges, which a photo keeps square enough.
    dewarpaUseBothArrays(dewa.get(), 0);
    // Columns side by side have lines of their own: no single model fits both.
    dewarpaSetCheckColumns(dewa.get(), 1);
    L_DEWARP *dew = dewarpCreate(half.get(), 0);
    if (dew == nullptr)
        return nullptr;
    dewarpaInsertDewarp(dewa.get(), dew); // the array owns the model now
    {
        // The model's making reports each of its steps: not news for the reader's trace.
        const l_int32 before = setMsgSeverity(L_SEVERITY_WARNING);
        dewarpBuildPageModel(dew, nullptr);
        setMsgSeverity(before);
    }
    l_int32 vertical = 0;
    dewarpaModelStatus(dewa.get(), 0, &vertical, nullptr);
    Disparidad disparidad{dew->sampvdispar};
    if (vertical == 0 || dew->sampvdispar == nullptr || !disparidad.usable()) {
        trace_out("Lineas: sin modelo\n");
        return nullptr;
    }
    trace_out("Lineas: modelo de %d lineas\n", dew->nlines);
    PIX *grey = gris != nullptr && *gris != nullptr && pixGetDepth(*gris) == 8 &&
                        pixGetWidth(*gris) == pixGetWidth(pagina) &&
                        pixGetHeight(*gris) == pixGetHeight(pagina)
                    ? *gris
                    : nullptr;
    PixPtr out, grey_out;
    if (!moved(pagina, grey, disparidad, out, grey_out))
        return nullptr;
    if (grey_out) {
        pixDestroy(gris);
        *gris = grey_out.release();
    }
    return out.release();
}

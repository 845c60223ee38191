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

// The model's vertical disparity at every pixel of a row of the page, from its samples on the
// half-size page: spread between the samples by linear interpolation, past the last ones by
// their slope, and brought to the page's own size. (Spread over a whole page at once, as a
// float a pixel, it would take far more memory and time than the pages it moves.)
class Disparidad
{
public:
    explicit Disparidad(FPIX *sampled) : samples(sampled) { fpixGetDimensions(sampled, &nx, &ny); }
    bool usable() const { return nx >= 2 && ny >= 2; }
    // The row `y`'s disparities, `w` of them, into `out`.
    void row(l_int32 y, l_int32 w, std::vector<float> &out) const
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
            out[static_cast<size_t>(x)] = a + (b - a) * fx;
        }
    }

private:
    static constexpr l_int32 kStep = kSampling * kReduction; // on the page itself
    FPIX *samples;
    l_int32 nx = 0, ny = 0;
    mutable std::vector<float> column;
};

l_int32 rounded(float v)
{
    return static_cast<l_int32>(v >= 0.0f ? v + 0.5f : v - 0.5f);
}

// `pix` (1 or 8 bpp) with every pixel moved up or down by the disparity at its place; what comes
// in from beyond the page is paper.
PIX *moved(PIX *pix, const Disparidad &disparidad)
{
    const l_int32 w = pixGetWidth(pix), h = pixGetHeight(pix), d = pixGetDepth(pix);
    PixPtr out{pixCreateTemplate(pix)};
    if (!out)
        return nullptr;
    if (d == 8)
        pixSetAll(out.get());
    const l_uint32 *src = pixGetData(pix);
    l_uint32 *dst = pixGetData(out.get());
    const l_int32 wpl = pixGetWpl(pix);
    std::vector<float> shift;
    for (l_int32 y = 0; y < h; y++) {
        disparidad.row(y, w, shift);
        l_uint32 *line = dst + y * wpl;
        for (l_int32 x = 0; x < w; x++) {
            const l_int32 from = y - rounded(shift[static_cast<size_t>(x)]);
            if (from < 0 || from >= h)
                continue;
            const l_uint32 *source = src + from * wpl;
            if (d == 8)
                SET_DATA_BYTE(line, x, GET_DATA_BYTE(source, x));
            else if (GET_DATA_BIT(source, x))
                SET_DATA_BIT(line, x);
        }
    }
    return out.release();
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
    const Disparidad disparidad{dew->sampvdispar};
    if (vertical == 0 || dew->sampvdispar == nullptr || !disparidad.usable()) {
        trace_out("Lineas: sin modelo\n");
        return nullptr;
    }
    trace_out("Lineas: modelo de %d lineas\n", dew->nlines);
    PixPtr out{moved(pagina, disparidad)};
    if (!out)
        return nullptr;
    if (gris != nullptr && *gris != nullptr && pixGetDepth(*gris) == 8 &&
        pixGetWidth(*gris) == pixGetWidth(pagina) && pixGetHeight(*gris) == pixGetHeight(pagina)) {
        if (PIX *grey = moved(*gris, disparidad)) {
            pixDestroy(gris);
            *gris = grey;
        }
    }
    return out.release();
}

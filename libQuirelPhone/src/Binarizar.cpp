/*
 * Turns a page image into black and white by one of two methods. The input is first brought to 8
 * bits per pixel in a private copy, which the chosen method then normalises and thresholds.
 * Failures come back as null, and the caller owns a returned image.
 */
#include "Binarizar.h"

#include "support/lept_ptr.h"
#include "support/trace.h"

// 163 gives 163 + trunc(-31.8) = 132.
int32_t otsu_pulled_threshold(int32_t val)
{
    return val + static_cast<int32_t>((110 - val) * 0.6);
}

Binarizacion::Binarizacion()
{
    trace_out("Iniciando Binarizar\n");
}

Binarizacion::~Binarizacion() = default;

PIX *Binarizacion::binarizar(PIX *pixs, int32_t algoritmo)
{
    PixPtr pixg;
    if (pixGetDepth(pixs) == 8) {
        // A real copy is needed because otsuAdap overwrites its input.
        pixg.reset(pixCopy(nullptr, pixs));
        if (!pixg)
            return static_cast<PIX *>(
                ERROR_PTR("Error: pixClone", "Binarizacion:binarizar", nullptr));
    } else {
        pixg.reset(pixConvertTo8(pixs, 0));
        if (!pixg)
            return static_cast<PIX *>(
                ERROR_PTR("Error: pixConvertTo8", "Binarizacion:binarizar", nullptr));
    }

    switch (algoritmo) {
    case 0:
        return sauvola(pixg.get());
    case 1:
        return otsuAdap(pixg.get());
    default:
        return nullptr;
    }
}

PIX *Binarizacion::sauvola(PIX *pixg)
{
    trace_out("Soy Sauvola!!!\n");
    PixPtr pixg2{pixContrastNorm(nullptr, pixg, 30, 30, 50, 5, 5)};
    PIX *pixd = nullptr;
    if (!pixg2 || pixSauvolaBinarizeTiled(pixg2.get(), 25, 0.3f, 1, 1, nullptr, &pixd) != 0 ||
        pixd == nullptr) {
        // Frees a result left by a partial failure; a null pointer is accepted.
        pixDestroy(&pixd);
        return static_cast<PIX *>(
            ERROR_PTR("Error: pixSauvolaBinarizeTiled", "Binarizacion:sauvola", nullptr));
    }
    return pixd;
}

PIX *Binarizacion::otsuAdap(PIX *pixg)
{
    const l_int32 w = pixGetWidth(pixg);
    const l_int32 h = pixGetHeight(pixg);
    PIX *th = nullptr;
    // Tiles as large as the image make a single tile, so the threshold sits in pixel (0, 0).
    if (pixOtsuAdaptiveThreshold(pixg, w, h, 0, 0, 0.0f, &th, nullptr) != 0 || th == nullptr) {
        pixDestroy(&th);
        return static_cast<PIX *>(
            ERROR_PTR("Error: pixOtsuAdaptiveThreshold", "Binarizacion:otsuAdap", nullptr));
    }
    PixPtr pixth{th};
    l_uint32 val = 0;
    pixGetPixel(pixth.get(), 0, 0, &val);
    const l_int32 newval = otsu_pulled_threshold(static_cast<l_int32>(val));

    // The threshold was measured before this step changes the greys.
    pixContrastNorm(pixg, pixg, 50, 50, 130, 2, 2);
    PixPtr pixg2{pixBackgroundNorm(pixg, nullptr, nullptr, 20, 20, 70, 40, 200, 2, 2)};
    if (!pixg2)
        return nullptr;
    return pixThresholdToBinary(pixg2.get(), newval);
}

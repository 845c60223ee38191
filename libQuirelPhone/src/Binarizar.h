// Page binarisation for phone photographs. Reentrant: no state.
#pragma once

#include <cstdint>

struct Pix;
typedef struct Pix PIX;

// The Otsu threshold `val` pulled six tenths of the way towards 110 (truncated towards zero):
// phone photos of paper are lit unevenly, and a fixed pull keeps faint print as ink.
int32_t otsu_pulled_threshold(int32_t val);

class Binarizacion
{
public:
    Binarizacion();
    Binarizacion(const Binarizacion &) {}
    virtual ~Binarizacion();

    // A new 1 bpp image (ink set) of `pixs` by method `algoritmo` (0 Sauvola, 1 adaptive Otsu),
    // or null. `pixs` is left untouched.
    PIX *binarizar(PIX *pixs, int32_t algoritmo);
    // Contrast normalisation then Sauvola thresholding of an 8 bpp image.
    PIX *sauvola(PIX *pixg);
    // Global Otsu threshold pulled towards 110 after contrast and background normalisation.
    // Normalises `pixg` in place.
    PIX *otsuAdap(PIX *pixg);
};

// Text blocks of a binarised page from Leptonica's morphology alone (no Tesseract): halftone
// mask, text-line mask, solid text-block mask. Thread-bound: one thread at a time per object.
#pragma once

#include <cstdint>

struct Pix;
typedef struct Pix PIX;
struct Boxa;
typedef struct Boxa BOXA;

class Segmentacion
{
public:
    Segmentacion();
    Segmentacion(const Segmentacion &) = delete;
    Segmentacion &operator=(const Segmentacion &) = delete;
    // Releases nothing: bloques and pixtb belong to destroy().
    virtual ~Segmentacion();

    // Finds the text blocks of the 1 bpp page `bin` (left unchanged) into bloques and pixtb.
    // Always 0.
    int32_t detectBloques(PIX *bin);
    // New copies, owned by the caller.
    BOXA *getBloques();
    PIX *getSegImage();
    // A new text-block mask from the text-line mask `pixs` cut apart along the vertical
    // white-space mask `pixvws`, or null on bad input. `debug` is not used.
    PIX *encontra_bloques(PIX *pixs, PIX *pixvws, int32_t debug);
    void destroy();

    BOXA *bloques = nullptr;
    PIX *pixtb = nullptr;
    bool usado;
};

// Page tools: scaling to the working size and the reading order of the layout's text blocks.
// Thread-bound: one thread at a time per object.
#pragma once

#include <cstdint>

#include <tesseract/publictypes.h>

struct Pix;
typedef struct Pix PIX;
struct Pixa;
typedef struct Pixa PIXA;

namespace tesseract {
class PageIterator;
}

class Herramienta
{
public:
    static constexpr double MAX_w = 2560.0;
    static constexpr double MAX_h = 3620.0;

    Herramienta();
    Herramienta(const Herramienta &);
    virtual ~Herramienta();

    // A new copy of `pixs` scaled, aspect kept, to fit MAX_w x MAX_h. Updates sizeW and sizeH.
    PIX *resize(PIX *pixs);
    // Text pieces in reading order: kept blocks whole when small, cut into strips of three
    // text lines when they cover a tenth of `area` or more. The iterator stays the caller's.
    PIXA *getOrden(tesseract::PageIterator *it, tesseract::PageIteratorLevel level, int32_t area);

    int32_t limMin;
    int32_t medGlob = 0;
    int32_t sizeW = 0;
    int32_t sizeH = 0;
};

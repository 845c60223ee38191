/*
 * Estimates letter size by boxing the image's connected components, keeping the heights of those
 * shaped like letters and taking their median and minimum.
 */
#include "tamano_letra.h"

#include <allheaders.h>

#include "support/lept_ptr.h"

bool tamano_letra(PIX *pixs, int32_t min_height, float &media, float &min)
{
    BoxaPtr comps{pixConnComp(pixs, nullptr, 8)};
    if (!comps)
        return false;
    NumaPtr heights{numaCreate(0)};
    const l_int32 n = boxaGetCount(comps.get());
    // With `min_height` 5, a box 30 wide and 20 high (1.5) counts; one 40 by 20 (exactly 2.0) does
    // not.
    for (l_int32 i = 0; i < n; i++) {
        l_int32 w = 0, h = 0;
        boxaGetBoxGeometry(comps.get(), i, nullptr, nullptr, &w, &h);
        // Wide components are rules or letters run together, not single characters.
        if (h > min_height && static_cast<double>(w) / static_cast<double>(h) < 2.0)
            numaAddNumber(heights.get(), static_cast<l_float32>(h));
    }
    // An empty array has no median or minimum to ask for.
    if (numaGetCount(heights.get()) > 0) {
        estNuma(heights.get(), media, min);
    } else {
        media = 0;
        min = 0;
    }
    return true;
}

void estNuma(NUMA *numa, float &media, float &min)
{
    numaGetMedian(numa, &media);
    numaGetMin(numa, &min, nullptr);
}

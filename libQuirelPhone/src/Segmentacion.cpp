#include "Segmentacion.h"

#include <ctime>
#include <sstream>

#include <allheaders.h>

#include "support/lept_ptr.h"
#include "support/trace.h"

Segmentacion::Segmentacion() : usado(false)
{
    trace_out("Iniciando segementacion\n");
}

Segmentacion::~Segmentacion()
{
    if (usado)
        trace_out("Entre\n");
}

int32_t Segmentacion::detectBloques(PIX *bin)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    usado = true;
    trace_out("Detectando bloques... (Segmentando)\n");

    // Everything is worked out at a quarter of the resolution: an output pixel is set when any
    // of its sixteen source pixels is, so thin print survives the reduction.
    PixPtr reduced{pixReduceRankBinaryCascade(bin, 1, 1, 0, 0)};
    PIX *text = nullptr;
    l_int32 htfound = 0;
    PixPtr halftone{reduced ? pixGenHalftoneMask(reduced.get(), &text, &htfound, 0) : nullptr};
    PixPtr pixtext{text};
    PIX *vws = nullptr;
    l_int32 tlfound = 0;
    PixPtr pixtm2{pixtext ? pixGenTextlineMask(pixtext.get(), &vws, &tlfound, nullptr) : nullptr};
    PixPtr pixvws{vws};
    PixPtr pixtb2{pixtm2 ? encontra_bloques(pixtm2.get(), pixvws.get(), 0) : nullptr};
    reduced.reset();
    pixtext.reset();
    pixtm2.reset();
    pixvws.reset();
    halftone.reset();

    trace_out("htfound: %d\n", htfound);

    PixPtr big;
    BoxaPtr boxes;
    if (pixtb2) {
        PixPtr selected{
            pixSelectBySize(pixtb2.get(), 60, 60, 4, L_SELECT_IF_EITHER, L_SELECT_IF_GTE, nullptr)};
        PixPtr expanded{selected ? pixExpandReplicate(selected.get(), 4) : nullptr};
        big.reset(expanded ? pixDilateBrick(nullptr, expanded.get(), 3, 3) : nullptr);
        if (big)
            boxes.reset(pixConnComp(big.get(), nullptr, 4));
    }

    // A second detectBloques replaces the first one's results.
    destroy();
    pixtb = big.release();
    bloques = boxes ? boxes.release() : boxaCreate(0);

    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double elapsed = static_cast<double>(end.tv_sec - start.tv_sec) +
                           static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    std::ostringstream line;
    line << "::TIMEPO SEGMENTACION:: ---> " << elapsed << "\n";
    trace_out("Saliendo de Segmentacion--->>>>\n");
    trace_out("%s", line.str().c_str());
    return 0;
}

BOXA *Segmentacion::getBloques()
{
    return boxaCopy(bloques, L_COPY);
}

PIX *Segmentacion::getSegImage()
{
    return pixCopy(nullptr, pixtb);
}

PIX *Segmentacion::encontra_bloques(PIX *pixs, PIX *pixvws, int32_t /*debug*/)
{
    constexpr const char *procName = "pixGenTextblockMask";
    if (pixs == nullptr)
        return static_cast<PIX *>(ERROR_PTR("pixs not defined", procName, nullptr));
    if (pixvws == nullptr)
        return static_cast<PIX *>(ERROR_PTR("pixvws not defined", procName, nullptr));
    if (pixGetDepth(pixs) != 1)
        return static_cast<PIX *>(ERROR_PTR("pixs not 1 bpp", procName, nullptr));

    // Join the lines of a paragraph, then fill each paragraph out into a solid block.
    PixPtr joined{pixMorphSequence(pixs, "c1.4 + o4.1", 0)};
    if (!joined)
        return nullptr;
    // A page without text lines has no blocks: its mask is empty, not missing.
    l_int32 empty = 0;
    pixZero(joined.get(), &empty);
    if (empty)
        return pixCreateTemplate(pixs);
    PixPtr solid{pixMorphSequenceByComponent(joined.get(), "c30.30 + d3.3", 8, 0, 0, nullptr)};
    if (!solid)
        return nullptr;
    pixCloseSafeBrick(solid.get(), solid.get(), 35, 1);
    // The column gaps cut side-by-side blocks apart again.
    pixSubtract(solid.get(), solid.get(), pixvws);
    return pixSelectBySize(solid.get(), 25, 5, 8, L_SELECT_IF_BOTH, L_SELECT_IF_GTE, nullptr);
}

void Segmentacion::destroy()
{
    boxaDestroy(&bloques);
    pixDestroy(&pixtb);
}

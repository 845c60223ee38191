// Owning handles for Leptonica objects. Reentrant.
#pragma once

#include <memory>

#include <allheaders.h>

// The deleter calls the matching xxxDestroy(&p), as Leptonica expects.
template <auto Destroy> struct LeptDestroy {
    template <typename T> void operator()(T *p) const noexcept { Destroy(&p); }
};

using PixPtr = std::unique_ptr<PIX, LeptDestroy<pixDestroy>>;
using PixaPtr = std::unique_ptr<PIXA, LeptDestroy<pixaDestroy>>;
using BoxPtr = std::unique_ptr<BOX, LeptDestroy<boxDestroy>>;
using BoxaPtr = std::unique_ptr<BOXA, LeptDestroy<boxaDestroy>>;
using NumaPtr = std::unique_ptr<NUMA, LeptDestroy<numaDestroy>>;
using PtaPtr = std::unique_ptr<PTA, LeptDestroy<ptaDestroy>>;
using DewarpaPtr = std::unique_ptr<L_DEWARPA, LeptDestroy<dewarpaDestroy>>;

// For C-style objects released by a plain `Free(p)`.
template <auto Free> struct FreeWith {
    template <typename T> void operator()(T *p) const noexcept { Free(p); }
};

// The hq2x magnifier: each pixel becomes a 2x2 block blended from its neighbourhood, so that
// edges stay sharp. Reentrant: no state.
#pragma once

#include "HQx.h"

class HQ2x : public HQx
{
public:
    uint32_t *resize(const uint32_t *image, uint32_t width, uint32_t height, uint32_t *output,
                     uint32_t trY, uint32_t trU, uint32_t trV, uint32_t trA, bool wrapX,
                     bool wrapY) const override;
};

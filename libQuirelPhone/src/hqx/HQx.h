// Pixel-art magnifiers over buffers of 0xAARRGGBB words. Reentrant: no state.
#pragma once

#include <cstdint>

class HQx
{
public:
    HQx() = default;
    HQx(const HQx &) = default;
    HQx &operator=(const HQx &) = default;
    virtual ~HQx();

    // Fills `output`, (factor x width) by (factor x height) words, from `image` and returns it.
    // Two colours count as different past the thresholds of isDifferent; `wrapX`/`wrapY` make
    // the image's opposite edges neighbours instead of repeating the edge pixels.
    virtual uint32_t *resize(const uint32_t *image, uint32_t width, uint32_t height,
                             uint32_t *output, uint32_t trY, uint32_t trU, uint32_t trV,
                             uint32_t trA, bool wrapX, bool wrapY) const = 0;

    // 0xAARRGGBB to 0xAAYYUUVV.
    static uint32_t ARGBtoAYUV(uint32_t value);
    // True when the Y, U, V or alpha values of the two colours are further apart than their
    // threshold.
    static bool isDifferent(uint32_t color1, uint32_t color2, uint32_t trY, uint32_t trU,
                            uint32_t trV, uint32_t trA);

protected:
    // isDifferent on colours already converted by ARGBtoAYUV.
    static bool isDifferentAYUV(uint32_t yuv1, uint32_t yuv2, uint32_t trY, uint32_t trU,
                                uint32_t trV, uint32_t trA)
    {
        return channel_diff(yuv1, yuv2, 16) > trY || channel_diff(yuv1, yuv2, 8) > trU ||
               channel_diff(yuv1, yuv2, 0) > trV || channel_diff(yuv1, yuv2, 24) > trA;
    }

private:
    static uint32_t channel_diff(uint32_t a, uint32_t b, int shift)
    {
        const uint32_t x = (a >> shift) & 0xFF;
        const uint32_t y = (b >> shift) & 0xFF;
        return x > y ? x - y : y - x;
    }
};

#include "HQx.h"

HQx::~HQx() = default;

uint32_t HQx::ARGBtoAYUV(uint32_t value)
{
    const uint32_t A = value >> 24;
    const double R = (value >> 16) & 0xFF;
    const double G = (value >> 8) & 0xFF;
    const double B = value & 0xFF;

    // 128 is added in double before truncating: U and V before the offset can be negative, and
    // a negative double converted to an unsigned type is undefined. With it both stay in
    // [0.5, 255.5], so the truncation is a floor.
    const auto Y = static_cast<uint32_t>(0.299 * R + 0.587 * G + 0.114 * B);
    const auto U = static_cast<uint32_t>(128.0 + (-0.169 * R - 0.331 * G + 0.5 * B));
    const auto V = static_cast<uint32_t>(128.0 + (0.5 * R - 0.419 * G - 0.081 * B));
    return (A << 24) + (Y << 16) + (U << 8) + V;
}

bool HQx::isDifferent(uint32_t color1, uint32_t color2, uint32_t trY, uint32_t trU, uint32_t trV,
                      uint32_t trA)
{
    return isDifferentAYUV(ARGBtoAYUV(color1), ARGBtoAYUV(color2), trY, trU, trV, trA);
}

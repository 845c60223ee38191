// Frame contents of the emulated sensors: one picture, rendered as raw data of any mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu {

struct Rgb {
    uint8_t r, g, b;
};

// The picture every sensor sees: the file named by QUIREL_EMU_IMAGE, else colour bars.
// Loaded once per process.
const std::vector<Rgb> &scene(uint32_t *width, uint32_t *height);

// Bytes of one tightly packed line, and the frame as the sensor sends it (Bayer mosaic,
// 10-bit packing or YUV 4:2:2). An unknown code renders an empty vector.
size_t line_bytes(uint32_t v4l_pixel_format, uint32_t width);
// `blurred`: the picture out of focus (a box blur of radius 8 pixels before mosaicking).
std::vector<uint8_t> render(uint32_t v4l_pixel_format, uint32_t width, uint32_t height,
                            bool blurred);

} // namespace emu

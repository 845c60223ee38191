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

// What the sensor's settings do to the picture.
struct Picture {
    int blur = 0;            // radius in pixels of the box blur of a lens out of focus
    float brightness = 1.0f; // exposure times gain, relative to the defaults
    float noise = 0.0f;      // standard deviation of the grain a high gain adds, in levels
    uint32_t pad = 0;        // bytes after each line, as a driver with a line alignment leaves

    bool operator==(const Picture &) const = default;
};

// Bytes of one tightly packed line, and the frame as the sensor sends it (Bayer mosaic,
// 10-bit packing or YUV 4:2:2), each line followed by `picture.pad` zero bytes. The scene's
// channels are first multiplied by QUIREL_EMU_TINT ("r,g,b", the light's colour). An unknown
// code renders an empty vector.
size_t line_bytes(uint32_t v4l_pixel_format, uint32_t width);
std::vector<uint8_t> render(uint32_t v4l_pixel_format, uint32_t width, uint32_t height,
                            const Picture &picture);

// Whether the sensors see QUIREL_EMU_SCENE's page on a table (scene.h) instead of the picture.
bool scene_on();
// One frame of that scene at monotonic time `t` (seconds): the live pose (pose_fifo.h) with the
// hand's tremor and its motion streak, then `picture` as `render` applies it. Appends to the
// request log, per frame, the pose it was rendered with:
//   scene: frame SEQUENCE WIDTHxHEIGHT x=… y=… dist=… roll=… tilt=… shake=… light=… glare=…
//   smear=DX,DY
std::vector<uint8_t> render_scene(uint32_t v4l_pixel_format, uint32_t width, uint32_t height,
                                  const Picture &picture, double t, uint32_t sequence);

} // namespace emu

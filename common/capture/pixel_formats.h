// The raw sensor formats the camera program understands, and their names and codes. Reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

// Lists the formats and declares the conversions and size calculations on them. The values index
// the table behind the conversions, so their order must match its rows. OC_PIXEL_FMT_MAX must stay
// last, because it is both the table's size and the bound of each scan. Zero means unsupported,
// which is also what a failed lookup returns.
enum OCPixelFormat : uint32_t {
    OC_PIXEL_FMT_UNSUPPORTED,
    OC_PIXEL_FMT_BGGR8,
    OC_PIXEL_FMT_GBRG8,
    OC_PIXEL_FMT_GRBG8,
    OC_PIXEL_FMT_RGGB8,
    OC_PIXEL_FMT_BGGR10P,
    OC_PIXEL_FMT_GBRG10P,
    OC_PIXEL_FMT_GRBG10P,
    OC_PIXEL_FMT_RGGB10P,
    OC_PIXEL_FMT_UYVY,
    OC_PIXEL_FMT_YUYV,
    OC_PIXEL_FMT_MAX,
};

const char *oc_pixel_format_to_str(OCPixelFormat pixel_format);
OCPixelFormat oc_pixel_format_from_str(const char *str);
uint32_t oc_pixel_format_to_v4l_pixel_format(OCPixelFormat pixel_format);
OCPixelFormat oc_pixel_format_from_v4l_pixel_format(uint32_t v4l_pixel_format);
uint32_t oc_pixel_format_to_v4l_bus_code(OCPixelFormat pixel_format);
OCPixelFormat oc_pixel_format_from_v4l_bus_code(uint32_t v4l_bus_code);

uint32_t oc_pixel_format_bits_per_pixel(OCPixelFormat pixel_format);
size_t oc_pixel_format_width_to_bytes(OCPixelFormat pixel_format, uint32_t width);
uint32_t oc_pixel_format_width_to_colors(OCPixelFormat pixel_format, uint32_t width);
uint32_t oc_pixel_format_height_to_colors(OCPixelFormat pixel_format, uint32_t height);

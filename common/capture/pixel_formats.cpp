/*
 * Translates the camera's formats between an enum value, a printable name, a V4L2 pixel code and a
 * media-bus code, and works out line and colour sizes from them. The conversions share one
 * constant table: going from the enum indexes it, going back scans it from row 0. The size
 * functions use switches instead, so a new format needs a table row and a case in each switch.
 */
#include "pixel_formats.h"

#include <array>
#include <strings.h>

#include <linux/media-bus-format.h>
#include <linux/videodev2.h>

#include "glib_checks.h"

namespace {

// Rows must follow the enum's order, since position is the key. A forgotten last row would still
// compile and leave a null name, which strcasecmp must not be given.
struct FormatRow {
    const char *name;
    uint32_t v4l_pixel_format;
    uint32_t bus_code;
};

// Indexed by OCPixelFormat; row 0 keeps code 0 so that lookups of 0 land on "unsupported".
constexpr std::array<FormatRow, OC_PIXEL_FMT_MAX> formats{{
    {"unsupported", 0, 0},
    {"BGGR8", V4L2_PIX_FMT_SBGGR8, MEDIA_BUS_FMT_SBGGR8_1X8},
    {"GBRG8", V4L2_PIX_FMT_SGBRG8, MEDIA_BUS_FMT_SGBRG8_1X8},
    {"GRBG8", V4L2_PIX_FMT_SGRBG8, MEDIA_BUS_FMT_SGRBG8_1X8},
    {"RGGB8", V4L2_PIX_FMT_SRGGB8, MEDIA_BUS_FMT_SRGGB8_1X8},
    {"BGGR10P", V4L2_PIX_FMT_SBGGR10P, MEDIA_BUS_FMT_SBGGR10_1X10},
    {"GBRG10P", V4L2_PIX_FMT_SGBRG10P, MEDIA_BUS_FMT_SGBRG10_1X10},
    {"GRBG10P", V4L2_PIX_FMT_SGRBG10P, MEDIA_BUS_FMT_SGRBG10_1X10},
    {"RGGB10P", V4L2_PIX_FMT_SRGGB10P, MEDIA_BUS_FMT_SRGGB10_1X10},
    {"UYVY", V4L2_PIX_FMT_UYVY, MEDIA_BUS_FMT_UYVY8_2X8},
    {"YUYV", V4L2_PIX_FMT_YUYV, MEDIA_BUS_FMT_YUYV8_2X8},
}};

// The first character sits in the lowest byte: 0x42 'B', 0x41 'A', 0x38 '8', 0x31 '1'.
static_assert(V4L2_PIX_FMT_SBGGR8 == 0x31384142, "four-character codes are little-endian");
static_assert(MEDIA_BUS_FMT_SBGGR10_1X10 == 0x3007);

} // namespace

const char *oc_pixel_format_to_str(OCPixelFormat pixel_format)
{
    // OC_PIXEL_FMT_MAX is rejected too, as it has no row. The enum is unsigned, so this one
    // comparison covers both ends of the range.
    g_return_val_if_fail(pixel_format < OC_PIXEL_FMT_MAX, "INVALID");
    return formats[pixel_format].name;
}

// Ignores case, so "bggr8" finds BGGR8; str must not be null. An unknown name gives
// OC_PIXEL_FMT_UNSUPPORTED and a GLib critical, while "unsupported" matches row 0 quietly.
OCPixelFormat oc_pixel_format_from_str(const char *str)
{
    for (uint32_t i = 0; i < OC_PIXEL_FMT_MAX; ++i) {
        if (strcasecmp(formats[i].name, str) == 0)
            return static_cast<OCPixelFormat>(i);
    }
    g_return_val_if_reached(OC_PIXEL_FMT_UNSUPPORTED);
}

uint32_t oc_pixel_format_to_v4l_pixel_format(OCPixelFormat pixel_format)
{
    g_return_val_if_fail(pixel_format < OC_PIXEL_FMT_MAX, 0);
    return formats[pixel_format].v4l_pixel_format;
}

OCPixelFormat oc_pixel_format_from_v4l_pixel_format(uint32_t v4l_pixel_format)
{
    for (uint32_t i = 0; i < OC_PIXEL_FMT_MAX; ++i) {
        if (formats[i].v4l_pixel_format == v4l_pixel_format)
            return static_cast<OCPixelFormat>(i);
    }
    // Unlike an unknown name, an unknown code is not logged.
    return OC_PIXEL_FMT_UNSUPPORTED;
}

uint32_t oc_pixel_format_to_v4l_bus_code(OCPixelFormat pixel_format)
{
    g_return_val_if_fail(pixel_format < OC_PIXEL_FMT_MAX, 0);
    return formats[pixel_format].bus_code;
}

OCPixelFormat oc_pixel_format_from_v4l_bus_code(uint32_t v4l_bus_code)
{
    for (uint32_t i = 0; i < OC_PIXEL_FMT_MAX; ++i) {
        if (formats[i].bus_code == v4l_bus_code)
            return static_cast<OCPixelFormat>(i);
    }
    return OC_PIXEL_FMT_UNSUPPORTED;
}

uint32_t oc_pixel_format_bits_per_pixel(OCPixelFormat pixel_format)
{
    switch (pixel_format) {
    case OC_PIXEL_FMT_UNSUPPORTED:
        return 0;
    case OC_PIXEL_FMT_BGGR8:
    case OC_PIXEL_FMT_GBRG8:
    case OC_PIXEL_FMT_GRBG8:
    case OC_PIXEL_FMT_RGGB8:
        return 8;
    case OC_PIXEL_FMT_BGGR10P:
    case OC_PIXEL_FMT_GBRG10P:
    case OC_PIXEL_FMT_GRBG10P:
    case OC_PIXEL_FMT_RGGB10P:
        return 10;
    case OC_PIXEL_FMT_UYVY:
    case OC_PIXEL_FMT_YUYV:
        return 16;
    // A format added to the enum without a case here ends up logging a critical and returning 0.
    default:
        g_return_val_if_reached(0);
    }
}

size_t oc_pixel_format_width_to_bytes(OCPixelFormat pixel_format, uint32_t width)
{
    // 64-bit product: a 10-bit line of a wide sensor must not wrap before the division.
    const uint64_t bits = uint64_t{width} * oc_pixel_format_bits_per_pixel(pixel_format);
    // Rounds up to whole bytes: five 10-bit pixels are 50 bits, and 57 / 8 gives 7. Line padding
    // is not included.
    return static_cast<size_t>((bits + 7) / 8);
}

uint32_t oc_pixel_format_width_to_colors(OCPixelFormat pixel_format, uint32_t width)
{
    switch (pixel_format) {
    case OC_PIXEL_FMT_UNSUPPORTED:
        return 0;
    case OC_PIXEL_FMT_BGGR8:
    case OC_PIXEL_FMT_GBRG8:
    case OC_PIXEL_FMT_GRBG8:
    case OC_PIXEL_FMT_RGGB8:
        // Two neighbouring pixels of a Bayer row count as one, and an odd last column is dropped:
        // 641 gives 320.
        return width / 2;
    case OC_PIXEL_FMT_BGGR10P:
    case OC_PIXEL_FMT_GBRG10P:
    case OC_PIXEL_FMT_GRBG10P:
    case OC_PIXEL_FMT_RGGB10P:
        return width / 2 * 5;
    case OC_PIXEL_FMT_UYVY:
    case OC_PIXEL_FMT_YUYV:
        return width;
    default:
        g_return_val_if_reached(0);
    }
}

uint32_t oc_pixel_format_height_to_colors(OCPixelFormat pixel_format, uint32_t height)
{
    switch (pixel_format) {
    case OC_PIXEL_FMT_UNSUPPORTED:
        return 0;
    case OC_PIXEL_FMT_BGGR8:
    case OC_PIXEL_FMT_GBRG8:
    case OC_PIXEL_FMT_GRBG8:
    case OC_PIXEL_FMT_RGGB8:
    case OC_PIXEL_FMT_BGGR10P:
    case OC_PIXEL_FMT_GBRG10P:
    case OC_PIXEL_FMT_GRBG10P:
    case OC_PIXEL_FMT_RGGB10P:
        // Packing changes the bytes within a line, not the number of lines, so 8-bit and 10-bit
        // formats share this halving.
        return height / 2;
    case OC_PIXEL_FMT_UYVY:
    case OC_PIXEL_FMT_YUYV:
        return height;
    default:
        g_return_val_if_reached(0);
    }
}

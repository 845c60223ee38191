/*
 * Checks how pixel formats translate to and from names, V4L2 fourcc codes and media bus codes, and
 * how line sizes follow from a width. One table of rows drives the translations in both
 * directions, and the other tests cover unknown codes, a value beyond the enum, and rounding.
 * GlibLog collects the library's messages, so a test can demand either silence or a certain
 * warning.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "glib_log.h"
#include "pixel_formats.h"

namespace {

// Name, fourcc and bus code must each be unique among the rows, because the tests also look the
// format up by each of them.
struct Row {
    OCPixelFormat format;
    const char *name;
    uint32_t fourcc;
    uint32_t bus_code;
    uint32_t bits;
};

// The first character lands in the lowest byte: 'Y', 'U', 'Y', 'V' gives 0x56595559. The casts to
// uint8_t keep a negative char from spreading its sign into the higher bytes.
constexpr uint32_t fourcc(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

// The unsupported format has zero for both codes, so a code of 0 must translate back to it. A
// fourcc need not spell the name: BGGR8 is 'BA81'.
const Row rows[] = {
    {OC_PIXEL_FMT_UNSUPPORTED, "unsupported", 0, 0, 0},
    {OC_PIXEL_FMT_BGGR8, "BGGR8", fourcc('B', 'A', '8', '1'), 0x3001, 8},
    {OC_PIXEL_FMT_GBRG8, "GBRG8", fourcc('G', 'B', 'R', 'G'), 0x3013, 8},
    {OC_PIXEL_FMT_GRBG8, "GRBG8", fourcc('G', 'R', 'B', 'G'), 0x3002, 8},
    {OC_PIXEL_FMT_RGGB8, "RGGB8", fourcc('R', 'G', 'G', 'B'), 0x3014, 8},
    {OC_PIXEL_FMT_BGGR10P, "BGGR10P", fourcc('p', 'B', 'A', 'A'), 0x3007, 10},
    {OC_PIXEL_FMT_GBRG10P, "GBRG10P", fourcc('p', 'G', 'A', 'A'), 0x300e, 10},
    {OC_PIXEL_FMT_GRBG10P, "GRBG10P", fourcc('p', 'g', 'A', 'A'), 0x300a, 10},
    {OC_PIXEL_FMT_RGGB10P, "RGGB10P", fourcc('p', 'R', 'A', 'A'), 0x300f, 10},
    {OC_PIXEL_FMT_UYVY, "UYVY", fourcc('U', 'Y', 'V', 'Y'), 0x2006, 16},
    {OC_PIXEL_FMT_YUYV, "YUYV", fourcc('Y', 'U', 'Y', 'V'), 0x2008, 16},
};

TEST(PixelFormats, TablesTranslateBothWays)
{
    GlibLog log;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(oc_pixel_format_to_str(r.format), r.name);
        EXPECT_EQ(oc_pixel_format_from_str(r.name), r.format);
        EXPECT_EQ(oc_pixel_format_to_v4l_pixel_format(r.format), r.fourcc);
        EXPECT_EQ(oc_pixel_format_from_v4l_pixel_format(r.fourcc), r.format);
        EXPECT_EQ(oc_pixel_format_to_v4l_bus_code(r.format), r.bus_code);
        EXPECT_EQ(oc_pixel_format_from_v4l_bus_code(r.bus_code), r.format);
        EXPECT_EQ(oc_pixel_format_bits_per_pixel(r.format), r.bits);
    }
    // The name "unsupported" is a known one, so looking it up must not warn as an unknown name
    // does.
    EXPECT_EQ(log.text(), "");
}

TEST(PixelFormats, NamesIgnoreCaseAndUnknownCodesAreUnsupported)
{
    EXPECT_EQ(oc_pixel_format_from_str("rggb10p"), OC_PIXEL_FMT_RGGB10P);
    EXPECT_EQ(oc_pixel_format_from_v4l_pixel_format(fourcc('N', 'V', '1', '2')),
              OC_PIXEL_FMT_UNSUPPORTED);
    EXPECT_EQ(oc_pixel_format_from_v4l_bus_code(0x1234), OC_PIXEL_FMT_UNSUPPORTED);

    GlibLog log;
    EXPECT_EQ(oc_pixel_format_from_str("NV12"), OC_PIXEL_FMT_UNSUPPORTED);
    EXPECT_TRUE(log.has("should not be reached")) << log.text();
}

TEST(PixelFormats, OutOfRangeValuesWarnAndGiveNeutralAnswers)
{
    // One past the last of the eleven formats in the table. When a format is added, this number
    // must grow with it, or the value would pass the range check.
    const auto max = static_cast<OCPixelFormat>(11);
    GlibLog log;
    EXPECT_STREQ(oc_pixel_format_to_str(max), "INVALID");
    EXPECT_TRUE(
        log.has("oc_pixel_format_to_str: assertion 'pixel_format < OC_PIXEL_FMT_MAX' failed"))
        << log.text();
    EXPECT_EQ(oc_pixel_format_to_v4l_pixel_format(max), 0u);
    EXPECT_EQ(oc_pixel_format_to_v4l_bus_code(max), 0u);
    EXPECT_EQ(oc_pixel_format_bits_per_pixel(max), 0u);
    EXPECT_EQ(oc_pixel_format_width_to_colors(max, 8), 0u);
    EXPECT_EQ(oc_pixel_format_height_to_colors(max, 8), 0u);
}

TEST(PixelFormats, SizesFollowThePacking)
{
    struct Case {
        OCPixelFormat format;
        uint32_t width;
        size_t bytes;
        uint32_t colors_w;
    };
    // Bytes are rounded up: 3 pixels of 10 bits are 30 bits, hence 4 bytes. Colors count whole
    // pairs of pixels in the Bayer formats: 3 pixels of BGGR10P hold one pair, which gives 5, and
    // 4 pixels give 10. The wide UYVY line has 0x200000000 bits, which needs 34 bits to hold.
    const Case cases[] = {
        {OC_PIXEL_FMT_BGGR8, 4, 4, 2},
        {OC_PIXEL_FMT_BGGR10P, 4, 5, 10},
        {OC_PIXEL_FMT_BGGR10P, 3, 4, 5},
        {OC_PIXEL_FMT_RGGB10P, 2592, 3240, 6480},
        {OC_PIXEL_FMT_YUYV, 5, 10, 5},
        {OC_PIXEL_FMT_UNSUPPORTED, 100, 0, 0},
        // A line this wide overflows 32 bits when counted in bits.
        {OC_PIXEL_FMT_UYVY, 0x20000000u, size_t{0x40000000}, 0x20000000u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << oc_pixel_format_to_str(c.format) << " " << c.width);
        EXPECT_EQ(oc_pixel_format_width_to_bytes(c.format, c.width), c.bytes);
        EXPECT_EQ(oc_pixel_format_width_to_colors(c.format, c.width), c.colors_w);
    }
    // Bayer rows count in pairs as well, so the odd seventh row is dropped, while UYVY keeps all
    // 7.
    EXPECT_EQ(oc_pixel_format_height_to_colors(OC_PIXEL_FMT_GRBG10P, 7), 3u);
    EXPECT_EQ(oc_pixel_format_height_to_colors(OC_PIXEL_FMT_UYVY, 7), 7u);
}

} // namespace

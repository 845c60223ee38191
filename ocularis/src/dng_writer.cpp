#include "dng_writer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <unistd.h>
#include <vector>

#include <tiffio.h>

#include "camera_config.h"
#include "support/trace.h"

namespace {

constexpr uint32_t TIFFTAG_FORWARDMATRIX1 = 50964;

const TIFFFieldInfo custom_fields[] = {
    {TIFFTAG_FORWARDMATRIX1, -1, -1, TIFF_SRATIONAL, FIELD_CUSTOM, 1, 1,
     const_cast<char *>("ForwardMatrix1")},
};

void register_custom_tiff_tags(TIFF *tif)
{
    TIFFMergeFieldInfo(tif, custom_fields, sizeof custom_fields / sizeof custom_fields[0]);
}

// XYZ (D65) to linear sRGB, for a camera without its own colour matrix.
constexpr float default_colormatrix[9] = {
    3.2409f, -1.5373f, -0.4986f, -0.9692f, 1.8759f, 0.0415f, 0.0556f, -0.2039f, 1.0569f,
};

uint16_t orientation_of(int32_t rotation, bool mirrored)
{
    switch (rotation) {
    case 0:
        return mirrored ? 2 : 1;
    case 90:
        return mirrored ? 7 : 8;
    case 180:
        return mirrored ? 4 : 3;
    default:
        return mirrored ? 5 : 6;
    }
}

// The colour filter's layout as DNG counts colours (0 red, 1 green, 2 blue), top-left first.
std::array<uint8_t, 4> cfa_pattern_of(OCPixelFormat format)
{
    switch (format) {
    case OC_PIXEL_FMT_GBRG8:
    case OC_PIXEL_FMT_GBRG10P:
        return {1, 2, 0, 1};
    case OC_PIXEL_FMT_GRBG8:
    case OC_PIXEL_FMT_GRBG10P:
        return {1, 0, 2, 1};
    case OC_PIXEL_FMT_RGGB8:
    case OC_PIXEL_FMT_RGGB10P:
        return {0, 1, 1, 2};
    default:
        return {2, 1, 1, 0};
    }
}

// V4L2 packs four 10-bit samples as their four high bytes followed by one byte of the low bit
// pairs (first sample in the lowest bits); TIFF wants the samples as one big-endian bit stream.
void repack_10bit_row(const uint8_t *src, uint8_t *dst, uint32_t width)
{
    uint64_t bits = 0;
    int pending = 0;
    size_t out = 0;
    for (uint32_t x = 0; x < width; x += 4) {
        const uint32_t n = std::min<uint32_t>(4, width - x);
        const uint8_t low = src[n];
        for (uint32_t i = 0; i < n; ++i) {
            bits = (bits << 10) | (uint32_t{src[i]} << 2) | ((low >> (2 * i)) & 3);
            pending += 10;
            while (pending >= 8) {
                pending -= 8;
                dst[out++] = static_cast<uint8_t>(bits >> pending);
            }
        }
        src += n + 1;
    }
    if (pending > 0)
        dst[out] = static_cast<uint8_t>(bits << (8 - pending));
}

// The camera's values of white, measured on the frame: the page's paper is the brightest large
// part of a reading photo, so the brightest twentieth of the 2 x 2 cells that are not clipped,
// averaged, is taken as white. Normalised to green, as AsShotNeutral is. 1, 1, 1 when nothing
// reliable is found.
std::array<float, 3> measure_neutral(const uint8_t *image, const OCCameraMode &mode,
                                     int32_t blacklevel, int32_t whitelevel)
{
    std::array<float, 3> neutral{1.0f, 1.0f, 1.0f};
    const uint32_t bits = oc_pixel_format_bits_per_pixel(mode.pixel_format);
    if (bits != 8 && bits != 10)
        return neutral;
    const size_t stride = oc_pixel_format_width_to_bytes(mode.pixel_format, mode.width);
    const std::array<uint8_t, 4> cfa = cfa_pattern_of(mode.pixel_format);
    // The high eight bits of a sample: a 10-bit group keeps them in its first four bytes.
    auto sample = [&](uint32_t x, uint32_t y) -> int {
        const uint8_t *line = image + size_t{y} * stride;
        return bits == 8 ? line[x] : line[x / 4 * 5 + x % 4];
    };
    const int black = bits == 8 ? blacklevel : blacklevel >> 2;
    const int white = whitelevel > 0 ? (bits == 8 ? whitelevel : whitelevel >> 2) : 255;
    const int clipped = white - std::max(2, (white - black) / 50);

    struct Cell {
        int luma, c[3];
    };
    std::vector<Cell> cells;
    const uint32_t step = std::max<uint32_t>(2, (mode.width / 256) & ~1u);
    for (uint32_t y = 0; y + 1 < mode.height; y += step) {
        for (uint32_t x = 0; x + 1 < mode.width; x += step) {
            Cell cell{0, {0, 0, 0}};
            int greens = 0, top = 0;
            for (int i = 0; i < 4; i++) {
                const int v = sample(x + i % 2, y + i / 2);
                top = std::max(top, v);
                cell.c[cfa[i]] += v - black;
                greens += cfa[i] == 1;
            }
            if (top >= clipped || greens != 2)
                continue;
            cell.c[1] /= 2;
            cell.luma = cell.c[0] + 2 * cell.c[1] + cell.c[2];
            cells.push_back(cell);
        }
    }
    if (cells.size() < 20)
        return neutral;
    const size_t keep = cells.size() / 20;
    std::nth_element(cells.begin(), cells.begin() + keep, cells.end(),
                     [](const Cell &a, const Cell &b) { return a.luma > b.luma; });
    double sum[3] = {0, 0, 0};
    for (size_t i = 0; i < keep; i++) {
        for (int c = 0; c < 3; c++)
            sum[c] += cells[i].c[c];
    }
    if (sum[0] <= 0 || sum[1] <= 0 || sum[2] <= 0)
        return neutral;
    neutral[0] = std::clamp(static_cast<float>(sum[0] / sum[1]), 0.05f, 20.0f);
    neutral[2] = std::clamp(static_cast<float>(sum[2] / sum[1]), 0.05f, 20.0f);
    return neutral;
}

} // namespace

void oc_dng_install_tag_extender()
{
    TIFFSetTagExtender(register_custom_tiff_tags);
}

int32_t remap(int32_t value, int32_t input_min, int32_t input_max, int32_t output_min,
              int32_t output_max)
{
    const int64_t percentage = input_max == input_min ? 0
                                                      : (int64_t{value} - input_min) * 1000000000 /
                                                            (int64_t{input_max} - input_min);
    return static_cast<int32_t>(percentage * (int64_t{output_max} - output_min) / 1000000000 +
                                output_min);
}

bool oc_dng_write_frame(const char *burst_dir, int count, const uint8_t *image,
                        const oc_dng_frame_info *info)
{
    const oc_camera_config *camera = info->camera;
    const OCCameraMode &mode = info->mode;

    char timestamp[30];
    const time_t rawtime = time(nullptr);
    struct tm timeinfo {
    };
    localtime_r(&rawtime, &timeinfo);
    strftime(timestamp, sizeof timestamp, "%Y:%m:%d %H:%M:%S", &timeinfo);

    char fname[255];
    const int length = snprintf(fname, sizeof fname, "%s/%d.dng", burst_dir, count);
    // A cut name would write somewhere else: treat it like a file that cannot be opened.
    TIFF *tif =
        length >= 0 && static_cast<size_t>(length) < sizeof fname ? TIFFOpen(fname, "w") : nullptr;
    if (tif == nullptr) {
        // Not even the header went out: nothing of it may stay for the developer.
        if (length >= 0 && static_cast<size_t>(length) < sizeof fname)
            unlink(fname);
        trace_out("Could not open tiff\n");
        return false;
    }

    // First directory: a black thumbnail carrying the DNG metadata.
    const uint32_t thumb_width = mode.width / 16, thumb_height = mode.height / 16;
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 1);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, thumb_width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, thumb_height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_MAKE, oc_get_device_make());
    TIFFSetField(tif, TIFFTAG_MODEL, oc_get_device_model());
    TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation_of(info->camera_rotation, camera->mirrored));
    TIFFSetField(tif, TIFFTAG_DATETIME, timestamp);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_SOFTWARE, "Ocularis");
    toff_t sub_offset = 0;
    TIFFSetField(tif, TIFFTAG_SUBIFD, 1, &sub_offset);
    TIFFSetField(tif, TIFFTAG_DNGVERSION, "\001\001\0\0");
    TIFFSetField(tif, TIFFTAG_DNGBACKWARDVERSION, "\001\0\0\0");
    char uniquecameramodel[255];
    snprintf(uniquecameramodel, sizeof uniquecameramodel, "%s %s", oc_get_device_make(),
             oc_get_device_model());
    TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, uniquecameramodel);
    TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9,
                 camera->colormatrix[0] != 0 ? camera->colormatrix : default_colormatrix);
    if (camera->forwardmatrix[0] != 0)
        TIFFSetField(tif, TIFFTAG_FORWARDMATRIX1, 9, camera->forwardmatrix);
    const std::array<float, 3> neutral =
        measure_neutral(image, mode, camera->blacklevel, camera->whitelevel);
    TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral.data());
    TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 21);

    // A write that fails (a full or failing disk) must not leave a file the developer reads as
    // a frame: every step's result counts.
    bool written = true;
    std::vector<uint8_t> black(size_t{thumb_width} * 3, 0);
    for (uint32_t row = 0; row < thumb_height; ++row)
        written = TIFFWriteScanline(tif, black.data(), row, 0) == 1 && written;
    written = TIFFWriteDirectory(tif) == 1 && written;

    // The raw frame, as the sub-directory announced above.
    const uint32_t bits = oc_pixel_format_bits_per_pixel(mode.pixel_format);
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, mode.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, mode.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CFA);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    static const uint16_t cfa_repeat[] = {2, 2};
    TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, cfa_repeat);
    const std::array<uint8_t, 4> cfa = cfa_pattern_of(mode.pixel_format);
    TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, cfa.data());
    trace_out("TIFF version %d\n", TIFFLIB_VERSION);
    if (camera->whitelevel != 0) {
        const uint32_t whitelevel = static_cast<uint32_t>(camera->whitelevel);
        TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, &whitelevel);
    }
    if (camera->blacklevel != 0) {
        const float blacklevel = static_cast<float>(camera->blacklevel);
        TIFFSetField(tif, TIFFTAG_BLACKLEVEL, 1, &blacklevel);
    }
    TIFFCheckpointDirectory(tif);
    trace_out("Writing frame to %s\n", fname);

    const size_t stride = oc_pixel_format_width_to_bytes(mode.pixel_format, mode.width);
    std::vector<uint8_t> packed(bits == 10 ? stride : 0);
    for (uint32_t row = 0; row < mode.height; ++row) {
        const uint8_t *line = image + size_t{row} * stride;
        if (bits == 10) {
            repack_10bit_row(line, packed.data(), mode.width);
            line = packed.data();
        }
        written = TIFFWriteScanline(tif, const_cast<uint8_t *>(line), row, 0) == 1 && written;
    }
    written = TIFFWriteDirectory(tif) == 1 && written;

    // EXIF directory, linked from the first directory once its offset is known.
    TIFFCreateEXIFDirectory(tif);
    TIFFSetField(tif, EXIFTAG_EXPOSUREPROGRAM, info->exposure_is_manual ? 1 : 2);
    // The frame time scaled by the share of the frame's lines that were exposed. Unknown (no
    // exposure or no frame rate) leaves the tag out rather than divide by zero.
    if (info->exposure != 0 && mode.frame_interval.denominator != 0 && mode.height != 0) {
        const float frame_time = static_cast<float>(mode.frame_interval.numerator) /
                                 static_cast<float>(mode.frame_interval.denominator);
        const float exposure_time =
            frame_time / (static_cast<float>(mode.height) / static_cast<float>(info->exposure));
        TIFFSetField(tif, EXIFTAG_EXPOSURETIME, static_cast<double>(exposure_time));
    }
    const uint16_t isospeed = static_cast<uint16_t>(
        remap(info->gain - 1, 0, info->gain_max, camera->iso_min, camera->iso_max));
    TIFFSetField(tif, EXIFTAG_ISOSPEEDRATINGS, 1, &isospeed);
    TIFFSetField(tif, EXIFTAG_FLASH, 0);
    TIFFSetField(tif, EXIFTAG_DATETIMEORIGINAL, timestamp);
    TIFFSetField(tif, EXIFTAG_DATETIMEDIGITIZED, timestamp);
    if (camera->fnumber != 0)
        TIFFSetField(tif, EXIFTAG_FNUMBER, camera->fnumber);
    if (camera->focallength != 0)
        TIFFSetField(tif, EXIFTAG_FOCALLENGTH, static_cast<double>(camera->focallength));
    if (camera->focallength != 0 && camera->cropfactor != 0)
        TIFFSetField(tif, EXIFTAG_FOCALLENGTHIN35MMFILM,
                     static_cast<uint16_t>(camera->focallength * camera->cropfactor));
    uint64_t exif_offset = 0;
    written = TIFFWriteCustomDirectory(tif, &exif_offset) == 1 && written;
    TIFFFreeDirectory(tif);

    written = TIFFSetDirectory(tif, 0) == 1 && written;
    TIFFSetField(tif, TIFFTAG_EXIFIFD, exif_offset);
    written = TIFFRewriteDirectory(tif) == 1 && written;
    written = TIFFFlush(tif) == 1 && written;

    trace_out("estoy llegando al final de la imagen");
    TIFFClose(tif);
    if (!written) {
        unlink(fname);
        trace_err("Could not write %s, frame lost\n", fname);
        return false;
    }
    return true;
}

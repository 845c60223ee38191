// 24-bit Windows bitmap files. Kept apart from the rest of the tool so that the loader can be
// built on its own for fuzzing.
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include <sys/stat.h>

#include "herramienta.h"
#include "support/no_follow.h"
#include "support/trace.h"

namespace {

constexpr size_t kFileHeader = 14;
constexpr size_t kInfoHeader = 40;
constexpr size_t kHeaders = kFileHeader + kInfoHeader;
constexpr uint32_t kPelsPerMeter = 11811; // 300 dots per inch

uint32_t get_u32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t get_u16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void put_u32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put_u16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// Bytes of one stored row: three per pixel, padded to a multiple of four.
uint64_t row_size(uint64_t width)
{
    return (3 * width + 3) & ~uint64_t{3};
}

struct FileCloser {
    // Only for early returns, where nothing was written that a failed close could lose.
    void operator()(FILE *f) const noexcept { (void)std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

} // namespace

int Herramienta::loadBitmap(const char *filename, uint32_t *&data, uint16_t &width,
                            uint16_t &height)
{
    File file{std::fopen(filename, "rb")};
    if (!file)
        return kBitmapCannotOpen;

    unsigned char header[kHeaders] = {};
    const size_t got = std::fread(header, 1, kFileHeader, file.get());
    // Anything that does not start with "BM" is not a bitmap, however short; a bitmap cut
    // short is a broken one.
    if (got < 2 || get_u16(header) != 0x4D42)
        return kBitmapNotBM;
    if (got != kFileHeader)
        return kBitmapTruncated;

    if (std::fread(header + kFileHeader, 1, 4, file.get()) != 4)
        return kBitmapTruncated;
    const uint32_t biSize = get_u32(header + 14);
    trace_out("%u\n", biSize);
    if (biSize != kInfoHeader)
        return kBitmapBadInfo;
    if (std::fread(header + 18, 1, kInfoHeader - 4, file.get()) != kInfoHeader - 4)
        return kBitmapTruncated;

    const auto biWidth = static_cast<int32_t>(get_u32(header + 18));
    const auto biHeight = static_cast<int32_t>(get_u32(header + 22));
    if (get_u16(header + 28) != 24)
        return kBitmapNot24Bit;

    // The header is only a promise: allocate nothing before the file is known to hold every
    // row it announces, so that a few bytes cannot ask for gigabytes.
    if (biWidth < 1 || biWidth > 0xFFFF || biHeight < 1 || biHeight > 0xFFFF)
        return kBitmapTruncated;
    struct stat st {
    };
    if (fstat(fileno(file.get()), &st) != 0)
        return kBitmapCannotOpen;
    const uint64_t stride = row_size(static_cast<uint64_t>(biWidth));
    if (static_cast<uint64_t>(st.st_size) < kHeaders + stride * static_cast<uint64_t>(biHeight))
        return kBitmapTruncated;

    const size_t w = static_cast<size_t>(biWidth);
    const size_t h = static_cast<size_t>(biHeight);
    std::unique_ptr<uint32_t[]> pixels{new (std::nothrow) uint32_t[w * h]()};
    if (!pixels)
        return kBitmapCannotOpen;
    std::vector<unsigned char> row(stride);
    // Rows are stored bottom-up.
    for (size_t y = h; y-- > 0;) {
        if (std::fread(row.data(), 1, stride, file.get()) != stride)
            return kBitmapTruncated;
        uint32_t *dst = pixels.get() + y * w;
        for (size_t x = 0; x < w; x++) {
            const unsigned char *p = row.data() + 3 * x;
            dst[x] = 0xFF000000u | static_cast<uint32_t>(p[2]) << 16 |
                     static_cast<uint32_t>(p[1]) << 8 | p[0];
        }
    }

    data = pixels.release();
    width = static_cast<uint16_t>(w);
    height = static_cast<uint16_t>(h);
    return 0;
}

int Herramienta::saveBitmap(const uint32_t *data, uint32_t width, uint32_t height,
                            const char *filename)
{
    // The magnifier's output is in world-writable /tmp: never written through a link.
    File file{fopen_no_follow(filename, "wb")};
    if (!file)
        return -1;

    const uint64_t stride = row_size(width);
    const auto image_size = static_cast<uint32_t>(stride * height);
    unsigned char header[kHeaders] = {};
    put_u16(header, 0x4D42);
    put_u32(header + 2, static_cast<uint32_t>(kHeaders) + image_size);
    put_u32(header + 6, 0);
    put_u32(header + 10, static_cast<uint32_t>(kHeaders));
    put_u32(header + 14, static_cast<uint32_t>(kInfoHeader));
    put_u32(header + 18, width);
    put_u32(header + 22, height);
    put_u16(header + 26, 1);
    put_u16(header + 28, 24);
    put_u32(header + 30, 0);
    put_u32(header + 34, image_size);
    put_u32(header + 38, kPelsPerMeter);
    put_u32(header + 42, kPelsPerMeter);
    put_u32(header + 46, 0);
    put_u32(header + 50, 0);
    bool ok = std::fwrite(header, 1, kHeaders, file.get()) == kHeaders;

    std::vector<unsigned char> row(stride, 0);
    for (size_t y = height; ok && y-- > 0;) {
        const uint32_t *src = data + y * width;
        for (size_t x = 0; x < width; x++) {
            row[3 * x] = static_cast<unsigned char>(src[x]);
            row[3 * x + 1] = static_cast<unsigned char>(src[x] >> 8);
            row[3 * x + 2] = static_cast<unsigned char>(src[x] >> 16);
        }
        ok = std::fwrite(row.data(), 1, stride, file.get()) == stride;
    }
    // A full disk shows up at the latest when the file is closed; the caller must not be told
    // that a bitmap was written when it was not.
    if (std::fclose(file.release()) != 0)
        ok = false;
    return ok ? 0 : -1;
}

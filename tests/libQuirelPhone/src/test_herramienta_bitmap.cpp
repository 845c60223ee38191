/*
 * Checks that saveBitmap and loadBitmap carry 32-bit pixels through 24-bit BMP files. Small images
 * make a round trip, with the file's bytes compared in between. Damaged or unsupported files start
 * from bitmap(), are altered in memory, written to the temporary folder and must give an error
 * code while the caller's variables keep their values. The last test covers destinations that
 * cannot be written.
 */
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_output.h"
#include "herramienta.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A file that cannot be opened gives an empty vector, so the caller's size check stops the test
// before any byte is indexed.
Bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// BMP fields are little-endian: bytes 36 00 00 00 (hex) read as 54. The top byte is widened first
// because shifting an int by 24 could reach its sign bit. The four bytes from `at` must lie inside
// b.
uint32_t u32(const Bytes &b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void put32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// A valid 24-bit bitmap header for a w x h image followed by its zeroed rows.
Bytes bitmap(int32_t w, int32_t h, size_t rows_bytes)
{
    // rows_bytes is not derived from w and h, which lets a case promise more pixels than the file
    // holds.
    Bytes b(54 + rows_bytes, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, static_cast<uint32_t>(b.size()));
    // Pixels start after the 14-byte file header and the 40-byte information header.
    put32(b, 10, 54);
    put32(b, 14, 40);
    put32(b, 18, static_cast<uint32_t>(w));
    // A negative height keeps its two's complement bits: -2 is stored as FE FF FF FF.
    put32(b, 22, static_cast<uint32_t>(h));
    b[26] = 1;
    b[28] = 24;
    return b;
}

class Bitmap : public testing::Test
{
protected:
    std::string path(const char *name) const { return testing::TempDir() + "bitmap_" + name; }
};

} // namespace

TEST_F(Bitmap, RowsArePaddedToFourBytesAndReadBack)
{
    struct Case {
        uint32_t width;
        size_t row_bytes; // pixels plus padding
    };
    // Rows take 3 * width bytes rounded up to a multiple of 4: 3, 6, 9 and 12 become 4, 8, 12 and
    // 12, which covers paddings of 1, 2, 3 and 0.
    const Case cases[] = {{1, 4}, {2, 8}, {3, 12}, {4, 12}};
    const uint32_t height = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width);
        std::vector<uint32_t> image(c.width * height);
        // All three colour channels grow by one per pixel (0x102030, 0x112131, ...), so exchanged
        // pixels or channels would be noticed.
        for (size_t i = 0; i < image.size(); i++)
            image[i] = 0x00102030u + static_cast<uint32_t>(i) * 0x00010101u; // alpha 0 on purpose
        const std::string file = path("padded.bmp");
        ASSERT_EQ(Herramienta::saveBitmap(image.data(), c.width, height, file.c_str()), 0);

        const Bytes b = read_file(file);
        ASSERT_EQ(b.size(), 54 + c.row_bytes * height);
        EXPECT_EQ(b[0], 'B');
        EXPECT_EQ(b[1], 'M');
        EXPECT_EQ(u32(b, 2), b.size());
        EXPECT_EQ(u32(b, 6), 0u);
        EXPECT_EQ(u32(b, 10), 54u);
        EXPECT_EQ(u32(b, 14), 40u);
        EXPECT_EQ(u32(b, 18), c.width);
        EXPECT_EQ(u32(b, 22), height);
        EXPECT_EQ(b[26] | b[27] << 8, 1);
        EXPECT_EQ(b[28] | b[29] << 8, 24);
        EXPECT_EQ(u32(b, 30), 0u);
        EXPECT_EQ(u32(b, 34), c.row_bytes * height);
        // Resolution in pixels per metre, across and down: 11811 * 0.0254 is about 300 per inch.
        EXPECT_EQ(u32(b, 38), 11811u);
        EXPECT_EQ(u32(b, 42), 11811u);
        EXPECT_EQ(u32(b, 46), 0u);
        EXPECT_EQ(u32(b, 50), 0u);
        // Bottom row first, blue green red, padding zero.
        for (uint32_t y = 0; y < height; y++) {
            // With width 1 and height 2, image row 0 lies at byte 58 and row 1 at byte 54.
            const size_t row = 54 + (height - 1 - y) * c.row_bytes;
            for (uint32_t x = 0; x < c.width; x++) {
                const uint32_t p = image[y * c.width + x];
                EXPECT_EQ(b[row + 3 * x], p & 0xFF);
                EXPECT_EQ(b[row + 3 * x + 1], (p >> 8) & 0xFF);
                EXPECT_EQ(b[row + 3 * x + 2], (p >> 16) & 0xFF);
            }
            for (size_t i = 3 * c.width; i < c.row_bytes; i++)
                EXPECT_EQ(b[row + i], 0);
        }

        uint32_t *loaded = nullptr;
        uint16_t w = 0, h = 0;
        CaptureOutput out;
        ASSERT_EQ(Herramienta::loadBitmap(file.c_str(), loaded, w, h), 0);
        // The loaded array belongs to the caller; holding it here frees it even if an assertion
        // below leaves the test.
        std::unique_ptr<uint32_t[]> owned{loaded};
        // The loader prints the information header's size.
        EXPECT_EQ(out.text(), "40\n");
        ASSERT_EQ(w, c.width);
        ASSERT_EQ(h, height);
        for (size_t i = 0; i < image.size(); i++)
            EXPECT_EQ(loaded[i], image[i] | 0xFF000000u) << i; // every pixel opaque
    }
}

TEST_F(Bitmap, BadFilesAreRefusedBeforeAnyAllocation)
{
    struct Case {
        const char *what;
        Bytes bytes;
        int code;
        const char *printed;
    };
    Bytes not_bm = bitmap(2, 2, 16);
    not_bm[0] = 'P';
    Bytes v5_header = bitmap(2, 2, 16);
    put32(v5_header, 14, 108);
    Bytes bits32 = bitmap(2, 2, 16);
    bits32[28] = 32;
    Bytes huge = bitmap(65535, 65535, 6); // 60 bytes that promise 12 GB of rows
    // The row is complete (65536 * 3 = 196608 bytes), so only the width is wrong: one more than a
    // uint16_t can hold.
    Bytes wide = bitmap(65536, 1, 196608);
    // Three pixels take 12 bytes with padding; five rows need 60 and the file has 59.
    Bytes short_rows = bitmap(3, 5, 12 * 5 - 1);
    Bytes cut_info = bitmap(2, 2, 0);
    // Thirty bytes still include the header size at 14 and the depth at 28, so the file gets past
    // those checks and fails for its length.
    cut_info.resize(30);
    // The codes tell the stages apart: -2 signature, -3 header size, -4 depth, -5 missing bytes or
    // unusable dimensions. The printed size shows whether loading got as far as the information
    // header.
    const Case cases[] = {
        {"not BM", not_bm, -2, ""},
        {"108-byte information header", v5_header, -3, "108\n"},
        {"32 bits per pixel", bits32, -4, "40\n"},
        {"huge header, tiny file", huge, -5, "40\n"},
        {"last row one byte short", short_rows, -5, "40\n"},
        {"zero height", bitmap(2, 0, 0), -5, "40\n"},
        {"top-down (negative height)", bitmap(2, -2, 16), -5, "40\n"},
        {"zero width", bitmap(0, 2, 0), -5, "40\n"},
        {"width beyond 16 bits", wide, -5, "40\n"},
        {"file header cut", Bytes{'B', 'M', 0, 0}, -5, ""},
        {"information header cut", cut_info, -5, "40\n"},
        {"empty file", Bytes{}, -2, ""},
        {"short text file", Bytes{'h', 'e', 'l', 'l', 'o'}, -2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("bad.bmp");
        write_file(file, c.bytes);
        // A non-null pointer and sizes found in none of the cases make any write to the outputs
        // visible.
        uint32_t sentinel = 0;
        uint32_t *data = &sentinel;
        uint16_t w = 7, h = 9;
        CaptureOutput out;
        EXPECT_EQ(Herramienta::loadBitmap(file.c_str(), data, w, h), c.code);
        EXPECT_EQ(out.text(), c.printed);
        EXPECT_EQ(data, &sentinel);
        EXPECT_EQ(w, 7);
        EXPECT_EQ(h, 9);
    }

    uint32_t *data = nullptr;
    uint16_t w = 0, h = 0;
    EXPECT_EQ(Herramienta::loadBitmap(path("missing.bmp").c_str(), data, w, h), -1);
    EXPECT_EQ(data, nullptr);
}

TEST_F(Bitmap, SaveReportsAFileItCannotWrite)
{
    const uint32_t pixel = 0xFFFFFFFF;
    EXPECT_EQ(Herramienta::saveBitmap(&pixel, 1, 1, path("no/such/dir.bmp").c_str()), -1);
    // This Linux device opens normally but fails writes for lack of space. The 58-byte file may
    // fit in a stream buffer, so the error can surface as late as the flush or close.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_EQ(Herramienta::saveBitmap(&pixel, 1, 1, "/dev/full"), -1); // disk full
    }
}

/*
 * Runs the barcode pipeline on drawn pictures and checks what it reports. A test paints QR codes
 * or EAN bars into a Grey, mosaic() doubles it into a Bayer frame, and the fixture's scan() offers
 * that frame and syncs. The result arrives through record_result, on the barcode thread, in the
 * global main_thread, which keeps it until TearDown frees it. Corners are in grey-image pixels,
 * half the frame's coordinates. The same global can also hold the barcode thread inside the sink,
 * which the test of dropped frames uses to keep a scan pending.
 */
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <zbar.h>

#include "zbar_pipeline.h"

namespace {

// What the main thread received, and a gate that can hold the barcode thread inside the call.
struct MainThread {
    std::mutex mutex;
    std::condition_variable cond;
    // Owned here until TearDown. A frame without a code adds a null entry, so the length counts
    // finished scans, not codes found.
    std::vector<OCZBarScanResult *> results;
    // Set by the test to ask for a stop; `holding` is the sink's answer that it has reached that
    // stop.
    bool hold = false;
    bool holding = false;
};
MainThread main_thread;

// The sink the pipeline is started with.
void record_result(void *, OCZBarScanResult *result)
{
    // A unique_lock, since the wait below must give up the mutex for the test to be able to clear
    // `hold`.
    std::unique_lock lock(main_thread.mutex);
    main_thread.results.push_back(result);
    // Without a hold this stays false and the wait below returns at once, so ordinary scans pass
    // straight through.
    main_thread.holding = main_thread.hold;
    main_thread.cond.notify_all();
    main_thread.cond.wait(lock, [] { return !main_thread.hold; });
    main_thread.holding = false;
}

// A grey picture, white paper by default.
struct Grey {
    int width, height;
    std::vector<uint8_t> pixels;
    Grey(int w, int h) : width(w), height(h), pixels(size_t(w) * h, 235) {}
    // Paints without clipping, so the rectangle must lie wholly inside the picture.
    void dark(int x, int y, int w, int h)
    {
        for (int j = y; j < y + h; ++j)
            std::fill_n(&pixels[size_t(j) * width + x], w, 20);
    }
};

// The QR code of `text` as qrencode draws it (two characters per module), scaled and drawn.
void draw_qr(Grey &grey, const std::string &text, int x0, int y0, int scale)
{
    // The text stands between single quotes in a shell command and so must not contain one. Margin
    // 0 puts the first module exactly at x0, y0; the quiet zone has to come from the white paper
    // around it.
    FILE *pipe = popen(("qrencode -t ASCII -m 0 '" + text + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string ascii;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        ascii.append(buffer, n);
    // popen succeeds even when the shell cannot find qrencode; only the exit status shows it. The
    // assertion leaves this helper alone, and the calling test goes on.
    ASSERT_EQ(pclose(pipe), 0);
    std::istringstream lines(ascii);
    std::string line;
    for (int row = 0; std::getline(lines, line); ++row) {
        for (size_t col = 0; 2 * col < line.size(); ++col) {
            if (line[2 * col] == '#')
                grey.dark(x0 + int(col) * scale, y0 + row * scale, scale, scale);
        }
    }
}

// EAN-13 (and its 5-digit add-on) module patterns.
const char *const ean_l[] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                             "0110001", "0101111", "0111011", "0110111", "0001011"};
// Each pattern is the one in ean_r read backwards, and ean_r is ean_l with its bits inverted: for
// 0 they are 0100111, 1110010 and 0001101.
const char *const ean_g[] = {"0100111", "0110011", "0011011", "0100001", "0011101",
                             "0111001", "0000101", "0010001", "0001001", "0010111"};
const char *const ean_r[] = {"1110010", "1100110", "1101100", "1000010", "1011100",
                             "1001110", "1010000", "1000100", "1001000", "1110100"};
// Indexed by the first digit; the letters choose between ean_l and ean_g for the six digits that
// follow it.
const char *const ean13_parity[] = {"LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG",
                                    "LGGLLG", "LGGGLL", "LGLGLG", "LGLGGL", "LGGLGL"};
// Indexed by the add-on's checksum, one letter for each of its five digits.
const char *const ean5_parity[] = {"GGLLL", "GLGLL", "GLLGL", "GLLLG", "LGGLL",
                                   "LLGGL", "LLLGG", "LGLGL", "LGLLG", "LLGLG"};

// Takes 13 digits, the check digit included, as it is not computed here. The first digit has no
// bars of its own and shows only in the choice of patterns: a leading 4 gives LGLLGG. The result
// has 3 + 42 + 5 + 42 + 3 = 95 modules.
std::string ean13_modules(const std::string &digits)
{
    std::string m = "101";
    const char *parity = ean13_parity[digits[0] - '0'];
    for (int i = 1; i <= 6; ++i)
        m += (parity[i - 1] == 'L' ? ean_l : ean_g)[digits[i] - '0'];
    m += "01010";
    for (int i = 7; i <= 12; ++i)
        m += ean_r[digits[i] - '0'];
    return m + "101";
}

// The weighted sum is not drawn but picks the parity row: 52495 gives 15 + 18 + 12 + 81 + 15 =
// 141, so row 1, GLGLL. The length is 5 + 5 * 7 + 4 * 2 = 48 modules.
std::string ean5_modules(const std::string &digits)
{
    int sum = 0;
    for (int i = 0; i < 5; ++i)
        sum += (digits[i] - '0') * (i % 2 == 0 ? 3 : 9);
    const char *parity = ean5_parity[sum % 10];
    std::string m = "01011";
    for (int i = 0; i < 5; ++i) {
        if (i > 0)
            m += "01";
        m += (parity[i] == 'L' ? ean_l : ean_g)[digits[i] - '0'];
    }
    return m;
}

void draw_bars(Grey &grey, const std::string &modules, int x0, int y0, int scale, int height)
{
    for (size_t i = 0; i < modules.size(); ++i) {
        if (modules[i] == '1')
            grey.dark(x0 + int(i) * scale, y0, scale, height);
    }
}

// The grey picture as the sensor would deliver it: each pixel fills one 2x2 Bayer cell.
OCZBarImage *mosaic(const Grey &grey, int width, int height, int rotation = 0,
                    bool mirrored = false, OCPixelFormat format = OC_PIXEL_FMT_BGGR8)
{
    // Zeroed because a frame can be larger than the doubled picture: at width 1297, column 1296
    // maps to grey column 648, which does not exist, and stays 0. The buffer goes to the image and
    // is not freed here.
    auto *data = static_cast<uint8_t *>(g_malloc0(size_t(width) * height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (x / 2 < grey.width && y / 2 < grey.height)
                data[size_t(y) * width + x] = grey.pixels[size_t(y / 2) * grey.width + x / 2];
    return oc_zbar_image_new(data, format, width, height, rotation, mirrored);
}

class ZBarPipeline : public testing::Test
{
protected:
    void SetUp() override
    {
        const OCZBarPipelineSink sink = {nullptr, record_result};
        oc_zbar_pipeline_start(&sink);
    }
    void TearDown() override
    {
        // The list is walked without the mutex, so the pipeline is stopped first.
        oc_zbar_pipeline_stop();
        for (OCZBarScanResult *r : main_thread.results)
            oc_zbar_scan_result_free(r);
        // The global outlives the fixture; entries left here would be freed a second time after
        // the next test.
        main_thread.results.clear();
    }

    // Offers `image`, waits for the scan and returns what reached the main thread.
    OCZBarScanResult *scan(OCZBarImage *image)
    {
        // Taken before the frame is offered, so that exactly one new entry can be demanded
        // afterwards, be it a null one.
        const size_t before = main_thread.results.size();
        oc_zbar_pipeline_process_image(image);
        oc_zbar_pipeline_sync();
        std::scoped_lock lock(main_thread.mutex);
        EXPECT_EQ(main_thread.results.size(), before + 1);
        // The list keeps ownership, so a test can hold several results side by side and must not
        // free them.
        return main_thread.results.empty() ? nullptr : main_thread.results.back();
    }
};

// The location points ZBar itself gives the QR code of `grey`, scanned directly.
std::vector<std::pair<int, int>> qr_points(const Grey &grey)
{
    using namespace zbar;
    std::vector<std::pair<int, int>> points;
    zbar_image_scanner_t *scanner = zbar_image_scanner_create();
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_t *image = zbar_image_create();
    zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image, grey.width, grey.height);
    // With no cleanup handler ZBar does not free the pixels; they stay the property of `grey`,
    // which outlives the image.
    zbar_image_set_data(image, grey.pixels.data(), grey.pixels.size(), nullptr);
    zbar_scan_image(scanner, image);
    for (const zbar_symbol_t *s = zbar_image_first_symbol(image); s; s = zbar_symbol_next(s)) {
        if (zbar_symbol_get_type(s) != ZBAR_QRCODE)
            continue;
        for (unsigned i = 0; i < zbar_symbol_get_loc_size(s); ++i)
            points.emplace_back(zbar_symbol_get_loc_x(s, i), zbar_symbol_get_loc_y(s, i));
    }
    // The symbols belong to the image, so their points are copied out before it goes.
    zbar_image_destroy(image);
    zbar_image_scanner_destroy(scanner);
    return points;
}

// Gives the first code of that type, or null, also for a null result. Tests use it where the order
// of the codes is not to matter. The pointer lies inside the result.
const OCZBarCode *find_code(const OCZBarScanResult *result, const std::string &type)
{
    for (int i = 0; result != nullptr && i < result->size; ++i)
        if (result->codes[i].type == type)
            return &result->codes[i];
    return nullptr;
}

// Demands the order top left, top right, bottom right, bottom left with y growing downwards, and a
// real extent: (10, 5), (40, 5), (40, 25), (10, 25) passes, while a box of zero width or height
// fails.
bool axis_aligned(const OCZBarCode &c)
{
    return c.bounds_x[0] == c.bounds_x[3] && c.bounds_x[1] == c.bounds_x[2] &&
           c.bounds_y[0] == c.bounds_y[1] && c.bounds_y[2] == c.bounds_y[3] &&
           c.bounds_x[0] < c.bounds_x[1] && c.bounds_y[1] < c.bounds_y[2];
}

// Every corner inside the rectangle [x0, x1] x [y0, y1] (grey-image pixels).
void expect_inside(const OCZBarCode &c, int x0, int y0, int x1, int y1)
{
    for (int i = 0; i < 4; ++i) {
        EXPECT_GE(c.bounds_x[i], x0) << "corner " << i;
        EXPECT_LE(c.bounds_x[i], x1) << "corner " << i;
        EXPECT_GE(c.bounds_y[i], y0) << "corner " << i;
        EXPECT_LE(c.bounds_y[i], y1) << "corner " << i;
    }
}

TEST_F(ZBarPipeline, QrCodeAndBarcodeAreFoundWithTheirCorners)
{
    Grey grey(648, 486);
    draw_qr(grey, "https://quirel.example/p1", 40, 40, 6);
    draw_bars(grey, ean13_modules("4006381333931"), 300, 300, 3, 120);
    OCZBarScanResult *result = scan(mosaic(grey, 1296, 972));
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->size, 2);

    const OCZBarCode *qr = find_code(result, "QR-Code");
    ASSERT_NE(qr, nullptr);
    EXPECT_STREQ(qr->data, "https://quirel.example/p1");
    // Its four location points in ZBar's own order, not a bounding box.
    const std::vector<std::pair<int, int>> points = qr_points(grey);
    // Fatal, because the loop below indexes four points.
    ASSERT_EQ(points.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(qr->bounds_x[i], points[i].first) << "corner " << i;
        EXPECT_EQ(qr->bounds_y[i], points[i].second) << "corner " << i;
    }
    // The bound allows 33 modules of 6 pixels, so no corner may lie beyond 40 + 198 = 238.
    expect_inside(*qr, 40, 40, 40 + 33 * 6, 40 + 33 * 6);

    const OCZBarCode *ean = find_code(result, "EAN-13");
    ASSERT_NE(ean, nullptr);
    EXPECT_STREQ(ean->data, "4006381333931");
    EXPECT_TRUE(axis_aligned(*ean));
    expect_inside(*ean, 300, 300, 300 + 95 * 3, 420);
}

// ZBar reports a book's ISBN with its price add-on as one composite symbol that has no
// location points of its own; its components' points give its corners.
TEST_F(ZBarPipeline, CompositeOfIsbnAndPriceAddOnGetsItsComponentsCorners)
{
    Grey grey(648, 486);
    draw_bars(grey, ean13_modules("9780306406157"), 60, 150, 3, 150);
    // Nine blank modules separate the add-on from the 95 of the main code, so it starts at 60 +
    // 104 * 3 = 372.
    draw_bars(grey, ean5_modules("52495"), 60 + (95 + 9) * 3, 150, 3, 130);
    OCZBarScanResult *result = scan(mosaic(grey, 1296, 972));
    ASSERT_NE(result, nullptr);
    ASSERT_GE(result->size, 1);
    const OCZBarCode &code = result->codes[0];
    EXPECT_STREQ(code.type, "COMPOSITE");
    EXPECT_STREQ(code.data, "978030640615752495");
    EXPECT_TRUE(axis_aligned(code));
    // Allows one module of 3 pixels on either side: from 57 to 60 + 152 * 3 + 3 = 519. The lower
    // limit comes from the taller main code, 150 + 150 = 300.
    expect_inside(code, 57, 150, 60 + (95 + 9 + 48) * 3 + 3, 300);
}

TEST_F(ZBarPipeline, NineCodesGiveEight)
{
    Grey grey(648, 486);
    for (int i = 0; i < 9; ++i)
        draw_qr(grey, "code " + std::to_string(i), 20 + (i % 3) * 210, 20 + (i / 3) * 155, 4);
    OCZBarScanResult *result = scan(mosaic(grey, 1296, 972));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->size, 8);
    // Which of the nine codes is left out is not fixed, so only the common start of the text is
    // checked; rfind at position 0 is a prefix test.
    for (int i = 0; i < result->size; ++i)
        EXPECT_EQ(std::string(result->codes[i].data).rfind("code ", 0), 0u);
}

TEST_F(ZBarPipeline, NoCodeClearsTheMarksAndOddSizesStayInside)
{
    // Odd sizes: the grey image is 648 x 485 and sampling stays within the frame.
    Grey grey(648, 486);
    EXPECT_EQ(scan(mosaic(grey, 1297, 971)), nullptr);
    draw_qr(grey, "odd", 100, 100, 5);
    // All four pixels of a cell are equal in these frames, so another Bayer order must read just
    // as well.
    OCZBarScanResult *result = scan(mosaic(grey, 1297, 971, 0, false, OC_PIXEL_FMT_RGGB8));
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result->codes[0].data, "odd");
}

TEST_F(ZBarPipeline, RotatedAndMirroredFramesMapTheCorners)
{
    Grey grey(648, 486);
    draw_qr(grey, "turn", 100, 60, 6);
    OCZBarScanResult *plain = scan(mosaic(grey, 1296, 972));
    ASSERT_NE(plain, nullptr);
    const OCZBarCode upright = plain->codes[0];
    for (int rotation : {90, 180, 270}) {
        for (bool mirrored : {false, true}) {
            SCOPED_TRACE(std::to_string(rotation) + (mirrored ? " mirrored" : ""));
            // The pixels are the same each time; rotation and mirroring are only passed along with
            // them, so just the reported corners may change.
            OCZBarScanResult *turned = scan(mosaic(grey, 1296, 972, rotation, mirrored));
            ASSERT_NE(turned, nullptr);
            const bool quarter = rotation == 90 || rotation == 270;
            for (int i = 0; i < 4; ++i) {
                int x = upright.bounds_x[i], y = upright.bounds_y[i];
                // The size given is that after the turn, 486 x 648 for a quarter. The expected
                // values come from the mapping function itself, whose own numbers ZBarMapCoords
                // pins down.
                oc_zbar_map_coords(&x, &y, quarter ? 486 : 648, quarter ? 648 : 486, rotation,
                                   mirrored);
                EXPECT_EQ(turned->codes[0].bounds_x[i], x);
                EXPECT_EQ(turned->codes[0].bounds_y[i], y);
            }
        }
    }
}

// The mirror acts after the turn, across the final width. At 90 degrees (10, 20) becomes (20, 647
// - 10) = (20, 637), and mirrored (485 - 20, 637) = (465, 637).
TEST(ZBarMapCoords, QuarterTurnsAndMirror)
{
    struct Case {
        int w, h, rotation;
        bool mirrored;
        int x, y;
    };
    // (10, 20) in a 648 x 486 grey image; quarter turns swap the size first.
    const Case cases[] = {
        {486, 648, 90, false, 20, 637},  {648, 486, 0, true, 637, 20},
        {648, 486, 0, false, 10, 20},    {648, 486, 180, false, 637, 465},
        {486, 648, 270, false, 465, 10}, {486, 648, 90, true, 465, 637},
        {648, 486, 180, true, 10, 465},
    };
    for (const Case &c : cases) {
        int x = 10, y = 20;
        oc_zbar_map_coords(&x, &y, c.w, c.h, c.rotation, c.mirrored);
        EXPECT_EQ(x, c.x) << c.rotation << (c.mirrored ? " mirrored" : "");
        EXPECT_EQ(y, c.y) << c.rotation << (c.mirrored ? " mirrored" : "");
    }
}

TEST_F(ZBarPipeline, FrameOfferedWhileAScanIsPendingIsDropped)
{
    Grey grey(64, 48);
    {
        // Set before the frame is offered; otherwise the scan could pass the sink without
        // stopping.
        std::scoped_lock lock(main_thread.mutex);
        main_thread.hold = true;
    }
    oc_zbar_pipeline_process_image(mosaic(grey, 128, 96));
    {
        // The first scan is done but still reporting: it has not counted itself processed.
        std::unique_lock lock(main_thread.mutex);
        main_thread.cond.wait(lock, [] { return main_thread.holding; });
    }
    OCZBarImage *second = mosaic(grey, 128, 96);
    // A second reference keeps the image alive for reading its count after the pipeline has
    // dropped the one it was given.
    oc_zbar_image_ref(second);
    oc_zbar_pipeline_process_image(second);
    EXPECT_EQ(second->ref_count, 1); // the pipeline's reference was dropped at once
    {
        // Has to come before the sync, which would otherwise wait for a thread still parked in the
        // sink.
        std::scoped_lock lock(main_thread.mutex);
        main_thread.hold = false;
        main_thread.cond.notify_all();
    }
    oc_zbar_pipeline_sync();
    // Still one result: the dropped frame was not scanned later either.
    EXPECT_EQ(main_thread.results.size(), 1u);

    // Once the scan is over the next frame is taken and its reference released after it.
    oc_zbar_pipeline_process_image(oc_zbar_image_ref(second));
    oc_zbar_pipeline_sync();
    EXPECT_EQ(main_thread.results.size(), 2u);
    EXPECT_EQ(second->ref_count, 1);
    oc_zbar_image_unref(second);
}

} // namespace

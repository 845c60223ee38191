/*
 * Runs generated pages through both binarization methods and checks the depth, size and share of
 * ink of what comes back. The same page is passed to one method after the other, so the input has
 * to survive each call. The threshold arithmetic and the printed trace are checked apart, without
 * a page.
 */
#include <gtest/gtest.h>

#include "Binarizar.h"
#include "capture_output.h"
#include "test_pages.h"

namespace {

// A colour page: printed lines on light paper under a left-to-right light gradient.
PixPtr colour_page()
{
    PixPtr grey = testpages::text_block(5);
    const l_int32 w = pixGetWidth(grey.get());
    const l_int32 h = pixGetHeight(grey.get());
    PixPtr colour{pixCreate(w, h, 32)};
    for (l_int32 y = 0; y < h; y++)
        for (l_int32 x = 0; x < w; x++) {
            l_uint32 v;
            pixGetPixel(grey.get(), x, y, &v);
            // Multiplying before dividing keeps the integer gradient: 170 at the left edge, 200 in
            // the middle, just under 230 at the right. 60 * (x / w) would be 0 everywhere.
            const int light = 170 + 60 * x / w;
            const int g = v > 128 ? light : 40;
            l_uint32 rgb;
            // The darkest value is the ink's 40 - 25 = 15, so no channel goes below zero.
            composeRGBPixel(g, g - 10, g - 25, &rgb);
            pixSetPixel(colour.get(), x, y, rgb);
        }
    return colour;
}

} // namespace

TEST(Binarizacion, ColourPagesBecomeBinaryOfTheSameSize)
{
    PixPtr page = colour_page();
    Binarizacion bin;
    for (int method : {0, 1}) {
        SCOPED_TRACE(method);
        CaptureOutput out;
        PixPtr binary{bin.binarizar(page.get(), method)};
        const std::string trace = out.text();
        ASSERT_TRUE(binary);
        EXPECT_EQ(pixGetDepth(binary.get()), 1);
        EXPECT_EQ(pixGetWidth(binary.get()), pixGetWidth(page.get()));
        EXPECT_EQ(pixGetHeight(binary.get()), pixGetHeight(page.get()));
        EXPECT_EQ(trace, method == 0 ? "Soy Sauvola!!!\n" : "");
        // The ink is found and the paper, dark corner and all, is not.
        l_int32 ink = 0;
        pixCountPixels(binary.get(), &ink, nullptr);
        const double fraction = double(ink) / (pixGetWidth(page.get()) * pixGetHeight(page.get()));
        EXPECT_GT(fraction, 0.005);
        EXPECT_LT(fraction, 0.2);
    }
}

TEST(Binarizacion, GreyInputIsNeverChanged)
{
    PixPtr page = testpages::text_block(3);
    // A copy with its own pixels; a clone would share them and change along with the page.
    PixPtr before{pixCopy(nullptr, page.get())};
    Binarizacion bin;
    for (int method : {0, 1}) {
        PixPtr binary{bin.binarizar(page.get(), method)};
        ASSERT_TRUE(binary);
        l_int32 same = 0;
        pixEqual(page.get(), before.get(), &same);
        EXPECT_TRUE(same) << "method " << method;
    }
}

TEST(Binarizacion, UnknownMethodGivesNoImage)
{
    PixPtr page = testpages::text_block(1);
    Binarizacion bin;
    EXPECT_EQ(bin.binarizar(page.get(), 2), nullptr);
    EXPECT_EQ(bin.binarizar(page.get(), -1), nullptr);
}

TEST(Binarizacion, OtsuThresholdIsPulledTowards110)
{
    struct Case {
        int val, pulled;
    };
    // Two fifths of the distance from 110 remain: 150 is 40 above and gives 126, 60 is 50 below
    // and gives 90. For 111 that makes 110.4, and 111 is expected.
    const Case cases[] = {{150, 126}, {60, 90}, {110, 110}, {111, 111},
                          {105, 108}, {0, 66},  {255, 168}};
    for (const Case &c : cases)
        EXPECT_EQ(otsu_pulled_threshold(c.val), c.pulled) << c.val;
}

TEST(Binarizacion, ConstructorTrace)
{
    CaptureOutput out;
    Binarizacion bin;
    Binarizacion copy(bin);
    // One line for two objects: copying prints nothing.
    EXPECT_EQ(out.text(), "Iniciando Binarizar\n");
}

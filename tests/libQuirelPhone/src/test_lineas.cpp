#include <gtest/gtest.h>

#include "capture_output.h"
#include "lineas.h"
#include "support/lept_ptr.h"
#include "test_pages.h"

namespace {

// Rows without ink between the first and the last row with ink: the gaps between text lines,
// which lines bent across the page fill.
l_int32 blank_rows(PIX *binary)
{
    NumaPtr rows{pixCountPixelsByRow(binary, nullptr)};
    const l_int32 n = numaGetCount(rows.get());
    l_int32 first = -1, last = -1, blank = 0;
    for (l_int32 y = 0; y < n; y++) {
        l_int32 v = 0;
        numaGetIValue(rows.get(), y, &v);
        if (v > 0) {
            if (first < 0)
                first = y;
            last = y;
        }
    }
    for (l_int32 y = first; y >= 0 && y <= last; y++) {
        l_int32 v = 0;
        numaGetIValue(rows.get(), y, &v);
        blank += v == 0;
    }
    return blank;
}

// A grey page with `lines` lines, and the same page bent as a photo at a slant bends it: each line
// rises by up to 30 pixels from one side to the other, more at the top and bottom.
struct BentPage {
    PixPtr flat_binary;
    PixPtr grey;
    PixPtr binary;
};

BentPage bent_page(int lines)
{
    BentPage p;
    PixPtr flat = testpages::text_block(lines);
    p.flat_binary.reset(pixConvertTo1(flat.get(), 128));
    p.grey.reset(
        pixQuadraticVShear(flat.get(), L_WARP_TO_RIGHT, 30, 30, L_INTERPOLATED, L_BRING_IN_WHITE));
    p.binary.reset(pixConvertTo1(p.grey.get(), 128));
    return p;
}

} // namespace

// Bent lines come out level: the gaps between them open again, and the grey page moves with the
// binary one, pixel for pixel.
TEST(Lineas, BentLinesAreMadeLevelInBothPages)
{
    BentPage p = bent_page(20);
    const l_int32 flat = blank_rows(p.flat_binary.get());
    const l_int32 bent = blank_rows(p.binary.get());
    ASSERT_LT(bent, flat * 7 / 10) << "the fixture does not bend the lines";

    PIX *grey = pixClone(p.grey.get());
    PixPtr straight;
    {
        CaptureOutput out;
        straight.reset(enderezarLineas(p.binary.get(), &grey));
        EXPECT_NE(out.text().find("Lineas: modelo de "), std::string::npos) << out.text();
    }
    PixPtr grey_after{grey};
    ASSERT_TRUE(straight);
    ASSERT_NE(grey_after.get(), p.grey.get()) << "the grey page was not straightened";
    EXPECT_GT(blank_rows(straight.get()), flat * 9 / 10);

    // The grey page's print lies where the binary page's does.
    PixPtr grey_ink{pixConvertTo1(grey_after.get(), 128)};
    PixPtr both{pixAnd(nullptr, grey_ink.get(), straight.get())};
    l_int32 ink = 0, shared = 0;
    pixCountPixels(straight.get(), &ink, nullptr);
    pixCountPixels(both.get(), &shared, nullptr);
    EXPECT_GT(shared, ink * 9 / 10);
}

// A page of a few lines makes no model: it is left as it is, and so is its grey page.
TEST(Lineas, AShortPageIsLeftAsItIs)
{
    BentPage p = bent_page(3);
    PIX *grey = p.grey.get();
    CaptureOutput out;
    PixPtr straight{enderezarLineas(p.binary.get(), &grey)};
    EXPECT_FALSE(straight);
    EXPECT_EQ(grey, p.grey.get());
    EXPECT_NE(out.text().find("Lineas: sin modelo"), std::string::npos) << out.text();
    PixPtr grey_page{pixCreate(100, 100, 8)};
    EXPECT_FALSE(enderezarLineas(grey_page.get()));
}

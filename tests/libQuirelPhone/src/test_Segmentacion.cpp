/*
 * Runs the segmenter on pages drawn in memory and checks the block boxes, the mask, the printed
 * trace and the refusal of bad input. Pages come from printed(), and segment() takes one page
 * through detection, both getters and destroy() while the output is captured. Its results sit in
 * owning pointers, so they outlive the segmenter that produced them.
 */
#include <string>

#include <gtest/gtest.h>

#include "Segmentacion.h"
#include "capture_output.h"
#include "test_pages.h"

namespace {

// A 1 bpp page with printed text: `lines` lines of `text` at (x, y), in Leptonica's own font.
PixPtr printed(int w, int h, int x, int y, int lines, const char *text, int size = 10)
{
    std::unique_ptr<L_BMF, LeptDestroy<bmfDestroy>> bmf{bmfCreate(nullptr, size)};
    // Drawn at half the final size: w, h, x and y all double below, so printed(700, 800, ...)
    // returns a 1400 x 1600 page.
    PixPtr page{pixCreate(w, h, 8)};
    pixSetAll(page.get());
    for (int i = 0; i < lines; i++) {
        l_int32 width = 0, overflow = 0;
        // Lines step by 2 * size: 20 pixels here at size 10, 40 after doubling, so 12 lines start
        // over a span of 440.
        pixSetTextline(page.get(), bmf.get(), text, 0x0, x, y + i * 2 * size, &width, &overflow);
    }
    PixPtr big{pixScale(page.get(), 2.0f, 2.0f)};
    return PixPtr{pixConvertTo1(big.get(), 128)};
}

struct Found {
    std::string trace;
    BoxaPtr bloques;
    PixPtr mask;
};

Found segment(PIX *page)
{
    Found f;
    CaptureOutput out;
    {
        // The inner scope destroys the segmenter before out.text() is read, so whatever its
        // destructor prints is part of the trace.
        Segmentacion seg;
        EXPECT_EQ(seg.detectBloques(page), 0);
        // The getters give the caller its own box array and image, taken here before destroy()
        // drops the segmenter's.
        f.bloques.reset(seg.getBloques());
        f.mask.reset(seg.getSegImage());
        seg.destroy();
    }
    f.trace = out.text();
    return f;
}

} // namespace

TEST(Segmentacion, FindsTextBlocksAsBoxesAndMask)
{
    // Two paragraphs side by side, far enough apart to stay two blocks.
    PixPtr left = printed(700, 800, 40, 40, 12, "Lorem ipsum dolor sit");
    PixPtr page{pixCreate(2800, 1600, 1)};
    pixRasterop(page.get(), 0, 0, 1400, 1600, PIX_SRC, left.get(), 0, 0);
    pixRasterop(page.get(), 1400, 0, 1400, 1600, PIX_SRC, left.get(), 0, 0);
    PixPtr before{pixCopy(nullptr, page.get())};

    Found f = segment(page.get());
    // rfind limited to position 0 is a prefix test. What follows the arrow is left unchecked, up
    // to the seven-character ending tested next.
    EXPECT_TRUE(f.trace.rfind("Iniciando segementacion\nDetectando bloques... (Segmentando)\n"
                              "htfound: 0\nSaliendo de Segmentacion--->>>>\n"
                              "::TIMEPO SEGMENTACION:: ---> ",
                              0) == 0)
        << f.trace;
    EXPECT_EQ(f.trace.substr(f.trace.size() - 7), "\nEntre\n");

    ASSERT_EQ(boxaGetCount(f.bloques.get()), 2);
    ASSERT_TRUE(f.mask);
    EXPECT_EQ(pixGetWidth(f.mask.get()), pixGetWidth(page.get()));
    EXPECT_EQ(pixGetHeight(f.mask.get()), pixGetHeight(page.get()));
    l_int32 x0, x1, y0, w0, h0;
    boxaGetBoxGeometry(f.bloques.get(), 0, &x0, &y0, &w0, &h0);
    boxaGetBoxGeometry(f.bloques.get(), 1, &x1, nullptr, nullptr, nullptr);
    EXPECT_LT(x0, x1); // raster order: the left block is met first
    // The block covers its text, up to the few edge pixels lost to the quarter-scale work.
    BoxPtr inside{boxCreate(x0, y0, w0, h0)};
    PixPtr outside{pixCopy(nullptr, left.get())};
    // The left page was copied to x = 0, so box 0 fits its coordinates unchanged. Ink still set
    // after clearing the box is ink the box missed, which must stay under 1 %.
    pixClearInRect(outside.get(), inside.get());
    l_int32 stray = 0, ink = 0;
    pixCountPixels(outside.get(), &stray, nullptr);
    pixCountPixels(left.get(), &ink, nullptr);
    EXPECT_LT(stray, ink / 100) << stray << " of " << ink;

    l_int32 same = 0;
    pixEqual(page.get(), before.get(), &same);
    EXPECT_TRUE(same); // input untouched
}

TEST(Segmentacion, BlankPageAndSmallBlocks)
{
    struct Case {
        const char *what;
        PixPtr page;
        int blocks;
    };
    PixPtr blank{pixCreate(1600, 1200, 1)};
    // One short line: under 240 x 240 pixels (60 x 60 at the working quarter scale).
    PixPtr word = printed(800, 600, 40, 40, 1, "Hola");
    // A narrow column of lines more than 240 pixels high stays.
    PixPtr column = printed(800, 600, 40, 40, 12, "Hola");
    Case cases[] = {{"blank", std::move(blank), 0},
                    {"one short line", std::move(word), 0},
                    {"narrow tall column", std::move(column), 1}};
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Found f = segment(c.page.get());
        // A page without blocks still yields a box array and a mask, both empty rather than null.
        ASSERT_TRUE(f.bloques);
        EXPECT_EQ(boxaGetCount(f.bloques.get()), c.blocks);
        ASSERT_TRUE(f.mask);
        l_int32 empty = 0;
        pixZero(f.mask.get(), &empty);
        // pixZero reports 1 when no pixel is set, so the mask must be empty exactly when there are
        // no boxes.
        EXPECT_EQ(empty != 0, c.blocks == 0);
        if (c.blocks == 1) {
            l_int32 w = 0, h = 0;
            boxaGetBoxGeometry(f.bloques.get(), 0, nullptr, nullptr, &w, &h);
            // One side reaching 240 is enough: this block is narrower than the limit and is kept
            // for its height.
            EXPECT_LT(w, 240);
            EXPECT_GE(h, 240);
        }
    }
}

TEST(Segmentacion, CopiesAreIndependent)
{
    PixPtr page = printed(700, 800, 40, 40, 12, "Lorem ipsum dolor sit");
    Segmentacion seg;
    seg.detectBloques(page.get());
    BoxaPtr a{seg.getBloques()}, b{seg.getBloques()};
    PixPtr ma{seg.getSegImage()}, mb{seg.getSegImage()};
    ASSERT_EQ(boxaGetCount(a.get()), 1);
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE(boxaGetBox(a.get(), 0, L_CLONE), nullptr);
    // Both clears work in place, so storage shared between the copies would show up in the second
    // one.
    boxaClear(a.get());
    EXPECT_EQ(boxaGetCount(b.get()), 1);
    pixClearAll(ma.get());
    l_int32 empty = 0;
    pixZero(mb.get(), &empty);
    EXPECT_FALSE(empty);
    seg.destroy();
    // destroy() leaves both fields null, and the destructor still runs on this object when the
    // test ends.
    EXPECT_EQ(seg.bloques, nullptr);
    EXPECT_EQ(seg.pixtb, nullptr);
}

TEST(Segmentacion, BlockMaskRefusesBadInput)
{
    PixPtr grey{pixCreate(100, 100, 8)};
    PixPtr mask{pixCreate(100, 100, 1)};
    struct Case {
        PIX *pixs, *pixvws;
        const char *message;
    };
    // Each row has a single wrong argument, so the message names the check that refused it.
    const Case cases[] = {
        {nullptr, mask.get(), "Error in pixGenTextblockMask: pixs not defined\n"},
        {mask.get(), nullptr, "Error in pixGenTextblockMask: pixvws not defined\n"},
        {grey.get(), mask.get(), "Error in pixGenTextblockMask: pixs not 1 bpp\n"},
    };
    CaptureOutput quiet; // the constructor's line
    Segmentacion seg;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // A new capture of descriptor 2 per case keeps each comparison to one message.
        CaptureOutput err(2);
        EXPECT_EQ(seg.encontra_bloques(c.pixs, c.pixvws, 0), nullptr);
        EXPECT_EQ(err.text(), c.message);
    }
    // Never segmented: the destructor says nothing.
}

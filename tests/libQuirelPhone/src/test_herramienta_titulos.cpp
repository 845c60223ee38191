/*
 * Pins down how Herramienta tells titles from body text, using solid boxes in place of letters so
 * that the heights are known exactly. sizeFont is tested first, as a measure of character height;
 * then detecTitle is given blocks placed on a 2000 x 2000 page, and its result array, "titulo"
 * marks, limits and trace are compared with what the heights and positions imply. The result is
 * either a new array or the caller's own, and the fixture's detect keeps ownership right in both
 * cases.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_output.h"
#include "herramienta.h"
#include "test_pages.h"

namespace {

// Draws `n` solid character-like boxes, `w` x `h`, `gap` pixels apart, from (x, y).
void draw_line(PIX *pix, int x, int y, int n, int w, int h, int gap = 8)
{
    // Characters start w + gap apart: 32 pixels for a title character 24 wide, 20 for a body
    // character 12 wide.
    for (int i = 0; i < n; i++)
        pixRasterop(pix, x + i * (w + gap), y, w, h, PIX_SET, nullptr, 0, 0);
}

// A block of body lines (characters 20 high) and, above them, title lines (characters 40 high).
struct Block {
    int x, y;
    int title_lines;
    int body_lines;
};

void add_block(PIXA *pixa, const Block &b)
{
    // Allows 70 pixels for a title line, 40 for a body line and 20 for the margins: two title
    // lines over six body lines give 140 + 240 + 20 = 400.
    const int w = 900, h = 70 * b.title_lines + 40 * b.body_lines + 20;
    PixPtr pix{pixCreate(w, h, 1)};
    int y = 10;
    for (int i = 0; i < b.title_lines; i++, y += 70)
        draw_line(pix.get(), 4, y, 12, 24, 40);
    for (int i = 0; i < b.body_lines; i++, y += 40)
        draw_line(pix.get(), 4, y, 40, 12, 20);
    BoxPtr box{boxCreate(b.x, b.y, w, h)};
    // Image and box go in as a pair, so that both have the same index. They are copied because the
    // local ones are freed on return.
    pixaAddPix(pixa, pix.get(), L_COPY);
    pixaAddBox(pixa, box.get(), L_COPY);
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    // The search resumes one character after each match, so overlapping matches count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

} // namespace

TEST(SizeFont, MedianAndSmallestOfCharacterLikeComponents)
{
    struct Glyph {
        int w, h;
    };
    struct Case {
        const char *what;
        std::vector<Glyph> glyphs;
        float media, min;
    };
    // Components no higher than limMin, or at least twice as wide as high, are left out. In the
    // last case 39 is under 2 x 20, so the heights 20, 30 and 50 all count: median 30, smallest
    // 20. One pixel wider, as in the case before, and the 20 drops out.
    const Case cases[] = {
        {"nothing", {}, 0, 0},
        {"all as high as limMin", {{8, 10}, {6, 10}}, 0, 0},
        {"one above limMin", {{8, 10}, {6, 11}}, 11, 11},
        {"median and min", {{10, 20}, {10, 24}, {10, 30}}, 24, 20},
        {"limMin high is ignored", {{10, 10}, {10, 20}, {10, 24}, {10, 30}}, 24, 20},
        {"twice as wide as high is ignored", {{40, 20}, {10, 30}}, 30, 30},
        {"just under twice as wide is kept", {{39, 20}, {10, 30}, {10, 50}}, 30, 20},
    };
    Herramienta tool;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PixPtr pix{pixCreate(600, 100, 1)};
        int x = 5;
        for (const Glyph &g : c.glyphs) {
            pixRasterop(pix.get(), x, 5, g.w, g.h, PIX_SET, nullptr, 0, 0);
            // Ten blank pixels keep neighbouring glyphs from merging into one component.
            x += g.w + 10;
        }
        // Starting at -1 shows that the zeros expected for an empty page are really written by the
        // call.
        float media = -1, min = -1;
        tool.sizeFont(pix.get(), media, min);
        EXPECT_EQ(media, c.media);
        EXPECT_EQ(min, c.min);
    }
}

class DetecTitle : public testing::Test
{
protected:
    void SetUp() override
    {
        tool.sizeW = 2000;
        tool.sizeH = 2000;
        pixas.reset(pixaCreate(0));
    }

    PIXA *detect()
    {
        CaptureOutput out;
        PIXA *result = tool.detecTitle(pixas.get());
        trace = out.text();
        // Only a new array is taken over; the caller's own already belongs to pixas and would
        // otherwise be freed twice.
        if (result != pixas.get())
            owned.reset(result);
        return result;
    }

    // Indices of the pieces marked as titles.
    std::vector<int> titles(PIXA *result)
    {
        std::vector<int> found;
        for (int i = 0; i < pixaGetCount(result); i++) {
            PixPtr piece{pixaGetPix(result, i, L_CLONE)};
            const char *text = pixGetText(piece.get());
            if (text != nullptr && std::string(text) == "titulo")
                found.push_back(i);
        }
        return found;
    }

    Herramienta tool;
    PixaPtr pixas;
    // Holds the last new array from detect; the next new one replaces it and makes the former
    // pointer invalid.
    PixaPtr owned;
    std::string trace;
};

TEST_F(DetecTitle, MarksLargeLinesInTheLeftHalfAndCutsBlocksIntoLines)
{
    add_block(pixas.get(), {100, 100, 1, 0});
    add_block(pixas.get(), {100, 300, 0, 6});
    // The 240 body characters, 20 high, outnumber the 12 title characters, 40 high, so the page
    // median is 20.
    PIXA *result = detect();
    ASSERT_NE(result, pixas.get());

    // Page median 20: the limits follow from it.
    EXPECT_EQ(tool.limMin, 12);
    EXPECT_EQ(tool.medGlob, 29);
    // One title piece and six body lines: the second block went in as a single piece.
    ASSERT_EQ(pixaGetCount(result), 7);
    EXPECT_EQ(titles(result), std::vector<int>{0});
    EXPECT_EQ(trace, ":: POSIBLE TITULO ::\n:: Se detecto TITULO ::\nSaliendo de DetectTitulo\n");

    // Pieces are placed on the page: the body's lines lie inside its block, top to bottom.
    l_int32 prev_y = 0;
    for (int i = 1; i < 7; i++) {
        l_int32 x, y, w, h;
        pixaGetBoxGeometry(result, i, &x, &y, &w, &h);
        EXPECT_GE(x, 100);
        EXPECT_GT(y, prev_y);
        EXPECT_GE(y, 300);
        PixPtr piece{pixaGetPix(result, i, L_CLONE)};
        EXPECT_EQ(pixGetWidth(piece.get()), w);
        EXPECT_EQ(pixGetHeight(piece.get()), h);
        prev_y = y;
    }
}

TEST_F(DetecTitle, JoinsTitleLinesOfOneBlockOnly)
{
    add_block(pixas.get(), {100, 100, 2, 6}); // two title lines over the body
    add_block(pixas.get(), {100, 600, 1, 0}); // a title of its own
    add_block(pixas.get(), {100, 700, 1, 0}); // and another one
    add_block(pixas.get(), {100, 800, 0, 6});
    PIXA *result = detect();
    ASSERT_NE(result, pixas.get());

    // Four large lines are candidates, but only the two inside the first block are joined, however
    // near the other titles lie on the page.
    EXPECT_EQ(count(trace, ":: POSIBLE TITULO ::\n"), 4);
    EXPECT_EQ(count(trace, "Entre al join....\n"), 1);
    const std::vector<int> marked = titles(result);
    // The first block gives the joined title, index 0, and its six body lines, 1 to 6; the two
    // separate titles follow as 7 and 8.
    ASSERT_EQ(marked, (std::vector<int>{0, 7, 8}));
    // The joined piece spans both title lines of the first block.
    l_int32 y, h;
    pixaGetBoxGeometry(result, 0, nullptr, &y, nullptr, &h);
    EXPECT_LE(y, 110);
    // The first line starts 10 pixels into the block, at 110; the second starts 70 lower and is 40
    // high, so the joined piece must reach 220.
    EXPECT_GE(y + h, 110 + 70 + 40);
    PixPtr joined{pixaGetPix(result, 0, L_CLONE)};
    EXPECT_EQ(pixGetHeight(joined.get()), h);
}

TEST_F(DetecTitle, ATitleMustStartLeftOfTheMiddle)
{
    // The line piece reaches 4 pixels left of its first character.
    add_block(pixas.get(), {1000, 100, 1, 0});
    // At x 1000 the first character stands at 1004 and its piece starts at 1000, which is not left
    // of the middle of a page 2000 wide. The block at 998 below starts its piece at 998 and
    // qualifies.
    add_block(pixas.get(), {100, 300, 0, 6});
    PIXA *result = detect();
    EXPECT_EQ(result, pixas.get()); // nothing found: the caller's own array
    EXPECT_EQ(trace, "Saliendo de DetectTitulo\n");

    // A fresh array, so that the second run sees only the shifted title and the body.
    pixas.reset(pixaCreate(0));
    add_block(pixas.get(), {998, 100, 1, 0});
    add_block(pixas.get(), {100, 300, 0, 6});
    result = detect();
    ASSERT_NE(result, pixas.get());
    ASSERT_EQ(titles(result), std::vector<int>{0});
    l_int32 x;
    pixaGetBoxGeometry(result, 0, &x, nullptr, nullptr, nullptr);
    EXPECT_EQ(x, 998);
}

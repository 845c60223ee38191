#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "capture_output.h"
#include "herramienta.h"
#include "test_pages.h"

TEST(Herramienta, ResizeFitsTheWorkingSize)
{
    struct Case {
        int w, h;
        int out_w, out_h;
        const char *trace;
    };
    const Case cases[] = {
        {1280, 1810, 2560, 3620, "Escalando imagen x2 (w: 2560, h: 3620)\n"},
        {5120, 3620, 2560, 1810, "Escalando imagen x0.5 (w: 2560, h: 1810)\n"},
        {2560, 7240, 1280, 3620, "Escalando imagen x0.5 (w: 1280, h: 3620)\n"},
    };
    Herramienta tool;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        PixPtr page{pixCreate(c.w, c.h, 1)};
        CaptureOutput out;
        PixPtr scaled{tool.resize(page.get())};
        EXPECT_EQ(out.text(), c.trace);
        EXPECT_EQ(pixGetWidth(scaled.get()), c.out_w);
        EXPECT_EQ(pixGetHeight(scaled.get()), c.out_h);
        EXPECT_EQ(tool.sizeW, c.out_w);
        EXPECT_EQ(tool.sizeH, c.out_h);
        EXPECT_EQ(pixGetWidth(page.get()), c.w); // input untouched
    }
}

class GetOrden : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!testpages::have_tessdata())
            GTEST_SKIP() << "no Tesseract data";
        api = testpages::engine();
        ASSERT_TRUE(api);
        api->SetPageSegMode(tesseract::PSM_AUTO_ONLY);
    }

    // Pieces of a synthetic page of `lines` lines; `area` < 0 asks for the block's own area
    // times -area (so -10 puts the block at exactly one tenth).
    PixaPtr pieces(int lines, int area, std::string *trace = nullptr, int *block_area = nullptr)
    {
        page = testpages::text_block(lines);
        api->SetImage(page.get());
        std::unique_ptr<tesseract::PageIterator> it{api->AnalyseLayout()};
        EXPECT_TRUE(it);
        if (!it)
            return nullptr;
        PixPtr block{it->GetBinaryImage(tesseract::RIL_BLOCK)};
        it->BoundingBox(tesseract::RIL_BLOCK, &left, &top, &right, &bottom);
        const int pixels = pixGetWidth(block.get()) * pixGetHeight(block.get());
        if (block_area)
            *block_area = pixels;
        if (area < 0)
            area = pixels * -area;
        it->Begin();
        CaptureOutput out;
        PixaPtr result{tool.getOrden(it.get(), tesseract::RIL_BLOCK, area)};
        if (trace)
            *trace = out.text();
        return result;
    }

    std::unique_ptr<tesseract::TessBaseAPI> api;
    Herramienta tool;
    PixPtr page;
    int left = 0, top = 0, right = 0, bottom = 0;
};

TEST_F(GetOrden, LargeBlocksAreCutIntoStripsOfThreeLines)
{
    struct Case {
        int lines;
        int strips;
        bool resto;
    };
    const Case cases[] = {{2, 1, true}, {3, 1, false}, {4, 2, true}, {7, 3, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.lines << " lines");
        std::string trace;
        PixaPtr result = pieces(c.lines, -2, &trace);
        ASSERT_TRUE(result);
        ASSERT_EQ(pixaGetCount(result.get()), c.strips);
        EXPECT_NE(trace.find("Componentes conectados: " + std::to_string(c.lines) + "\n"),
                  std::string::npos)
            << trace;
        EXPECT_EQ(trace.find("Resto\n") != std::string::npos, c.resto);
        EXPECT_NE(trace.find("Sali de getOrden TESS: \n"), std::string::npos);

        // Strips are stacked in page coordinates from the block's top edge, full block width,
        // each image as tall as its box.
        int expected_top = top;
        for (int i = 0; i < c.strips; i++) {
            l_int32 x, y, w, h;
            pixaGetBoxGeometry(result.get(), i, &x, &y, &w, &h);
            EXPECT_EQ(x, left);
            EXPECT_EQ(y, expected_top);
            EXPECT_EQ(w, right - left);
            PixPtr strip{pixaGetPix(result.get(), i, L_CLONE)};
            EXPECT_EQ(pixGetDepth(strip.get()), 1);
            EXPECT_EQ(pixGetHeight(strip.get()), h);
            expected_top = y + h;
        }
        EXPECT_LE(expected_top, bottom);
        if (c.lines == 4) {
            // The second strip holds the fourth line alone.
            l_int32 h1, h2;
            pixaGetBoxGeometry(result.get(), 0, nullptr, nullptr, nullptr, &h1);
            pixaGetBoxGeometry(result.get(), 1, nullptr, nullptr, nullptr, &h2);
            EXPECT_LT(h2, h1 / 2);
        }
    }
}

TEST_F(GetOrden, OneTenthOfTheAreaIsTheSplittingPoint)
{
    int pixels = 0;
    PixaPtr at_tenth = pieces(7, -10, nullptr, &pixels);
    ASSERT_TRUE(at_tenth);
    EXPECT_EQ(pixaGetCount(at_tenth.get()), 3);

    PixaPtr below = pieces(7, pixels * 10 + 10);
    ASSERT_TRUE(below);
    ASSERT_EQ(pixaGetCount(below.get()), 1);
    l_int32 x, y, w, h;
    pixaGetBoxGeometry(below.get(), 0, &x, &y, &w, &h);
    EXPECT_EQ(x, left);
    EXPECT_EQ(y, top);
    EXPECT_EQ(w, right - left);
    EXPECT_EQ(h, bottom - top);
}

TEST(Herramienta, NullIteratorGivesNoPieces)
{
    Herramienta tool;
    CaptureOutput out;
    PixaPtr result{tool.getOrden(nullptr, tesseract::RIL_BLOCK, 100)};
    EXPECT_EQ(out.text(), "Sali de getOrden TESS: \n");
    ASSERT_TRUE(result);
    EXPECT_EQ(pixaGetCount(result.get()), 0);
}

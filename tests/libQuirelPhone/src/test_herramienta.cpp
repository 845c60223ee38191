#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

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

namespace {

// The boxes of the printed lines of a 1 bpp page, top to bottom.
BoxaPtr line_boxes(PIX *page)
{
    PixPtr bands{pixDilateBrick(nullptr, page, 1000, 1)};
    BoxaPtr boxes{pixConnComp(bands.get(), nullptr, 4)};
    return BoxaPtr{boxaSort(boxes.get(), L_SORT_BY_Y, L_SORT_INCREASING, nullptr)};
}

l_int32 ink(PIX *pix)
{
    l_int32 n = 0;
    pixCountPixels(pix, &n, nullptr);
    return n;
}

// A 1 bpp page of `count` lines in the test font, widened: the font's word spaces are about
// 0.012 of the block's page width, three times body text's on a photographed page, and the
// wider page brings them to scale. With its lines' own extent, top to bottom (their bands reach
// far to both sides).
struct WidePage {
    PixPtr page;
    BoxaPtr lines;
};

WidePage wide_page(int count)
{
    PixPtr grey = testpages::text_block(count);
    PixPtr narrow{pixConvertTo1(grey.get(), 128)};
    WidePage w{PixPtr{pixAddBorderGeneral(narrow.get(), 1500, 1500, 0, 0, 0)},
               BoxaPtr{boxaCreate(count)}};
    BoxaPtr bands = line_boxes(w.page.get());
    for (l_int32 i = 0; bands && i < boxaGetCount(bands.get()); i++) {
        BoxPtr band{boxaGetBox(bands.get(), i, L_CLONE)};
        BOX *line = nullptr;
        pixClipBoxToForeground(w.page.get(), band.get(), nullptr, &line);
        if (line != nullptr)
            boxaAddBox(w.lines.get(), line, L_INSERT);
    }
    return w;
}

} // namespace

// A block whose outline cuts its first line in half still yields the whole line, without the
// line below the block; print already given to a piece is not given again.
TEST(MargenBloque, OutlineThatCutsALineGivesTheWholeLine)
{
    PixPtr grey = testpages::text_block(3);
    PixPtr page{pixConvertTo1(grey.get(), 128)};
    BoxaPtr lines = line_boxes(page.get());
    ASSERT_EQ(boxaGetCount(lines.get()), 3);
    l_int32 x1, y1, w1, h1, x2, y2, w2, h2;
    boxaGetBoxGeometry(lines.get(), 0, &x1, &y1, &w1, &h1);
    boxaGetBoxGeometry(lines.get(), 1, &x2, &y2, &w2, &h2);

    // The block: lines 1 and 2, its outline starting halfway down line 1.
    const l_int32 left = std::min(x1, x2), top = y1 + h1 / 2;
    const l_int32 right = std::max(x1 + w1, x2 + w2), bottom = y2 + h2;
    BoxPtr outline{boxCreate(left, top, right - left, bottom - top)};
    PixPtr block{pixClipRectangle(page.get(), outline.get(), nullptr)};
    BoxPtr both{boxCreate(left, y1, right - left, bottom - y1)};
    PixPtr lines_1_2{pixClipRectangle(page.get(), both.get(), nullptr)};

    PixPtr taken{pixCreateTemplate(page.get())};
    BoxPtr box{boxCopy(outline.get())};
    PixPtr piece{Herramienta::margenBloque(page.get(), block.get(), box.get(), taken.get())};
    ASSERT_TRUE(piece);
    EXPECT_EQ(ink(piece.get()), ink(lines_1_2.get()));
    EXPECT_GT(ink(piece.get()), ink(block.get()));
    // The box is the piece's place on the page, grown up to the line's top.
    l_int32 bx, by, bw, bh;
    boxGetGeometry(box.get(), &bx, &by, &bw, &bh);
    EXPECT_EQ(bw, pixGetWidth(piece.get()));
    EXPECT_EQ(bh, pixGetHeight(piece.get()));
    EXPECT_LE(by, y1);
    EXPECT_LT(by + bh, y2 + h2 + (y2 - y1) / 2);
    PixPtr there{pixClipRectangle(page.get(), box.get(), nullptr)};
    PixPtr same{pixAnd(nullptr, there.get(), piece.get())};
    EXPECT_EQ(ink(same.get()), ink(piece.get()));

    // The same block again: everything is already read.
    BoxPtr again_box{boxCopy(outline.get())};
    PixPtr again{Herramienta::margenBloque(page.get(), block.get(), again_box.get(), taken.get())};
    ASSERT_TRUE(again);
    EXPECT_EQ(ink(again.get()), 0);

    // Without a record of what was taken, and with bad input.
    BoxPtr free_box{boxCopy(outline.get())};
    PixPtr free_piece{Herramienta::margenBloque(page.get(), block.get(), free_box.get(), nullptr)};
    ASSERT_TRUE(free_piece);
    EXPECT_EQ(ink(free_piece.get()), ink(lines_1_2.get()));
    EXPECT_EQ(Herramienta::margenBloque(grey.get(), block.get(), box.get(), nullptr), nullptr);
    EXPECT_EQ(Herramienta::margenBloque(page.get(), nullptr, box.get(), nullptr), nullptr);
}

// A block whose outline leaves out the first half of its second line (a list item's second line
// under its bullet) still yields that line whole, across the word spaces; print beyond a gap
// wider than a word space beside the line stays out.
TEST(MargenBloque, LineWithItsStartLeftOutComesBackWhole)
{
    auto [page, lines] = wide_page(2);
    ASSERT_EQ(boxaGetCount(lines.get()), 2);
    l_int32 x1, y1, w1, h1, x2, y2, w2, h2;
    boxaGetBoxGeometry(lines.get(), 0, &x1, &y1, &w1, &h1);
    boxaGetBoxGeometry(lines.get(), 1, &x2, &y2, &w2, &h2);
    const l_int32 left = std::min(x1, x2), right = std::max(x1 + w1, x2 + w2);
    BoxPtr both{boxCreate(left, y1, right - left, y2 + h2 - y1)};
    PixPtr lines_1_2{pixClipRectangle(page.get(), both.get(), nullptr)};

    PixPtr block{pixClipRectangle(page.get(), both.get(), nullptr)};
    pixRasterop(block.get(), 0, y2 - y1, (x2 - left) + w2 / 2, h2, PIX_CLR, nullptr, 0, 0);
    ASSERT_LT(ink(block.get()), ink(lines_1_2.get()));

    // A word of another column, a column gap (three times the widest word space) after line 2.
    const l_int32 gap = static_cast<l_int32>(0.018 * pixGetWidth(page.get()));
    pixRasterop(page.get(), x2 + w2 + gap, y2, 60, h2, PIX_SRC, page.get(), x2, y2);

    BoxPtr box{boxCopy(both.get())};
    PixPtr piece{Herramienta::margenBloque(page.get(), block.get(), box.get(), nullptr)};
    ASSERT_TRUE(piece);
    EXPECT_EQ(ink(piece.get()), ink(lines_1_2.get()));
}

// A line that the layout analysis split between two blocks far apart comes whole with the first
// block read, and only that line; not across a table's cells, nor over grain to a word beyond.
TEST(MargenBloque, LineSplitBetweenBlocksComesWholeWithTheFirst)
{
    auto [page, lines] = wide_page(2);
    ASSERT_EQ(boxaGetCount(lines.get()), 2);
    BoxPtr line1{boxaGetBox(lines.get(), 0, L_COPY)};
    l_int32 x1, y1, w1, h1;
    boxGetGeometry(line1.get(), &x1, &y1, &w1, &h1);
    PixPtr line1_print{pixClipRectangle(page.get(), line1.get(), nullptr)};

    // Grain along the paper after the line, up to a word far beyond it.
    const l_int32 far_x = x1 + w1 + 600;
    pixRasterop(page.get(), far_x, y1, 80, h1, PIX_SRC, page.get(), x1, y1);
    for (l_int32 x = x1 + w1 + 20; x < far_x - 20; x += 25)
        pixRasterop(page.get(), x, y1 + h1 / 2, 4, 4, PIX_SET, nullptr, 0, 0);

    // The block: the last quarter of line 1, its start far beyond the block's margin.
    BoxPtr outline{boxCreate(x1 + 3 * w1 / 4, y1, w1 - 3 * w1 / 4, h1)};
    PixPtr block{pixClipRectangle(page.get(), outline.get(), nullptr)};

    BoxPtr box{boxCopy(outline.get())};
    PixPtr piece{Herramienta::margenBloque(page.get(), block.get(), box.get(), nullptr)};
    ASSERT_TRUE(piece);
    l_int32 bx, by, bw, bh;
    boxGetGeometry(box.get(), &bx, &by, &bw, &bh);
    EXPECT_EQ(bx, x1);
    EXPECT_LT(bx + bw, far_x);
    EXPECT_LT(by + bh, y1 + h1 + 10);
    BoxPtr in_piece{boxCreate(0, y1 - by, w1, h1)};
    PixPtr line_in_piece{pixClipRectangle(piece.get(), in_piece.get(), nullptr)};
    ASSERT_TRUE(line_in_piece);
    EXPECT_GE(ink(line_in_piece.get()), ink(line1_print.get()));

    // In a table, the cell stays a cell.
    BoxPtr cell_box{boxCopy(outline.get())};
    PixPtr cell{Herramienta::margenBloque(page.get(), block.get(), cell_box.get(), nullptr, false)};
    ASSERT_TRUE(cell);
    EXPECT_LT(ink(cell.get()), ink(line1_print.get()) / 2);
}

// Given the page, getOrden keeps the order, the strips and the page boxes of the pieces.
TEST_F(GetOrden, PiecesFromThePageKeepTheirPlaces)
{
    page = testpages::text_block(7);
    PixPtr binary{pixConvertTo1(page.get(), 128)};
    api->SetImage(binary.get());
    std::unique_ptr<tesseract::PageIterator> it{api->AnalyseLayout()};
    ASSERT_TRUE(it);
    CaptureOutput out;
    PixaPtr own{tool.getOrden(it.get(), tesseract::RIL_BLOCK, 1)};
    it->Begin();
    PixaPtr from_page{tool.getOrden(it.get(), tesseract::RIL_BLOCK, 1, binary.get())};
    out.text();
    ASSERT_EQ(pixaGetCount(own.get()), 3);
    ASSERT_EQ(pixaGetCount(from_page.get()), 3);
    for (l_int32 i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        l_int32 x, y, w, h;
        pixaGetBoxGeometry(from_page.get(), i, &x, &y, &w, &h);
        PixPtr piece{pixaGetPix(from_page.get(), i, L_CLONE)};
        EXPECT_EQ(w, pixGetWidth(piece.get()));
        EXPECT_EQ(h, pixGetHeight(piece.get()));
        // Each piece is the page's print at its box.
        BoxPtr box{boxCreate(x, y, w, h)};
        PixPtr there{pixClipRectangle(binary.get(), box.get(), nullptr)};
        PixPtr same{pixAnd(nullptr, there.get(), piece.get())};
        EXPECT_EQ(ink(same.get()), ink(piece.get()));
        EXPECT_GT(ink(piece.get()), 0);
        // In the same order as the block's own strips.
        l_int32 ox, oy, ow, oh;
        pixaGetBoxGeometry(own.get(), i, &ox, &oy, &ow, &oh);
        EXPECT_NEAR(y, oy, 80);
    }
}

// Lines that the layout analysis left out of every block are still read, after the lines above
// them; bits of a rule and specks that no block held are not read as lines.
TEST_F(GetOrden, LinesNoBlockHoldsAreReadInTheirPlace)
{
    page = testpages::text_block(7);
    PixPtr binary{pixConvertTo1(page.get(), 128)};
    // The layout analysis sees the page without its last two lines.
    PixPtr seen{pixCopy(nullptr, binary.get())};
    BoxPtr last_lines{boxCreate(0, 550, pixGetWidth(binary.get()), 250)};
    pixClearInRect(seen.get(), last_lines.get());
    const l_int32 text_ink = ink(binary.get());
    // What no block holds besides: a slanting bit of a rule and a few specks.
    PixPtr rule_bit{pixCreateTemplate(binary.get())};
    pixRenderLine(rule_bit.get(), 300, 1500, 700, 1512, 3, L_SET_PIXELS);
    for (l_int32 x = 300; x < 700; x += 40)
        pixSetPixel(rule_bit.get(), x, 1600, 1);
    pixOr(binary.get(), binary.get(), rule_bit.get());
    pixOr(seen.get(), seen.get(), rule_bit.get());

    api->SetImage(seen.get());
    std::unique_ptr<tesseract::PageIterator> it{api->AnalyseLayout()};
    ASSERT_TRUE(it);
    CaptureOutput out;
    PixaPtr pieces{tool.getOrden(it.get(), tesseract::RIL_BLOCK, 1, binary.get())};
    EXPECT_NE(out.text().find("Lineas sin bloque: "), std::string::npos);
    const l_int32 n = pixaGetCount(pieces.get());
    ASSERT_GE(n, 2);
    l_int32 read = 0;
    l_int32 last_top = -1;
    for (l_int32 i = 0; i < n; i++) {
        PixPtr piece{pixaGetPix(pieces.get(), i, L_CLONE)};
        read += ink(piece.get());
        l_int32 x, y, w, h;
        pixaGetBoxGeometry(pieces.get(), i, &x, &y, &w, &h);
        EXPECT_LT(y + h, 1400) << "piece " << i << " holds the rule's bit or a speck";
        EXPECT_GT(y, last_top) << "piece " << i << " out of order";
        last_top = y;
    }
    // Every line read, once.
    EXPECT_EQ(read, text_ink);
}

// A block is read only when its print holds a letter. The slanting edge of a page or a shadow is
// one stroke taller than any letter is wide apart; a faint rule's dashes are flat, grain is small.
TEST(Herramienta, OnlyPrintWithALetterIsRead)
{
    const l_int32 page_width = 2560;
    PixPtr text = testpages::text_block(1);
    PixPtr line_of_text{pixConvertTo1(text.get(), 128)};
    struct Case {
        const char *name;
        PixPtr print;
        bool letters;
    };
    std::vector<Case> cases;
    cases.push_back({"a line of text", PixPtr{pixCopy(nullptr, line_of_text.get())}, true});
    {
        // The bottom edge of a page slanting by 2 degrees across most of the block.
        PixPtr edge{pixCreate(1700, 80, 1)};
        pixRenderLine(edge.get(), 0, 10, 1690, 68, 4, L_SET_PIXELS);
        cases.push_back({"a slanting edge", std::move(edge), false});
    }
    {
        PixPtr dashes{pixCreate(1700, 40, 1)};
        for (l_int32 x = 0; x < 1650; x += 60)
            pixRenderLine(dashes.get(), x, 20, x + 40, 20, 3, L_SET_PIXELS);
        cases.push_back({"a faint rule's dashes", std::move(dashes), false});
    }
    {
        PixPtr grain{pixCreate(800, 60, 1)};
        for (l_int32 x = 10; x < 790; x += 23)
            pixRenderLine(grain.get(), x, 30, x + 2, 30, 3, L_SET_PIXELS);
        cases.push_back({"grain", std::move(grain), false});
    }
    {
        // The slanting edge with a word beside it: still read.
        PixPtr both{pixCreate(1700, 200, 1)};
        pixRenderLine(both.get(), 0, 10, 1690, 68, 4, L_SET_PIXELS);
        BoxPtr word{boxCreate(0, 0, 300, pixGetHeight(line_of_text.get()))};
        PixPtr part{pixClipRectangle(line_of_text.get(), word.get(), nullptr)};
        pixRasterop(both.get(), 0, 100, 300, 100, PIX_PAINT, part.get(), 150, 200);
        cases.push_back({"an edge beside a word", std::move(both), true});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tiene_letras(c.print.get(), page_width), c.letters);
    }
}

namespace {

// The 1 bpp print of a table: `cells` rows of three columns, each cell's lines given as text; a
// cell of one line in a row of two is set midway, as a typeset table sets it. A thin bit of a
// rule lies under the header, across the first two columns.
PixPtr table_print(const std::vector<std::vector<std::vector<const char *>>> &cells)
{
    std::unique_ptr<L_BMF, LeptDestroy<bmfDestroy>> bmf{bmfCreate(nullptr, 10)};
    PixPtr page{pixCreate(1400, 80 + 140 * static_cast<l_int32>(cells.size()), 8)};
    pixSetAll(page.get());
    const l_int32 column_x[] = {20, 420, 820};
    l_int32 y = 60; // the first line's baseline
    for (const auto &row : cells) {
        size_t most = 1;
        for (const auto &cell : row)
            most = std::max(most, cell.size());
        for (size_t c = 0; c < row.size(); c++) {
            const l_int32 first = y + static_cast<l_int32>(most - row[c].size()) * 25;
            for (size_t l = 0; l < row[c].size(); l++) {
                l_int32 width = 0, overflow = 0;
                pixSetTextline(page.get(), bmf.get(), row[c][l], 0x0, column_x[c],
                               first + static_cast<l_int32>(l) * 50, &width, &overflow);
            }
        }
        y += static_cast<l_int32>(most) * 50 + 40;
    }
    PixPtr print{pixConvertTo1(page.get(), 128)};
    pixRenderLine(print.get(), 20, 95, 700, 95, 1, L_SET_PIXELS);
    return print;
}

void check_table_cells(PIX *print, l_int32 page_width);

} // namespace

// A table is read cell by cell, row after row: a cell of two lines comes whole, after the cells
// to its left in its own row, and the bit of a rule is read with no cell.
TEST(Herramienta, ATableIsReadCellByCellRowAfterRow)
{
    const std::vector<std::vector<std::vector<const char *>>> cells = {
        {{"paquete"}, {"tamano"}, {"descripcion"}},
        {{"coreutils"}, {"18062"}, {"ejecuta un programa", "con otra prioridad"}},
        {{"time"}, {"129"}, {"mide un programa"}},
        {{"sysstat"}, {"1785"}, {"herramientas de", "rendimiento"}},
    };
    const l_int32 page_width = 1400;
    check_table_cells(table_print(cells).get(), page_width);

    // One column is no table to read by cells.
    PixPtr one_column = table_print({{{"a single column"}}, {{"of lines"}}});
    PixaPtr none{pixaCreate(0)};
    EXPECT_FALSE(celdas_de_tabla(none.get(), one_column.get(), 0, 0, page_width));
    EXPECT_EQ(pixaGetCount(none.get()), 0);
}

namespace {

void check_table_cells(PIX *print, l_int32 page_width)
{
    PixaPtr pieces{pixaCreate(0)};
    ASSERT_TRUE(celdas_de_tabla(pieces.get(), print, 100, 200, page_width));
    // Each piece's place on the table: (column, lines).
    struct Cell {
        l_int32 column, lines;
    };
    const Cell expected[] = {{0, 1}, {1, 1}, {2, 1}, {0, 1}, {1, 1}, {2, 2},
                             {0, 1}, {1, 1}, {2, 1}, {0, 1}, {1, 1}, {2, 2}};
    ASSERT_EQ(pixaGetCount(pieces.get()), static_cast<l_int32>(std::size(expected)));
    l_int32 last_row_top = -1;
    for (l_int32 i = 0; i < pixaGetCount(pieces.get()); i++) {
        SCOPED_TRACE(testing::Message() << "piece " << i);
        l_int32 x, y, w, h;
        pixaGetBoxGeometry(pieces.get(), i, &x, &y, &w, &h);
        const l_int32 column = x - 100 < 400 ? 0 : (x - 100 < 800 ? 1 : 2);
        EXPECT_EQ(column, expected[i].column);
        EXPECT_EQ(h > 70 ? 2 : 1, expected[i].lines) << h;
        // The row's last cell ends its sentence.
        PixPtr piece{pixaGetPix(pieces.get(), i, L_CLONE)};
        const char *mark = pixGetText(piece.get());
        EXPECT_EQ(mark != nullptr && std::string(mark) == kFinDeFila, column == 2);
        if (column == 0) {
            EXPECT_GT(y, last_row_top);
            last_row_top = y;
        }
        // Nothing of the rule's bit, which lies at y = 95 of the table.
        EXPECT_FALSE(y - 200 <= 95 && y - 200 + h > 95);
    }
}

} // namespace

// A table's blocks read column after column, or row after row, keep their order; blocks that go
// back to a column after another one (the first rows of each column, then the next ones) do not.
TEST(Herramienta, BlocksThatGoBackToAColumn)
{
    using Spans = std::vector<std::pair<int, int>>;
    const std::pair<int, int> left{500, 1000}, right{1050, 2400}, both{500, 2400};
    // Columns bleed into each other by a few letters: still two columns.
    const std::pair<int, int> right_bleeding{900, 2400};
    struct Case {
        Spans spans;
        bool back;
    } const cases[] = {
        {{}, false},
        {{left, left, right, right}, false},
        {{both, left, right}, false},
        {{left, right_bleeding, right_bleeding}, false},
        {{left, left, right, right, left, right}, true},
        {{left, right, left, right}, true},
        {{left, right_bleeding, left}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.spans.size() << " blocks, back " << c.back);
        EXPECT_EQ(vuelve_a_una_columna(c.spans), c.back);
    }
}

/*
 * Follows a page through Herramienta's layout steps: filtroVerticalHorizontal takes out long rules
 * and dark edges, getOrden or getOrden_folletes cuts the page into pieces in reading order, and
 * detecTitle marks the headings among them. The filter's limits are probed on a drawn page, the
 * rest mainly on one photographed two-column page. A global environment sets QUIREL_ROOT before
 * any test runs, since both ordering calls write debug images below it. Tests that lack the photo
 * or the Tesseract data skip themselves.
 */
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Binarizar.h"
#include "capture_output.h"
#include "herramienta.h"
#include "pagina.h"
#include "test_pages.h"

namespace fs = std::filesystem;

namespace {

bool have_order_tessdata()
{
    return fs::exists("/usr/share/tesseract-ocr/tessdata/spa.traineddata");
}

// A photographed page as the reader prepares it: cut from the table, turned upright,
// binarised and brought to the working size.
PixPtr prepared_photo(const char *name, Herramienta &tool)
{
    // A null result tells the callers that the photo is missing, so that they can skip.
    PixPtr photo{pixRead((testpages::shared_pages() / name).c_str())};
    if (!photo)
        return nullptr;
    // When no page is found, the whole photo goes on to the next steps.
    BoxPtr page{buscarPagina(photo.get())};
    if (page)
        photo.reset(pixClipRectangle(photo.get(), page.get(), nullptr));
    PixPtr upright{pixRotate90(photo.get(), 1)};
    PixPtr binary{Binarizacion().binarizar(upright.get(), 0)};
    return PixPtr{tool.resize(binary.get())};
}

// A 1 bpp page with two paragraphs of printed text well inside its margins.
PixPtr text_page()
{
    PixPtr grey = testpages::text_block(6, 150, 150);
    // Greys below 128 become ink.
    return PixPtr{pixConvertTo1(grey.get(), 128)};
}

bool equal(PIX *a, PIX *b)
{
    // Starting at 0 makes a comparison that pixEqual cannot carry out, such as one with a null
    // image, count as different.
    l_int32 same = 0;
    pixEqual(a, b, &same);
    return same != 0;
}

std::string read_piece(PIXA *pixa, int i)
{
    // The clone shares the image held by the array; dropping it lowers the reference count and
    // leaves the array intact.
    PixPtr piece{pixaGetPix(pixa, i, L_CLONE)};
    return testpages::recognise(piece.get(), tesseract::PSM_SINGLE_BLOCK);
}

// Fixed paths moved under a private root for the whole executable.
class Environment : public testing::Environment
{
public:
    void SetUp() override
    {
        // One root per process: CTest may run these tests side by side.
        std::string tmpl = testing::TempDir() + "orden_XXXXXX";
        // mkdtemp writes the chosen name over the XXXXXX, so it needs the string's own writable
        // buffer.
        root = mkdtemp(tmpl.data());
        // These are the directories where getOrden and getOrden_folletes leave their debug images.
        for (const char *dir : {"var/quirel/lept", "var/quirel/folletos_diarios"})
            fs::create_directories(root / dir);
        setenv("QUIREL_ROOT", root.c_str(), 1);
        // The final 0 respects a limit already set in the caller's environment.
        setenv("OMP_THREAD_LIMIT", "1", 0);
    }
    void TearDown() override { fs::remove_all(root); }
    static inline fs::path root;
};
// Registered during static initialisation, before the tests start. GoogleTest takes ownership of
// the object and runs its SetUp ahead of any SetUpTestSuite, so the root is already in place when
// Ordering prepares its page.
const testing::Environment *const environment = testing::AddGlobalTestEnvironment(new Environment);

} // namespace

TEST(FiltroVerticalHorizontal, RemovesLongRulesOnly)
{
    struct Case {
        const char *what;
        l_int32 x, y, w, h; // a solid rectangle drawn in the empty lower part of the page
        // True when the filter must give back the page as it was before the rectangle was drawn;
        // otherwise the drawing must come through unchanged.
        bool removed;
    };
    // The cases sit on both sides of the limits. An upright rule goes at 3 x 250 but stays when it
    // is only 2 wide or 199 high; a level one goes at 150 x 10 but stays at 9 high or 99 wide.
    const Case cases[] = {
        {"nothing drawn", 0, 0, 0, 0, false},
        {"vertical rule 3 x 250", 900, 1000, 3, 250, true},
        {"vertical rule 2 x 250", 900, 1000, 2, 250, false},
        {"vertical rule 3 x 199", 900, 1000, 3, 199, false},
        {"horizontal rule 150 x 10", 900, 1200, 150, 10, true},
        {"horizontal rule 150 x 9", 900, 1200, 150, 9, false},
        {"horizontal rule 99 x 10", 900, 1200, 99, 10, false},
        {"solid picture", 900, 1000, 400, 300, true},
    };
    Herramienta tool;
    PixPtr page = text_page();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PixPtr drawn{pixCopy(nullptr, page.get())};
        // A width of 0 stands for no drawing, which checks that the text alone passes through
        // unchanged.
        if (c.w > 0)
            pixRasterop(drawn.get(), c.x, c.y, c.w, c.h, PIX_SET, nullptr, 0, 0);
        PixPtr before{pixCopy(nullptr, drawn.get())};
        PixPtr filtered{tool.filtroVerticalHorizontal(drawn.get())};
        ASSERT_TRUE(filtered);
        EXPECT_TRUE(equal(drawn.get(), before.get())); // input untouched
        EXPECT_TRUE(equal(filtered.get(), c.removed ? page.get() : drawn.get()));
    }

    // A frame around the text goes; the text inside it stays.
    PixPtr framed{pixCopy(nullptr, page.get())};
    // The frame keeps 40 pixels from each edge, hence the 80 taken off both sizes, and stays clear
    // of the text, which starts 150 in.
    BoxPtr frame{boxCreate(40, 40, pixGetWidth(page.get()) - 80, pixGetHeight(page.get()) - 80)};
    pixRenderBox(framed.get(), frame.get(), 10, L_SET_PIXELS);
    PixPtr filtered{tool.filtroVerticalHorizontal(framed.get())};
    EXPECT_TRUE(equal(filtered.get(), page.get()));
}

TEST(FiltroVerticalHorizontal, ClearsTheEdgeOfAPhotographedPage)
{
    Herramienta tool;
    PixPtr page = prepared_photo("d07_mg_ch2_twocol.jpg", tool);
    if (!page)
        GTEST_SKIP() << "shared page photos not found";
    // The table around the cut-out page binarises into a dark frame.
    const l_int32 w = pixGetWidth(page.get()), h = pixGetHeight(page.get());
    // Counts the ink in a border 120 pixels wide: the inside is cleared on a copy, so the page
    // under test is not changed.
    auto ink_at_edges = [&](PIX *pix) {
        PixPtr edges{pixCopy(nullptr, pix)};
        BoxPtr inner{boxCreate(120, 120, w - 240, h - 240)};
        pixClearInRect(edges.get(), inner.get());
        l_int32 n = 0;
        pixCountPixels(edges.get(), &n, nullptr);
        return n;
    };
    PixPtr filtered{tool.filtroVerticalHorizontal(page.get())};
    // Makes sure there is a dark frame to remove, so that the ratio below means something: from
    // 120000 pixels, fewer than 40000 may remain.
    EXPECT_GT(ink_at_edges(page.get()), 100000);
    EXPECT_LT(ink_at_edges(filtered.get()), ink_at_edges(page.get()) / 3);
    // The text in the middle of the page is kept whole.
    BoxPtr middle{boxCreate(w / 4, h / 4, w / 2, h / 2)};
    PixPtr a{pixClipRectangle(page.get(), middle.get(), nullptr)};
    PixPtr b{pixClipRectangle(filtered.get(), middle.get(), nullptr)};
    EXPECT_TRUE(equal(a.get(), b.get()));
    // Once the frame is gone there is nothing left to remove.
    PixPtr again{tool.filtroVerticalHorizontal(filtered.get())};
    EXPECT_TRUE(equal(again.get(), filtered.get()));
}

// Prepares the photographed page once and shares it among the tests, because cutting, binarising
// and filtering it again for each would be slow. The tests must therefore leave the page
// unchanged.
class Ordering : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Leaves page null; SetUp repeats the check and skips each test with its reason.
        if (!have_order_tessdata() || !testpages::have_tessdata())
            return;
        CaptureOutput quiet;
        Herramienta tool;
        PixPtr raw = prepared_photo("d07_mg_ch2_twocol.jpg", tool);
        if (raw)
            page.reset(tool.filtroVerticalHorizontal(raw.get()));
    }
    // Frees the image when the suite ends instead of leaving it to the destruction of static
    // objects.
    static void TearDownTestSuite() { page.reset(); }

    void SetUp() override
    {
        // Tested before the page, which is null in this case too; the other order would blame the
        // photos for missing Tesseract data.
        if (!have_order_tessdata() || !testpages::have_tessdata())
            GTEST_SKIP() << "no Tesseract data";
        if (!page)
            GTEST_SKIP() << "shared page photos not found";
    }

    static fs::path debug_file(const char *dir, const char *name)
    {
        // The root is known only once Environment::SetUp has run, so the path is built on each
        // call.
        return Environment::root / "var/quirel" / dir / name;
    }

    static inline PixPtr page;
};

TEST_F(Ordering, PageFormReadsColumnByColumn)
{
    for (const char *name : {"imagen_a_seg.png", "imagen_seg.png", "imagen_limpia.png"})
        fs::remove(debug_file("lept", name));
    PixPtr before{pixCopy(nullptr, page.get())};
    Herramienta tool;
    CaptureOutput out;
    PixaPtr pieces{tool.getOrden(page.get())};
    const std::string trace = out.text();
    ASSERT_TRUE(pieces);
    EXPECT_TRUE(equal(page.get(), before.get()));

    // rfind with position 0 can match only at the start, so this line has to come first in the
    // trace.
    EXPECT_EQ(trace.rfind("Entrando a getOrden Leptonica....\n", 0), 0u);
    EXPECT_NE(trace.find("Tipo: 1\n"), std::string::npos);
    EXPECT_NE(trace.find("Saliendo de getOrden Leptonica....\n::TIMEPO ORDEN:: ---> "),
              std::string::npos);
    for (const char *name : {"imagen_a_seg.png", "imagen_seg.png", "imagen_limpia.png"})
        EXPECT_TRUE(fs::exists(debug_file("lept", name))) << name;

    // Reading order: the whole left column top to bottom, then the right one.
    const int n = pixaGetCount(pieces.get());
    ASSERT_GE(n, 20);
    const l_int32 middle = pixGetWidth(page.get()) / 2;
    // Index of the first piece that starts in the right half, or -1 while the loop is still in the
    // left column.
    int first_right = -1;
    l_int32 prev_y = -1;
    for (int i = 0; i < n; i++) {
        l_int32 x, y, w, h;
        pixaGetBoxGeometry(pieces.get(), i, &x, &y, &w, &h);
        const bool right = x >= middle;
        if (right && first_right < 0) {
            first_right = i;
            // The right column starts again at the top of the page, so the rising-y check starts
            // afresh.
            prev_y = -1;
        }
        SCOPED_TRACE(testing::Message() << "piece " << i << " at " << x << "," << y);
        // Once the right column has begun, no piece may go back to the left. With first_right at
        // 12, pieces 0 to 11 must be left and all from 12 on right; a left piece at 13 fails.
        EXPECT_EQ(right, first_right >= 0 && i >= first_right);
        EXPECT_GT(y, prev_y);
        prev_y = y;
        PixPtr pix{pixaGetPix(pieces.get(), i, L_CLONE)};
        EXPECT_EQ(pixGetDepth(pix.get()), 1);
        // The stored box and the image must agree, since callers place a piece by its box.
        EXPECT_EQ(pixGetWidth(pix.get()), w);
    }
    // Also stops the test while first_right is still -1, before it is used as an index below.
    ASSERT_GT(first_right, 5);
    EXPECT_NE(read_piece(pieces.get(), 0).find("Primeros pasos"), std::string::npos);
    EXPECT_NE(read_piece(pieces.get(), first_right).find("paquete para el cual"),
              std::string::npos);
}

TEST_F(Ordering, LeafletFormKeepsTheMarkedRegionsOnly)
{
    // Keep the right column only, without the page's edge.
    const l_int32 w = pixGetWidth(page.get()), h = pixGetHeight(page.get());
    PixPtr manchas{pixCreate(w, h, 1)};
    // Leaves 150 pixels free at the top, right and bottom. On a page 2000 x 3000 the mask runs
    // from x 1000 to 1850 and from y 150 to 2850.
    pixRasterop(manchas.get(), w / 2, 150, w / 2 - 150, h - 300, PIX_SET, nullptr, 0, 0);
    // Its contents are read back below, so an image from an earlier call must not be left in its
    // place.
    fs::remove(debug_file("folletos_diarios", "imagen_limpia.png"));

    Herramienta tool;
    CaptureOutput out;
    PixaPtr pieces{tool.getOrden_folletes(page.get(), manchas.get())};
    const std::string trace = out.text();
    ASSERT_TRUE(pieces);
    EXPECT_NE(trace.find("Iniciando orientacion\n"), std::string::npos);
    EXPECT_NE(trace.find("Cuenta: 1\n"), std::string::npos);
    EXPECT_NE(trace.find("orden: "), std::string::npos);
    EXPECT_EQ(trace.find("Tipo: "), std::string::npos);
    for (const char *name : {"imagen_a_seg.png", "imagen_seg.png", "imagen_limpia.png"})
        EXPECT_TRUE(fs::exists(debug_file("folletos_diarios", name))) << name;
    PixPtr cleaned{pixRead(debug_file("folletos_diarios", "imagen_limpia.png").c_str())};
    ASSERT_TRUE(cleaned);
    BoxPtr left_half{boxCreate(0, 0, w / 2, h)};
    PixPtr left{pixClipRectangle(cleaned.get(), left_half.get(), nullptr)};
    l_int32 empty = 0;
    // pixZero sets the flag when no ink is left: everything left of the mask has to be erased.
    pixZero(left.get(), &empty);
    EXPECT_TRUE(empty);

    const int n = pixaGetCount(pieces.get());
    ASSERT_GE(n, 8);
    l_int32 prev_y = -1;
    for (int i = 0; i < n; i++) {
        l_int32 x, y;
        pixaGetBoxGeometry(pieces.get(), i, &x, &y, nullptr, nullptr);
        SCOPED_TRACE(testing::Message() << "piece " << i << " at " << x << "," << y);
        // A piece's box may start up to 20 pixels left of the mask's edge.
        EXPECT_GE(x, w / 2 - 20);
        // With one column left, y has to rise through the whole array, with no restart as in the
        // page form.
        EXPECT_GT(y, prev_y);
        prev_y = y;
    }
    EXPECT_NE(read_piece(pieces.get(), 0).find("paquete para el cual"), std::string::npos);
}

TEST_F(Ordering, TitlesOfAnOrderedPage)
{
    Herramienta tool;
    // The page size is set by hand, because detecTitle weighs a piece's position against it.
    tool.sizeW = pixGetWidth(page.get());
    tool.sizeH = pixGetHeight(page.get());
    PixaPtr pieces;
    {
        // Its own scope keeps getOrden's messages out of the trace checked below.
        CaptureOutput quiet;
        pieces.reset(tool.getOrden(page.get()));
    }
    CaptureOutput out;
    PIXA *lines = tool.detecTitle(pieces.get());
    // When no title is found, detecTitle hands back the array it was given. Checking this before
    // taking ownership keeps one array from being freed by two pointers.
    ASSERT_NE(lines, pieces.get());
    PixaPtr owned{lines};
    EXPECT_NE(out.text().find(":: Se detecto TITULO ::\n"), std::string::npos);

    std::vector<std::string> titles;
    for (int i = 0; i < pixaGetCount(lines); i++) {
        PixPtr piece{pixaGetPix(lines, i, L_CLONE)};
        // The text belongs to the image and is null when none was set, so it is tested before the
        // comparison.
        const char *text = pixGetText(piece.get());
        if (text != nullptr && std::string(text) == "titulo")
            titles.push_back(read_piece(lines, i));
    }
    // The chapter heading at the top and the section heading in the left column, nothing else.
    ASSERT_EQ(titles.size(), 2u) << testing::PrintToString(titles);
    EXPECT_NE(titles[0].find("Primeros pasos"), std::string::npos) << titles[0];
    EXPECT_NE(titles[1].find("Elige el"), std::string::npos) << titles[1];
}

TEST_F(Ordering, ABlankPageHasNoPieces)
{
    PixPtr blank{pixCreate(1200, 1600, 1)};
    Herramienta tool;
    CaptureOutput quiet;
    PixaPtr pieces{tool.getOrden(blank.get())};
    // An empty page gives an empty array, not null.
    ASSERT_TRUE(pieces);
    EXPECT_EQ(pixaGetCount(pieces.get()), 0);
}

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tesseract/resultiterator.h>

#include "Binarizar.h"
#include "capture_output.h"
#include "pagina.h"
#include "procesamiento.h"
#include "quirel_root.h"
#include "test_pages.h"

// A shared photo and the page cut out of it.
class PageInPhoto : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        const auto path = testpages::shared_pages() / (GetParam() + ".jpg");
        photo.reset(pixRead(path.c_str()));
        if (!photo)
            GTEST_SKIP() << "shared page photos not found";
        BOX *found = nullptr;
        page.reset(recortarPagina(photo.get(), &found));
        box.reset(found);
        ASSERT_TRUE(page);
    }
    PixPtr photo;
    PixPtr page;
    BoxPtr box;
};

// The crop is the page: smaller than the photo, with the table that a skewed page leaves showing
// in the corners of its box painted over.
TEST_P(PageInPhoto, CropKeepsThePageAndPaintsOverTheTable)
{
    l_int32 x, y, w, h;
    boxGetGeometry(box.get(), &x, &y, &w, &h);
    EXPECT_EQ(pixGetWidth(page.get()), w);
    EXPECT_EQ(pixGetHeight(page.get()), h);
    const double share = double(w) * h / (pixGetWidth(photo.get()) * pixGetHeight(photo.get()));
    EXPECT_GT(share, 0.4);
    EXPECT_LT(share, 0.97);

    // Every corner (table, when the page is skewed) is painted: flat neutral grey, which neither
    // a wooden nor a noisy grey table is.
    const l_int32 corners[4][2] = {{0, 0}, {w - 4, 0}, {0, h - 4}, {w - 4, h - 4}};
    for (const auto &c : corners) {
        SCOPED_TRACE(testing::Message() << "corner " << c[0] << "," << c[1]);
        l_int32 first = -1;
        for (l_int32 j = 0; j < 4; j++)
            for (l_int32 i = 0; i < 4; i++) {
                l_uint32 v = 0;
                pixGetPixel(page.get(), c[0] + i, c[1] + j, &v);
                l_int32 r, g, b;
                extractRGBValues(v, &r, &g, &b);
                EXPECT_TRUE(r == g && g == b) << r << " " << g << " " << b;
                if (first < 0)
                    first = r;
                EXPECT_NEAR(r, first, 3);
            }
    }

    // buscarPagina gives the same box.
    BoxPtr same{buscarPagina(photo.get())};
    ASSERT_TRUE(same);
    l_int32 same_box = 0;
    boxEqual(box.get(), same.get(), &same_box);
    EXPECT_TRUE(same_box);
}

// No printed line is lost by the crop: every line of the page that Tesseract finds in the whole
// photo lies inside the crop box, untouched by the painting around the page.
TEST_P(PageInPhoto, CropLosesNoLineOfThePage)
{
    if (!testpages::have_tessdata())
        GTEST_SKIP() << "no Tesseract data";
    l_int32 bx, by, bw, bh;
    boxGetGeometry(box.get(), &bx, &by, &bw, &bh);

    std::vector<std::set<std::string>> truth;
    std::ifstream gt(testpages::shared_pages() / (GetParam() + ".gt.txt"));
    for (std::string line; std::getline(gt, line);)
        if (auto words = testpages::words_of(line); words.size() >= 3)
            truth.push_back(std::move(words));

    // Read the photo turned a quarter both ways (upright pages and upside-down ones), line by
    // line, and check every line of the page that is found.
    const l_int32 width = pixGetWidth(photo.get());
    const l_int32 height = pixGetHeight(photo.get());
    auto api = testpages::engine();
    int best = 0;
    for (int direction : {1, -1}) {
        PixPtr turned{pixRotate90(photo.get(), direction)};
        api->SetPageSegMode(tesseract::PSM_AUTO);
        api->SetImage(turned.get());
        ASSERT_EQ(api->Recognize(nullptr), 0);
        std::unique_ptr<tesseract::ResultIterator> it{api->GetIterator()};
        int matched = 0;
        do {
            std::unique_ptr<char[]> text{it->GetUTF8Text(tesseract::RIL_TEXTLINE)};
            const auto words = testpages::words_of(text ? text.get() : "");
            const bool of_the_page = std::any_of(truth.begin(), truth.end(), [&](const auto &t) {
                size_t n = 0;
                for (const auto &w : t)
                    n += words.count(w);
                return n * 2 >= t.size();
            });
            if (!of_the_page)
                continue;
            matched++;
            int l, t, r, b;
            it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b);
            // Back to the photo: clockwise, turned (x', y') is photo (y', height - 1 - x');
            // counter-clockwise, photo (width - 1 - y', x').
            const l_int32 x0 = direction == 1 ? t : width - b;
            const l_int32 x1 = direction == 1 ? b : width - 1 - t;
            const l_int32 y0 = direction == 1 ? height - r : l;
            const l_int32 y1 = direction == 1 ? height - 1 - l : r;
            SCOPED_TRACE(text.get());
            EXPECT_GE(x0, bx);
            EXPECT_GE(y0, by);
            EXPECT_LE(x1, bx + bw);
            EXPECT_LE(y1, by + bh);
            // The line's pixels are the photo's own, not paint.
            BoxPtr line{boxCreate(x0 - bx, y0 - by, x1 - x0, y1 - y0)};
            BoxPtr original{boxCreate(x0, y0, x1 - x0, y1 - y0)};
            PixPtr in_crop{pixClipRectangle(page.get(), line.get(), nullptr)};
            PixPtr in_photo{pixClipRectangle(photo.get(), original.get(), nullptr)};
            l_int32 same = 0;
            if (in_crop && in_photo)
                pixEqual(in_crop.get(), in_photo.get(), &same);
            EXPECT_TRUE(same);
        } while (it->Next(tesseract::RIL_TEXTLINE));
        best = std::max(best, matched);
    }
    // Tesseract reads most lines of a page photographed skewed by a few degrees; of the strongly
    // skewed one, only a couple.
    EXPECT_GE(best, 2);
}

INSTANTIATE_TEST_SUITE_P(SharedPhotos, PageInPhoto, testing::ValuesIn(testpages::photo_names()));

TEST(PageFinder, PhotoThatIsAllPageIsNotCropped)
{
    const auto path = testpages::shared_pages() / "d01_mg007.clean.png";
    PixPtr clean{pixRead(path.c_str())};
    if (!clean)
        GTEST_SKIP() << "shared page photos not found";
    EXPECT_EQ(buscarPagina(clean.get()), nullptr);
    EXPECT_EQ(recortarPagina(clean.get(), nullptr), nullptr);
    PixPtr synthetic = testpages::text_block(12);
    EXPECT_EQ(buscarPagina(synthetic.get()), nullptr);
}

TEST(PageFinder, DarkOrTinyPhotoHasNoPage)
{
    PixPtr dark{pixCreate(2592, 1944, 32)};
    pixSetAllArbitrary(dark.get(), 0x20201800);
    EXPECT_EQ(buscarPagina(dark.get()), nullptr);
    // Noise without a paper region.
    PixPtr noisy{pixCreate(800, 600, 8)};
    for (l_int32 y = 0; y < 600; y++)
        for (l_int32 x = 0; x < 800; x++)
            pixSetPixel(noisy.get(), x, y, static_cast<l_uint32>((x * 7919 + y * 104729) % 61));
    EXPECT_EQ(buscarPagina(noisy.get()), nullptr);
    PixPtr tiny{pixCreate(10, 10, 32)};
    EXPECT_EQ(buscarPagina(tiny.get()), nullptr);
    EXPECT_EQ(buscarPagina(nullptr), nullptr);
}

// A page lying in the middle of a dark, textured table, lit from one side.
TEST(PageFinder, FindsASyntheticPageOnATable)
{
    PixPtr text = testpages::text_block(8);
    const l_int32 tw = pixGetWidth(text.get()), th = pixGetHeight(text.get());
    PixPtr photo{pixCreate(tw * 3 / 2, th * 3 / 2, 8)};
    for (l_int32 y = 0; y < pixGetHeight(photo.get()); y++)
        for (l_int32 x = 0; x < pixGetWidth(photo.get()); x++)
            pixSetPixel(photo.get(), x, y, 60 + (x * 13 + y * 7) % 40);
    pixRasterop(photo.get(), tw / 4, th / 4, tw, th, PIX_SRC, text.get(), 0, 0);
    PixPtr lit{pixCopy(nullptr, photo.get())};
    for (l_int32 y = 0; y < pixGetHeight(lit.get()); y++)
        for (l_int32 x = 0; x < pixGetWidth(lit.get()); x++) {
            l_uint32 v;
            pixGetPixel(lit.get(), x, y, &v);
            pixSetPixel(lit.get(), x, y, v * (70 + 30 * x / pixGetWidth(lit.get())) / 100);
        }
    BoxPtr box{buscarPagina(lit.get())};
    ASSERT_TRUE(box);
    l_int32 x, y, w, h;
    boxGetGeometry(box.get(), &x, &y, &w, &h);
    EXPECT_NEAR(x, tw / 4, tw / 20);
    EXPECT_NEAR(y, th / 4, th / 20);
    EXPECT_NEAR(w, tw, tw / 10);
    EXPECT_NEAR(h, th, th / 10);
}

// Mode 3 crops the photo before the rest of mode 2, and falls back to the whole photo.
TEST(PageFinder, SessionCropsOnlyInItsOwnMode)
{
    testroot::quirel_root();
    if (!testpages::have_tessdata())
        GTEST_SKIP() << "no Tesseract data";
    const std::string dir = testing::TempDir();
    PixPtr dark{pixCreate(800, 600, 32)};
    pixSetAllArbitrary(dark.get(), 0x30303000);
    const std::string dark_path = dir + "dark.png";
    pixWrite(dark_path.c_str(), dark.get(), IFF_PNG);

    Procesamiento session;
    {
        CaptureOutput out;
        session.init(dark_path.c_str(), 3, "spa", 1);
        const std::string trace = out.text();
        EXPECT_NE(trace.find("Pagina no encontrada: se usa la foto entera\n"), std::string::npos);
        EXPECT_NE(trace.find("Rotacion 90 grados por defecto\n"), std::string::npos);
        EXPECT_EQ(pixaGetCount(const_cast<PIXA *>(session.piezas())), 0);
    }
    const auto photo = testpages::shared_pages() / "d08_dr_ch1_bigprint.jpg";
    if (!std::filesystem::exists(photo))
        return;
    for (int mode : {2, 3}) {
        CaptureOutput out;
        session.init(photo.c_str(), mode, "spa", 1);
        const std::string trace = out.text();
        EXPECT_EQ(trace.find("Pagina encontrada: x="),
                  mode == 3 ? trace.find("Pagina") : std::string::npos)
            << "mode " << mode;
        EXPECT_NE(trace.find("Binarizo la imagen con Sauvola\n"), std::string::npos);
        EXPECT_GT(pixaGetCount(const_cast<PIXA *>(session.piezas())), 0);
    }
}

namespace {

// Deterministic Gaussian noise of standard deviation `sigma` grey levels.
class Noise
{
public:
    double next(double sigma)
    {
        const double u1 = (uniform() + 1.0) / 4294967297.0;
        const double u2 = uniform() / 4294967296.0;
        return sigma * std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }

private:
    double uniform()
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 32);
    }
    unsigned long long state = 42;
};

// The synthetic text page with every grey v mapped to paper * (v / 255) + ink * (1 - v / 255),
// where paper runs from `paper_left` to `paper_right` across the page, then noise added.
PixPtr lit_page(PIX *text, double paper_left, double paper_right, double ink, double sigma)
{
    PixPtr soft{pixBlockconv(text, 1, 1)};
    const l_int32 w = pixGetWidth(soft.get()), h = pixGetHeight(soft.get());
    PixPtr out{pixCreate(w, h, 8)};
    Noise noise;
    for (l_int32 y = 0; y < h; y++)
        for (l_int32 x = 0; x < w; x++) {
            l_uint32 v = 0;
            pixGetPixel(soft.get(), x, y, &v);
            const double paper = paper_left + (paper_right - paper_left) * x / (w - 1);
            const double g = paper * v / 255.0 + ink * (1.0 - v / 255.0) + noise.next(sigma);
            pixSetPixel(out.get(), x, y, static_cast<l_uint32>(std::clamp(g, 0.0, 255.0)));
        }
    return out;
}

struct InkCount {
    double kept;    // share of the print's pixels found as ink
    double speckle; // share of the page's pixels found as ink away from any print
};

InkCount compare_ink(PIX *binary, PIX *text)
{
    PixPtr print{pixThresholdToBinary(text, 128)};
    PixPtr near{pixDilateBrick(nullptr, print.get(), 9, 9)};
    PixPtr kept{pixAnd(nullptr, binary, print.get())};
    PixPtr away{pixSubtract(nullptr, binary, near.get())};
    l_int32 n_print = 0, n_kept = 0, n_away = 0;
    pixCountPixels(print.get(), &n_print, nullptr);
    pixCountPixels(kept.get(), &n_kept, nullptr);
    pixCountPixels(away.get(), &n_away, nullptr);
    return {double(n_kept) / n_print,
            double(n_away) / (pixGetWidth(binary) * pixGetHeight(binary))};
}

} // namespace

// The paper's light is measured with the print closed away, and the binarisation is chosen from
// it: a clean page, a page under a strong light gradient and a dim, noisy one all come out with
// their print and without speckle. Binarised as a bright page is, the dim one turns to speckle.
TEST(PagePreparation, DimAndUnevenPagesAreBinarisedWithoutSpeckle)
{
    PixPtr text = testpages::text_block(8);
    struct Case {
        const char *name;
        PixPtr page;
        bool dim, uneven;
    } cases[] = {
        {"clean", lit_page(text.get(), 205, 205, 40, 3), false, false},
        {"light gradient", lit_page(text.get(), 95, 215, 30, 4), false, true},
        {"dim and noisy", lit_page(text.get(), 72, 72, 30, 9), true, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        const LuzPagina luz = medirLuz(c.page.get());
        EXPECT_EQ(luz.tenue(), c.dim) << luz.fondo_alto;
        EXPECT_EQ(luz.desigual(), c.uneven) << luz.fondo_bajo << ".." << luz.fondo_alto;

        PixPtr binary;
        {
            CaptureOutput quiet;
            binary.reset(binarizarPagina(c.page.get()));
        }
        ASSERT_TRUE(binary);
        EXPECT_EQ(pixGetDepth(binary.get()), 1);
        const InkCount ink = compare_ink(binary.get(), text.get());
        EXPECT_GT(ink.kept, 0.6);
        EXPECT_LT(ink.speckle, 0.0005);
    }

    // The fault this mends: the bright-page binarisation of the dim page.
    PixPtr dim = lit_page(text.get(), 72, 72, 30, 9);
    Binarizacion bin;
    PixPtr plain;
    {
        CaptureOutput quiet;
        plain.reset(bin.binarizar(dim.get(), 0));
    }
    EXPECT_GT(compare_ink(plain.get(), text.get()).speckle, 0.005);
}

// Colour photos and a missing page are handled.
TEST(PagePreparation, ColourAndMissingPages)
{
    PixPtr text = testpages::text_block(3);
    PixPtr colour{pixConvertTo32(text.get())};
    CaptureOutput quiet;
    PixPtr binary{binarizarPagina(colour.get())};
    ASSERT_TRUE(binary);
    EXPECT_EQ(pixGetDepth(binary.get()), 1);
    EXPECT_EQ(pixGetWidth(binary.get()), pixGetWidth(text.get()));
    EXPECT_EQ(binarizarPagina(nullptr), nullptr);
}

// The page is binarised band by band to save memory; the bands overlap by Sauvola's window, so
// the result must be the whole page's own, bit for bit, on both kinds of light.
TEST(PagePreparation, BandedBinarisationIsTheWholePagesOwn)
{
    PixPtr text = testpages::text_block(8);
    PixPtr clean = lit_page(text.get(), 205, 205, 40, 3);
    ASSERT_GT(pixGetHeight(clean.get()), 3 * 256);
    PixPtr normed{pixContrastNorm(nullptr, clean.get(), 30, 30, 50, 5, 5)};
    PIX *whole = nullptr;
    ASSERT_EQ(pixSauvolaBinarizeTiled(normed.get(), 25, 0.3f, 1, 1, nullptr, &whole), 0);
    PixPtr expected{pixSelectBySize(whole, 3, 3, 8, L_SELECT_IF_EITHER, L_SELECT_IF_GTE, nullptr)};
    pixDestroy(&whole);

    CaptureOutput quiet;
    PixPtr banded{binarizarPagina(clean.get())};
    ASSERT_TRUE(banded);
    l_int32 same = 0;
    pixEqual(banded.get(), expected.get(), &same);
    EXPECT_TRUE(same);
}

// A grey piece holds its own print as it is in the grey page, on white paper: the paper's grey
// and a neighbour's print inside the piece's box are gone; a piece whose box leaves the page
// stays binary.
TEST(PagePreparation, GreyPiecesKeepOnlyTheirOwnPrint)
{
    PixPtr grey{pixCreate(200, 100, 8)};
    pixSetAllArbitrary(grey.get(), kGrisPapel);
    BoxPtr own{boxCreate(20, 20, 30, 10)};
    BoxPtr neighbour{boxCreate(120, 60, 30, 10)};
    pixSetInRectArbitrary(grey.get(), own.get(), 40);
    pixSetInRectArbitrary(grey.get(), neighbour.get(), 60);

    // The piece covers the whole page, but its print is only the first mark. It is marked (as a
    // table row's last cell is), and the mark goes with it.
    PixPtr ink{pixCreate(200, 100, 1)};
    pixSetInRectArbitrary(ink.get(), own.get(), 1);
    pixSetText(ink.get(), "marca");
    PixaPtr pieces{pixaCreate(2)};
    BoxPtr whole{boxCreate(0, 0, 200, 100)};
    pixaAddPix(pieces.get(), ink.get(), L_COPY);
    pixaAddBox(pieces.get(), whole.get(), L_COPY);
    BoxPtr outside{boxCreate(150, 50, 100, 100)};
    pixaAddPix(pieces.get(), ink.get(), L_COPY);
    pixaAddBox(pieces.get(), outside.get(), L_COPY);

    PixaPtr out{piezasEnGris(pieces.get(), grey.get())};
    ASSERT_TRUE(out);
    ASSERT_EQ(pixaGetCount(out.get()), 2);
    PixPtr piece{pixaGetPix(out.get(), 0, L_CLONE)};
    ASSERT_EQ(pixGetDepth(piece.get()), 8);
    ASSERT_NE(pixGetText(piece.get()), nullptr);
    EXPECT_STREQ(pixGetText(piece.get()), "marca");
    l_uint32 v = 0;
    pixGetPixel(piece.get(), 25, 25, &v);
    EXPECT_LT(v, 80u); // own print, still dark
    pixGetPixel(piece.get(), 125, 65, &v);
    EXPECT_EQ(v, 255u); // the neighbour's print
    pixGetPixel(piece.get(), 5, 95, &v);
    EXPECT_EQ(v, 255u); // paper
    pixGetPixel(piece.get(), 52, 25, &v);
    EXPECT_EQ(v, 255u); // paper right beside the print, made white
    PixPtr kept{pixaGetPix(out.get(), 1, L_CLONE)};
    EXPECT_EQ(pixGetDepth(kept.get()), 1);
    l_int32 x, y, w, h;
    pixaGetBoxGeometry(out.get(), 1, &x, &y, &w, &h);
    EXPECT_EQ(x, 150);
    EXPECT_EQ(w, 100);
}

// Table lines and frames are found, across and down, whatever their thickness; letters, large
// print included, are not.
TEST(PagePreparation, RulesAreFoundAndLettersAreNot)
{
    PixPtr grey = testpages::text_block(3);
    PixPtr page{pixConvertTo1(grey.get(), 128)};
    // Large print: the block twice the size (its tallest letters 0.03 to 0.045 of the page's
    // width, a large-print heading's size), on a page of the same size.
    PixPtr big{pixScale(page.get(), 2.0f, 2.0f)};
    BoxPtr same_size{boxCreate(0, 0, pixGetWidth(page.get()), pixGetHeight(page.get()))};
    PixPtr large_part{pixClipRectangle(big.get(), same_size.get(), nullptr)};

    const l_int32 w = pixGetWidth(page.get());
    struct Rule {
        l_int32 x, y, w, h;
    } const rules[] = {{100, 900, w - 200, 1}, {100, 1000, w - 200, 4}, {1800, 650, 3, 500}};
    for (const Rule &r : rules) {
        BoxPtr box{boxCreate(r.x, r.y, r.w, r.h)};
        pixSetInRectArbitrary(page.get(), box.get(), 1);
    }

    PixPtr mask{reglasDePagina(page.get())};
    ASSERT_TRUE(mask);
    for (const Rule &r : rules) {
        SCOPED_TRACE(r.y);
        BoxPtr box{boxCreate(r.x, r.y, r.w, r.h)};
        PixPtr rule{pixClipRectangle(mask.get(), box.get(), nullptr)};
        l_int32 covered = 0;
        pixCountPixels(rule.get(), &covered, nullptr);
        EXPECT_EQ(covered, r.w * r.h);
    }
    // None of the letters is taken for a rule (the block lies above and left of the rules).
    BoxPtr text{boxCreate(0, 0, w, 600)};
    PixPtr in_text{pixClipRectangle(mask.get(), text.get(), nullptr)};
    l_int32 taken = 0;
    pixCountPixels(in_text.get(), &taken, nullptr);
    EXPECT_EQ(taken, 0);

    PixPtr large_mask{reglasDePagina(large_part.get())};
    ASSERT_TRUE(large_mask);
    pixCountPixels(large_mask.get(), &taken, nullptr);
    EXPECT_EQ(taken, 0);

    PixPtr grey_page{pixCreate(10, 10, 8)};
    EXPECT_EQ(reglasDePagina(grey_page.get()), nullptr);
    EXPECT_EQ(reglasDePagina(nullptr), nullptr);
}

// A rule lighter than the print, on a grainy page, binarises into dashes that no run of ink is
// long enough to take; it is found in the page's grey, across and down, and the letters are not.
TEST(PagePreparation, FaintRulesAreFoundInTheGrey)
{
    PixPtr text = testpages::text_block(3);
    const l_int32 w = pixGetWidth(text.get());
    struct Rule {
        l_int32 x, y, w, h;
    } const rules[] = {{100, 900, w - 200, 3}, {1800, 650, 3, 500}};
    // Paper at the evened page's grey, print dark, the rules (at 170) a fifth of the way to it.
    for (const Rule &r : rules) {
        BoxPtr box{boxCreate(r.x, r.y, r.w, r.h)};
        pixSetInRectArbitrary(text.get(), box.get(), 200);
    }
    PixPtr grey = lit_page(text.get(), 200.0, 200.0, 60.0, 8.0);
    PixPtr page{pixThresholdToBinary(grey.get(), 165)};

    auto covered = [&](PIX *mask, const Rule &r) {
        BoxPtr box{boxCreate(r.x, r.y, r.w, r.h)};
        PixPtr rule{pixClipRectangle(mask, box.get(), nullptr)};
        l_int32 n = 0;
        pixCountPixels(rule.get(), &n, nullptr);
        return double(n) / (r.w * r.h);
    };
    PixPtr from_ink{reglasDePagina(page.get())};
    PixPtr from_grey{reglasDePagina(page.get(), nullptr, grey.get())};
    ASSERT_TRUE(from_ink);
    ASSERT_TRUE(from_grey);
    for (const Rule &r : rules) {
        SCOPED_TRACE(r.y);
        EXPECT_LT(covered(from_ink.get(), r), 0.5);
        EXPECT_GT(covered(from_grey.get(), r), 0.9);
    }
    BoxPtr letters{boxCreate(0, 0, w, 600)};
    PixPtr in_text{pixClipRectangle(from_grey.get(), letters.get(), nullptr)};
    l_int32 taken = 0;
    pixCountPixels(in_text.get(), &taken, nullptr);
    EXPECT_EQ(taken, 0);
}

// A table is across rules that a vertical rule meets; the rules that frame a note, and a lone
// vertical line, make none.
TEST(PagePreparation, TablesAreAcrossRulesThatAVerticalRuleMeets)
{
    PixPtr page{pixCreate(2000, 2000, 1)};
    auto rule = [&](l_int32 x, l_int32 y, l_int32 w, l_int32 h) {
        BoxPtr box{boxCreate(x, y, w, h)};
        pixSetInRectArbitrary(page.get(), box.get(), 1);
    };
    rule(100, 200, 1800, 2); // a note's frame
    rule(100, 400, 1800, 2);
    for (l_int32 y = 800; y <= 1100; y += 100) // a table of three rows and two columns
        rule(100, y, 1800, 2);
    rule(700, 800, 2, 302);
    rule(1500, 1300, 2, 400); // a vertical line alone

    BOXA *found = nullptr;
    PixPtr mask{reglasDePagina(page.get(), &found)};
    BoxaPtr tables{found};
    ASSERT_TRUE(mask);
    ASSERT_TRUE(tables);
    ASSERT_EQ(boxaGetCount(tables.get()), 1);
    l_int32 x, y, w, h;
    boxaGetBoxGeometry(tables.get(), 0, &x, &y, &w, &h);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 800);
    EXPECT_EQ(w, 1800);
    EXPECT_EQ(h, 302);

    PixPtr blank{pixCreate(2000, 2000, 1)};
    mask.reset(reglasDePagina(blank.get(), &found));
    tables.reset(found);
    ASSERT_TRUE(tables);
    EXPECT_EQ(boxaGetCount(tables.get()), 0);
}

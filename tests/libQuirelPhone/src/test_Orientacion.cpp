#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "Orientacion.h"
#include "capture_output.h"
#include "test_pages.h"

namespace {

// The top of a clean upright page with large print, slightly skewed: enough text for the
// orientation detectors, small enough to be quick.
PixPtr upright_page()
{
    const auto path = testpages::shared_pages() / "d08_dr_ch1_bigprint.clean.png";
    PixPtr page{pixRead(path.c_str())};
    if (!page)
        return nullptr;
    BoxPtr top{boxCreate(0, 0, pixGetWidth(page.get()), pixGetHeight(page.get()) / 2)};
    PixPtr half{pixClipRectangle(page.get(), top.get(), nullptr)};
    return PixPtr{
        pixRotate(half.get(), 2.0f * 0.017453292f, L_ROTATE_AREA_MAP, L_BRING_IN_WHITE, 0, 0)};
}

PixPtr turned(PIX *page, int degrees)
{
    switch (degrees) {
    case 90:
        return PixPtr{pixRotate90(page, 1)};
    case 180:
        return PixPtr{pixRotate180(nullptr, page)};
    case 270:
        return PixPtr{pixRotate90(page, -1)};
    default:
        return PixPtr{pixCopy(nullptr, page)};
    }
}

} // namespace

class OrientacionPages : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!testpages::have_tessdata())
            GTEST_SKIP() << "no Tesseract data";
        page = upright_page();
        if (!page)
            GTEST_SKIP() << "shared page photos not found";
    }
    PixPtr page;
    Orientacion ori;
};

TEST_F(OrientacionPages, TurnedPagesComeBackUpright)
{
    auto api = testpages::engine();
    for (int degrees : {90, 180, 270}) {
        SCOPED_TRACE(degrees);
        PixPtr input = turned(page.get(), degrees);
        CaptureOutput out;
        PixPtr result{ori.rotar_combinado(input.get(), api.get())};
        const std::string trace = out.text();
        ASSERT_TRUE(result);
        EXPECT_EQ(pixGetDepth(result.get()), 8);
        EXPECT_EQ(pixGetDepth(input.get()), 8); // input untouched
        EXPECT_LT(pixGetWidth(result.get()), pixGetHeight(result.get()) * 2);
        EXPECT_NE(trace.find("depth a_rotar: 8\n"), std::string::npos);
        EXPECT_NE(trace.find("Tamaño de histograma: 256\n"), std::string::npos);
        // Vertical lines count as a skew of about 90 degrees, so straightening may do the
        // quarter turn and the orientation step the rest; either way the page reads upright.
        EXPECT_NE(testpages::recognise(result.get(), tesseract::PSM_AUTO).find("Tutoriales"),
                  std::string::npos);
    }
}

TEST_F(OrientacionPages, BinaryPagesStayBinaryWithoutHistogram)
{
    auto api = testpages::engine();
    PixPtr binary{pixConvertTo1(page.get(), 128)};
    CaptureOutput out;
    PixPtr result{ori.rotar_combinado(binary.get(), api.get())};
    const std::string trace = out.text();
    ASSERT_TRUE(result);
    EXPECT_EQ(pixGetDepth(result.get()), 1);
    EXPECT_EQ(trace.find("histograma"), std::string::npos);
    EXPECT_NE(trace.find("PAGE_UP\n"), std::string::npos);
    // Straightening a skewed page grows the canvas.
    EXPECT_GT(pixGetWidth(result.get()), pixGetWidth(binary.get()));
}

TEST_F(OrientacionPages, InvoiceTextGivesAngleAndTurns)
{
    const std::regex format(R"(-?[0-9]+\.[0-9]{6}/(180|0)(/0|/90)?)");
    PixPtr upside_down = turned(page.get(), 180);
    const std::string upright = ori.rotarFactura(page.get());
    const std::string down = ori.rotarFactura(upside_down.get());
    EXPECT_TRUE(std::regex_match(upright, format)) << upright;
    EXPECT_TRUE(std::regex_match(down, format)) << down;
    EXPECT_NE(upright.find("/0"), std::string::npos) << upright;
    EXPECT_NE(down.find("/180"), std::string::npos) << down;
    // The skew put in is measured back (sign as the search reports it).
    EXPECT_NEAR(std::abs(std::stod(upright)), 2.0, 0.3) << upright;
}

TEST(Orientacion, BlankInvoiceCountsAsUpsideDown)
{
    PixPtr blank{pixCreate(800, 1000, 8)};
    pixSetAll(blank.get());
    Orientacion ori;
    EXPECT_EQ(ori.rotarFactura(blank.get()), "0.000000/180");
}

// The found page's path: 1 bpp in, orientation and skew from reduced copies.
TEST_F(OrientacionPages, FoundPagesComeBackUpright)
{
    auto api = testpages::engine();
    PixPtr binary{pixConvertTo1(page.get(), 128)};
    for (int degrees : {0, 90, 180, 270}) {
        SCOPED_TRACE(degrees);
        PixPtr input = turned(binary.get(), degrees);
        CaptureOutput out;
        PixPtr result{ori.enderezar(input.get(), api.get())};
        const std::string trace = out.text();
        ASSERT_TRUE(result);
        EXPECT_EQ(pixGetDepth(result.get()), 1);
        EXPECT_NE(testpages::recognise(result.get(), tesseract::PSM_AUTO).find("Tutoriales"),
                  std::string::npos)
            << trace;
        if (degrees == 0) {
            EXPECT_NE(trace.find("Giro: 0 grados\n"), std::string::npos) << trace;
        }
    }
}

// Two lines give the ascender and descender counts too little to go on: the turn is settled by
// recognising samples, a page on its side included, and an upright page stays as it is.
TEST_F(OrientacionPages, DoubtfulTurnIsSettledByRecognition)
{
    auto api = testpages::engine();
    PixPtr binary{pixConvertTo1(page.get(), 128)};
    BOX *fg = nullptr;
    pixClipToForeground(binary.get(), nullptr, &fg);
    BoxPtr print{fg};
    l_int32 x, y, w, h;
    boxGetGeometry(print.get(), &x, &y, &w, &h);
    // The heading's two lines at the top of the print, on a page of their own.
    BoxPtr top{boxCreate(x, y, w, h / 5)};
    PixPtr lines{pixClipRectangle(binary.get(), top.get(), nullptr)};
    PixPtr small{pixCreate(pixGetWidth(binary.get()), pixGetHeight(binary.get()), 1)};
    pixRasterop(small.get(), x, h / 2, w, h / 5, PIX_SRC, lines.get(), 0, 0);
    for (int degrees : {0, 90, 180, 270}) {
        SCOPED_TRACE(degrees);
        PixPtr input = turned(small.get(), degrees);
        CaptureOutput out;
        PixPtr result{ori.enderezar(input.get(), api.get())};
        const std::string trace = out.text();
        ASSERT_TRUE(result);
        EXPECT_NE(trace.find("dudosa"), std::string::npos) << trace;
        const std::string back = std::to_string((360 - degrees) % 360);
        // The right way reads as sure text, which ends the search: no way is read after it.
        const size_t right = trace.find("Segunda opinion: " + back + " grados");
        ASSERT_NE(right, std::string::npos) << trace;
        EXPECT_EQ(trace.find("Segunda opinion", right + 1), std::string::npos) << trace;
        EXPECT_NE(trace.find("Giro: " + back + " grados\n"), std::string::npos) << trace;
        EXPECT_GT(Orientacion::confianzaMuestra(result.get(), 0, api.get()),
                  Orientacion::confianzaMuestra(result.get(), 180, api.get()));
    }
}

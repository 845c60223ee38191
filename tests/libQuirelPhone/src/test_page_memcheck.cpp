// One page read aloud, the whole way from the photo to the spoken sentences, for memcheck.py to
// run under Valgrind: no memory error and no leak may lead back to our code.
#include <filesystem>
#include <string>

#include <allheaders.h>
#include <gtest/gtest.h>

#include "procesamiento.h"
#include "quirel_root.h"
#include "support/lept_ptr.h"
#include "test_pages.h"

TEST(PageUnderMemcheck, OnePageIsReadAloud)
{
    const std::string root = testroot::quirel_root();
    std::filesystem::create_directories(root + "/tmp/wav");
    if (!testpages::have_tessdata())
        GTEST_SKIP() << "no Tesseract data";
    const auto photo = testpages::shared_pages() / "d08_dr_ch1_bigprint.jpg";
    if (!std::filesystem::exists(photo))
        GTEST_SKIP() << "shared page photos not found";

    // Two headings and a paragraph of the large-print photo, still lying sideways as the camera
    // took it, so that the whole path runs: page finding, turning, binarising, orientation.
    PixPtr full{pixRead(photo.c_str())};
    ASSERT_TRUE(full);
    BoxPtr box{boxCreate(1286, 22, 541, 1680)};
    PixPtr clipped{pixClipRectangle(full.get(), box.get(), nullptr)};
    PixPtr small{pixScale(clipped.get(), 0.5f, 0.5f)};
    const std::string page = root + "/page.jpg";
    ASSERT_EQ(pixWrite(page.c_str(), small.get(), IFF_JFIF_JPEG), 0);

    Procesamiento session;
    session.init(page.c_str(), 3, "spa", 1);
    session.ocr(1);
    const std::string text = session.getOCRoutput();
    EXPECT_NE(text.find("consola"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::is_empty(root + "/var/quirel/wav"));
}

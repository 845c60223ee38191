/*
 * Exercises two image operations of Herramienta. resize_hqx is run on stored bitmaps and its
 * output file compared with the stored result, then on inputs and a directory that make it fail;
 * dewarp is run on a photographed page and on a page with a single line. The resize tests get a
 * fresh directory through QUIREL_ROOT, because every conversion writes to the same tmp/output.bmp.
 * Messages are part of the contract here, so the calls run while a CaptureOutput is alive and its
 * text is compared.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Binarizar.h"
#include "capture_output.h"
#include "herramienta.h"
#include "test_pages.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path &path)
{
    // Binary mode keeps the bytes as stored; a file that cannot be opened reads as an empty
    // string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path vectors_dir()
{
    return fs::path(QUIREL_SOURCE_DIR) / ".." / "shared" / "hq2x" / "vectors";
}

// The fixed output file moved under a private root for each test.
class ResizeHqx : public testing::Test
{
protected:
    void SetUp() override
    {
        root =
            fs::path(testing::TempDir()) /
            ("hqx_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        // The directory name depends on the test's name alone, so a former run may have left files
        // in it.
        fs::remove_all(root);
        fs::create_directories(root / "tmp");
        setenv("QUIREL_ROOT", root.c_str(), 1);
    }
    void TearDown() override { unsetenv("QUIREL_ROOT"); }

    fs::path output() const { return root / "tmp" / "output.bmp"; }

    fs::path root;
    Herramienta tool;
};

} // namespace

TEST_F(ResizeHqx, MatchesTheReferenceVectorsByteForByte)
{
    if (!fs::exists(vectors_dir()))
        GTEST_SKIP() << "hq2x reference vectors not found";
    std::vector<fs::path> inputs;
    for (const auto &entry : fs::directory_iterator(vectors_dir())) {
        const std::string name = entry.path().filename();
        // The length test keeps size() - 7 from wrapping below zero on short names, where compare
        // would throw.
        if (name.size() > 7 && name.compare(name.size() - 7, 7, ".in.bmp") == 0)
            inputs.push_back(entry.path());
    }
    ASSERT_FALSE(inputs.empty());
    for (const fs::path &in : inputs) {
        const std::string name = in.filename().string();
        SCOPED_TRACE(name);
        // Without this, a call that writes nothing would be judged on the previous vector's
        // output.
        fs::remove(output());
        // "a.in.bmp" has 8 characters, so substr keeps "a" and the expected file is "a.out.bmp".
        const fs::path expected = in.parent_path() / (name.substr(0, name.size() - 7) + ".out.bmp");
        CaptureOutput out;
        ASSERT_EQ(tool.resize_hqx(in.string()), 0);
        const std::string trace = out.text();
        EXPECT_TRUE(std::regex_match(
            trace, std::regex("40\nResizing '" + in.string() +
                              "' \\[[0-9]+x[0-9]+\\] by 2x\nProcessing time: [0-9]+ ms\n")))
            << trace;
        // Comparing inside EXPECT_TRUE keeps the raw bitmap bytes out of the failure message.
        EXPECT_TRUE(read_file(output()) == read_file(expected))
            << "output differs from " << expected;
    }
}

TEST_F(ResizeHqx, ReportsWhatItCouldNotDo)
{
    const fs::path text = root / "not_a_bitmap.txt";
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read.
    std::ofstream(text) << "hello";
    {
        CaptureOutput out;
        EXPECT_EQ(tool.resize_hqx(text.string()), 1);
        EXPECT_EQ(out.text(), "ret:-2\n");
    }
    {
        CaptureOutput out;
        EXPECT_EQ(tool.resize_hqx((root / "missing.bmp").string()), 1);
        EXPECT_EQ(out.text(), "ret:-1\n");
    }
    EXPECT_FALSE(fs::exists(output()));

    // Loaded and magnified, but the output cannot be written.
    const uint32_t pixel = 0xFF336699;
    const fs::path one = root / "one.bmp";
    ASSERT_EQ(Herramienta::saveBitmap(&pixel, 1, 1, one.c_str()), 0);
    // The input lies in root itself and survives; only the output's directory goes.
    fs::remove_all(root / "tmp");
    CaptureOutput out;
    EXPECT_EQ(tool.resize_hqx(one.string()), 1);
    EXPECT_NE(out.text().find("Processing time: "), std::string::npos);
}

TEST(Dewarp, FlattensAPhotographedPage)
{
    const fs::path photo = testpages::shared_pages() / "d01_mg007.jpg";
    PixPtr colour{pixRead(photo.c_str())};
    if (!colour)
        GTEST_SKIP() << "shared page photos not found";
    PixPtr upright{pixRotate90(colour.get(), 1)};
    PixPtr page{Binarizacion().binarizar(upright.get(), 0)};
    ASSERT_TRUE(page);
    PixPtr before{pixCopy(nullptr, page.get())};

    Herramienta tool;
    CaptureOutput out;
    PixPtr flat{tool.dewarp(page.get())};
    const std::string trace = out.text();
    ASSERT_TRUE(flat);
    EXPECT_EQ(trace.find("Failure"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Invalid model"), std::string::npos) << trace;
    EXPECT_EQ(pixGetDepth(flat.get()), 1);
    l_int32 same = 0;
    pixEqual(page.get(), before.get(), &same);
    EXPECT_TRUE(same); // input untouched
    // A plain copy of the input would pass the checks so far; this one demands that the page
    // really changed.
    pixEqual(page.get(), flat.get(), &same);
    EXPECT_FALSE(same);
}

TEST(Dewarp, APageWithoutLinesComesBackAsItWas)
{
    PixPtr blank{pixCreate(800, 1000, 1)};
    pixRenderLine(blank.get(), 100, 100, 700, 100, 3, L_SET_PIXELS); // one line is not a page
    Herramienta tool;
    CaptureOutput out;
    PixPtr result{tool.dewarp(blank.get())};
    EXPECT_EQ(out.text(), "Failure to build model for vertical disparity\n"
                          "Invalid model; failure to apply disparity\n");
    ASSERT_TRUE(result);
    // The result is an image of its own, not another handle on the input.
    EXPECT_NE(result.get(), blank.get());
    l_int32 same = 0;
    pixEqual(result.get(), blank.get(), &same);
    EXPECT_TRUE(same);
}

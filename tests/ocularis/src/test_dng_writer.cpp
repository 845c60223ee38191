/*
 * Checks the DNG writer by feeding it synthetic Bayer frames, then reading the files back with
 * libtiff and with separate programs (tiffinfo, tiffdump, exiftool, dcraw), so that a mistake in
 * the writer is not hidden by its own reading code. The fixture makes a temporary directory and a
 * known camera; a test adjusts that camera, builds the frame description with info(), saves with
 * write() and inspects the file it names. The description points at the fixture's camera rather
 * than copying it, so camera changes count up to the moment of writing. Tests that need an outside
 * program skip themselves when it is not installed. The integer range mapping behind the ISO
 * values is tested on its own at the end.
 */
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "camera_config.h"
#include "capture_output.h"
#include "dng_writer.h"

namespace fs = std::filesystem;

namespace {

// Standard output of a shell command (the readers below are separate programs).
std::string run(const std::string &command)
{
    // A command that cannot start and one that prints nothing both give an empty string, and the
    // exit status is dropped, so callers judge by the text alone. Standard error is not included
    // unless the command itself redirects it.
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    // Appending by byte count keeps zero bytes, which dcraw's binary image output contains.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

bool have(const char *program)
{
    // The shell's "command -v" prints where it found the program and prints nothing when there is
    // none, so any output means it is installed.
    return run(std::string("command -v ") + program).size() > 0;
}

// Every tag exiftool finds, as "Group:Name" -> value (numbers as numbers).
std::map<std::string, std::string> exif_tags(const std::string &file)
{
    std::map<std::string, std::string> tags;
    std::istringstream lines(run("exiftool -args -n -G1 '" + file + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        // Lines look like "-IFD0:Make=PINE64": the leading dash is dropped and the split is at the
        // first '=', so a value may itself contain one.
        const size_t eq = line.find('=');
        if (line.size() > 1 && line[0] == '-' && eq != std::string::npos)
            tags[line.substr(1, eq - 1)] = line.substr(eq + 1);
    }
    return tags;
}

// A list of numbers as exiftool prints it, equal to `expected` within single precision.
void expect_numbers(const std::string &text, const std::vector<double> &expected,
                    const std::string &what)
{
    std::istringstream in(text);
    std::vector<double> got;
    // Reading stops at the first thing that is not a number, so a missing tag (empty text) shows
    // up as a wrong count below.
    for (double v; in >> v;)
        got.push_back(v);
    // A fatal assertion leaves only this helper, which keeps the loop below inside both vectors;
    // the calling test goes on.
    ASSERT_EQ(got.size(), expected.size()) << what << ": " << text;
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], expected[i], 1e-6) << what << " element " << i;
}

// Gives every test its own directory and a fresh camera, so that files and changed settings do not
// carry over from one test to the next.
class DngWriter : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so it needs a writable buffer and not a literal.
        std::string tmpl = testing::TempDir() + "ocdng-XXXXXX";
        dir_ = mkdtemp(tmpl.data());
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the file is loaded below.
        std::ofstream(dir_ + "/phone.ini") << "[device]\nmake = PINE64\nmodel = PinePhone\n"
                                              "[rear]\nrotate = 0\n";
        CaptureOutput quiet;
        ASSERT_TRUE(oc_load_config_file((dir_ + "/phone.ini").c_str()));
        // A copy, so that tests can change the camera without touching the loaded configuration.
        camera_ = *oc_get_camera_config(0);
        // Apart from 0.9, the matrix entries are exact in binary, so a swapped or misplaced
        // element stands out clearly from rounding.
        const float colormatrix[9] = {0.9f, -0.25f, -0.125f, -0.5f, 1.25f, 0.25f, 0, 0.25f, 0.5f};
        const float forwardmatrix[9] = {0.5f, 0.25f, 0.125f, 0.25f, 0.75f, 0, 0, -0.125f, 1};
        std::copy(colormatrix, colormatrix + 9, camera_.colormatrix);
        std::copy(forwardmatrix, forwardmatrix + 9, camera_.forwardmatrix);
        camera_.blacklevel = 4;
        camera_.whitelevel = 255;
        camera_.focallength = 3.33f;
        camera_.cropfactor = 9.45f;
        camera_.fnumber = 2.8;
        camera_.iso_min = 100;
        camera_.iso_max = 1600;
        oc_dng_install_tag_extender();
    }
    void TearDown() override
    {
        // The error_code overload does not throw on file system errors, so cleaning up cannot hide
        // the result of the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    oc_dng_frame_info info(OCPixelFormat format, uint32_t width, uint32_t height) const
    {
        // Value-initialised, so whatever is not set here starts at zero: no camera rotation and no
        // manual exposure.
        oc_dng_frame_info i{};
        i.camera = &camera_;
        i.mode = {format, {1, 30}, width, height};
        // Half the lines of a frame at 30 frames per second is 1/60 s, for example 16 of 32 lines.
        i.exposure = static_cast<int32_t>(height / 2);
        // With a maximum of 0 there is no gain range to map, and the tests expect the camera's
        // lowest ISO, 100.
        i.gain = 1;
        i.gain_max = 0;
        return i;
    }

    // Writes frame `count` and returns its path; the writer's output must be the usual lines.
    std::string write(const std::vector<uint8_t> &frame, const oc_dng_frame_info &i, int count = 0)
    {
        // Captures the writer's messages so that they can be compared in full; a changed or extra
        // line in them fails every test that writes through here.
        CaptureOutput out;
        EXPECT_TRUE(oc_dng_write_frame(dir_.c_str(), count, frame.data(), &i));
        const std::string path = dir_ + "/" + std::to_string(count) + ".dng";
        EXPECT_EQ(out.text(), "TIFF version " + std::to_string(TIFFLIB_VERSION) +
                                  "\nWriting frame to " + path +
                                  "\nestoy llegando al final de la imagen");
        return path;
    }

    // Has no trailing slash; paths are built by adding "/" and a name.
    std::string dir_;
    oc_camera_config camera_{};
};

std::vector<uint8_t> random_frame(size_t size, unsigned seed)
{
    // The standard fixes the sequence of mt19937 for a given seed, so a failure repeats with the
    // same bytes.
    std::mt19937 random(seed);
    std::vector<uint8_t> frame(size);
    for (uint8_t &b : frame)
        b = static_cast<uint8_t>(random());
    return frame;
}

// The raw samples dcraw decodes (no scaling, no turning), from its 16-bit PGM output.
std::vector<uint16_t> dcraw_samples(const std::string &file, uint32_t *width, uint32_t *height)
{
    // With no output at all, the header reads below fail and leave width and height as the caller
    // set them, so callers start them at 0.
    const std::string pgm = run("dcraw -D -4 -t 0 -c '" + file + "'");
    std::istringstream in(pgm);
    std::string magic;
    unsigned maxval = 0;
    in >> magic >> *width >> *height >> maxval;
    // Exactly one whitespace byte separates the header from the samples. Skipping whitespace in
    // general would also eat samples that happen to look like it.
    in.get();
    std::vector<uint16_t> samples;
    if (magic != "P5")
        return samples;
    const size_t start = static_cast<size_t>(in.tellg());
    // 16-bit PGM stores the high byte first: 0x01 0x55 becomes 0x0155. The casts to uint8_t stop
    // bytes of 0x80 and above from being sign-extended where char is signed.
    for (size_t i = start; i + 1 < pgm.size(); i += 2)
        samples.push_back(static_cast<uint16_t>((uint8_t(pgm[i]) << 8) | uint8_t(pgm[i + 1])));
    return samples;
}

TEST_F(DngWriter, FullFrameReadsBackThroughIndependentReaders)
{
    if (!have("tiffinfo") || !have("exiftool") || !have("dcraw"))
        GTEST_SKIP() << "needs libtiff-tools, exiftool and dcraw";
    constexpr uint32_t W = 2592, H = 1944;
    const std::vector<uint8_t> frame = random_frame(W * H, 1);
    oc_dng_frame_info i = info(OC_PIXEL_FMT_BGGR8, W, H);
    i.exposure = 972; // half of the 1944 lines at 30 frames per second: 1/60 s
    const std::string path = write(frame, i);

    // tiffinfo: the thumbnail directory, with the raw sub-directory and the EXIF directory
    // linked from it.
    const std::string tiffinfo = run("tiffinfo '" + path + "' 2>&1");
    // The thumbnail is a sixteenth of the frame each way, rounded down: 2592 / 16 = 162 and 1944 /
    // 16 = 121.5, giving 121.
    EXPECT_NE(tiffinfo.find("Image Width: 162 Image Length: 121"), std::string::npos) << tiffinfo;
    EXPECT_NE(tiffinfo.find("SubIFD"), std::string::npos) << tiffinfo;
    EXPECT_NE(tiffinfo.find("EXIFIFDOffset"), std::string::npos) << tiffinfo;
    // tiffdump shows the stored field types too, so this also checks that both links are written
    // with type IFD (13).
    const std::string tiffdump = run("tiffdump '" + path + "' 2>&1");
    for (const char *entry :
         {"ImageWidth (256) SHORT (3) 1<162>", "ImageLength (257) SHORT (3) 1<121>",
          "SubIFD (330) IFD (13) 1<", "34665 (0x8769) IFD (13) 1<"})
        EXPECT_NE(tiffdump.find(entry), std::string::npos) << entry << "\n" << tiffdump;

    std::map<std::string, std::string> tags = exif_tags(path);
    const std::map<std::string, std::string> expected = {
        {"IFD0:Make", "PINE64"},
        {"IFD0:Model", "PinePhone"},
        {"IFD0:Orientation", "1"},
        {"IFD0:Software", "Ocularis"},
        {"IFD0:DNGVersion", "1 1 0 0"},
        {"IFD0:UniqueCameraModel", "PINE64 PinePhone"},
        {"IFD0:CalibrationIlluminant1", "21"},
        {"SubIFD:ImageWidth", "2592"},
        {"SubIFD:ImageHeight", "1944"},
        {"SubIFD:BitsPerSample", "8"},
        {"SubIFD:PhotometricInterpretation", "32803"},
        {"SubIFD:CFARepeatPatternDim", "2 2"},
        {"SubIFD:CFAPattern2", "2 1 1 0"},
        {"SubIFD:WhiteLevel", "255"},
        {"SubIFD:BlackLevel", "4"},
        {"ExifIFD:ExposureProgram", "2"},
        {"ExifIFD:ISO", "100"},
        {"ExifIFD:Flash", "0"},
        {"ExifIFD:FocalLengthIn35mmFormat", "31"},
    };
    // Looking up a missing tag yields an empty string, so an absent tag fails here like a wrong
    // one. The 35 mm focal length is 3.33 * 9.45 = 31.47, stored as 31.
    for (const auto &[tag, value] : expected)
        EXPECT_EQ(tags[tag], value) << tag;
    // Rationals carry the single-precision values they were given.
    const std::map<std::string, std::vector<double>> numbers = {
        {"IFD0:ColorMatrix1", {0.9, -0.25, -0.125, -0.5, 1.25, 0.25, 0, 0.25, 0.5}},
        {"IFD0:ForwardMatrix1", {0.5, 0.25, 0.125, 0.25, 0.75, 0, 0, -0.125, 1}},
        {"ExifIFD:FNumber", {2.8}},
        {"ExifIFD:FocalLength", {3.33}},
    };
    for (const auto &[tag, value] : numbers)
        expect_numbers(tags[tag], value, tag);
    // Without -n, exiftool prints the time as a fraction; -s3 leaves just the value.
    EXPECT_EQ(run("exiftool -s3 -ExposureTime '" + path + "'"), "1/60\n");
    EXPECT_EQ(tags["ExifIFD:DateTimeOriginal"], tags["IFD0:ModifyDate"]);
    // "YYYY:MM:DD HH:MM:SS" has 19 characters. The length also rules out the case where both dates
    // are missing and so compare equal.
    EXPECT_EQ(tags["ExifIFD:DateTimeOriginal"].size(), 19u);

    uint32_t width = 0, height = 0;
    const std::vector<uint16_t> samples = dcraw_samples(path, &width, &height);
    EXPECT_EQ(width, W);
    EXPECT_EQ(height, H);
    // Must be fatal: the comparison below walks the frame for as many elements as there are
    // samples.
    ASSERT_EQ(samples.size(), frame.size());
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), frame.begin()))
        << "the raw data differs from the frame";
}

TEST_F(DngWriter, OrientationFollowsRotationAndMirroring)
{
    struct Case {
        int32_t rotation;
        bool mirrored;
        uint16_t orientation;
    };
    // Mirroring swaps the value within its pair, 1/2, 3/4, 5/6 or 7/8: a rotation of 90 gives 8
    // and, mirrored, 7.
    const Case cases[] = {{0, false, 1},   {0, true, 2},   {90, false, 8},  {90, true, 7},
                          {180, false, 3}, {180, true, 4}, {270, false, 6}, {270, true, 5}};
    const std::vector<uint8_t> frame = random_frame(64 * 32, 2);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rotation) + (c.mirrored ? " mirrored" : ""));
        camera_.mirrored = c.mirrored;
        oc_dng_frame_info i = info(OC_PIXEL_FMT_BGGR8, 64, 32);
        i.camera_rotation = c.rotation;
        const std::string path = write(frame, i);
        // TIFFOpen starts at the first directory, the one with the thumbnail, which is where the
        // orientation is expected.
        TIFF *tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        uint16_t orientation = 0;
        EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation));
        EXPECT_EQ(orientation, c.orientation);
        TIFFClose(tif);
    }
    // The front camera's case, as an outside reader sees it.
    if (have("exiftool")) {
        // Each case overwrites 0.dng, so this reads the file of the last one, 270 mirrored.
        // Reordering the cases changes the expected value.
        EXPECT_EQ(run("exiftool -n -s3 -Orientation '" + dir_ + "/0.dng'"), "5\n");
    }
}

TEST_F(DngWriter, OptionalTagsOnlyWhenConfigured)
{
    if (!have("exiftool"))
        GTEST_SKIP() << "needs exiftool";
    const std::vector<uint8_t> frame = random_frame(64 * 32, 3);
    // Clearing the first element is enough to mark a matrix as not configured; the other eight
    // keep their values from SetUp. The forward matrix is then left out, while the colour matrix
    // falls back to a default.
    camera_.forwardmatrix[0] = 0;
    camera_.colormatrix[0] = 0;
    camera_.cropfactor = 0;
    camera_.fnumber = 0;
    camera_.whitelevel = 0;
    camera_.blacklevel = 0;
    oc_dng_frame_info i = info(OC_PIXEL_FMT_BGGR8, 64, 32);
    i.exposure_is_manual = true;
    i.gain = 512;
    i.gain_max = 1023;
    std::map<std::string, std::string> tags = exif_tags(write(frame, i));
    // Absence is tested with count(), because operator[] would insert the tag it looks for.
    EXPECT_EQ(tags.count("IFD0:ForwardMatrix1"), 0u);
    expect_numbers(tags["IFD0:ColorMatrix1"],
                   {3.2409, -1.5373, -0.4986, -0.9692, 1.8759, 0.0415, 0.0556, -0.2039, 1.0569},
                   "default ColorMatrix1");
    // The real focal length stays, as only the crop factor needed for the 35 mm equivalent was
    // cleared.
    expect_numbers(tags["ExifIFD:FocalLength"], {3.33}, "FocalLength");
    EXPECT_EQ(tags.count("ExifIFD:FocalLengthIn35mmFormat"), 0u);
    EXPECT_EQ(tags.count("ExifIFD:FNumber"), 0u);
    EXPECT_EQ(tags.count("SubIFD:WhiteLevel"), 0u);
    EXPECT_EQ(tags.count("SubIFD:BlackLevel"), 0u);
    EXPECT_EQ(tags["ExifIFD:ExposureProgram"], "1");
    // 849 is what a value of 511 gives: 100 + 511 * 1500 / 1023 = 849.3, truncated. Mapping 512
    // itself would give 850.
    EXPECT_EQ(tags["ExifIFD:ISO"], "849"); // gain 512 of 1023 on 100..1600
}

TEST_F(DngWriter, UnknownExposureLeavesExposureTimeOut)
{
    if (!have("exiftool"))
        GTEST_SKIP() << "needs exiftool";
    const std::vector<uint8_t> frame = random_frame(64 * 32, 4);
    struct Case {
        int32_t exposure;
        uint32_t denominator;
    };
    // No exposure lines, or a frame rate of zero, gives no usable time. The tag has to be absent
    // rather than zero, while the ISO is still written.
    for (const Case &c : {Case{0, 30}, Case{16, 0}}) {
        SCOPED_TRACE(std::to_string(c.exposure) + " lines, 1/" + std::to_string(c.denominator));
        oc_dng_frame_info i = info(OC_PIXEL_FMT_BGGR8, 64, 32);
        i.exposure = c.exposure;
        i.mode.frame_interval.denominator = c.denominator;
        std::map<std::string, std::string> tags = exif_tags(write(frame, i));
        EXPECT_EQ(tags.count("ExifIFD:ExposureTime"), 0u);
        EXPECT_EQ(tags["ExifIFD:ISO"], "100");
    }
}

TEST_F(DngWriter, CfaPatternFollowsTheBayerOrder)
{
    struct Case {
        OCPixelFormat format;
        std::vector<uint8_t> pattern;
    };
    // The codes are 0 red, 1 green, 2 blue, read along the rows of the 2 x 2 cell: BGGR is blue,
    // green, then green, red, hence 2 1 1 0. Packing does not matter, so the 10-bit formats share
    // the patterns of their 8-bit counterparts.
    const Case cases[] = {
        {OC_PIXEL_FMT_BGGR8, {2, 1, 1, 0}},   {OC_PIXEL_FMT_GBRG8, {1, 2, 0, 1}},
        {OC_PIXEL_FMT_GRBG8, {1, 0, 2, 1}},   {OC_PIXEL_FMT_RGGB8, {0, 1, 1, 2}},
        {OC_PIXEL_FMT_RGGB10P, {0, 1, 1, 2}}, {OC_PIXEL_FMT_GBRG10P, {1, 2, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(oc_pixel_format_to_str(c.format));
        // The row size has to come from the format, since packed 10-bit rows take five bytes for
        // every four samples.
        const std::vector<uint8_t> frame(oc_pixel_format_width_to_bytes(c.format, 64) * 32, 0x40);
        const std::string path = write(frame, info(c.format, 64, 32));
        TIFF *tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        uint16_t count = 0;
        uint64_t *offsets = nullptr;
        // The pattern belongs to the raw image, so the test has to move from the thumbnail's
        // directory to the sub-directory before asking for it.
        ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_SUBIFD, &count, &offsets));
        ASSERT_EQ(count, 1);
        ASSERT_TRUE(TIFFSetSubDirectory(tif, offsets[0]));
        uint16_t size = 0;
        uint8_t *pattern = nullptr;
        ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_CFAPATTERN, &size, &pattern));
        // libtiff owns the memory behind the pointer, so the bytes are copied and compared before
        // the file is closed.
        EXPECT_EQ(std::vector<uint8_t>(pattern, pattern + size), c.pattern);
        TIFFClose(tif);
    }
}

// V4L2 packs four 10-bit samples into their high bytes and a byte of low bit pairs; a DNG
// stores one big-endian bit stream. Rows are repacked, so readers get the sensor's values.
TEST_F(DngWriter, TenBitFramesAreRepackedForTiff)
{
    // The first group of four samples of rows 0 and 1 (the rest is zero): each V4L2 group is
    // four high bytes, then the low pairs with the first sample in the lowest bits. The frame
    // is 16 x 16 so that the thumbnail has a pixel.
    constexpr uint32_t W = 16, H = 16, stride = W * 10 / 8;
    // Row 0 becomes FF 00 55 AA 97 in the frame; the last byte collects the low pairs 3, 1, 1, 2
    // as 3 + (1 << 2) + (1 << 4) + (2 << 6) = 0x97. Row 1 differs so that a wrong row offset
    // shows.
    const uint16_t samples[2][4] = {{0x3FF, 0x001, 0x155, 0x2AA}, {0x000, 0x200, 0x0F0, 0x30F}};
    std::vector<uint8_t> frame(stride * H, 0);
    for (int row = 0; row < 2; ++row) {
        for (int i = 0; i < 4; ++i) {
            frame[row * stride + i] = static_cast<uint8_t>(samples[row][i] >> 2);
            frame[row * stride + 4] |= static_cast<uint8_t>((samples[row][i] & 3) << (2 * i));
        }
    }
    const std::string path = write(frame, info(OC_PIXEL_FMT_BGGR10P, W, H));

    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    uint16_t count = 0;
    uint64_t *offsets = nullptr;
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_SUBIFD, &count, &offsets));
    ASSERT_TRUE(TIFFSetSubDirectory(tif, offsets[0]));
    uint16_t bits = 0;
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits));
    EXPECT_EQ(bits, 10);
    std::vector<uint8_t> stored(stride * H);
    // Getting the full 320 bytes from strip 0 shows that the whole raw image lies in that one
    // strip.
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, stored.data(), static_cast<tmsize_t>(stored.size())),
              static_cast<tmsize_t>(stored.size()));
    TIFFClose(tif);
    // Each group's 40 bits, most significant first.
    EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.begin() + 5),
              (std::vector<uint8_t>{0xFF, 0xC0, 0x15, 0x56, 0xAA}));
    // 0x000, 0x200, 0x0F0, 0x30F as ten bits each are 0000000000 1000000000 0011110000 1100001111,
    // which cut into bytes gives 00 20 03 C3 0F.
    EXPECT_EQ(std::vector<uint8_t>(stored.begin() + stride, stored.begin() + stride + 5),
              (std::vector<uint8_t>{0x00, 0x20, 0x03, 0xC3, 0x0F}));
}

TEST_F(DngWriter, TenBitFrameDecodesToTheSensorValues)
{
    if (!have("dcraw"))
        GTEST_SKIP() << "needs dcraw";
    constexpr uint32_t W = 64, H = 32;
    std::mt19937 random(6);
    std::vector<uint16_t> values(W * H);
    for (uint16_t &v : values)
        v = static_cast<uint16_t>(random() & 0x3FF);
    std::vector<uint8_t> frame;
    // Groups can run straight across row ends because 64 is a multiple of four and the rows have
    // no padding.
    for (size_t g = 0; g < values.size(); g += 4) {
        uint8_t low = 0;
        for (int i = 0; i < 4; ++i) {
            frame.push_back(static_cast<uint8_t>(values[g + i] >> 2));
            low |= static_cast<uint8_t>((values[g + i] & 3) << (2 * i));
        }
        frame.push_back(low);
    }
    // The full 10-bit range, in place of the 255 that SetUp gives for 8-bit frames.
    camera_.whitelevel = 1023;
    const std::string path = write(frame, info(OC_PIXEL_FMT_BGGR10P, W, H));
    uint32_t width = 0, height = 0;
    EXPECT_EQ(dcraw_samples(path, &width, &height), values);
}

TEST_F(DngWriter, UnwritableFileSkipsTheFrame)
{
    const std::vector<uint8_t> frame(64 * 32);
    const oc_dng_frame_info i = info(OC_PIXEL_FMT_BGGR8, 64, 32);
    // Neither path can be opened: the first directory does not exist, and the second name is
    // longer than the 255 bytes that usual file systems allow. Unlike permission bits, this also
    // holds when the tests run as root.
    for (const std::string &burst : {dir_ + "/missing", dir_ + "/" + std::string(300, 'x')}) {
        CaptureOutput out;
        EXPECT_FALSE(oc_dng_write_frame(burst.c_str(), 0, frame.data(), &i));
        EXPECT_EQ(out.text(), "Could not open tiff\n");
    }
}

// White is measured on the frame: the brightest part (the paper) under a warm lamp gives the
// lamp's colour, whatever the dark print on it; a grey frame gives no cast.
TEST_F(DngWriter, NeutralIsMeasuredOnThePaper)
{
    if (!have("exiftool"))
        GTEST_SKIP() << "needs exiftool";
    constexpr uint32_t W = 256, H = 192;
    struct Case {
        uint8_t r, g, b;
        std::vector<double> neutral;
    };
    // The expected values are red, green and blue relative to green: 200 / 160 = 1.25 and 110 /
    // 160 = 0.6875. Taking off the black level of 4 first would give 196 / 156 = 1.256, still
    // within the tolerance of 0.01.
    for (const Case &c :
         {Case{200, 160, 110, {1.25, 1.0, 0.6875}}, Case{150, 150, 150, {1, 1, 1}}}) {
        std::vector<uint8_t> frame(W * H);
        for (uint32_t y = 0; y < H; ++y) {
            for (uint32_t x = 0; x < W; ++x) {
                // BGGR cells; every fourth band of lines is print, a fifth of the paper's light.
                const uint8_t v = y % 2 == 0 ? (x % 2 == 0 ? c.b : c.g) : (x % 2 == 0 ? c.g : c.r);
                frame[y * W + x] = (y / 8) % 4 == 0 ? uint8_t(v / 5) : v;
            }
        }
        const std::string path = write(frame, info(OC_PIXEL_FMT_BGGR8, W, H));
        std::vector<double> got;
        std::istringstream in(exif_tags(path)["IFD0:AsShotNeutral"]);
        for (double v; in >> v;)
            got.push_back(v);
        ASSERT_EQ(got.size(), 3u);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(got[i], c.neutral[i], 0.01) << i;
    }
}

// A disk that fills up while the frame is written: the half-written file is removed, so the
// developer never takes it for a frame.
TEST_F(DngWriter, FailedWriteRemovesTheFile)
{
    // 65536 bytes of samples, four times the limit set below, so the file can be opened but not
    // completed.
    const std::vector<uint8_t> frame(256 * 256);
    const oc_dng_frame_info i = info(OC_PIXEL_FMT_BGGR8, 256, 256);
    const std::string path = dir_ + "/0.dng";
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Only the soft limit is lowered. Keeping the hard limit lets the process raise the soft one
    // again without privileges.
    const rlimit small{16384, old.rlim_max};
    signal(SIGXFSZ, SIG_IGN); // the write fails with EFBIG instead
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The results are kept and checked later, because the limit applies to the whole process,
    // including files the test framework may write.
    bool written;
    std::string text;
    {
        // Descriptor 2 is standard error, where the loss is reported.
        CaptureOutput err(2);
        written = oc_dng_write_frame(dir_.c_str(), 0, frame.data(), &i);
        text = err.text();
    }
    // The limit goes back before the signal's default action does, since that action ends the
    // process on an oversized write.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_FALSE(written);
    // Searched for rather than compared in full, as libtiff may print its own errors to the same
    // stream.
    EXPECT_NE(text.find("Could not write " + path + ", frame lost\n"), std::string::npos) << text;
    struct stat st;
    // lstat does not follow links, so -1 means that nothing at all is left under that name.
    EXPECT_EQ(lstat(path.c_str(), &st), -1);
}

TEST(Remap, MovesAValueBetweenRangesInIntegers)
{
    struct Case {
        int32_t value, in_min, in_max, out_min, out_max, expected;
    };
    // The offset from in_min is scaled and truncated before out_min is added: -1 of 1023 gives
    // -1500 / 1023 = -1.47, so -1 and a result of 99, while 63 in 64..1023 gives -700 / 959, so 0
    // and a result of 100. The last case has a product near 2 to the power 62, which needs 64-bit
    // arithmetic.
    const Case cases[] = {
        {-1, 0, 0, 100, 1600, 100}, // no gain control: the lowest ISO
        {0, 0, 1023, 100, 1600, 100},   {1023, 0, 1023, 100, 1600, 1600},
        {511, 0, 1023, 100, 1600, 849}, {-1, 0, 1023, 100, 1600, 99}, // truncated toward zero
        {63, 64, 1023, 100, 800, 100},  {2147483647, 0, 2147483647, 0, 2147483647, 2147483647},
    };
    for (const Case &c : cases)
        EXPECT_EQ(remap(c.value, c.in_min, c.in_max, c.out_min, c.out_max), c.expected)
            << c.value << " in " << c.in_min << ".." << c.in_max;
}

} // namespace

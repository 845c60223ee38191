/*
 * Checks the loader of the camera configuration: what a good file puts in the camera table, how a
 * bad one ends the program, and in which order the places for a file are searched. Most tests
 * write a small INI text into a TempDir, load it, and read the result back through
 * oc_get_camera_config(). That table belongs to the whole process and not to a test, so each check
 * has to follow the load it is about. Bad files are loaded in a child process, because the loader
 * may end the program. Other tests load the shipped files and compare the names in them with the
 * emulated device graphs.
 */
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "camera_config.h"
#include "capture_output.h"
#include "device.h"
#include "emulated.h"
#include "matrix.h"
#include "scoped_env.h"

namespace fs = std::filesystem;

namespace {

// The files come from the source tree, not from an installed copy. The final slash is needed
// because file names are appended directly.
const std::string config_dir = std::string(QUIREL_SOURCE_DIR) + "/ocularis/config/";

// A fresh temporary directory, removed with everything in it at the end of the scope.
class TempDir
{
public:
    // mkdtemp() writes the chosen name over the X's, so it needs a writable string and not a
    // literal.
    TempDir()
    {
        std::string tmpl = testing::TempDir() + "occfg-XXXXXX";
        path_ = mkdtemp(tmpl.data());
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would remove the directory while the other object still uses it.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // Writes `text` to `name` (parents made as needed) and returns the full path.
    std::string write(const std::string &name, const std::string &text) const
    {
        const fs::path file = fs::path(path_) / name;
        fs::create_directories(file.parent_path());
        // The temporary stream is closed at the end of the statement, so the loader finds the file
        // complete. Binary mode and the string's own length keep NUL bytes, which the device-tree
        // test needs.
        std::ofstream(file, std::ios::binary) << text;
        return file.string();
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Changes the working directory for one scope.
class ScopedCwd
{
public:
    // The old directory is saved in the initializer, before the body changes it. An object
    // declared after a TempDir is destroyed first, so the process has left the directory by the
    // time it is removed.
    explicit ScopedCwd(const std::string &dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old_); }
    ScopedCwd(const ScopedCwd &) = delete;
    ScopedCwd &operator=(const ScopedCwd &) = delete;

private:
    fs::path old_;
};

const char *device_section = "[device]\nmake = Maker\nmodel = Phone\n";

// EXPECT_EXIT takes a regular expression, while the messages are plain text. Without the
// backslashes "[cam]" would match a single letter c, a or m instead of the section name.
std::string escape_regex(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// The nine elements are stored row by row, and `expected` must hold nine values too. The
// comparison allows for the rounding of float arithmetic.
void expect_matrix(const float *m, std::vector<float> expected)
{
    for (int i = 0; i < 9; ++i)
        EXPECT_FLOAT_EQ(m[i], expected[i]) << "element " << i;
}

TEST(CameraConfig, ShippedPinePhoneFileDescribesBothCameras)
{
    CaptureOutput out;
    ASSERT_TRUE(oc_load_config_file((config_dir + "pine64,pinephone-1.2.ini").c_str()));
    const std::string printed = out.text();
    // Looked up inside the output and not compared with all of it. The order matters: rear is
    // added first and so gets index 0.
    EXPECT_NE(printed.find("Adding camera rear from config\nAdding camera front from config\n"),
              std::string::npos);
    EXPECT_STREQ(oc_get_device_make(), "PINE64");
    EXPECT_STREQ(oc_get_device_model(), "PinePhone");

    const oc_camera_config *rear = oc_get_camera_config(0);
    const oc_camera_config *front = oc_get_camera_config(1);
    ASSERT_NE(rear, nullptr);
    ASSERT_NE(front, nullptr);
    // A null pointer marks the end of the table; the loops over the cameras rely on it.
    EXPECT_EQ(oc_get_camera_config(2), nullptr);

    EXPECT_EQ(rear->index, 0u);
    EXPECT_STREQ(rear->cfg_name, "rear");
    EXPECT_STREQ(rear->dev_name, "ov5640 4-004c");
    EXPECT_STREQ(rear->media_dev_name, "sun6i-csi");
    EXPECT_EQ(rear->capture_mode.width, 2592u);
    EXPECT_EQ(rear->capture_mode.height, 1944u);
    EXPECT_EQ(rear->capture_mode.frame_interval.numerator, 1u);
    // A rate is stored as the time per frame, so 15 frames a second become the fraction 1/15.
    EXPECT_EQ(rear->capture_mode.frame_interval.denominator, 15u);
    EXPECT_EQ(rear->capture_mode.pixel_format, OC_PIXEL_FMT_BGGR8);
    EXPECT_EQ(rear->preview_mode.width, 1280u);
    EXPECT_EQ(rear->preview_mode.frame_interval.denominator, 30u);
    EXPECT_EQ(rear->rotate, 270);
    EXPECT_FALSE(rear->mirrored);
    ASSERT_EQ(rear->num_media_links, 2);
    EXPECT_STREQ(rear->media_links[0].source_name, "ov5640 4-004c");
    EXPECT_EQ(rear->media_links[0].source_port, 0);
    EXPECT_STREQ(rear->media_links[0].target_name, "sun6i-csi-bridge");
    EXPECT_EQ(rear->media_links[0].target_port, 0);
    EXPECT_STREQ(rear->media_links[1].source_name, "sun6i-csi-bridge");
    EXPECT_EQ(rear->media_links[1].source_port, 2);
    EXPECT_STREQ(rear->media_links[1].target_name, "sun6i-csi-capture");
    EXPECT_EQ(rear->media_links[1].target_port, 0);
    // From here on the calibration is checked for being present and plausible, not for exact
    // values, so tuning the shipped numbers does not break the test.
    EXPECT_NE(rear->colormatrix[0], 0.0f);
    EXPECT_NE(rear->forwardmatrix[0], 0.0f);
    EXPECT_NE(rear->previewmatrix[0], 0.0f);
    EXPECT_GT(rear->whitelevel, rear->blacklevel);
    EXPECT_GT(rear->focallength, 0.0f);
    EXPECT_GT(rear->cropfactor, 0.0f);
    EXPECT_GT(rear->fnumber, 0.0);
    EXPECT_LT(rear->iso_min, rear->iso_max);

    EXPECT_STREQ(front->dev_name, "gc2145 3-003c");
    EXPECT_EQ(front->index, 1u);
    EXPECT_TRUE(front->mirrored);
    EXPECT_EQ(front->rotate, 90);
}

// Every entity a shipped file names exists in the emulated graph of that phone.
void expect_entities_in_graph(const std::string &file, const char *graph)
{
    // The variable selects the graph and must stay set for all the device lookups below, so it
    // lives as long as the function.
    ScopedEnv media("QUIREL_EMU_MEDIA", graph);
    CaptureOutput quiet;
    ASSERT_TRUE(oc_load_config_file((config_dir + file).c_str()));
    quiet.text();
    ASSERT_NE(oc_get_camera_config(0), nullptr);
    // A first lookup, done just to learn whether this graph exists. Without it a missing graph
    // would count as a failure in the loop.
    OCDevice *probe = oc_device_find(oc_get_camera_config(0)->media_dev_name);
    // Skipping returns from this helper and not from the test that called it, which goes on with
    // the table already loaded.
    if (probe == nullptr)
        GTEST_SKIP() << "the emulator has no " << graph << " graph";
    // The probe is closed here because the loop finds and closes a device of its own for each
    // camera.
    oc_device_close(probe);
    for (size_t i = 0; oc_get_camera_config(i) != nullptr; ++i) {
        const oc_camera_config *cc = oc_get_camera_config(i);
        SCOPED_TRACE(cc->cfg_name);
        OCDevice *device = oc_device_find(cc->media_dev_name);
        ASSERT_NE(device, nullptr);
        EXPECT_NE(oc_device_find_entity(device, cc->dev_name), nullptr);
        for (int l = 0; l < cc->num_media_links; ++l) {
            EXPECT_NE(oc_device_find_entity(device, cc->media_links[l].source_name), nullptr);
            EXPECT_NE(oc_device_find_entity(device, cc->media_links[l].target_name), nullptr);
        }
        oc_device_close(device);
        EXPECT_EQ(cc->capture_mode.pixel_format, OC_PIXEL_FMT_BGGR8);
    }
}

TEST(CameraConfig, EmulatorFileNamesTheEmulatorsEntities)
{
    REQUIRE_EMULATOR();
    expect_entities_in_graph("quirel,camera-emulator.ini", "csi");
    // Reads the table that the helper's load left behind.
    EXPECT_EQ(oc_get_camera_config(0)->capture_mode.width, 2592u);
    EXPECT_EQ(oc_get_camera_config(0)->capture_mode.height, 1944u);
}

TEST(CameraConfig, PinePhoneFileNamesThePinePhoneGraphsEntities)
{
    REQUIRE_EMULATOR();
    expect_entities_in_graph("pine64,pinephone-1.2.ini", "pinephone");
}

TEST(CameraConfig, EveryKeyTypeWithCommentsAndContinuations)
{
    TempDir dir;
    // The text starts with a UTF-8 byte order mark, which must be passed over for [device] to be
    // recognised. The values sit on purpose at the edges of the syntax: a colon as separator, an
    // inline comment, a continued list, and 2147483647 as the largest accepted width.
    const std::string path =
        dir.write("all.ini", std::string("\xEF\xBB\xBF") + device_section +
                                 "# a comment line\n"
                                 "[main]\n"
                                 "capture-width = 2147483647\n"
                                 "capture-height: 1944 ; inline comment after a space\n"
                                 "capture-rate = 30\n"
                                 "capture-fmt = BGGR10P\n"
                                 "preview-width = 640\n"
                                 "preview-height = 480\n"
                                 "preview-rate = 60\n"
                                 "preview-fmt = RGGB8\n"
                                 "rotate = 180\n"
                                 "mirrored = yes\n"
                                 "driver = sensor;name 1-0010\n"
                                 "media-driver = csi\n"
                                 "media-links = sensor:0->bridge:1\n"
                                 "  bridge:2->capture:0,x:1->y:2\n"
                                 "colormatrix = 1,0,0,0,1,0,0,0,1\n"
                                 "forwardmatrix = 1, 2, 3, 4, 5, 6, 7, 8, 9\n"
                                 "whitelevel = 1023\n"
                                 "blacklevel = -16\n"
                                 "focallength = 3.5\n"
                                 "cropfactor = 7.25\n"
                                 "fnumber = 2.4\n"
                                 "iso-min = 99.9\n"
                                 "iso-max = 3200\n"
                                 "[second]\n"
                                 "mirrored = true\n"
                                 "[main]\n"
                                 "rotate = 90\n");
    CaptureOutput out;
    ASSERT_TRUE(oc_load_config_file(path.c_str()));
    out.text();

    const oc_camera_config *cc = oc_get_camera_config(0);
    ASSERT_NE(cc, nullptr);
    EXPECT_STREQ(cc->cfg_name, "main");
    EXPECT_EQ(cc->capture_mode.width, 2147483647u);
    EXPECT_EQ(cc->capture_mode.height, 1944u);
    EXPECT_EQ(cc->capture_mode.frame_interval.numerator, 1u);
    EXPECT_EQ(cc->capture_mode.frame_interval.denominator, 30u);
    EXPECT_EQ(cc->capture_mode.pixel_format, OC_PIXEL_FMT_BGGR10P);
    EXPECT_EQ(cc->preview_mode.width, 640u);
    EXPECT_EQ(cc->preview_mode.height, 480u);
    EXPECT_EQ(cc->preview_mode.frame_interval.denominator, 60u);
    EXPECT_EQ(cc->preview_mode.pixel_format, OC_PIXEL_FMT_RGGB8);
    EXPECT_EQ(cc->rotate, 90); // the second [main] section goes on with the same camera
    // The first section says "yes", which does not count as true; the second one says "true",
    // which does.
    EXPECT_FALSE(cc->mirrored);
    EXPECT_STREQ(cc->dev_name, "sensor;name 1-0010"); // ";" without a space before is text
    EXPECT_STREQ(cc->media_dev_name, "csi");
    ASSERT_EQ(cc->num_media_links, 3); // the continuation line adds to the list
    EXPECT_STREQ(cc->media_links[1].source_name, "bridge");
    EXPECT_EQ(cc->media_links[1].source_port, 2);
    EXPECT_STREQ(cc->media_links[2].target_name, "y");
    EXPECT_EQ(cc->media_links[2].target_port, 2);
    // The spaces after the commas of this matrix do no harm.
    expect_matrix(cc->forwardmatrix, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    // The preview matrix is the product of the colour and forward matrices. The colour matrix is
    // the identity here, so the forward matrix comes out unchanged.
    expect_matrix(cc->previewmatrix, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(cc->whitelevel, 1023);
    EXPECT_EQ(cc->blacklevel, -16);
    EXPECT_FLOAT_EQ(cc->focallength, 3.5f);
    EXPECT_FLOAT_EQ(cc->cropfactor, 7.25f);
    EXPECT_DOUBLE_EQ(cc->fnumber, 2.4);
    // The file says 99.9: the fraction is cut off, not rounded.
    EXPECT_EQ(cc->iso_min, 99);
    EXPECT_EQ(cc->iso_max, 3200);

    const oc_camera_config *second = oc_get_camera_config(1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->index, 1u);
    EXPECT_TRUE(second->mirrored);
    // No forward matrix: the preview matrix stays zero.
    expect_matrix(second->previewmatrix, {0, 0, 0, 0, 0, 0, 0, 0, 0});
    // The reopened [main] section has not added a third camera.
    EXPECT_EQ(oc_get_camera_config(2), nullptr);
}

TEST(CameraConfig, FiveCamerasFitAndTenLinksAreKept)
{
    std::string text = device_section;
    // The sections fill the table exactly; the death test below shows that a sixth camera is an
    // error.
    for (int i = 0; i < 5; ++i)
        text += "[cam" + std::to_string(i) + "]\nrotate = 0\ndriver = d" + std::to_string(i) +
                "\ncapture-width = 8\n";
    // Reopens the first section after all five exist, so the links must go to camera 0 and not to
    // the one added last.
    text += "[cam0]\nmedia-links = ";
    // Twelve links, two more than are kept. Unlike a camera too many, the surplus is dropped and
    // the load still succeeds.
    for (int i = 0; i < 12; ++i)
        text += (i ? "," : "") + std::string("s:") + std::to_string(i) + "->t:" + std::to_string(i);
    text += "\n";
    TempDir dir;
    const std::string path = dir.write("five.ini", text);
    CaptureOutput out;
    ASSERT_TRUE(oc_load_config_file(path.c_str()));
    out.text();
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(oc_get_camera_config(i)->index, i);
    EXPECT_EQ(oc_get_camera_config(5), nullptr);
    EXPECT_EQ(oc_get_camera_config(0)->num_media_links, 10);
    // The last one kept is "s:9->t:9", so it is the first ten that stay, in file order.
    EXPECT_EQ(oc_get_camera_config(0)->media_links[9].source_port, 9);
}

TEST(CameraConfig, MultiplyMatricesPrintsTheThreeMatrices)
{
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Values that two decimals show exactly, with a negative one among them, so the printed text
    // has no rounding in it.
    const float m[9] = {1.5f, -2, 3, 4, 5.25f, 6, 7, 8, 9};
    float out[9];
    CaptureOutput capture;
    multiply_matrices(identity, m, out);
    EXPECT_EQ(capture.text(),
              "colormatrix:\n"
              " [1.00  0.00  0.00] \n [0.00  1.00  0.00] \n [0.00  0.00  1.00] \n\n"
              "forwardmatrix:\n"
              " [1.50  -2.00  3.00] \n [4.00  5.25  6.00] \n [7.00  8.00  9.00] \n\n"
              "previewmatrix:\n"
              " [1.50  -2.00  3.00] \n [4.00  5.25  6.00] \n [7.00  8.00  9.00] \n\n");
    // A matrix that tells the order of the factors apart. The first row is 1*(1.5, -2, 3) + 2*(4,
    // 5.25, 6) = (9.5, 8.5, 15); with the factors swapped it would start with 1.5. The last row is
    // simply doubled.
    const float a[9] = {1, 2, 0, 0, 1, 0, 0, 0, 2};
    multiply_matrices(a, m, out);
    expect_matrix(out, {9.5f, 8.5f, 15, 4, 5.25f, 6, 14, 16, 18});
}

// What the program does with a failed load: end with status 1.
void load_or_exit(const std::string &path)
{
    // Does not return, as EXPECT_EXIT requires. A load that returns false and a loader that calls
    // exit(1) itself look the same from outside.
    std::exit(oc_load_config_file(path.c_str()) ? 0 : 1);
}

TEST(CameraConfigDeathTest, EachErrorNamesItselfAndEndsWithStatusOne)
{
    struct Case {
        std::string text;    // what follows the [device] section
        std::string message; // the line on standard error
    };
    // The pairs of lengths lie on either side of a limit: 99 bytes fit for a link's name and 49
    // for a section's, one more is refused.
    const std::string name99(99, 'n');
    const std::string name100(100, 'n');
    const std::string section49(49, 's');
    const std::string section50(50, 's');
    // The value is sized so that the whole line "driver = ddd..." is 200 bytes: 9 for the key part
    // and 191 for the value. That is one too many; the accepted file below takes one letter off.
    const std::string long_value(200 - std::string("driver = ").size(), 'd');
    std::string six_cameras;
    // One camera more than the table holds.
    for (int i = 0; i < 6; ++i)
        six_cameras += "[c" + std::to_string(i) + "]\nrotate = 0\n";
    const Case cases[] = {
        {"[device]\ncolour = red\n", "Unknown key 'colour' in [device]\n"},
        {"[cam]\nzoom = 2\n", "Unknown key 'zoom' in [cam]\n"},
        {"[cam]\ncapture-depth = 8\n", "Unknown key 'capture-depth' in [cam]\n"},
        {"[cam]\npreview-fmt = NV12\n", "Unsupported pixelformat NV12\n"},
        {"[cam]\ncapture-width = 2147483648\n",
         "Value '2147483648' of 'capture-width' in [cam] is out of range\n"},
        {"[cam]\ncapture-height = -1\n",
         "Value '-1' of 'capture-height' in [cam] is out of range\n"},
        {"[cam]\nwhitelevel = 99999999999999999999\n",
         "Value '99999999999999999999' of 'whitelevel' in [cam] is out of range\n"},
        {"[cam]\nwhitelevel = 12abc\n",
         "Value '12abc' of 'whitelevel' in [cam] is not a whole number\n"},
        {"[cam]\niso-max = 1e12\n", "Value '1e12' of 'iso-max' in [cam] is out of range\n"},
        {"[cam]\nfnumber = wide\n", "Value 'wide' of 'fnumber' in [cam] is not a number\n"},
        {"[cam]\nrotate = 45\n", "Rotation 45 in [cam] must be 0, 90, 180 or 270\n"},
        {"[cam]\nrotate = 360\n", "Rotation 360 in [cam] must be 0, 90, 180 or 270\n"},
        {"[cam]\nrotate = -90\n", "Rotation -90 in [cam] must be 0, 90, 180 or 270\n"},
        {"[cam]\nmedia-links = a:0-b:1\n", "Invalid media link 'a:0-b:1' in [cam]\n"},
        {"[cam]\nmedia-links = a0->b:1\n", "Invalid media link 'a0->b:1' in [cam]\n"},
        {"[cam]\nmedia-links = a:0->b:\n", "Invalid media link 'a:0->b:' in [cam]\n"},
        {"[cam]\nmedia-links = a:0->b\n", "Invalid media link 'a:0->b' in [cam]\n"},
        {"[cam]\nmedia-links = :0->b:1\n", "Invalid media link ':0->b:1' in [cam]\n"},
        {"[cam]\nmedia-links = a:x->b:1\n", "Invalid media link 'a:x->b:1' in [cam]\n"},
        {"[cam]\nmedia-links = a:0->b:1,,c:0->d:1\n", "Invalid media link '' in [cam]\n"},
        {"[cam]\nmedia-links = a:0->" + name100 + ":1\n",
         "Invalid media link 'a:0->" + name100 + ":1' in [cam]\n"},
        {"[cam]\nmedia-links = " + name100 + ":0->b:1\n",
         "Invalid media link '" + name100 + ":0->b:1' in [cam]\n"},
        {"[cam]\ncolormatrix = 1,0,0,0,1,0,0,0\n",
         "Value of 'colormatrix' in [cam] is not nine numbers separated by commas\n"},
        {"[cam]\nforwardmatrix = 1,0,0,0,1,0,0,0,1,5\n",
         "Value of 'forwardmatrix' in [cam] is not nine numbers separated by commas\n"},
        {six_cameras, "More cameras defined than NUM_CAMERAS\n"},
        {"[" + section50 + "]\nrotate = 0\n", "Line 4 of "},
        {"[cam]\ndriver = " + long_value + "\n", "Line 5 of "},
        {"[cam]\nrotate = 0\n[broken\n", "Could not parse config file\n"},
    };
    TempDir dir;
    int n = 0;
    for (const Case &c : cases) {
        // Cut to 60 bytes, since some of these texts are long.
        SCOPED_TRACE(c.text.substr(0, 60));
        // Each case gets a file of its own, numbered by `n`.
        const std::string path =
            dir.write("case" + std::to_string(n++) + ".ini", device_section + c.text);
        // The load runs in a child process, so its exit does not end the tests and its table does
        // not reach the next case. The message needs to appear somewhere in standard error, not to
        // be all of it.
        EXPECT_EXIT(load_or_exit(path), testing::ExitedWithCode(1), escape_regex(c.message));
    }

    // One byte less than each limit is accepted.
    const std::string fits =
        dir.write("fits.ini", device_section + ("[" + section49 + "]\nmedia-links = " + name99 +
                                                ":0->b:1\n  a:0->" + name99 +
                                                ":1\ndriver = " + long_value.substr(1) + "\n"));
    // Status 0 is the real check here; the empty pattern matches whatever is printed.
    EXPECT_EXIT(load_or_exit(fits), testing::ExitedWithCode(0), "");
}

TEST(CameraConfigDeathTest, FileWithoutMakeOrModelOrWithoutAFileIsRefused)
{
    TempDir dir;
    // The camera section is valid, so the missing model is the one thing wrong with the file.
    const std::string no_model =
        dir.write("nomodel.ini", "[device]\nmake = M\n[cam]\nrotate = 0\n");
    EXPECT_EXIT(
        load_or_exit(no_model), testing::ExitedWithCode(1),
        escape_regex("The [device] section of " + no_model + " needs both make and model\n"));
    const std::string no_device = dir.write("nodevice.ini", "[cam]\nrotate = 0\n");
    EXPECT_EXIT(load_or_exit(no_device), testing::ExitedWithCode(1), "needs both make and model");
    // The anchors make this line the whole of standard error, so a missing file must not bring a
    // second message with it.
    EXPECT_EXIT(load_or_exit(dir.path() + "/absent.ini"), testing::ExitedWithCode(1),
                "^Config file not found\n$");
}

TEST(CameraConfig, SearchOrderOfTheFileLocations)
{
    TempDir dir;
    // Set before anything asks GLib for the user's directory: GLib keeps the first answer.
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.path() + "/home-config");
    // The list holds names that each end in a NUL byte, 13 bytes for the first and 14 for the
    // second. The length 27 must be given, since a string built from the literal alone would stop
    // at the first NUL.
    const std::string compatible =
        dir.write("compatible", std::string("vendor,board\0vendor,family\0", 27));
    const std::string share = dir.path() + "/share";
    const std::string fallback = dir.path() + "/fallback.ini";
    const std::string distro = dir.path() + "/distro";
    // The structure holds plain pointers into the strings above, so these must outlive each load
    // that uses it.
    const oc_config_locations where{compatible.c_str(), share.c_str(), fallback.c_str(),
                                    distro.c_str()};
    // The two relative places, config/ and etc/, are then looked up inside the temporary
    // directory.
    ScopedCwd cwd(dir.path() + "/");

    const std::string file = std::string(device_section) + "[cam]\nrotate = 0\n";
    // One round of the search: the file to add, and the place that must win once it is there.
    struct Step {
        std::string create; // relative to the temporary directory; "" for none
        std::string found;  // the file that must win, "" for none
    };
    // Each step adds a file that takes precedence over the ones before.
    const Step steps[] = {
        {"", ""},
        {"fallback.ini", fallback},
        {"distro/ocularis/config/vendor,board.ini", distro + "/ocularis/config/vendor,board.ini"},
        {"share/ocularis/config/vendor,board.ini", share + "/ocularis/config/vendor,board.ini"},
        {"etc/ocularis/config/vendor,board.ini", "etc/ocularis/config/vendor,board.ini"},
        {"home-config/ocularis/config/vendor,board.ini",
         dir.path() + "/home-config/ocularis/config/vendor,board.ini"},
        {"config/vendor,board.ini", "config/vendor,board.ini"},
    };
    // The files of earlier steps stay in place, so each round shows the new file winning over all
    // those before it.
    for (const Step &step : steps) {
        SCOPED_TRACE(step.create);
        if (!step.create.empty())
            dir.write(step.create, file);
        // Standard output and standard error are captured apart, because the misses go to the
        // first and the final error to the second.
        CaptureOutput out(1);
        CaptureOutput err(2);
        const bool loaded = oc_load_config_from(&where);
        const std::string printed = out.text();
        const std::string errors = err.text();
        // Of the places that depend on the device name, these two report a miss; the relative ones
        // and the user's directory are passed over silently.
        const std::string missing = share + "/ocularis/config/vendor,board.ini not found\n" +
                                    distro + "/ocularis/config/vendor,board.ini not found\n";
        // With no file anywhere the load returns false and does not end the program.
        if (step.found.empty()) {
            EXPECT_FALSE(loaded);
            EXPECT_EQ(printed, missing);
            EXPECT_EQ(errors, "Could not find any config file\n");
            continue;
        }
        EXPECT_TRUE(loaded);
        const std::string hit = "Found config file at " + step.found + "\n";
        // The misses printed before the hit depend on how far the search got: both for the
        // fallback, the share one alone for the distro file, and none for the places searched
        // earlier.
        const std::string before = step.found == fallback ? missing
                                   : step.found.starts_with(distro)
                                       ? share + "/ocularis/config/vendor,board.ini not found\n"
                                       : "";
        // What follows "Adding" comes from parsing the file and has no part in the search.
        EXPECT_EQ(printed.substr(0, printed.find("Adding")), before + hit);
    }

    // Without a device name only the fallback is tried.
    const std::string no_tree_compatible = dir.path() + "/no-such-file";
    // The fourth place is left out and so is null. The files made by the steps above still exist,
    // but without a device name they cannot be looked for.
    const oc_config_locations without{no_tree_compatible.c_str(), share.c_str(), fallback.c_str()};
    CaptureOutput out;
    EXPECT_TRUE(oc_load_config_from(&without));
    const std::string printed = out.text();
    EXPECT_EQ(printed.substr(0, printed.find("Adding")),
              "Could not read device name from device tree\nFound config file at " + fallback +
                  "\n");
}

TEST(CameraConfig, EmulatedDeviceTreeFindsTheShippedFiles)
{
    REQUIRE_EMULATOR();
    // The shipped files are then found through the relative config/ directory, the first place
    // searched.
    ScopedCwd cwd(std::string(QUIREL_SOURCE_DIR) + "/ocularis");
    struct Case {
        const char *compatible;
        const char *file;
        const char *model;
    };
    // The file expected is named after the first vendor and board pair in the list; the pairs
    // after it must not decide the choice.
    const Case cases[] = {
        {"quirel,camera-emulator,vendor,other", "quirel,camera-emulator.ini", "Camera Emulator"},
        {"pine64,pinephone-1.2,pine64,pinephone,allwinner,sun50i-a64", "pine64,pinephone-1.2.ini",
         "PinePhone"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.compatible);
        ScopedEnv compatible("QUIREL_EMU_COMPATIBLE", c.compatible);
        CaptureOutput out;
        ASSERT_TRUE(oc_load_config());
        const std::string printed = out.text();
        // rfind() with position 0 tests whether the output starts with this line, so no miss may
        // be printed before it.
        EXPECT_EQ(printed.rfind(std::string("Found config file at config/") + c.file + "\n", 0), 0u)
            << printed;
        // The model differs between the two cases, so the second load must have replaced what the
        // first one left.
        EXPECT_STREQ(oc_get_device_model(), c.model);
    }
}

} // namespace

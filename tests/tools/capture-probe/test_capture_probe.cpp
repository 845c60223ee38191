/*
 * Runs the capture probe as a child process under the camera emulator and checks its exit status,
 * output and error text. Emulator switches passed in the environment provoke failures or choose
 * the picture. The expected text is put together by small helpers from the current graph's
 * description, so the same tests hold on the default graph and on the bridged one. Measured times
 * are replaced by "Nms" before comparing.
 */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "emulated.h"
#include "run_tool.h"

namespace {

const std::string probe = CAPTURE_PROBE;

TEST(CaptureProbe, WrongArgumentCountsPrintTheUsage)
{
    // One and two arguments are accepted, so none and three are the nearest wrong counts. The
    // program's own path is in the list too, so the traces show sizes 1 and 4.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{probe}, std::vector<std::string>{probe, "a", "b", "c"}}) {
        SCOPED_TRACE(args.size());
        const ToolRun run = run_tool(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "Usage: " + probe + " <media_device_name> [<sub_device_name>]\n");
    }
}

TEST(CaptureProbe, EachSetUpFailureStopsTheProbe)
{
    const EmulatedGraph &g = emulated_graph();
    struct Case {
        std::vector<std::string> args;
        EnvList env;
        const char *out;
    };
    const char *found = "Finding the device took Nms\n";
    // The cases follow the probe's set-up order: find the device, its video interface, the node's
    // path, open it, then the same for the sub-device. A case that names QUIREL_EMU_MEDIA replaces
    // the test run's graph for its own child process only.
    const Case cases[] = {
        {{g.driver}, {{"QUIREL_EMU_MEDIA", ""}}, "Device not found"},
        {{"emu-csi2"}, {}, "Device not found"},
        {{"emu-uvc"}, {{"QUIREL_EMU_MEDIA", "uvc"}}, "Unable to find video device interface"},
        {{g.driver}, {{"QUIREL_EMU_NO_DEVNAME", "video0"}}, "Unable to find video device path"},
        {{g.driver}, {{"QUIREL_EMU_MISSING", "video0"}}, "Unable to open video device"},
        {{g.driver, "emu-side"}, {}, "Unable to find sub-device"},
        {{g.driver, g.front},
         {{"QUIREL_EMU_NO_DEVNAME", "v4l-subdev1"}},
         "Unable to find sub-device path"},
        {{g.driver, g.front}, {{"QUIREL_EMU_MISSING", "v4l-subdev1"}}, "Unable to open sub-device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        std::vector<std::string> args{probe};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = run_tool(args, c.env);
        EXPECT_EQ(run.status, 1);
        // Only a failed device search ends before the timing line; every later failure comes after
        // it. The messages have no final newline, and since the whole output is compared, anything
        // printed after them fails the case.
        const std::string expected =
            std::string(c.out) == "Device not found" ? c.out : std::string(found) + c.out;
        EXPECT_EQ(without_timings(run.out), expected);
    }
}

// Writes a 4 x 4 binary PPM filled with one colour and returns its path. The process id in the
// name keeps test processes running at the same time apart; a second call in the same process
// overwrites the file.
std::string write_solid_image(uint8_t r, uint8_t g, uint8_t b)
{
    const std::string path =
        testing::TempDir() + "probe-scene-" + std::to_string(getpid()) + ".ppm";
    FILE *f = fopen(path.c_str(), "wb");
    fprintf(f, "P6\n4 4\n255\n");
    for (int i = 0; i < 16; ++i) {
        const uint8_t px[] = {r, g, b};
        fwrite(px, 1, 3, f);
    }
    fclose(f);
    return path;
}

std::string ten_captures(int first_byte)
{
    std::string s;
    for (int i = 0; i < 10; ++i)
        s += "      first byte: " + std::to_string(first_byte) + ". capture took Nms\n";
    return s;
}

// The probe switches off the link from every other entity to the capture node and on the
// named sensor's. Entities without such a link answer "invalid": the default graph's
// statistics node, and behind a bridge every one of them (streaming still works, through the
// sensor's enabled link to the bridge).
std::string link_errors(size_t count)
{
    std::string s;
    for (size_t i = 0; i < count; ++i)
        s += "OCDevice: MEDIA_IOC_SETUP_LINK error 22, Invalid argument\n";
    return s;
}

// Both graphs have four entities. Behind the bridge the three besides the capture node fail;
// otherwise only one does.
size_t unlinked_entities()
{
    return emulated_graph().bridged ? 3 : 1;
}

// The probe sets no bridge formats: behind the PinePhone's bridge (linked and set to the full
// frame beforehand, as media-ctl leaves it) only the full-frame mode streams, and the four
// smaller ones are refused.
EnvList bridge_set_up()
{
    return emulated_graph().bridged ? EnvList{{"QUIREL_EMU_LINKED", "1"}} : EnvList{};
}

std::string refused_starts()
{
    std::string s;
    // The graph is tested in the loop condition, so without a bridge the result is empty and
    // callers can append it unconditionally.
    for (int i = 0; emulated_graph().bridged && i < 4; ++i)
        s += "OCCamera: VIDIOC_STREAMON error 32, Broken pipe\n";
    return s;
}

TEST(CaptureProbe, ListsControlsAndModesAndCapturesTheFastModes)
{
    const EmulatedGraph &g = emulated_graph();
    // The three components differ, so a first byte taken from the wrong colour would show as 10 or
    // 20 instead of 30.
    const std::string image = write_solid_image(10, 20, 30);
    EnvList env = bridge_set_up();
    env.push_back({"QUIREL_EMU_IMAGE", image});
    const ToolRun run = run_tool({probe, g.driver, g.rear}, env);
    EXPECT_EQ(run.status, 0);
    // The order matters: links are switched before any mode is started, so their errors come
    // first.
    EXPECT_EQ(run.err, link_errors(unlinked_entities()) + refused_starts());
    // Bayer BGGR: every frame starts with the blue of the picture.
    const std::string streamed = ten_captures(30);
    const std::string started = "    Testing 10 captures, starting took Nms\n";
    // A refused start prints neither the testing line nor captures, so behind the bridge both
    // pieces are empty for the four smaller modes. The last full-frame mode streams on both graphs
    // and uses the unconditional strings.
    const std::string frames = g.bridged ? "" : streamed;
    const std::string testing_line = g.bridged ? "" : started;
    // The 1/10 full-frame mode is listed but not captured, on either graph, while 1/15 is.
    // "Skipping" ends without a newline, so the next mode follows on the same line.
    EXPECT_EQ(without_timings(run.out),
              "Finding the device took Nms\n"
              "Opening the device took Nms\n"
              "Available controls: (took Nms)\n"
              "                 Auto Focus, Start id:AUTO_FOCUS_START type:BUTTON default:0\n"
              "       Focus, Automatic Continuous id:FOCUS_AUTO type:BOOLEAN default:0\n"
              "                   Focus, Absolute id:FOCUS_ABSOLUTE type:INTEGER default:512\n"
              "                     Auto Exposure id:EXPOSURE_AUTO type:MENU default:0\n"
              "                   Camera Controls id:CAMERA_CLASS type:CTRL_CLASS default:0\n"
              "                     Vertical Flip id:VFLIP type:BOOLEAN default:0\n"
              "                   Horizontal Flip id:HFLIP type:BOOLEAN default:0\n"
              "                              Gain id:GAIN type:INTEGER default:16\n"
              "                   Gain, Automatic id:AUTOGAIN type:BOOLEAN default:1\n"
              "                          Exposure id:EXPOSURE type:INTEGER default:1000\n"
              "                     User Controls id:UNKNOWN type:CTRL_CLASS default:0\n"
              "Available modes: (took Nms)\n"
              "  640x480 interval:1/30 fmt:BGGR8\n" +
                  testing_line + frames + "  1280x720 interval:1/60 fmt:BGGR8\n" + testing_line +
                  frames + "  1280x720 interval:1/30 fmt:BGGR8\n" + testing_line + frames +
                  "  1920x1080 interval:1/30 fmt:BGGR8\n" + testing_line + frames +
                  "  2592x1944 interval:1/10 fmt:BGGR8\n"
                  "    Skipping"
                  "  2592x1944 interval:1/15 fmt:BGGR8\n" +
                  started + streamed + "Cleanup took Nms\n");
}

TEST(CaptureProbe, SwitchesToTheNamedSensor)
{
    const EmulatedGraph &g = emulated_graph();
    const ToolRun run = run_tool({probe, g.driver, g.front});
    EXPECT_EQ(run.status, 0);
    const std::string out = without_timings(run.out);
    EXPECT_NE(out.find("                     Analogue Gain id:UNKNOWN type:INTEGER default:64\n"),
              std::string::npos)
        << out;
    // A sensor without modes is no failure for the probe: it lists none, captures nothing and
    // still exits with 0.
    if (!g.front_intervals) {
        // Without frame intervals no size yields a mode.
        EXPECT_NE(out.find("Available modes: (took Nms)\nCleanup took Nms\n"), std::string::npos)
            << out;
        // Each of the sensor's three frame sizes is asked for its intervals and refused once.
        std::string enum_errors;
        for (int size = 0; size < 3; ++size)
            enum_errors += "OCCamera: VIDIOC_SUBDEV_ENUM_FRAME_INTERVAL error 25, Inappropriate "
                           "ioctl for device\n";
        EXPECT_EQ(run.err, link_errors(unlinked_entities()) + enum_errors);
        return;
    }
    EXPECT_EQ(run.err, link_errors(unlinked_entities()));
    // The default picture's top-left corner is white.
    EXPECT_NE(out.find("  1600x1200 interval:1/15 fmt:BGGR8\n"
                       "    Testing 10 captures, starting took Nms\n" +
                       ten_captures(255)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  1280x720 interval:1/30 fmt:UYVY\n"), std::string::npos) << out;
}

TEST(CaptureProbe, DequeueErrorEndsTheProbe)
{
    const EmulatedGraph &g = emulated_graph();
    EnvList env = bridge_set_up();
    // With the value 3, three captures succeed and the next dequeue fails with an input/output
    // error.
    env.push_back({"QUIREL_EMU_DQBUF_ERROR", "3"});
    const ToolRun run = run_tool({probe, g.driver, g.rear}, env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, link_errors(unlinked_entities()) + refused_starts() +
                           "OCCamera: VIDIOC_DQBUF error 5, Input/output error\n");
    const std::string out = without_timings(run.out);
    // All ten lines are equally long, so three tenths of the text is exactly three lines: 40
    // characters each, 120 of 400.
    EXPECT_NE(out.find("    Testing 10 captures, starting took Nms\n" +
                       ten_captures(255).substr(0, 3 * ten_captures(255).size() / 10)),
              std::string::npos)
        << out;
}

} // namespace

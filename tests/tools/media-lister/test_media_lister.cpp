#include <glob.h>

#include <gtest/gtest.h>

#include "run_tool.h"

namespace {

const char *const csi_topology = "Emulated Camera Interface (emu-csi) \n"
                                 "  Bus Info: platform:emu-csi\n"
                                 "  Media Version: 393472\n"
                                 "  HW Revision: 0\n"
                                 "  Driver Version: 393472\n"
                                 "  Entities (3):\n"
                                 "    1 emu-csi (65537)\n"
                                 "    3 emu-rear 3-004c (131073)\n"
                                 "    5 emu-front 3-003c (131073)\n"
                                 "  Interfaces (3):\n"
                                 "    9 (512 - 0) devnode 81:0\n"
                                 "    11 (515 - 0) devnode 81:1\n"
                                 "    13 (515 - 0) devnode 81:2\n"
                                 "  Pads (3):\n"
                                 "    2 for device:1 (5)\n"
                                 "    4 for device:3 (2)\n"
                                 "    6 for device:5 (2)\n"
                                 "  Links (5):\n"
                                 "    7 from:4 to:2 (1)\n"
                                 "    8 from:6 to:2 (0)\n"
                                 "    10 from:9 to:1 (268435459)\n"
                                 "    12 from:11 to:3 (268435459)\n"
                                 "    14 from:13 to:5 (268435459)\n";

TEST(MediaLister, PrintsTheWholeTopology)
{
    const ToolRun run = run_tool({MEDIA_LISTER, "ignored", "arguments"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, csi_topology);
    EXPECT_EQ(run.err, "");
}

TEST(MediaLister, ListsDevicesInReverseOrderAndSkipsEmptyOnes)
{
    const ToolRun run = run_tool({MEDIA_LISTER}, {{"QUIREL_EMU_MEDIA", "csi,empty,uvc"}});
    EXPECT_EQ(run.status, 0);
    const std::string uvc = "Emulated USB Camera (emu-uvc) \n"
                            "  Bus Info: platform:emu-uvc\n"
                            "  Media Version: 393472\n"
                            "  HW Revision: 0\n"
                            "  Driver Version: 393472\n"
                            "  Entities (1):\n"
                            "    1 Emulated USB Camera (65537)\n"
                            "  Interfaces (1):\n"
                            "    3 (512 - 0) devnode 81:3\n"
                            "  Pads (1):\n"
                            "    2 for device:1 (5)\n"
                            "  Links (1):\n"
                            "    4 from:3 to:1 (268435459)\n";
    EXPECT_EQ(run.out, uvc + csi_topology);
    EXPECT_EQ(run.err, "");
}

TEST(MediaLister, PrintsNothingWithoutMediaDevices)
{
    const ToolRun emulated = run_tool({MEDIA_LISTER}, {{"QUIREL_EMU_MEDIA", ""}});
    EXPECT_EQ(emulated.status, 0);
    EXPECT_EQ(emulated.out, "");

    glob_t found{};
    const bool has_media = glob("/dev/media*", 0, nullptr, &found) == 0;
    globfree(&found);
    if (has_media)
        GTEST_SKIP() << "this machine has media devices";
    const ToolRun real = run_tool({MEDIA_LISTER}, {}, false);
    EXPECT_EQ(real.status, 0);
    EXPECT_EQ(real.out, "");
    EXPECT_EQ(real.err, "");
}

} // namespace

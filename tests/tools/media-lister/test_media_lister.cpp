/*
 * Runs the media lister as a separate program and compares everything it prints with stored text,
 * so a changed space or a reordered line fails. The expected topologies are complete outputs, and
 * the emulated graph in use decides which one the plain run must match. Other runs pick their
 * devices through QUIREL_EMU_MEDIA. The last test also does a run outside that emulation, which
 * makes sense only on a machine without media devices of its own.
 */
#include <glob.h>

#include <gtest/gtest.h>

#include "emulated.h"
#include "run_tool.h"

namespace {

// Entities, pads, interfaces and links share one set of ids, 1 to 18 here with no repeats, so a
// link needs only two numbers to name its ends. Link 9 goes from pad 4, on entity 3 (emu-rear), to
// pad 2, on entity 1 (emu-csi). Link 12 joins interface 11 to entity 1 instead. An edit that adds
// an object has to keep the ids unique and the counts in the section headings right.
const std::string csi_topology = "Emulated Camera Interface (emu-csi) \n"
                                 "  Bus Info: platform:emu-csi\n"
                                 "  Media Version: 393472\n"
                                 "  HW Revision: 0\n"
                                 "  Driver Version: 393472\n"
                                 "  Entities (4):\n"
                                 "    1 emu-csi (65537)\n"
                                 "    3 emu-rear 3-004c (131073)\n"
                                 "    5 emu-front 3-003c (131073)\n"
                                 "    7 emu-csi-stats (65537)\n"
                                 "  Interfaces (4):\n"
                                 "    11 (512 - 0) devnode 81:0\n"
                                 "    13 (515 - 0) devnode 81:1\n"
                                 "    15 (515 - 0) devnode 81:2\n"
                                 "    17 (512 - 0) devnode 81:3\n"
                                 "  Pads (4):\n"
                                 "    2 for device:1 (5)\n"
                                 "    4 for device:3 (2)\n"
                                 "    6 for device:5 (2)\n"
                                 "    8 for device:7 (1)\n"
                                 "  Links (6):\n"
                                 "    9 from:4 to:2 (1)\n"
                                 "    10 from:6 to:2 (0)\n"
                                 "    12 from:11 to:1 (268435459)\n"
                                 "    14 from:13 to:3 (268435459)\n"
                                 "    16 from:15 to:5 (268435459)\n"
                                 "    18 from:17 to:7 (268435459)\n";

// Two sensors on one bus into the bridge (function 0x5002), whose third pad feeds the capture
// node through an enabled, immutable link.
const std::string pinephone_topology = "Allwinner Video Capture Device (sun6i-csi) \n"
                                       "  Bus Info: platform:sun6i-csi\n"
                                       "  Media Version: 393472\n"
                                       "  HW Revision: 0\n"
                                       "  Driver Version: 393472\n"
                                       "  Entities (4):\n"
                                       "    1 sun6i-csi-capture (65537)\n"
                                       "    3 ov5640 4-004c (131073)\n"
                                       "    5 gc2145 3-003c (131073)\n"
                                       "    7 sun6i-csi-bridge (20482)\n"
                                       "  Interfaces (4):\n"
                                       "    14 (512 - 0) devnode 81:0\n"
                                       "    16 (515 - 0) devnode 81:1\n"
                                       "    18 (515 - 0) devnode 81:2\n"
                                       "    20 (515 - 0) devnode 81:3\n"
                                       "  Pads (6):\n"
                                       "    2 for device:1 (5)\n"
                                       "    4 for device:3 (2)\n"
                                       "    6 for device:5 (2)\n"
                                       "    8 for device:7 (1)\n"
                                       "    9 for device:7 (1)\n"
                                       "    10 for device:7 (2)\n"
                                       "  Links (7):\n"
                                       "    11 from:4 to:8 (1)\n"
                                       "    12 from:6 to:8 (0)\n"
                                       "    13 from:10 to:2 (3)\n"
                                       "    15 from:14 to:1 (268435459)\n"
                                       "    17 from:16 to:3 (268435459)\n"
                                       "    19 from:18 to:5 (268435459)\n"
                                       "    21 from:20 to:7 (268435459)\n";

TEST(MediaLister, PrintsTheWholeTopology)
{
    // The two extra words must change nothing: the output is compared with the same text as for a
    // run without arguments.
    const ToolRun run = run_tool({MEDIA_LISTER, "ignored", "arguments"});
    EXPECT_EQ(run.status, 0);
    // The expected text follows the graph the emulation provides, so the test holds for either
    // one.
    EXPECT_EQ(run.out, emulated_graph().bridged ? pinephone_topology : csi_topology);
    EXPECT_EQ(run.err, "");
}

TEST(MediaLister, ListsDevicesInReverseOrderAndSkipsEmptyOnes)
{
    // "csi" is named first and "uvc" last, yet uvc is expected on top. The "empty" device between
    // them must leave no trace, not even a blank line.
    const ToolRun run = run_tool({MEDIA_LISTER}, {{"QUIREL_EMU_MEDIA", "csi,empty,uvc"}});
    EXPECT_EQ(run.status, 0);
    // The smallest complete graph: entity 1, its pad 2, interface 3 and link 4 between the
    // interface and the entity. Its node is 81:4 because the csi device before it already takes
    // 81:0 to 81:3.
    const std::string uvc = "Emulated USB Camera (emu-uvc) \n"
                            "  Bus Info: platform:emu-uvc\n"
                            "  Media Version: 393472\n"
                            "  HW Revision: 0\n"
                            "  Driver Version: 393472\n"
                            "  Entities (1):\n"
                            "    1 Emulated USB Camera (65537)\n"
                            "  Interfaces (1):\n"
                            "    3 (512 - 0) devnode 81:4\n"
                            "  Pads (1):\n"
                            "    2 for device:1 (5)\n"
                            "  Links (1):\n"
                            "    4 from:3 to:1 (268435459)\n";
    // No choice by graph is needed here, since the csi device is asked for by name.
    EXPECT_EQ(run.out, uvc + csi_topology);
    EXPECT_EQ(run.err, "");
}

TEST(MediaLister, PrintsNothingWithoutMediaDevices)
{
    const ToolRun emulated = run_tool({MEDIA_LISTER}, {{"QUIREL_EMU_MEDIA", ""}});
    EXPECT_EQ(emulated.status, 0);
    EXPECT_EQ(emulated.out, "");

    // Zero-initialised so that globfree has a well-defined structure to work on even when nothing
    // matched.
    glob_t found{};
    // glob returns 0 only when at least one path matches; no match is a non-zero result of its
    // own.
    const bool has_media = glob("/dev/media*", 0, nullptr, &found) == 0;
    globfree(&found);
    // The skip leaves the test function, so it comes after globfree and after the emulated checks,
    // which therefore run on every machine.
    if (has_media)
        GTEST_SKIP() << "this machine has media devices";
    const ToolRun real = run_tool({MEDIA_LISTER}, {}, false);
    EXPECT_EQ(real.status, 0);
    EXPECT_EQ(real.out, "");
    EXPECT_EQ(real.err, "");
}

} // namespace

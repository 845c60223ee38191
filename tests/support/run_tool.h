// Runs a program under the camera device emulator (through scripts/emulated-camera) and
// collects what it printed and how it ended. Thread-bound.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "run_program.h"

// `emulated` runs the program through scripts/emulated-camera; `env` adds variables.
inline ToolRun run_tool(const std::vector<std::string> &args, const EnvList &env = {},
                        bool emulated = true)
{
    std::vector<std::string> argv;
    if (emulated)
        argv.push_back(std::string(QUIREL_SOURCE_DIR) + "/scripts/emulated-camera");
    argv.insert(argv.end(), args.begin(), args.end());
    EnvList with_emulator{{"QUIREL_EMULATOR", QUIREL_EMULATOR_LIB}};
    with_emulator.insert(with_emulator.end(), env.begin(), env.end());
    // The graph (QUIREL_EMU_MEDIA) is the test run's; every other switch is the case's.
    return run_program(argv, with_emulator, {},
                       {"QUIREL_EMU_MISSING", "QUIREL_EMU_NO_DEVNAME", "QUIREL_EMU_IMAGE",
                        "QUIREL_EMU_DQBUF_ERROR", "LD_PRELOAD"});
}

// Timings vary from run to run: "12.345678ms" becomes "Nms".
inline std::string without_timings(const std::string &text)
{
    static const std::regex timing("[0-9]+\\.[0-9]+ms");
    return std::regex_replace(text, timing, "Nms");
}

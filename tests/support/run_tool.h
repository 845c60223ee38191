// Runs a program under the camera device emulator (through scripts/emulated-camera) and
// collects what it printed and how it ended. Thread-bound.
#pragma once

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

struct ToolRun {
    std::string out;
    std::string err;
    int status = -1; // exit status, or -1 when the program did not exit normally
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// `emulated` runs the program through scripts/emulated-camera; `env` adds variables.
inline ToolRun run_tool(const std::vector<std::string> &args, const EnvList &env = {},
                        bool emulated = true)
{
    std::vector<std::string> argv;
    if (emulated)
        argv.push_back(std::string(QUIREL_SOURCE_DIR) + "/scripts/emulated-camera");
    argv.insert(argv.end(), args.begin(), args.end());

    const std::string base = testing::TempDir() + "tool-" + std::to_string(getpid());
    const std::string out_path = base + ".out", err_path = base + ".err";
    const pid_t pid = fork();
    if (pid == 0) {
        for (const char *name : {"QUIREL_EMU_MEDIA", "QUIREL_EMU_MISSING", "QUIREL_EMU_NO_DEVNAME",
                                 "QUIREL_EMU_IMAGE", "QUIREL_EMU_DQBUF_ERROR", "LD_PRELOAD"})
            unsetenv(name);
        setenv("QUIREL_EMULATOR", QUIREL_EMULATOR_LIB, 1);
        for (const auto &[name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> cargv;
        for (std::string &a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    ToolRun run;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    run.out = slurp(out_path);
    run.err = slurp(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return run;
}

// Timings vary from run to run: "12.345678ms" becomes "Nms".
inline std::string without_timings(const std::string &text)
{
    static const std::regex timing("[0-9]+\\.[0-9]+ms");
    return std::regex_replace(text, timing, "Nms");
}

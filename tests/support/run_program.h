// Runs a program in a child process and collects what it printed and how it ended. Thread-bound.
#pragma once

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <sys/wait.h>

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

// Runs `argv` (argv[0] a path) with `unset` removed from and `env` added to the environment, in
// `cwd` when not empty.
inline ToolRun run_program(std::vector<std::string> argv, const EnvList &env = {},
                           const std::string &cwd = {}, const std::vector<std::string> &unset = {})
{
    char tmpl[] = "/tmp/quirel-run-XXXXXX";
    const std::string base = mkdtemp(tmpl);
    const std::string out_path = base + "/out", err_path = base + "/err";
    const pid_t pid = fork();
    if (pid == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        for (const std::string &name : unset)
            unsetenv(name.c_str());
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
    rmdir(base.c_str());
    return run;
}

// Captures what the code under test writes to standard output or error, byte for byte.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

class CaptureOutput
{
public:
    // `fd` is 1 (standard output) or 2 (standard error).
    explicit CaptureOutput(int fd = 1) : fd_(fd)
    {
        std::fflush(nullptr);
        char name[] = "/tmp/quirel-capture-XXXXXX";
        tmp_ = mkstemp(name);
        path_ = name;
        saved_ = dup(fd_);
        dup2(tmp_, fd_);
    }
    ~CaptureOutput()
    {
        restore();
        unlink(path_.c_str());
    }
    CaptureOutput(const CaptureOutput &) = delete;
    CaptureOutput &operator=(const CaptureOutput &) = delete;

    // Stops capturing and returns everything written meanwhile.
    std::string text()
    {
        restore();
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        close(tmp_);
        saved_ = -1;
    }

    int fd_;
    int tmp_ = -1;
    int saved_ = -1;
    std::string path_;
};

// The file a fuzz target hands to code that reads its input by path: made once at start-up,
// rewritten with each input, removed at exit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

inline std::string &fuzz_input_path()
{
    static std::string path;
    return path;
}

inline void fuzz_input_create(const char *prefix)
{
    std::string name = std::string("/tmp/") + prefix + "-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0)
        std::abort();
    close(fd);
    fuzz_input_path() = name;
    std::atexit([] { unlink(fuzz_input_path().c_str()); });
}

inline void fuzz_input_write(const uint8_t *bytes, size_t size)
{
    FILE *f = std::fopen(fuzz_input_path().c_str(), "wb");
    if (f == nullptr)
        std::abort();
    if (size > 0 && std::fwrite(bytes, 1, size, f) != size)
        std::abort();
    if (std::fclose(f) != 0)
        std::abort();
}

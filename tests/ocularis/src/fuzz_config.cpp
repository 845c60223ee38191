// libFuzzer harness for the camera configuration parser: whatever the file holds, loading it
// neither crashes nor reads out of bounds, a bad value ends the program with status 1 (and
// nothing else), and a file it accepts gives a table whose names are terminated and whose counts
// stay within their arrays.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

#include "camera_config.h"
#include "fuzz_input.h"

extern "C" [[noreturn]] void __real_exit(int status);

namespace {
size_t sink;
bool parsing;
jmp_buf parse_ended;

// The parse ended by exit(1) leaves its file open: closed here by its path.
void close_input()
{
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        std::abort();
    const int own = dirfd(fds);
    while (const dirent *entry = readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == own)
            continue;
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == fuzz_input_path())
            close(fd);
    }
    closedir(fds);
}

template <size_t N> void check_name(const char (&name)[N])
{
    if (memchr(name, '\0', N) == nullptr)
        std::abort();
    sink += strlen(name);
}
} // namespace

// The parses abandoned by exit(1) keep what they had allocated, by design of the program.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}

// Every exit call of the parser's code comes here; only status 1 during a parse is expected.
extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (parsing) {
        if (status != 1)
            std::abort();
        longjmp(parse_ended, 1);
    }
    __real_exit(status);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_input_create("quirel-fuzz-ini");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    fuzz_input_write(bytes, size);

    parsing = true;
    if (setjmp(parse_ended) != 0) {
        parsing = false;
        close_input();
        return 0;
    }
    const bool loaded = oc_load_config_file(fuzz_input_path().c_str());
    parsing = false;
    if (!loaded)
        return 0;
    if (oc_get_device_make() == nullptr || oc_get_device_model() == nullptr)
        std::abort();
    sink += strlen(oc_get_device_make()) + strlen(oc_get_device_model());
    for (size_t i = 0; i < NUM_CAMERAS; i++) {
        const oc_camera_config *cc = oc_get_camera_config(i);
        if (cc == nullptr)
            break;
        if (cc->index != i || cc->num_media_links < 0 || cc->num_media_links > NUM_LINKS)
            std::abort();
        check_name(cc->cfg_name);
        check_name(cc->dev_name);
        check_name(cc->media_dev_name);
        for (int32_t l = 0; l < cc->num_media_links; l++) {
            check_name(cc->media_links[l].source_name);
            check_name(cc->media_links[l].target_name);
        }
    }
    return 0;
}

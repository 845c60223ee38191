// libFuzzer harness for reading the post-process script's output: whatever the script printed,
// the photo's name is its last line (a final newline dropped), read within the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <glib.h>

#include "process_pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    // An exact-size copy, so that a read past the output is caught.
    std::unique_ptr<char[]> output{new char[size]};
    if (size > 0)
        memcpy(output.get(), bytes, size);
    char *name = oc_process_pipeline_parse_script_output(output.get(), size);

    std::string text(reinterpret_cast<const char *>(bytes), size);
    if (size >= 2 && text.back() == '\n')
        text.pop_back();
    const size_t newline = text.rfind('\n');
    const std::string last = newline == std::string::npos ? text : text.substr(newline + 1);
    if (size < 2 || last.empty()) {
        if (name != nullptr)
            std::abort();
        return 0;
    }
    if (name == nullptr)
        std::abort();
    // The name is a C string: it ends at the first NUL byte of the line.
    if (std::string(name) != std::string(last.c_str()))
        std::abort();
    g_free(name);
    return 0;
}

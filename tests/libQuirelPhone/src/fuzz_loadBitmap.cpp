// libFuzzer harness for the bitmap reader: whatever the bytes, it must neither crash, read out of
// bounds, nor allocate more than the file could fill.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#include "fuzz_input.h"
#include "herramienta.h"

namespace {
uint32_t sink; // keeps the reads of every pixel
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The reader prints the information header's size for every file.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    fuzz_input_create("quirel-fuzz-bmp");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    fuzz_input_write(bytes, size);

    uint32_t *data = nullptr;
    uint16_t width = 0, height = 0;
    const int ret = Herramienta::loadBitmap(fuzz_input_path().c_str(), data, width, height);
    std::unique_ptr<uint32_t[]> owned{data};
    if (ret == 0) {
        // Touch every word so that AddressSanitizer sees a buffer smaller than announced.
        for (size_t i = 0; i < size_t{width} * height; i++)
            sink += data[i];
        // 24 bits a pixel cannot come from fewer bytes than the pixels need.
        if (size_t{width} * height * 3 > size)
            std::abort();
    } else if (data != nullptr) {
        std::abort();
    }
    return 0;
}

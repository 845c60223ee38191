// Page images for tests: synthetic text blocks rendered with Leptonica's built-in font, and the
// shared photographed pages when they are present beside the checkout.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <allheaders.h>
#include <tesseract/baseapi.h>

#include "support/lept_ptr.h"

namespace testpages {

inline std::filesystem::path shared_pages()
{
    return std::filesystem::path(QUIREL_SOURCE_DIR) / ".." / "shared" / "testdata" / "pages";
}

inline bool have_tessdata()
{
    return std::filesystem::exists("/usr/local/share/tessdata/spa.traineddata") &&
           std::filesystem::exists("/usr/local/share/tessdata/osd.traineddata");
}

// An 8 bpp page with one block of `lines` printed lines, 2100 x 1800 pixels.
inline PixPtr text_block(int lines, int x0 = 150, int y0 = 150)
{
    std::unique_ptr<L_BMF, LeptDestroy<bmfDestroy>> bmf{bmfCreate(nullptr, 10)};
    PixPtr page{pixCreate(1400, 1200, 8)};
    pixSetAll(page.get());
    const char *words[] = {"Lorem ipsum dolor sit amet, consectetur adipiscing elit sed do",
                           "eiusmod tempor incididunt ut labore et dolore magna aliqua.",
                           "Ut enim ad minim veniam, quis nostrud exercitation ullamco"};
    for (int i = 0; i < lines; i++) {
        l_int32 width = 0, overflow = 0;
        pixSetTextline(page.get(), bmf.get(), words[i % 3], 0x0, x0, y0 + i * 50, &width,
                       &overflow);
    }
    return PixPtr{pixScale(page.get(), 1.5f, 1.5f)};
}

inline std::unique_ptr<tesseract::TessBaseAPI> engine(const char *lang = "spa")
{
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    if (api->Init("/usr/local/share/tessdata/", lang) != 0)
        return nullptr;
    return api;
}

} // namespace testpages

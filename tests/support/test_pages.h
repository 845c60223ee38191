// Page images for tests: synthetic text blocks rendered with Leptonica's built-in font, and the
// shared photographed pages when they are present beside the checkout.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <allheaders.h>
#include <tesseract/baseapi.h>

#include "support/lept_ptr.h"
#include "support/paths.h"

namespace testpages {

inline std::filesystem::path shared_pages()
{
    return std::filesystem::path(QUIREL_SOURCE_DIR) / ".." / "shared" / "testdata" / "pages";
}

// Names (stems) of the shared page photos, or one placeholder that the tests skip.
inline std::vector<std::string> photo_names()
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(shared_pages(), ec))
        if (e.path().extension() == ".jpg")
            names.push_back(e.path().stem().string());
    std::sort(names.begin(), names.end());
    if (names.empty())
        names.push_back("none");
    return names;
}

inline bool have_tessdata()
{
    const std::filesystem::path dir = quirel::tessdata_dir("spa+osd");
    return std::filesystem::exists(dir / "spa.traineddata") &&
           std::filesystem::exists(dir / "osd.traineddata");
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

// The words of `text` of at least `min_len` letters, lower-cased; accented letters count as
// letters (UTF-8 bytes above 0x7f), so "información" stays one word.
inline std::set<std::string> words_of(const std::string &text, size_t min_len = 4)
{
    std::set<std::string> words;
    std::string w;
    size_t letters = 0;
    for (char c : text + " ") {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u) || u >= 0x80) {
            w += static_cast<char>(std::tolower(u));
            letters += (u < 0x80 || (u & 0xc0) == 0xc0) ? 1 : 0;
        } else {
            if (letters >= min_len)
                words.insert(w);
            w.clear();
            letters = 0;
        }
    }
    return words;
}

inline std::unique_ptr<tesseract::TessBaseAPI> engine(const char *lang = "spa")
{
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    if (api->Init(quirel::tessdata_dir(lang).c_str(), lang) != 0)
        return nullptr;
    return api;
}

// The text Tesseract reads in `pix` with a fresh Spanish engine in mode `mode`.
inline std::string recognise(PIX *pix, tesseract::PageSegMode mode)
{
    auto api = engine();
    api->SetPageSegMode(mode);
    api->SetImage(pix);
    std::unique_ptr<char[]> text{api->GetUTF8Text()};
    return text ? text.get() : "";
}

} // namespace testpages

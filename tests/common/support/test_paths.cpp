// Tesseract's data is taken from the first place that holds every language asked for.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/paths.h"
#include "temp_dir.h"

namespace {

class TessdataAmong : public TempDirTest
{
protected:
    // A place holding the ".traineddata" files of `langs`.
    std::string place(const std::string &name, std::initializer_list<const char *> langs)
    {
        const std::string dir = path(name + "/");
        std::filesystem::create_directories(dir);
        for (const char *lang : langs)
            std::ofstream(dir + lang + ".traineddata") << "x";
        return dir;
    }
};

TEST_F(TessdataAmong, FirstPlaceHoldingEveryLanguageWins)
{
    const std::string local = place("local", {"spa", "deu"});
    const std::string debian = place("debian", {"spa", "eng", "osd"});
    const std::string empty = path("missing/");
    struct Case {
        const char *lang;
        std::string first, second, expected;
    };
    const Case cases[] = {
        {"spa", local, debian, local},      // a device's own data wins
        {"eng", local, debian, debian},     // missing in the first place
        {"spa+eng", local, debian, debian}, // one language missing is enough
        {"spa+deu", local, debian, local},  //
        {"fra", local, debian, local},      // nowhere: the first, whose error names it
        {"spa", empty, debian, debian},     // first place absent altogether
        {"", local, debian, debian},        // no language: Tesseract's default, English
        {"spa+", local, debian, local},     // an empty part asks for nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lang);
        EXPECT_EQ(quirel::tessdata_among({c.first.c_str(), c.second.c_str()}, c.lang), c.expected);
    }
}

} // namespace

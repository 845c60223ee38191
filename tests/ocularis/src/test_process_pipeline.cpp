#include <memory>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "process_pipeline.h"

namespace {

struct GFree {
    void operator()(char *p) const noexcept { g_free(p); }
};

// The post-process script's output to the photo's name: the last line, never anything outside
// the output, and nothing at all when there is no name to give.
TEST(ProcessPipeline, ScriptOutputGivesTheLastLine)
{
    struct Case {
        std::string output;
        const char *name; // null: no photo
    };
    const Case cases[] = {
        {"one\ntwo\n/var/quirel/picamera/last_foto.jpg\n", "/var/quirel/picamera/last_foto.jpg"},
        {"/p/last_foto.jpg\n", "/p/last_foto.jpg"},
        // Without a final newline the last character belongs to the name.
        {"noise\n/p/last_foto.jpg", "/p/last_foto.jpg"},
        {"/p/x.png", "/p/x.png"},
        {"\n/p/x.jpg\n", "/p/x.jpg"},
        // Empty, one character, or an empty last line: no name.
        {"", nullptr},
        {"\n", nullptr},
        {"x", nullptr},
        {"done\n\n", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.output));
        // An exact-size heap copy without terminator, so reading past it shows under ASan.
        std::unique_ptr<char[]> bytes(new char[c.output.size()]);
        c.output.copy(bytes.get(), c.output.size());
        std::unique_ptr<char, GFree> name{
            oc_process_pipeline_parse_script_output(bytes.get(), c.output.size())};
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            ASSERT_NE(name, nullptr) << c.name;
            EXPECT_STREQ(name.get(), c.name);
        }
    }
}

} // namespace

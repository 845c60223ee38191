// The short-text wrapper against an engine shut down by its file adaptor. Its own executable: the
// stand-in's failure switches count the calls of the whole process.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "capture_output.h"
#include "festival_client/Festival_Wrap.h"
#include "quirel_root.h"
#include "scoped_env.h"
#include "speech_files.h"

namespace fs = std::filesystem;

namespace {

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

} // namespace

TEST(FestivalWrap, AnEngineShutDownIsStartedAfreshWithItsVoice)
{
    testroot::quirel_root();
    Festival_Wrap *w = nullptr;
    {
        CaptureOutput quiet;
        w = new Festival_Wrap();
        w->set_tts(1);
    }
    // The first output file is refused, which shuts the engine down.
    ScopedEnv refuse("QUIREL_VTAPI_REFUSE_FILE_AT", "1");
    CaptureOutput out;
    EXPECT_EQ(w->sayText("Hola."), "");
    const std::string second = w->sayText("Hola mundo.");
    const std::string trace = out.text();
    ASSERT_FALSE(second.empty()) << trace;
    EXPECT_GT(wav_seconds(second), 0.3);
    fs::remove(second);
    EXPECT_NE(trace.find("[Error] SetOutputFile : "), std::string::npos) << trace;
    // Started once more, with the voice chosen before the failure.
    EXPECT_EQ(count(trace, "libpath-> "), 1u) << trace;
    EXPECT_NE(trace.find("Speaker-> francisco\n"), std::string::npos) << trace;
    delete w;
}

// The file adaptor through the real engine stand-in.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "capture_output.h"
#include "festival_client/ctest_wav.h"
#include "speech_files.h"
#include "temp_dir.h"

namespace {

// Failure is the address -1, not null. It can be compared but not read, so a result is checked
// against it before it is made into a string.
char *const kFailure = reinterpret_cast<char *>(intptr_t{-1});

class CtestWav : public TempDirTest
{
protected:
    my_vtapi start()
    {
        // The capture ends with this method, so the start-up lines stay out of the output a test
        // later compares in full.
        CaptureOutput quiet;
        const my_vtapi v = initVtApi(path("last.wav").c_str());
        // EXPECT, since ASSERT does not compile in a method that returns a value.
        EXPECT_NE(v.handle, nullptr) << quiet.text();
        return v;
    }
};

TEST_F(CtestWav, StartsWithoutAnEventCallback)
{
    CaptureOutput out;
    const my_vtapi v = initVtApi(path("last.wav").c_str());
    const std::string text = out.text();
    ASSERT_NE(v.handle, nullptr);
    // The engine's address is matched by pattern because it can change from run to run. The match
    // must cover the whole output, so an extra line fails too.
    static const std::regex expected("libpath-> /usr/local/lib\n"
                                     "Speaker-> alba\n"
                                     "Speaker Type -> p16\n"
                                     "GetEngine : 0x[0-9a-f]+, alba, p16\r\n"
                                     "LoadEngine : 0, alba, p16\r\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(CtestWav, WritesTheFileAtTheSpeedAsked)
{
    my_vtapi v = start();
    const std::string texto = "Buenos días, señora. ¿Qué desea leer hoy?";
    std::vector<double> seconds;
    for (int32_t speed : {-1, 200}) {
        SCOPED_TRACE(speed);
        const std::string wav = path(std::to_string(speed) + ".wav");
        CaptureOutput out;
        char *result = sintetizar1(v, texto.c_str(), wav.c_str(), speed);
        const std::string printed = out.text();
        ASSERT_NE(result, kFailure) << printed;
        EXPECT_EQ(std::string(result), wav);
        EXPECT_EQ(printed, "SetOutputFile\nTexto->:\n\"" + texto + "\"\nTextToFile\r\n");
        seconds.push_back(wav_seconds(wav));
    }
    EXPECT_GT(seconds[0], 1.5);
    EXPECT_LT(seconds[0], 8.0);
    // If the text lasts 4 s at speed -1, it must stay below 2.8 s at 200.
    EXPECT_LT(seconds[1], seconds[0] * 0.7);

    // A speed the engine refuses is reported, and the text is spoken all the same.
    CaptureOutput out;
    // Whatever setEngine prints lands in this capture too, so the error is searched for below, not
    // compared with the whole output.
    v = setEngine(v, "francisco");
    ASSERT_NE(v.handle, nullptr);
    const std::string wav = path("slow.wav");
    ASSERT_NE(sintetizar1(v, texto.c_str(), wav.c_str(), 10), kFailure);
    EXPECT_NE(out.text().find("VTAPI ERROR : VTAPI_SetAttr: speed 10 is outside 50 to 400"),
              std::string::npos);
    EXPECT_GT(wav_seconds(wav), 1.0);
}

TEST_F(CtestWav, AFileThatCannotBeSetEndsTheSession)
{
    const my_vtapi v = start();
    const std::string wav = path("no-such-dir/x.wav");
    CaptureOutput out;
    EXPECT_EQ(sintetizar1(v, "Hola.", wav.c_str(), -1), kFailure);
    const std::string message = "VTAPI_SetOutputFile: cannot write \"" + wav +
                                "\": its directory is missing or not writable";
    EXPECT_EQ(out.text(), "[Error] SetOutputFile : -6, " + message + ", " + message + "\r\n");
    // The session is gone: later calls fail without touching anything.
    CaptureOutput later;
    // The same v is used with a path in the test's own directory, so the missing directory cannot
    // be the cause this time.
    EXPECT_EQ(sintetizar1(v, "Hola.", path("y.wav").c_str(), -1), kFailure);
    EXPECT_FALSE(std::filesystem::exists(path("y.wav")));
}

TEST_F(CtestWav, AnEmptyTextMakesNoFile)
{
    const my_vtapi v = start();
    CaptureOutput out;
    EXPECT_EQ(sintetizar1(v, "", path("e.wav").c_str(), -1), kFailure);
    // The output file is accepted here and the failure comes one step later, at TextToFile. Even
    // so, no file may remain.
    EXPECT_EQ(out.text(), "SetOutputFile\nTexto->:\n\"\"\n[Error] TextToFile : -3, "
                          "VTAPI_TextToFile: the text is empty, VTAPI_TextToFile: the text is "
                          "empty\r\n");
    EXPECT_FALSE(std::filesystem::exists(path("e.wav")));
}

} // namespace

// The word-timing adaptor through the real engine stand-in. Each synthesis holds its fixed
// 2-second pause, so the cases are few and each checks much.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "capture_output.h"
#include "scoped_env.h"
#include "sinth_api.h"
#include "speech_files.h"
#include "temp_dir.h"

namespace {

// The failure result is a pointer with all its bits set, not null, so a null check would take it
// for success. It is compared by address and must not be read as a string.
char *const kFailure = reinterpret_cast<char *>(intptr_t{-1});

// Whether this process still has `path` open.
bool is_open(const std::string &path)
{
    // With the error_code overload a descriptor whose link cannot be read yields an empty path
    // instead of an exception, so the search goes on. The links hold absolute paths, and `path`
    // must be spelled the same way to match.
    std::error_code ec;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd", ec))
        if (std::filesystem::read_symlink(fd.path(), ec) == path)
            return true;
    return false;
}

class SinthApi : public TempDirTest
{
protected:
    // The start-up lines go into a capture that ends with this function, so they do not mix with
    // what a test captures afterwards. The handle is checked with EXPECT, since ASSERT would need
    // a function returning void.
    static tts_vtapi start()
    {
        CaptureOutput quiet;
        const tts_vtapi v = initVtApi_tts();
        EXPECT_NE(v.handle, nullptr) << quiet.text();
        return v;
    }
};

TEST_F(SinthApi, StartUpPrintsEveryStep)
{
    CaptureOutput out;
    const tts_vtapi v = initVtApi_tts();
    const std::string text = out.text();
    ASSERT_NE(v.handle, nullptr) << text;
    ASSERT_NE(v.engine, nullptr);
    // The engine's address is the one part that varies from run to run, so it alone is a pattern.
    // regex_match has to cover the whole text, so an extra, missing or reordered line fails, as
    // does a swap of "\n" and "\r\n".
    static const std::regex expected("libpath-> /usr/local/lib\n"
                                     "Speaker-> alba\n"
                                     "Speaker Type -> p16\n"
                                     "GetEngine : 0x[0-9a-f]+, alba, p16\r\n"
                                     "LoadEngine : 0, alba, p16\r\n"
                                     "nRet->0\n"
                                     "VTAPI ERROR : no error\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// The word times and the bytes of each word, accented letters, a first word at offset 0 and a
// one-byte word included.
TEST_F(SinthApi, SpeaksIntoAWavAndAWordTimingFile)
{
    const tts_vtapi v = start();
    // Bytes and characters part ways at once here: "Él" takes three bytes in UTF-8, so "comió"
    // starts at byte 4 though it is at character 3. Offsets counted in characters would cut the
    // later words wrongly.
    const std::string texto = "Él comió piñas y ácidas en Málaga.";
    const std::string wav = path("000_001.wav");
    const std::string utt = path("000_001.utt");
    CaptureOutput out;
    char *result = sintetizar4_tts(v, texto.c_str(), wav.c_str(), utt.c_str());
    const std::string printed = out.text();
    ASSERT_NE(result, kFailure) << printed;
    // On success the result spells the path of the WAV. It may be read here because the ASSERT
    // above has ruled out kFailure.
    EXPECT_EQ(std::string(result), wav);
    // The engine's thread and the waiting one print in either order.
    EXPECT_TRUE(printed == "Fin!\n AUDIO_EVENT_BUFFER_END\r\n" ||
                printed == " AUDIO_EVENT_BUFFER_END\r\nFin!\n")
        << printed;

    const double seconds = wav_seconds(wav);
    EXPECT_GT(seconds, 1.0);
    EXPECT_LT(seconds, 8.0);
    const auto lines = read_utt(utt);
    const std::vector<std::string> words = timed_words(lines, seconds);
    // The full stop after "Málaga" belongs to no word.
    EXPECT_EQ(words,
              (std::vector<std::string>{"Él", "comió", "piñas", "y", "ácidas", "en", "Málaga"}));
    EXPECT_EQ(lines.front().seconds, 0.0);
    // Both files must be closed by the time the call returns, not at some later event.
    EXPECT_FALSE(is_open(wav));
    EXPECT_FALSE(is_open(utt));
}

TEST_F(SinthApi, ASecondSynthesisStartsNewFiles)
{
    const tts_vtapi v = start();
    CaptureOutput quiet;
    // The temporary path strings live until the whole comparison is done, which covers the call.
    // The pointer that comes back is compared but not read.
    ASSERT_NE(sintetizar4_tts(v, "Primera frase del libro.", path("a.wav").c_str(),
                              path("a.utt").c_str()),
              kFailure);
    // Taken before the second synthesis, so that speech added to the first file by mistake would
    // show as a change of size.
    const auto first_size = std::filesystem::file_size(path("a.wav"));
    ASSERT_NE(sintetizar4_tts(v, "Otra.", path("b.wav").c_str(), path("b.utt").c_str()), kFailure);
    EXPECT_EQ(std::filesystem::file_size(path("a.wav")), first_size);
    EXPECT_GT(wav_seconds(path("b.wav")), 0.2);
    EXPECT_LT(wav_seconds(path("b.wav")), wav_seconds(path("a.wav")));
    // ASSERT, because the next line indexes the first entry.
    ASSERT_EQ(read_utt(path("b.utt")).size(), 1u);
    EXPECT_EQ(read_utt(path("b.utt"))[0].word, "Otra");
    EXPECT_EQ(read_utt(path("a.utt")).size(), 4u);
}

TEST_F(SinthApi, ChangesSpeaker)
{
    tts_vtapi v = start();
    {
        CaptureOutput out;
        // The session returned replaces the old one. A caller that kept the old value would miss a
        // change of handle, or the null handle that a refused speaker gives.
        v = setEngine_tts(v, "james");
        static const std::regex expected("Speaker-> james\n"
                                         "Speaker Type -> p16\n"
                                         "GetEngine : 0x[0-9a-f]+, james, p16\r\n"
                                         "LoadEngine : 0, james, p16\r\n");
        const std::string text = out.text();
        EXPECT_TRUE(std::regex_match(text, expected)) << text;
    }
    ASSERT_NE(v.handle, nullptr);
    CaptureOutput quiet;
    ASSERT_NE(
        sintetizar4_tts(v, "Good morning, John.", path("en.wav").c_str(), path("en.utt").c_str()),
        kFailure);
    std::vector<std::string> words;
    for (const UttLine &l : read_utt(path("en.utt")))
        words.push_back(l.word);
    EXPECT_EQ(words, (std::vector<std::string>{"Good", "morning", "John"}));
}

TEST_F(SinthApi, UnknownSpeakerShutsTheSessionDown)
{
    tts_vtapi v = start();
    CaptureOutput out;
    v = setEngine_tts(v, "pedro");
    EXPECT_EQ(v.handle, nullptr);
    EXPECT_EQ(v.engine, nullptr);
    // The error line carries this message twice, joined by a comma, so it is built once and used
    // twice below.
    const std::string message = "VTAPI_GetEngine: unknown speaker \"pedro\" (this engine has "
                                "alba, francisco, julie and james)";
    // The whole output is compared, so a LoadEngine line after the failed GetEngine would fail the
    // test.
    EXPECT_EQ(out.text(), "Speaker-> pedro\nSpeaker Type -> p16\n[Error] GetEngine  : 0x0, " +
                              message + ", " + message + "\r\n");
}

TEST_F(SinthApi, WithoutWordEventsThereIsNoWordTimingFile)
{
    // Declared outside the block so that the session outlives the environment variable. The
    // setting covers start() alone and must therefore be picked up at start-up.
    tts_vtapi v{};
    {
        ScopedEnv no_words("QUIREL_VTAPI_NO_WORDS", "1");
        v = start();
    }
    CaptureOutput quiet;
    ASSERT_NE(sintetizar4_tts(v, "Hola mundo.", path("x.wav").c_str(), path("x.utt").c_str()),
              kFailure);
    // The speech must not depend on the word events: the audio is there although no timing file is
    // made.
    EXPECT_GT(wav_seconds(path("x.wav")), 0.5);
    EXPECT_FALSE(std::filesystem::exists(path("x.utt")));
}

TEST_F(SinthApi, BusyAnswersAreRetried)
{
    tts_vtapi v{};
    {
        // A few busy answers, which the retries must outlast. The next test uses a count too large
        // for that.
        ScopedEnv busy("QUIREL_VTAPI_BUSY", "5");
        v = start();
    }
    CaptureOutput quiet;
    ASSERT_NE(sintetizar4_tts(v, "Hola.", path("x.wav").c_str(), path("x.utt").c_str()), kFailure);
    EXPECT_GT(wav_seconds(path("x.wav")), 0.2);
}

// An engine that stays busy is given up on after a few seconds, and the session with it.
TEST_F(SinthApi, AnEngineThatStaysBusyIsGivenUpOn)
{
    tts_vtapi v{};
    {
        ScopedEnv busy("QUIREL_VTAPI_BUSY", "100000");
        v = start();
    }
    CaptureOutput out;
    EXPECT_EQ(sintetizar4_tts(v, "Hola.", path("x.wav").c_str(), path("x.utt").c_str()), kFailure);
    // One error line is the whole output, so the attempts before giving up must print nothing.
    EXPECT_EQ(out.text(), "[Error] SynthesizeAsync : VTAPI_SynthesizeAsync: busy "
                          "(QUIREL_VTAPI_BUSY is set), VTAPI_SynthesizeAsync: busy "
                          "(QUIREL_VTAPI_BUSY is set)\r\n");
    EXPECT_FALSE(std::filesystem::exists(path("x.wav")));
}

// The engine fails and never ends the synthesis: the call still returns, with both files closed,
// and the next session speaks normally.
TEST_F(SinthApi, AFailureWithoutEndIsBounded)
{
    tts_vtapi v{};
    {
        ScopedEnv fail("QUIREL_VTAPI_FAIL", "1");
        v = start();
    }
    const std::string wav = path("x.wav");
    const std::string utt = path("x.utt");
    {
        CaptureOutput out;
        EXPECT_EQ(sintetizar4_tts(v, "Hola mundo, esto es una prueba.", wav.c_str(), utt.c_str()),
                  kFailure);
        // Unlike a normal synthesis, the order is fixed here: the failure is reported first, then
        // the wait ends. No buffer-end line appears, as that event does not come.
        EXPECT_EQ(out.text(), " AUDIO_EVENT_FAILURE : -1\r\nFin!\n");
    }
    EXPECT_FALSE(is_open(wav));
    EXPECT_FALSE(is_open(utt));
    EXPECT_GE(wav_seconds(wav), 0.0); // what came before the failure is a valid file

    // A new session, started once the variable's scope is over, shows that nothing of the failed
    // synthesis holds up the next one.
    const tts_vtapi again = start();
    CaptureOutput quiet;
    EXPECT_NE(sintetizar4_tts(again, "Hola.", path("y.wav").c_str(), path("y.utt").c_str()),
              kFailure);
    EXPECT_GT(wav_seconds(path("y.wav")), 0.2);
}

// An empty text makes no file; word offsets outside the text (as a faulty engine might send)
// are cut to the text.
TEST_F(SinthApi, EmptyTextsAndStrayOffsetsStayHarmless)
{
    const tts_vtapi v = start();
    CaptureOutput out;
    // An empty text counts as success, although neither file is made.
    EXPECT_NE(sintetizar4_tts(v, "", path("e.wav").c_str(), path("e.utt").c_str()), kFailure);
    EXPECT_FALSE(std::filesystem::exists(path("e.wav")));
    EXPECT_FALSE(std::filesystem::exists(path("e.utt")));

    // The adaptor keeps the last text ("") and paths; speak once more to have a real text.
    ASSERT_NE(sintetizar4_tts(v, "abc def", path("s.wav").c_str(), path("s.utt").c_str()),
              kFailure);
    struct Offsets {
        int32_t first, last;
        const char *word;
    };
    // Both ends are inclusive and are cut to bytes 0 to 6 of "abc def": -5..1 becomes 0..1, "ab",
    // and 4..1000 becomes 4..6, "def". A start past the text or a reversed range gives an empty
    // word. The last case has the extreme values, whose difference does not fit in 32 bits, so a
    // length worked out before cutting would overflow.
    const Offsets cases[] = {{-5, 1, "ab"},
                             {4, 1000, "def"},
                             {1000, 2000, ""},
                             {5, 2, ""},
                             {INT32_MIN, INT32_MAX, "abc def"}};
    for (const Offsets &c : cases) {
        VTAPI_AUDIO_EVENT ev{};
        ev.nTextStartOffset = c.first;
        ev.nTextEndOffset = c.last;
        // This size comes out as 1.000000000 seconds. Every event repeats it and every line shows
        // the same time, so the time comes from the event itself and is not added up.
        ev.nBufferSize = 16000;
        // The callback is called directly, as the engine would do it, and relies on the text and
        // paths kept from the last synthesis.
        pEventProc2_tts(v.handle, AUDIO_EVENT_WORD_BOUNDARY, &ev);
    }
    VTAPI_AUDIO_EVENT end{};
    // The end event has to come before the file is read, as it finishes the list of words.
    pEventProc2_tts(v.handle, AUDIO_EVENT_BUFFER_END, &end);
    out.text();
    std::ifstream in(path("s.utt"));
    std::stringstream content;
    content << in.rdbuf();
    // Just the five events sent by hand are expected, without the lines of the real synthesis, so
    // the first of them starts the file anew. The word stands twice in a line, and an empty one
    // leaves its spaces behind.
    EXPECT_EQ(content.str(), "1.000000000 100 ab 100 ab\n"
                             "1.000000000 100 def 100 def\n"
                             "1.000000000 100  100 \n"
                             "1.000000000 100  100 \n"
                             "1.000000000 100 abc def 100 abc def\n");
}

} // namespace

// A link planted where the timing file goes is never written through: the timings are lost,
// the speech is not.
TEST_F(SinthApi, ALinkAtTheTimingFileIsNotFollowed)
{
    const tts_vtapi v = start();
    const std::string victim = path("victim.txt");
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the link is made.
    std::ofstream(victim) << "the victim's own content";
    const std::string utt = path("000_000.utt");
    std::filesystem::create_symlink(victim, utt);
    const std::string wav = path("000_000.wav");
    CaptureOutput out;
    char *result = sintetizar4_tts(v, "Hola mundo.", wav.c_str(), utt.c_str());
    // Losing the timing file must not turn the result into a failure; it is reported by the
    // message checked next.
    ASSERT_NE(result, kFailure) << out.text();
    EXPECT_NE(out.text().find("No pude abrir bien el archivo utt"), std::string::npos);
    std::ifstream in(victim);
    std::string content;
    // The content was written without a line break, so one getline reads all of it, and anything
    // appended on that line would show.
    std::getline(in, content);
    EXPECT_EQ(content, "the victim's own content");
    EXPECT_GT(wav_seconds(wav), 0.5);
}

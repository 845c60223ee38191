// locutor end to end: both builds run as a user runs them, against the engine stand-in.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "run_program.h"
#include "speech_files.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The first line a shell command prints.
std::string shell_line(const std::string &command)
{
    // Stays empty when popen fails or the command prints nothing, so callers see an empty string
    // rather than an error.
    std::string line;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[512];
        // At most 511 characters fit beside the closing zero; a longer line comes back cut.
        if (std::fgets(buf, sizeof buf, p) != nullptr)
            line = buf;
        pclose(p);
    }
    // Without its line ending the result can be compared directly with texts such as "16000".
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// The shell looks the tool up and its exit status is the answer. The name goes into the command
// unquoted, so it has to be a plain word.
bool have(const char *tool)
{
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Builds the heading expected before any event line. The voice appears twice, and ".utt" is added
// to the output name: "salida" gives "Nombre salida-> salida.utt".
std::string header(const std::string &text, const std::string &name, const std::string &voice)
{
    return "Texto-> " + text + "\nVoz-> " + voice + "\nNombre salida-> " + name +
           ".utt\nlibpath-> /usr/local/lib\nSpeaker-> " + voice + "\nSpeaker Type -> p16\n";
}

// The parameter is the program to start, so each TEST_P below runs once per build, in a directory
// of its own.
class Locutor : public TempDirTest, public testing::WithParamInterface<const char *>
{
protected:
    // Runs the build under test in the test's directory.
    ToolRun locutor(const std::vector<std::string> &args, const EnvList &env = {}) const
    {
        std::vector<std::string> argv{GetParam()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, env, dir_);
    }

    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir_))
            names.push_back(e.path().filename());
        // Directory iteration has no defined order; sorting lets a test compare against a fixed
        // list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_P(Locutor, SpeaksATextIntoAWavFileAndItsWordTimes)
{
    if (!have("soxi") || !have("sox"))
        GTEST_SKIP() << "sox is not installed";
    const std::string text = "Hola mundo. Esto es una prueba de lectura.";
    const ToolRun r = locutor({text, "salida", "alba"});
    // A finished synthesis also exits with 1, as the failure tests below do, so the printed text
    // has to tell the two apart.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, header(text, "salida", "alba") +
                         " AUDIO_EVENT_START_INPUT_STREAM\r\n AUDIO_EVENT_END_INPUT_STREAM\r\n"
                         " AUDIO_EVENT_BUFFER_END\r\nFin sintesis - OK");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(files(), (std::vector<std::string>{"salida.utt", "salida.wav"}));

    const std::string wav = path("salida.wav");
    EXPECT_EQ(shell_line("soxi -r " + wav), "16000");
    EXPECT_EQ(shell_line("soxi -c " + wav), "1");
    EXPECT_EQ(shell_line("soxi -b " + wav), "16");
    const double seconds = std::stod(shell_line("soxi -D " + wav));
    EXPECT_GT(seconds, 1.0);
    EXPECT_LT(seconds, 8.0);
    // Python's wave module reads the file as a second opinion: one channel, 2 bytes a sample,
    // 16000 frames a second and more than one second of frames.
    const std::string python =
        shell_line("/usr/bin/python3 -c \"import wave,sys; w=wave.open(sys.argv[1]); "
                   "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), "
                   "w.getnframes() > 16000)\" " +
                   wav);
    EXPECT_EQ(python, "1 2 16000 True");
    // sox prints its statistics on standard error, which has to join the pipe before grep can see
    // them.
    const std::string rms = shell_line("sox " + wav + " -n stat 2>&1 | grep 'RMS.*amplitude'");
    ASSERT_FALSE(rms.empty());
    EXPECT_GT(std::stod(rms.substr(rms.find(':') + 1)), 0.02) << "clearly not silent";

    const auto lines = read_utt(path("salida.utt"));
    const std::vector<std::string> words = timed_words(lines, seconds);
    EXPECT_EQ(words, (std::vector<std::string>{"Hola", "mundo", "Esto", "es", "una", "prueba", "de",
                                               "lectura"}));
}

TEST_P(Locutor, TwoArgumentsPrintTheUsage)
{
    const ToolRun r = locutor({"Hola", "salida"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Uso: locutor \"text\" name_output nombre_voz\n");
    EXPECT_TRUE(files().empty());
}

TEST_P(Locutor, AnUnknownVoiceSpeaksNothing)
{
    const ToolRun r = locutor({"Hola", "salida", "pedro"});
    EXPECT_EQ(r.status, 1);
    const std::string message = "VTAPI_GetEngine: unknown speaker \"pedro\" (this engine has "
                                "alba, francisco, julie and james)";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The same message is expected twice in the error line.
    EXPECT_EQ(r.out.rfind(header("Hola", "salida", "pedro") + "[Error] GetEngine  : 0x0, " +
                              message + ", " + message + "\r\n",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("No se pudo sintetizar"), std::string::npos);
    EXPECT_FALSE(fs::exists(path("salida.wav")));
}

// The English speakers, without word events: the word-timing file is made at start, and stays
// empty.
TEST_P(Locutor, WithoutWordEventsTheWordTimingFileIsEmpty)
{
    const ToolRun r =
        locutor({"Good morning.", "salida", "julie"}, {{"QUIREL_VTAPI_NO_WORDS", "1"}});
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(fs::exists(path("salida.utt")));
    EXPECT_EQ(fs::file_size(path("salida.utt")), 0u);
    // At 16000 samples of 2 bytes a second, 16000 bytes is about half a second of speech.
    EXPECT_GT(fs::file_size(path("salida.wav")), 16000u);
}

TEST_P(Locutor, AWavFileThatCannotBeCreatedEndsTheProgram)
{
    // The program runs in the test's directory, which has no "missing" subdirectory, so the
    // relative path cannot be opened.
    const ToolRun r = locutor({"Hola", "missing/salida", "james"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not open file missing/salida.wav: No such file or directory\n");
}

TEST_P(Locutor, AFailureWithoutEndStillEnds)
{
    const ToolRun r = locutor({"Hola mundo.", "salida", "francisco"}, {{"QUIREL_VTAPI_FAIL", "1"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(" AUDIO_EVENT_FAILURE : -1\r\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("No se pudo sintetizar")) << r.out;
}

TEST_P(Locutor, TwentyThousandCharactersAreSpokenToTheEnd)
{
    // Sizes are in bytes. The sentence takes 55 in UTF-8, so 364 copies give 20020 bytes and 4004
    // words; the bound of 3000 lines below leaves room. The closing word occurs nowhere else, so
    // finding it last proves the end was reached.
    std::string text;
    while (text.size() < 20000)
        text += "El lector lee la página en voz alta, frase por frase. ";
    text += "Terminado.";
    const ToolRun r = locutor({text, "largo", "alba"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("Fin sintesis - OK"));
    const auto lines = read_utt(path("largo.utt"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().word, "Terminado");
    EXPECT_GT(lines.size(), 3000u);
    // About 16 minutes of speech, every second of it in the file.
    const auto bytes = fs::file_size(path("largo.wav"));
    // Taking off the 44-byte header and dividing by 32000 bytes a second gives the audio length,
    // which must lie beyond the last word's time.
    EXPECT_GT(static_cast<double>(bytes - 44) / 32000, lines.back().seconds);
}

INSTANTIATE_TEST_SUITE_P(Builds, Locutor, testing::Values(LOCUTOR_100MS, LOCUTOR_10MS),
                         [](const testing::TestParamInfo<const char *> &build) {
                             // The names follow the order of the Values list above: index 0 is the
                             // 100 ms build. Swapping the values there means swapping the names
                             // here.
                             return build.index == 0 ? std::string("pace100ms")
                                                     : std::string("pace10ms");
                         });

} // namespace

/*
 * Checks the WAV writer by producing small files in the test's temporary directory and reading
 * them back, byte by byte or through Python's wave module. The header must describe the data after
 * every append, not just at the end. The last two tests cover failures, which end the process by
 * default and are returned to the caller once wave_errors_end_process(false) has been called.
 */
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wave_generator.h"

namespace {

// A file that cannot be opened gives an empty vector, which the size checks in the tests then
// catch.
std::vector<unsigned char> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Needs four bytes from `at` on. The top byte is widened before its shift, since a value of 128 or
// more shifted by 24 does not fit an int. The bytes 0x80, 0x3e, 0, 0 give 16000.
uint32_t le32(const std::vector<unsigned char> &b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

std::string write_wave(const std::string &name, const std::vector<int> &appends)
{
    const std::string path = testing::TempDir() + name;
    FILE *f = wave_init(path.c_str(), 16000);
    // Runs on across the chunks and wraps after 255, so each data byte equals its offset modulo
    // 256 and a lost or swapped chunk would show.
    unsigned char value = 0;
    for (int n : appends) {
        std::vector<char> chunk(n);
        for (char &c : chunk)
            c = static_cast<char>(value++);
        wave_write(f, chunk.data(), n);
    }
    // Closing flushes the stream, so the file is complete before a test reads it.
    std::fclose(f);
    return path;
}

} // namespace

TEST(WaveGenerator, HeaderTracksEveryAppend)
{
    struct Case {
        std::vector<int> appends;
        uint32_t riff_size, data_size;
        size_t file_size;
    };
    // The RIFF size is the data plus 36 and the file size is the data plus 44: appends of 100 and
    // 60 give 196, 160 and 204. With no append at all the header must already be valid.
    const Case cases[] = {{{}, 36, 0, 44}, {{100}, 136, 100, 144}, {{100, 60}, 196, 160, 204}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.appends));
        const auto bytes = read_file(write_wave("appends.wav", c.appends));
        ASSERT_EQ(bytes.size(), c.file_size);
        EXPECT_EQ(le32(bytes, 4), c.riff_size);
        EXPECT_EQ(le32(bytes, 40), c.data_size);
        // Data keeps its order behind the header.
        for (size_t i = 44; i < bytes.size(); i++)
            ASSERT_EQ(bytes[i], static_cast<unsigned char>(i - 44));
    }
}

TEST(WaveGenerator, HeaderBytesAreCanonical)
{
    const auto bytes = read_file(write_wave("header.wav", {100, 60}));
    // Derived fields: 0x3e80 is the rate of 16000, and 0x7d00 is 32000 bytes per second, from one
    // channel of 2-byte samples.
    const unsigned char expected[44] = {'R', 'I', 'F',  'F',  196, 0,   0,    0,    'W', 'A', 'V',
                                        'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                                        1,   0,   0x80, 0x3e, 0,   0,   0x00, 0x7d, 0,   0,   2,
                                        0,   16,  0,    'd',  'a', 't', 'a',  160,  0,   0,   0};
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 44),
              std::vector<unsigned char>(std::begin(expected), std::end(expected)));
}

// An independent reader accepts the file after the appends.
TEST(WaveGenerator, PythonWaveModuleReadsTheFile)
{
    const std::string path = write_wave("python.wav", {100, 60});
    const std::string cmd =
        "/usr/bin/python3 -c \"import wave,sys; w=wave.open(sys.argv[1]); "
        "sys.exit(0 if (w.getnchannels(),w.getsampwidth(),w.getframerate(),w.getnframes())"
        "==(1,2,16000,80) else 3)\" " +
        path;
    // The 160 data bytes make 80 frames of 2 bytes. The script exits with 3 when a value differs,
    // which tells that apart from a file the module refuses to read.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(WaveGeneratorDeathTest, MissingDirectoryEndsTheProcess)
{
    const std::string path = testing::TempDir() + "no-such-dir/x.wav";
    // The call runs in a child process, so its exit does not end the test run.
    EXPECT_EXIT(wave_init(path.c_str(), 16000), testing::ExitedWithCode(1),
                "^Could not open file .*no-such-dir/x.wav: No such file or directory\n$");
}

// Inside a host's process the errors are reported, after the same lines.
TEST(WaveGenerator, ErrorsAreReportedWhenTheProcessMustNotEnd)
{
    // The setting holds for the whole process, so it is switched back below before the output is
    // checked.
    wave_errors_end_process(false);
    const std::string missing = testing::TempDir() + "no-such-dir/x.wav";
    testing::internal::CaptureStderr();
    EXPECT_EQ(wave_init(missing.c_str(), 16000), nullptr);
    // The header fits the stream's buffer; the first append's seek meets the full device.
    FILE *full = wave_init("/dev/full", 16000);
    ASSERT_NE(full, nullptr);
    const std::vector<char> chunk(100, 1);
    EXPECT_FALSE(wave_append(full, chunk.data(), 100));
    std::fclose(full);
    const std::string err = testing::internal::GetCapturedStderr();
    wave_errors_end_process(true);
    EXPECT_NE(err.find("Could not open file " + missing + ": No such file or directory\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("No space left on device\n"), std::string::npos) << err;
}

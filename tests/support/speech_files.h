// Readers for what the speech path writes: WAV files and word-timing (.utt) files.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

struct UttLine {
    double seconds;
    std::string word;
};

// Parses a word-timing file, failing the test on any line out of format.
inline std::vector<UttLine> read_utt(const std::string &path)
{
    static const std::regex line_format(R"(( *[0-9]+\.[0-9]{9}) 100 (\S+) 100 (\S+))");
    std::ifstream in(path);
    std::vector<UttLine> lines;
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, line_format)) << line;
        if (m.empty())
            continue;
        EXPECT_EQ(m[2], m[3]);
        EXPECT_GE(m[1].length(), 9);
        lines.push_back({std::stod(m[1]), m[2]});
    }
    return lines;
}

// Seconds of a 16 kHz mono 16-bit WAV file whose header matches its size; -1 otherwise.
// The words of a word-timing file, checking that their times rise and stay within `seconds`.
inline std::vector<std::string> timed_words(const std::vector<UttLine> &lines, double seconds)
{
    std::vector<std::string> words;
    double previous = -1;
    for (const UttLine &l : lines) {
        words.push_back(l.word);
        EXPECT_GT(l.seconds, previous) << l.word;
        EXPECT_LT(l.seconds, seconds) << l.word;
        previous = l.seconds;
    }
    return words;
}

inline double wav_seconds(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> b{std::istreambuf_iterator<char>(in),
                                       std::istreambuf_iterator<char>()};
    if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0)
        return -1;
    const auto u16 = [&](size_t at) { return static_cast<uint32_t>(b[at] | b[at + 1] << 8); };
    const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (u32(4) != b.size() - 8 || u32(40) != b.size() - 44 || u16(22) != 1 || u32(24) != 16000 ||
        u16(34) != 16)
        return -1;
    return (b.size() - 44) / 32000.0;
}

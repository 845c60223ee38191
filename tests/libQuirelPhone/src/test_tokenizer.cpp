#include <random>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tokenizer.h"

namespace {

// The rules written directly with the standard library's matcher, as the reference for short
// texts (it overflows the stack on long ones).
std::string reference_split(std::string s)
{
    static const std::regex guion("[-]{1}[\n]{1,}");
    static const std::regex mayus("([A-Z0-9])(\n{1,})([A-Z0-9-\\s])");
    static const std::regex e("([A-Za-z0-9])(\n{2,})([A-Z0-9-\\s])");
    static const std::regex salto("[\n]{2,}");
    static const std::regex raro("([^.])([\n]{1})");
    s = std::regex_replace(s, guion, "");
    s = std::regex_replace(s, mayus, "$1.\n$3");
    s = std::regex_replace(s, e, "$1.\n$3");
    s = std::regex_replace(s, salto, "\n");
    return std::regex_replace(s, raro, "$1 ");
}

SentenceList reference_regex(std::string s)
{
    static const std::regex pto_seg("([\\.?][ ]{1}).*");
    static const std::regex pto_aparte("(\\.)[\\s]*[\n]{1}");
    static const std::regex pto_aparte2("([\\.]$)");
    SentenceList out;
    int tag = -1;
    while (!s.empty()) {
        std::smatch m0, m1, m2;
        const bool f0 = std::regex_search(s, m0, pto_seg);
        const bool f1 = std::regex_search(s, m1, pto_aparte);
        const bool f2 = std::regex_search(s, m2, pto_aparte2);
        if (!f0 && !f1 && !f2) {
            tag = -1;
            break;
        }
        const size_t pos0 = f0 ? m0.position(0) : s.size();
        const size_t pos1 = f1 ? m1.position(0) : s.size();
        const size_t pos2 = f2 ? m2.position(0) : s.size();
        size_t cut;
        if (pos0 < pos1 && pos0 < pos2) {
            cut = pos0 + 2;
            tag = 0;
        } else if (pos1 < pos2) {
            cut = pos1 + 2;
            tag = 1;
        } else {
            cut = pos2 + 2;
            tag = 1;
        }
        out.emplace_back(s.substr(0, cut), tag);
        s.erase(0, std::min(cut, s.size()));
    }
    if (!s.empty())
        out.emplace_back(s, tag);
    return out;
}

} // namespace

TEST(Tokenizer, SplitExamples)
{
    struct Case {
        const char *in, *out;
    };
    const Case cases[] = {
        {"Exce-\nlente", "Excelente"},
        {"TITULO\nTexto", "TITULO.\nTexto"},
        {"A\nB\nC", "A.\nB C"},
        {"fin de parrafo\n\nNuevo", "fin de parrafo.\nNuevo"},
        {"MAM\xC3\x81\n\nOtro", "MAM\xC3\x81 Otro"},
        {"linea\npartida", "linea partida"},
        {"Fin.\nSigue", "Fin.\nSigue"},
        {"", ""},
        // The line-break run gives back its last break (whitespace itself) when a lower-case
        // letter follows, so the rule still applies.
        {"A\n\n\nx", "A.\nx"},
        {"palabra\n\n\nminuscula", "palabra.\nminuscula"},
        {"palabra\n\nminuscula", "palabra minuscula"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(tokenizer_split(c.in), c.out);
        EXPECT_EQ(reference_split(c.in), c.out);
    }
}

TEST(Tokenizer, RegexExamples)
{
    struct Case {
        const char *in;
        SentenceList out;
    };
    const Case cases[] = {
        {"Sr. Perez llego. Bien", {{"Sr. ", 0}, {"Perez llego. ", 0}, {"Bien", -1}}},
        {"Uno.\nDos.", {{"Uno.\n", 1}, {"Dos.", 1}}},
        {"3.5 kilos", {{"3.5 kilos", -1}}},
        {"\xC2\xBFVienes? Si", {{"\xC2\xBFVienes? ", 0}, {"Si", -1}}},
        {"Hola! Adios", {{"Hola! Adios", -1}}},
        {"", {}},
        // ". " followed only by whitespace up to a line break ties and ends the paragraph.
        {"Fin. \nOtro", {{"Fin. ", 1}, {"\nOtro", -1}}},
        {"Uno.  \n\nDos", {{"Uno. ", 1}, {" \n\nDos", -1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(tokenizer_regex(c.in), c.out);
        EXPECT_EQ(reference_regex(c.in), c.out);
    }
}

// Random texts over the characters the rules care about give what the regular expressions give.
TEST(Tokenizer, MatchesRegexSemanticsOnRandomTexts)
{
    const std::string alphabet[] = {"A", "Z", "7", "a", "q", ".", "?", "!", "-", " ", "\t",
                                    "\r", "\n", "\n", "\n", "\xC3\x81", "\xC3\xB1"};
    std::mt19937 rng(1234);
    std::uniform_int_distribution<size_t> pick(0, std::size(alphabet) - 1);
    std::uniform_int_distribution<int> length(0, 24);
    for (int n = 0; n < 20000; n++) {
        std::string s;
        for (int i = length(rng); i > 0; i--)
            s += alphabet[pick(rng)];
        SCOPED_TRACE(testing::PrintToString(s));
        ASSERT_EQ(tokenizer_split(s), reference_split(s));
        ASSERT_EQ(tokenizer_regex(s), reference_regex(s));
    }
}

// Texts far longer than the standard matcher can take (it overflows the stack near 40,000
// characters) are handled whole, in linear time.
TEST(Tokenizer, MegabyteTexts)
{
    std::string prose;
    while (prose.size() < (1u << 20))
        prose += "Una frase corta con pala-\nbras partidas. Otra mas\nlarga? Si\n\nFIN\nx ";
    const std::string clean = tokenizer_split(prose);
    EXPECT_EQ(clean.find("pala-"), std::string::npos);
    const SentenceList sentences = tokenizer_regex(clean);
    std::string joined;
    for (const auto &[text, tag] : sentences)
        joined += text;
    EXPECT_EQ(joined, clean);
    EXPECT_GT(sentences.size(), 40000u);

    const std::string garbage(1u << 20, 'x');
    EXPECT_EQ(tokenizer_split(garbage), garbage);
    EXPECT_EQ(tokenizer_regex(garbage), (SentenceList{{garbage, -1}}));

    const std::string breaks(1u << 20, '\n');
    EXPECT_EQ(tokenizer_split(breaks), "\n");
    EXPECT_EQ(tokenizer_regex("." + breaks).size(), 2u);
}

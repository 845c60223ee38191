#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tokenizer.h"
#include "tokenizer_reference.h"

using tokenizer_reference::reference_regex;
using tokenizer_reference::reference_split;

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
    const std::string alphabet[] = {"A", "Z",  "7",  "a",  "q",  ".",  "?",        "!",       "-",
                                    " ", "\t", "\r", "\n", "\n", "\n", "\xC3\x81", "\xC3\xB1"};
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

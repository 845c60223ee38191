#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cajas.h"

namespace {

std::deque<PalabraCaja> palabras(const std::vector<std::string> &textos)
{
    std::deque<PalabraCaja> out;
    int x = 0;
    for (const std::string &t : textos)
        out.push_back({t, x += 10, 5, 8, 4}); // each word's x tells which it is
    return out;
}

} // namespace

TEST(Cajas, EachSentenceTakesItsWordsInOrder)
{
    struct Case {
        const char *nombre;
        std::vector<std::string> palabras;
        std::string frase;
        std::string cajas; // the lines expected
        size_t quedan;     // words left for the next sentence
    };
    const Case cases[] = {
        {"plain", {"El", "gato."}, "El gato.", "0 2 10 5 8 4\n3 5 20 5 8 4\n", 0},
        // Offsets and lengths count characters: "ñ" and "ó" are two bytes each.
        {"characters",
         {"Niño", "comió", "pan."},
         "Niño comió pan.",
         "0 4 10 5 8 4\n5 5 20 5 8 4\n11 4 30 5 8 4\n",
         0},
        // A line end's hyphen is joined away in the spoken text: the first half is marked.
        {"hyphen", {"infor-", "mático."}, "informático.", "0 5 10 5 8 4\n5 7 20 5 8 4\n", 0},
        // The words after the sentence's end wait for the next sentence.
        {"carried", {"Fin.", "Sigue", "luego."}, "Fin. ", "0 4 10 5 8 4\n", 2},
        // A recognised mark the spoken text does not hold is dropped.
        {"dropped", {"Hola", "|", "mundo."}, "Hola mundo.", "0 4 10 5 8 4\n5 6 30 5 8 4\n", 0},
        // Spoken text no word holds is passed over.
        {"unknown text", {"uno", "tres."}, "uno dos tres.", "0 3 10 5 8 4\n8 5 20 5 8 4\n", 0},
        {"no words", {}, "Algo.", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nombre);
        std::deque<PalabraCaja> p = palabras(c.palabras);
        EXPECT_EQ(cajas_de_frase(c.frase, p), c.cajas);
        EXPECT_EQ(p.size(), c.quedan);
    }
}

TEST(Cajas, ASentenceOverTwoPiecesFindsTheRestNext)
{
    std::deque<PalabraCaja> p = palabras({"Uno.", "Dos", "tres."});
    EXPECT_EQ(cajas_de_frase("Uno.\n", p), "0 4 10 5 8 4\n");
    EXPECT_EQ(cajas_de_frase("Dos tres.", p), "0 3 20 5 8 4\n4 5 30 5 8 4\n");
    EXPECT_TRUE(p.empty());
}

// Read-along: where each word of a spoken sentence lies on the prepared page image. The block
// reader collects the recognised words with their boxes; each sentence takes, in order, the words
// its text holds, and its ".box" file gets one line per word: "offset length x y w h", offset and
// length counted in characters of the sentence's text as spoken.
#pragma once

#include <deque>
#include <string>

struct PalabraCaja {
    std::string texto; // as recognised
    int x = 0;         // its box on the prepared page
    int y = 0;
    int w = 0;
    int h = 0;
};

// The ".box" lines of `frase`: the words at the front of `palabras` that the sentence holds, in
// order, each found forward from the last one. The words taken are removed; a word the sentence
// does not hold (the text was cleaned before it was spoken) is dropped, and the words left once
// the sentence's text is used up wait for the next sentence.
std::string cajas_de_frase(const std::string &frase, std::deque<PalabraCaja> &palabras);

#include "cajas.h"

#include <cctype>
#include <cstdio>

namespace {

// Letters and digits between two words further apart than this are another word's.
constexpr size_t kHueco = 3;

bool espacio(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Characters (UTF-8 sequences) in bytes [desde, hasta) of `s`.
size_t caracteres(const std::string &s, size_t desde, size_t hasta)
{
    size_t n = 0;
    for (size_t i = desde; i < hasta && i < s.size(); i++)
        n += (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    return n;
}

// Non-space bytes between `desde` and `hasta`.
size_t hueco(const std::string &s, size_t desde, size_t hasta)
{
    size_t n = 0;
    for (size_t i = desde; i < hasta; i++)
        n += !espacio(s[i]);
    return n;
}

// What of a recognised word the spoken text holds: a line end's hyphen is joined away.
std::string clave(const std::string &palabra)
{
    size_t a = 0;
    size_t b = palabra.size();
    while (a < b && espacio(palabra[a]))
        a++;
    while (b > a && espacio(palabra[b - 1]))
        b--;
    if (b - a > 1 && palabra[b - 1] == '-')
        b--;
    return palabra.substr(a, b - a);
}

// Where `palabra` is in `frase` near `desde`; npos when not.
size_t cerca(const std::string &frase, const std::string &palabra, size_t desde)
{
    if (palabra.empty())
        return std::string::npos;
    const size_t pos = frase.find(palabra, desde);
    if (pos == std::string::npos || hueco(frase, desde, pos) > kHueco)
        return std::string::npos;
    return pos;
}

} // namespace

std::string cajas_de_frase(const std::string &frase, std::deque<PalabraCaja> &palabras)
{
    std::string out;
    size_t en = 0;
    while (!palabras.empty()) {
        const PalabraCaja &p = palabras.front();
        const std::string k = clave(p.texto);
        const size_t pos = cerca(frase, k, en);
        if (pos != std::string::npos) {
            char linea[96];
            std::snprintf(linea, sizeof linea, "%zu %zu %d %d %d %d\n", caracteres(frase, 0, pos),
                          caracteres(frase, pos, pos + k.size()), p.x, p.y, p.w, p.h);
            out += linea;
            en = pos + k.size();
            palabras.pop_front();
            continue;
        }
        if (hueco(frase, en, frase.size()) == 0)
            break; // the sentence is used up: the word is the next one's
        if (palabras.size() > 1 &&
            cerca(frase, clave(palabras[1].texto), en) != std::string::npos) {
            palabras.pop_front(); // a word the spoken text does not hold
            continue;
        }
        // Text the recognised words do not hold (or not as spoken): skip its next word.
        while (en < frase.size() && espacio(frase[en]))
            en++;
        while (en < frase.size() && !espacio(frase[en]))
            en++;
    }
    return out;
}

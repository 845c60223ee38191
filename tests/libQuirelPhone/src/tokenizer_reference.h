// The sentence rules written directly with the standard library's matcher: the reference the
// hand-written scanners are checked against, by the unit tests and by the fuzzer.
#pragma once

#include <algorithm>
#include <regex>
#include <string>

#include "tokenizer.h"

namespace tokenizer_reference {

// The rules written directly with the standard library's matcher, as the reference for short
// texts (it overflows the stack on long ones).
inline std::string reference_split(std::string s)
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

inline SentenceList reference_regex(std::string s)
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

} // namespace tokenizer_reference

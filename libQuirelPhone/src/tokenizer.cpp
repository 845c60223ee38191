#include "tokenizer.h"

#include <string_view>

namespace {

// The classes of the patterns, in the "C" locale the matcher uses.
bool is_upper_digit(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_alnum(char c)
{
    return is_upper_digit(c) || (c >= 'a' && c <= 'z');
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// [A-Z0-9-\s]
bool is_line_start(char c)
{
    return is_upper_digit(c) || c == '-' || is_space(c);
}

// "[-]{1}[\n]{1,}" -> ""
std::string join_hyphenated(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '-' && i + 1 < s.size() && s[i + 1] == '\n') {
            i++;
            while (i < s.size() && s[i] == '\n')
                i++;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// "(first)(\n{min_breaks,})([A-Z0-9-\s])" -> "$1.\n$3". The run of line breaks is greedy but
// gives back its last break when nothing else follows that the third group accepts, since a
// line break is itself whitespace.
std::string mark_line_end(std::string_view s, bool (*first)(char), size_t min_breaks)
{
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    size_t i = 0;
    while (i < s.size()) {
        if (first(s[i])) {
            size_t run = 0;
            while (i + 1 + run < s.size() && s[i + 1 + run] == '\n')
                run++;
            size_t breaks = 0;
            if (run >= min_breaks && i + 1 + run < s.size() && is_line_start(s[i + 1 + run]))
                breaks = run;
            else if (run >= min_breaks + 1)
                breaks = run - 1;
            if (breaks > 0) {
                out += s[i];
                out += ".\n";
                out += s[i + 1 + breaks];
                i += breaks + 2;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

// "[\n]{2,}" -> "\n"
std::string squeeze_breaks(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        out += s[i];
        if (s[i] == '\n' && i + 1 < s.size() && s[i + 1] == '\n') {
            while (i < s.size() && s[i] == '\n')
                i++;
        } else {
            i++;
        }
    }
    return out;
}

// "([^.])([\n]{1})" -> "$1 "
std::string join_lines(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '.' && i + 1 < s.size() && s[i + 1] == '\n') {
            out += s[i];
            out += ' ';
            i += 2;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// Leftmost match of "([\.?][ ]{1}).*" at or after `from`; npos when none.
size_t find_pto_seg(std::string_view s, size_t from)
{
    for (size_t i = from; i + 1 < s.size(); i++)
        if ((s[i] == '.' || s[i] == '?') && s[i + 1] == ' ')
            return i;
    return std::string_view::npos;
}

// Leftmost match of "(\.)[\s]*[\n]{1}" at or after `from`: a full stop followed by whitespace
// that contains a line break.
size_t find_pto_aparte(std::string_view s, size_t from)
{
    for (size_t i = from; i < s.size(); i++) {
        if (s[i] != '.')
            continue;
        for (size_t j = i + 1; j < s.size() && is_space(s[j]); j++)
            if (s[j] == '\n')
                return i;
    }
    return std::string_view::npos;
}

} // namespace

std::string tokenizer_split(std::string s)
{
    std::string guion = join_hyphenated(s);
    std::string mayus = mark_line_end(guion, is_upper_digit, 1);
    std::string e = mark_line_end(mayus, is_alnum, 2);
    std::string salto = squeeze_breaks(e);
    return join_lines(salto);
}

SentenceList tokenizer_regex(std::string s)
{
    constexpr size_t delimiter_length = 2; // ". " and ".\n"
    constexpr size_t npos = std::string_view::npos;
    const std::string_view text(s);
    SentenceList out;

    // A match that starts past the front stays the leftmost one after the front is cut, so each
    // pattern's next match is searched again only once the cut has passed it.
    size_t start = 0;
    size_t next_seg = find_pto_seg(text, 0);
    size_t next_aparte = find_pto_aparte(text, 0);
    while (start < text.size()) {
        if (next_seg != npos && next_seg < start)
            next_seg = find_pto_seg(text, start);
        if (next_aparte != npos && next_aparte < start)
            next_aparte = find_pto_aparte(text, start);
        const size_t len = text.size() - start;
        const size_t pos0 = next_seg == npos ? len : next_seg - start;
        const size_t pos1 = next_aparte == npos ? len : next_aparte - start;
        const size_t pos2 = text.back() == '.' ? len - 1 : len;
        if (pos0 == len && pos1 == len && pos2 == len)
            break;

        size_t cut;
        int32_t tag;
        if (pos0 < pos1 && pos0 < pos2) {
            cut = pos0 + delimiter_length;
            tag = 0;
        } else if (pos1 < pos2) {
            cut = pos1 + delimiter_length;
            tag = 1;
        } else {
            cut = pos2 + delimiter_length;
            tag = 1;
        }
        cut = std::min(cut, len);
        out.emplace_back(std::string(text.substr(start, cut)), tag);
        start += cut;
    }
    if (start < text.size())
        out.emplace_back(std::string(text.substr(start)), -1);
    return out;
}

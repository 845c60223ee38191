// Cleaning and cutting recognised text into tagged sentences. Reentrant.
//
// The rules are those of a handful of ECMAScript regular expressions over the UTF-8 bytes
// (ASCII classes only); they are matched here by hand-written scanners with exactly the same
// results, because the standard library's matcher recurses once per character and overflows the
// stack on long texts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Sentence tags: 0 ends with ". " or "? ", 1 ends a paragraph, -1 has no sentence end.
using SentenceList = std::vector<std::pair<std::string, int32_t>>;

// Rejoins hyphenated words, ends heading and paragraph lines with a full stop, joins wrapped lines.
std::string tokenizer_split(std::string s);
// Cuts `s` into sentences tagged by how they end.
SentenceList tokenizer_regex(std::string s);

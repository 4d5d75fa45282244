#pragma once
// Word picking over a text cut at a delimiter, used to take replies apart.
#include <cstdint>
#include <string>
#include <string_view>

// The Number-th field (from 1) of text cut at every delimiter; empty for
// Number 0 or less or beyond the last field. Nothing is trimmed.
std::string NthWord(std::string_view text, char delimiter, std::int32_t number);

// The 1-based position of the Number-th delimiter; the length + 1 when there
// are fewer, or when it is the last character. A Number of 0 or less counts
// no delimiter at all, so it also gives the length + 1 (1 for an empty text).
std::int32_t NthPos(std::string_view text, char delimiter, std::int32_t number);

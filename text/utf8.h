#pragma once

#include <cstddef>
#include <string_view>

namespace kavri {

// Why a character cannot be read by the tokenizer's reading of UTF-8.
enum class Utf8Fault { LeadingByte, Truncated, ContinuationByte };

// Byte length of the character starting at text[i] by the tokenizer's reading of UTF-8,
// or 0 with `fault` set when it is malformed. The checks run in this order: leading byte,
// bytes left, continuation bytes. Overlong forms and surrogates pass (the corpus reader's
// check of its files is the strict one). Shared by splitting, validation, training and the
// batch encoder, so that they all agree on what a character is.
inline std::size_t utf8_char_length(std::string_view text, std::size_t i, Utf8Fault& fault) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) return 1;
    std::size_t length;
    if ((lead & 0xE0) == 0xC0) length = 2;
    else if ((lead & 0xF0) == 0xE0) length = 3;
    else if ((lead & 0xF8) == 0xF0) length = 4;
    else {
        fault = Utf8Fault::LeadingByte;
        return 0;
    }
    if (text.size() - i < length) {
        fault = Utf8Fault::Truncated;
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
            fault = Utf8Fault::ContinuationByte;
            return 0;
        }
    }
    return length;
}

// The same when the reason does not matter: 0 for a malformed character.
inline std::size_t utf8_char_length(std::string_view text, std::size_t i) {
    Utf8Fault fault;
    return utf8_char_length(text, i, fault);
}

// Whether the whole text reads as characters.
inline bool utf8_valid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_char_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace kavri

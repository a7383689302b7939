// UTF-8 is the system's text; UTF-16 is what the Win32 calls take. These helpers convert between
// the two and apply the Unicode rules the system relies on (simple lower-case mapping, white
// space), from tables generated at build time out of the Unicode Character Database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qel {

// UTF-8 to UTF-16. A text holding a NUL cannot cross into a Win32 call and fails with
// "invalid argument". Bytes that are not valid UTF-8 become U+FFFD.
Result<std::u16string> utf8ToUtf16(std::string_view text);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD. Stops at nothing: cut at NUL first if the
// source is a fixed buffer.
std::string utf16ToUtf8(std::u16string_view text);

// The text up to (not including) its first NUL unit.
std::u16string_view untilNul(std::u16string_view text);

// Each character lower-cased by its simple one-to-one mapping (no locale, no context). Invalid
// UTF-8 bytes pass through unchanged.
std::string toLowerSimple(std::string_view text);
char32_t toLowerSimple(char32_t c);

// Whether `text`, read as UTF-16 and lower-cased character by character, equals `lowered` (valid
// UTF-8): the same answer as toLowerSimple(utf16ToUtf8(text)) == lowered, without building either.
bool equalsLowered(std::u16string_view text, std::string_view lowered);

// Leading and trailing Unicode white space removed.
std::string trimSpace(std::string_view text);
bool isSpace(char32_t c);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t c);

// Decodes one UTF-8 sequence at `text[pos]`. Answers the character and its length in bytes; an
// invalid or truncated sequence answers U+FFFD with length 1; a position at or past the end
// answers U+FFFD with length 0.
struct DecodedRune {
  char32_t rune;
  size_t length;
};
DecodedRune decodeUtf8(std::string_view text, size_t pos);
void appendUtf8(std::string& out, char32_t c);

}  // namespace qel

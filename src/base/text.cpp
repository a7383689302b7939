/*
 * Decodes, encodes and maps text one code point at a time, moving between UTF-8 and UTF-16. Each
 * decoder reports a character and the bytes or units it took, and the loops advance by that
 * length, which is at least one inside the text, so they end on malformed input too. Character
 * classes and lower-casing are binary searches over sorted tables. Nothing is kept between calls.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

namespace qel {
namespace {

// Every `stride`-th code point from `first` to `last` lower-cases to itself plus `delta`.
struct LowerRun {
  char32_t first;
  char32_t last;
  // Must not be zero: toLowerSimple takes a remainder by it.
  uint8_t stride;
  int32_t delta;
};

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "unicode_tables.inc"

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Finds the last range starting at or before c, then checks its inclusive end. This works only
// while the ranges are sorted by first and do not overlap.
template <size_t N>
bool inRanges(const CodeRange (&ranges)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  if (it == std::begin(ranges)) return false;
  return c <= std::prev(it)->last;
}

// A lone byte that could not start a valid sequence (as opposed to an encoded U+FFFD).
bool isInvalidByte(std::string_view text, size_t pos, const DecodedRune& d) {
  // A valid one-byte sequence is below 0x80 and an encoded U+FFFD takes three bytes, so length and
  // byte value together settle it. The caller must pass a pos inside the text.
  return d.length == 1 && static_cast<unsigned char>(text[pos]) >= 0x80;
}

// Expects a code point from decodeUtf8, so neither a surrogate nor above U+10FFFF; nothing is
// checked here. U+1F600 less 0x10000 is 0xF600, whose upper part 0x3D and low ten bits 0x200 give
// D83D DE00.
void appendUtf16(std::u16string& out, char32_t c) {
  if (c <= 0xFFFF) {
    out.push_back(static_cast<char16_t>(c));
    return;
  }
  c -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
}

}  // namespace

// Builds the character from the lead byte's payload and six bits per following byte: E2 82 AC goes
// 0x2, 0x82, 0x20AC. On failure only one byte is consumed, so a valid character after a broken
// sequence is still found.
DecodedRune decodeUtf8(std::string_view text, size_t pos) {
  if (pos >= text.size()) return {kReplacement, 0};
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  size_t length;
  char32_t rune;
  // The permitted range of the second byte excludes overlong forms, surrogates and code points
  // above U+10FFFF in one check.
  unsigned char secondMin = 0x80, secondMax = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    rune = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    rune = lead & 0x0F;
    if (lead == 0xE0) secondMin = 0xA0;
    // ED A0 80 would decode to the surrogate 0xD800, so the second byte stops at 0x9F.
    if (lead == 0xED) secondMax = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    rune = lead & 0x07;
    if (lead == 0xF0) secondMin = 0x90;
    if (lead == 0xF4) secondMax = 0x8F;
  } else {
    // Reached by stray continuation bytes, by C0 and C1, which could only start overlong forms,
    // and by F5 and above.
    return {kReplacement, 1};
  }
  // Written as a subtraction, which cannot wrap because pos is below the size here.
  if (text.size() - pos < length) return {kReplacement, 1};
  if (byte(1) < secondMin || byte(1) > secondMax) return {kReplacement, 1};
  for (size_t i = 1; i < length; ++i) {
    if (!isContinuation(byte(i))) return {kReplacement, 1};
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  return {rune, length};
}

void appendUtf8(std::string& out, char32_t c) {
  if (c > kMaxCodePoint || isSurrogate(c)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

Result<std::u16string> utf8ToUtf16(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Error::New("invalid argument");
  std::u16string out;
  // Enough for any input: a sequence never yields more units than it has bytes.
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const DecodedRune d = decodeUtf8(text, pos);
    appendUtf16(out, d.rune);
    pos += d.length;
  }
  return out;
}

namespace {

// The character at text[i] (a lone surrogate reads as U+FFFD, as utf16ToUtf8 makes it) and the
// units it takes.
std::pair<char32_t, size_t> decodeUtf16(std::u16string_view text, size_t i) {
  const char16_t unit = text[i];
  // The bounds check comes before text[i + 1], so a high surrogate ending the text counts as
  // unpaired.
  if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
    return {0x10000 + ((char32_t(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00), 2};
  }
  if (isHighSurrogate(unit) || isLowSurrogate(unit)) return {0xFFFD, 1};
  return {unit, 1};
}

}  // namespace

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto [c, units] = decodeUtf16(text, i);
    appendUtf8(out, c);
    i += units;
  }
  return out;
}

bool equalsLowered(std::u16string_view text, std::string_view lowered) {
  size_t i = 0;
  size_t pos = 0;
  while (i < text.size() && pos < lowered.size()) {
    const auto [c, units] = decodeUtf16(text, i);
    const DecodedRune expected = decodeUtf8(lowered, pos);
    if (toLowerSimple(c) != expected.rune) return false;
    i += units;
    pos += expected.length;
  }
  return i == text.size() && pos == lowered.size();
}

std::u16string_view untilNul(std::u16string_view text) {
  return text.substr(0, std::min(text.find(u'\0'), text.size()));
}

// A character between two mapped ones of a run stays as it is: with first 0x100 and stride 2,
// 0x102 is mapped and 0x103 is returned unchanged.
char32_t toLowerSimple(char32_t c) {
  auto it = std::upper_bound(std::begin(kLowerRanges), std::end(kLowerRanges), c,
                             [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (it == std::begin(kLowerRanges)) return c;
  const LowerRun& run = *std::prev(it);
  if (c > run.last || (c - run.first) % run.stride != 0) return c;
  // Signed 64-bit arithmetic lets a negative delta work on the unsigned character.
  return static_cast<char32_t>(static_cast<int64_t>(c) + run.delta);
}

std::string toLowerSimple(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const DecodedRune d = decodeUtf8(text, pos);
    if (isInvalidByte(text, pos, d)) {
      out.push_back(text[pos]);
    } else {
      appendUtf8(out, toLowerSimple(d.rune));
    }
    pos += d.length;
  }
  return out;
}

bool isSpace(char32_t c) { return inRanges(kSpaceRanges, c); }

bool isPrintable(char32_t c) { return inRanges(kPrintableRanges, c); }

std::string trimSpace(std::string_view text) {
  // The starting values are crossed, so a text of only white space leaves begin >= end and gives
  // an empty result. For " a " they become 1 and 2.
  size_t begin = text.size();
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    const DecodedRune d = decodeUtf8(text, pos);
    // An invalid byte decodes as U+FFFD, which is not white space, so it is kept.
    if (!isSpace(d.rune)) {
      begin = std::min(begin, pos);
      end = pos + d.length;
    }
    pos += d.length;
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

}  // namespace qel

#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

std::string hex(char32_t c) {
  char buf[16];
  snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

TEST(TextLower, SimpleMappingOfSingleCharacters) {
  struct Case {
    char32_t in, want;
  };
  const Case cases[] = {
      {U'A', U'a'},       {U'Z', U'z'},         {U'a', U'a'},
      {U'1', U'1'},       {U'-', U'-'},         {0x00C0, 0x00E0},  // À
      {0x00D7, 0x00D7},                      // ×, between two runs of capitals
      {0x0130, 0x0069},                      // İ: the simple mapping drops the dot
      {0x0131, 0x0131},                      // ı has no lower-case mapping
      {0x0100, 0x0101},   {0x0101, 0x0101},  // alternating pairs: the lower one stays
      {0x012E, 0x012F},   {0x0178, 0x00FF},  // Ÿ -> ÿ
      {0x03A3, 0x03C3},                      // Σ -> σ, never the final form
      {0x0391, 0x03B1},   {0x03C3, 0x03C3},     {0x0401, 0x0451},  // Ё
      {0x0414, 0x0434},                                            // Д
      {0x10400, 0x10428},                                          // Deseret
      {0x10427, 0x1044F}, {0x10428, 0x10428},   {0x212A, 0x006B},  // Kelvin sign
      {0x1E9E, 0x00DF},                                            // capital sharp s
      {0xFF21, 0xFF41},                                            // fullwidth A
      {0xFFFD, 0xFFFD},   {0x10FFFF, 0x10FFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.in));
    EXPECT_EQ(hex(toLowerSimple(c.in)), hex(c.want));
  }
}

TEST(TextLower, Strings) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"QEL-ASSISTANT.EXE", "qel-assistant.exe"},
      {"\xC4\xB0NSTALL", "install"},                             // İNSTALL, one-to-one
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ -> σασ
      {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},  // ПРИ -> при
      {"\xF0\x90\x90\x80x", "\xF0\x90\x90\xA8x"},                // Deseret 𐐀
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},  // invalid bytes pass through unchanged
      {"\xE4\xB8"
       "A",
       "\xE4\xB8"
       "a"},                             // a truncated sequence too
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // an encoded U+FFFD stays itself
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(toLowerSimple(c.in), c.want);
  }
}

TEST(TextSpace, WhiteSpaceProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t{0x85}, char32_t{0xA0},
                     char32_t{0x1680}, char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028},
                     char32_t{0x2029}, char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}}) {
    SCOPED_TRACE(hex(c));
    EXPECT_TRUE(isSpace(c));
  }
  // Zero-width space and the byte-order mark look blank but are not white space.
  for (char32_t c : {U'a', U'\0', char32_t{0x1C}, char32_t{0x200B}, char32_t{0xFEFF},
                     char32_t{0x180E}, char32_t{0xFFFD}, char32_t{0x10FFFF}}) {
    SCOPED_TRACE(hex(c));
    EXPECT_FALSE(isSpace(c));
  }
}

TEST(TextSpace, Trim) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  abc  ", "abc"},
      {"\t\r\n\"C:\\a b\\x.exe\" \"%1\"\r\n", "\"C:\\a b\\x.exe\" \"%1\""},
      {"\xE3\x80\x80"
       "abc\xE2\x80\xA8",
       "abc"},  // U+3000 ... U+2028
      {"\xC2\xA0"
       "a b\xC2\x85",
       "a b"},  // U+00A0 ... U+0085, inner space kept
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},               // U+200B is not trimmed
      {" \xFF ", "\xFF"},  // an invalid byte is content
      {"   ", ""},
      {"\xE3\x80\x80", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

TEST(TextPrintable, Categories) {
  // Letters, marks, numbers, punctuation and symbols, including code points that the database
  // lists only as the ends of a range (CJK, Hangul).
  for (char32_t c : {U' ', U'a', U'~', char32_t{0x0301}, char32_t{0x00B2}, char32_t{0x20AC},
                     char32_t{0x4E00}, char32_t{0x4E2D}, char32_t{0x9FFF}, char32_t{0xAC01},
                     char32_t{0x1F600}, char32_t{0x10400}, char32_t{0x20001}}) {
    SCOPED_TRACE(hex(c));
    EXPECT_TRUE(isPrintable(c));
  }
  // Controls, separators other than U+0020, format characters, surrogates, private use and
  // unassigned code points.
  for (char32_t c : {U'\0', U'\t', char32_t{0x7F}, char32_t{0x85}, char32_t{0xA0}, char32_t{0x200B},
                     char32_t{0x2028}, char32_t{0x3000}, char32_t{0xFEFF}, char32_t{0xD800},
                     char32_t{0xE000}, char32_t{0x0378}, char32_t{0xFFFF}, char32_t{0x10FFFF}}) {
    SCOPED_TRACE(hex(c));
    EXPECT_FALSE(isPrintable(c));
  }
}

TEST(TextUtf8, Decode) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t length;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      // Overlong forms.
      {"\xC0\x80", 0xFFFD, 1},
      {"\xC1\xBF", 0xFFFD, 1},
      {"\xE0\x9F\xBF", 0xFFFD, 1},
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1},
      // Surrogates and code points above U+10FFFF.
      {"\xED\xA0\x80", 0xFFFD, 1},
      {"\xED\xBF\xBF", 0xFFFD, 1},
      {"\xF4\x90\x80\x80", 0xFFFD, 1},
      {"\xF5\x80\x80\x80", 0xFFFD, 1},
      {"\xFF", 0xFFFD, 1},
      // Stray continuation, truncated and interrupted sequences.
      {"\x80", 0xFFFD, 1},
      {"\xE4\xB8", 0xFFFD, 1},
      {"\xF0\x90\x80", 0xFFFD, 1},
      {"\xE4\x41\xAD", 0xFFFD, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const DecodedRune d = decodeUtf8(c.in, 0);
    EXPECT_EQ(hex(d.rune), hex(c.rune));
    EXPECT_EQ(d.length, c.length);
  }
  const DecodedRune mid = decodeUtf8("x\xE4\xB8\xADy", 1);
  EXPECT_EQ(mid.rune, char32_t{0x4E2D});
  EXPECT_EQ(mid.length, 3u);
}

TEST(TextUtf8, AppendReplacesWhatCannotBeEncoded) {
  std::string out;
  appendUtf8(out, U'a');
  appendUtf8(out, 0x4E2D);
  appendUtf8(out, 0x10428);
  appendUtf8(out, 0xD800);
  appendUtf8(out, 0x110000);
  EXPECT_EQ(out, "a\xE4\xB8\xAD\xF0\x90\x90\xA8\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextUtf16, FromUtf8) {
  auto r = utf8ToUtf16("a\xC3\xA9\xE4\xB8\xAD\xF0\x90\x90\x80");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, (std::u16string{u'a', 0x00E9, 0x4E2D, 0xD801, 0xDC00}));

  // Every byte that does not belong to a valid sequence becomes one U+FFFD.
  r = utf8ToUtf16(
      "\xE4\xB8"
      "a\xFF\xED\xA0\x80");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, (std::u16string{0xFFFD, 0xFFFD, u'a', 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}));

  r = utf8ToUtf16("");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value.empty());
}

TEST(TextUtf16, NulCannotCross) {
  for (std::string in : {std::string("a\0b", 3), std::string("\0", 1), std::string("ab\0", 3)}) {
    SCOPED_TRACE(in.size());
    const auto r = utf8ToUtf16(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.message(), "invalid argument");
  }
}

TEST(TextUtf16, ToUtf8) {
  struct Case {
    std::u16string in;
    std::string want;
  };
  const Case cases[] = {
      {u"abc", "abc"},
      {{0x4E2D, 0xD801, 0xDC00}, "\xE4\xB8\xAD\xF0\x90\x90\x80"},
      {{0xD801}, "\xEF\xBF\xBD"},                      // lone high at the end
      {{0xD801, u'x'}, "\xEF\xBF\xBDx"},               // high followed by no low
      {{0xDC00, 0xD801}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // reversed pair
      {{0xD801, 0xD801, 0xDC00}, "\xEF\xBF\xBD\xF0\x90\x90\x80"},
      {{u'a', 0, u'b'}, std::string("a\0b", 3)},  // no cut at NUL here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(utf16ToUtf8(c.in), c.want);
  }
}

// The process table's names are compared this way: the answer must be the one the two-step
// conversion (to UTF-8, then lower case) would give.
TEST(TextUtf16, EqualsLowered) {
  struct Case {
    std::u16string text;
    std::string lowered;
    bool want;
  };
  const Case cases[] = {
      {u"QEL-Assistant.EXE", "qel-assistant.exe", true},
      {u"qel-assistant.exe", "qel-assistant.exe", true},
      {u"\u212Aey.exe", "key.exe", true},  // KELVIN SIGN lowers to k
      {u"\u0130.exe", "i.exe", true},      // capital I with dot lowers to plain i
      {u"\u00C9t\u00C9", "\u00E9t\u00E9", true},
      {{0xD801, 0xDC00}, "\U00010428", true},  // DESERET CAPITAL LONG I, a pair
      {{0xD801, u'a'}, "\uFFFDa", true},       // a lone surrogate reads as U+FFFD
      {u"qel-assistant.ex", "qel-assistant.exe", false},
      {u"qel-assistant.exe.", "qel-assistant.exe", false},
      {u"", "", true},
      {u"", "a", false},
      {u"a", "", false},
      {u"qel-assistant.exe", "QEL-assistant.exe", false},  // the right side is lower already
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lowered);
    EXPECT_EQ(equalsLowered(c.text, c.lowered), c.want);
    EXPECT_EQ(toLowerSimple(utf16ToUtf8(c.text)) == c.lowered, c.want);
  }
}

TEST(TextUtf16, UntilNul) {
  EXPECT_EQ(untilNul(std::u16string_view(u"ab\0cd", 5)), u"ab");
  EXPECT_EQ(untilNul(std::u16string_view(u"\0cd", 3)), u"");
  EXPECT_EQ(untilNul(u"abc"), u"abc");
  EXPECT_EQ(untilNul(u""), u"");
}

}  // namespace
}  // namespace qel

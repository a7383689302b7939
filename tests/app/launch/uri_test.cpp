#include "app/launch/uri.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace qel {
namespace {

using std::string_literals::operator""s;

constexpr std::string_view kRefused = "invalid url: only http/https allowed";

// ---- Launch target: the request-URI rules and the encoding, end to end ----

struct TargetCase {
  std::string address;
  const char* target;  // nullptr: refused
};

TEST(LaunchTarget, AcceptsOnlyWellFormedHttpAddressesAndEncodesThemAsReceived) {
  const TargetCase cases[] = {
      {"", "qel-assistant://open"},
      {"https://example.com/a?b=c",
       "qel-assistant://open?url=https%3A%2F%2Fexample.com%2Fa%3Fb%3Dc"},
      {"HTTPS://Example.COM/X", "qel-assistant://open?url=HTTPS%3A%2F%2FExample.COM%2FX"},
      {"HtTp://h", "qel-assistant://open?url=HtTp%3A%2F%2Fh"},
      // Space and '&' in path and query: encoded, not refused.
      {"http://h/a b&c?d e&f", "qel-assistant://open?url=http%3A%2F%2Fh%2Fa+b%26c%3Fd+e%26f"},
      {"http://h/-_.~", "qel-assistant://open?url=http%3A%2F%2Fh%2F-_.~"},
      {"http://h/\"'<>", "qel-assistant://open?url=http%3A%2F%2Fh%2F%22%27%3C%3E"},
      // Non-ASCII bytes are encoded byte by byte.
      {"http://h/\xC3\xA9", "qel-assistant://open?url=http%3A%2F%2Fh%2F%C3%A9"},
      // A '#' is kept: a request URI has no fragment to strip.
      {"http://h/p#frag", "qel-assistant://open?url=http%3A%2F%2Fh%2Fp%23frag"},
      // Existing escapes are encoded again, as received.
      {"http://h/%41%2f", "qel-assistant://open?url=http%3A%2F%2Fh%2F%2541%252f"},
      {"http://h/x?%zz", "qel-assistant://open?url=http%3A%2F%2Fh%2Fx%3F%25zz"},
      {"http://user:pa%20ss@h/", "qel-assistant://open?url=http%3A%2F%2Fuser%3Apa%2520ss%40h%2F"},
      {"http://[::1]:8080/", "qel-assistant://open?url=http%3A%2F%2F%5B%3A%3A1%5D%3A8080%2F"},
      {"http://h:/", "qel-assistant://open?url=http%3A%2F%2Fh%3A%2F"},
      {"http://", "qel-assistant://open?url=http%3A%2F%2F"},
      {"http:///x", "qel-assistant://open?url=http%3A%2F%2F%2Fx"},
      // An opaque address with an http scheme passes both checks.
      {"http:foo", "qel-assistant://open?url=http%3Afoo"},
      {"javascript:alert(1)", nullptr},
      {"JavaScript://h/%0Aalert(1)", nullptr},
      {"file:///C:/Windows/win.ini", nullptr},
      {"ftp://h/x", nullptr},
      {"mailto:a@b", nullptr},
      {"/relative", nullptr},
      {"h/x", nullptr},
      {"*", nullptr},
      {":http://h", nullptr},
      {"http://h o/", nullptr},
      {"http://h/%zz", nullptr},
      {"http://h/%4", nullptr},
      {"http://h/\x01", nullptr},
      {"http://h/\x7F", nullptr},
      {"http://h/x?\t", nullptr},
      {"http://a:1:2/", nullptr},
      {"http://h:80x/", nullptr},
      {"http://[::1/", nullptr},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.address);
    Result<std::string> r = launchTargetFor(c.address);
    if (c.target == nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error.message(), kRefused);
    } else {
      ASSERT_TRUE(r.ok()) << r.error.message();
      EXPECT_EQ(r.value, c.target);
    }
  }
}

// The bound is on the whole target, "qel-assistant://open?url=" (25 characters) included, after
// encoding: each case sits on one side of it.
TEST(LaunchTarget, TargetsLongerThanTheBoundAreRefused) {
  constexpr size_t kPrefix = 25;                  // "qel-assistant://open?url="
  const std::string host = "https://a.example/";  // 26 characters once encoded
  const size_t room = maxLaunchTargetLength - kPrefix - 26;
  const std::string tooLong = "invalid url: too long (max 960 characters in the app link)";
  struct LengthCase {
    std::string name;
    std::string address;
    bool accepted;
  } cases[] = {
      {"plain, at the bound", host + std::string(room, 'a'), true},
      {"plain, one over", host + std::string(room + 1, 'a'), false},
      // A space is one character encoded; a reserved byte is three; a two-byte letter is six.
      {"spaces, at the bound", host + std::string(room, ' '), true},
      {"spaces, one over", host + std::string(room + 1, ' '), false},
      {"slashes, at the bound", host + std::string(room / 3, '/') + std::string(room % 3, 'a'),
       true},
      {"slashes, one over", host + std::string(room / 3, '/') + std::string(room % 3 + 1, 'a'),
       false},
      {"short raw text, over once encoded", host + std::string(room / 3 + 1, '/'), false},
      {"letters of two bytes, over once encoded",
       host +
           [&] {
             std::string s;
             for (size_t i = 0; i < room / 6 + 1; ++i) s += "\xc3\xa9";
             return s;
           }(),
       false},
      {"far over", host + std::string(65000, 'a'), false},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = launchTargetFor(c.address);
    if (c.accepted) {
      ASSERT_TRUE(r.ok()) << r.error.message();
      EXPECT_EQ(r.value, "qel-assistant://open?url=" + queryEscape(c.address));
      EXPECT_EQ(r.value.size(), maxLaunchTargetLength);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error.message(), tooLong);
    }
  }
  // A refused scheme is refused as such, whatever its length.
  Result<std::string> r = launchTargetFor("javascript:" + std::string(5000, 'a'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.message(), kRefused);
}

// ---- Request URI: each rule on its own, with the scheme that comes out ----

struct UriCase {
  std::string text;
  std::optional<std::string> scheme;  // nothing: invalid
};

void expectSchemes(const UriCase* begin, const UriCase* end) {
  for (const UriCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(testing::PrintToString(c->text));
    EXPECT_EQ(requestURIScheme(c->text), c->scheme);
  }
}

const std::optional<std::string> kInvalid;

TEST(UriScheme, SchemeOrAbsolutePathIsRequired) {
  const UriCase cases[] = {
      {"HTTP://h", "http"},    {"a+b-c.d:x", "a+b-c.d"}, {"/x", ""},
      {"//h/x", ""},  // no scheme: this is a path, not an authority
      {"/%zz", kInvalid},      {"", kInvalid},           {"x", kInvalid},
      {"1http://h", kInvalid},                           // a scheme begins with a letter
      {"+x:y", kInvalid},      {"ht tp://h", kInvalid},  // no scheme, and not a path
      {"ht_tp://h", kInvalid}, {":x", kInvalid},         {"://h", kInvalid},
      {"?q=1", kInvalid},      {"*", kInvalid},
  };
  expectSchemes(std::begin(cases), std::end(cases));
}

TEST(UriScheme, OpaqueAddressesAreNotExamined) {
  const UriCase cases[] = {
      {"http:", "http"},      {"http:foo", "http"},    {"http:%zz", "http"},
      {"http: x", "http"},    {"http:?/%zz", "http"},  {"javascript:alert(1)", "javascript"},
      {"mailto:x", "mailto"}, {"http:/%zz", kInvalid},  // a path after all
  };
  expectSchemes(std::begin(cases), std::end(cases));
}

TEST(UriScheme, ControlBytesAnywhereAreRefused) {
  for (int b = 0; b < 0x20; ++b) {
    std::string byte(1, static_cast<char>(b));
    for (const std::string& text :
         {"http://h/" + byte, "http://h/?q=" + byte, byte + "http://h", "http:x" + byte}) {
      SCOPED_TRACE(testing::PrintToString(text));
      EXPECT_FALSE(isValidRequestURI(text));
    }
  }
  EXPECT_FALSE(isValidRequestURI("http://h/?\x7F"));
  EXPECT_FALSE(isValidRequestURI("http://h/\0"s));
  EXPECT_TRUE(isValidRequestURI("http://h/\x80\xFF"));
}

TEST(UriScheme, PathEscapesAreCheckedUpToTheQuery) {
  const UriCase cases[] = {
      {"http://h/%41%aF", "http"},  {"http://h/a%", kInvalid},
      {"http://h/a%4", kInvalid},   {"http://h/a%4g", kInvalid},
      {"http://h/%%41", kInvalid},  {"http://h/a?%", "http"},
      {"http://h/a?b%zz", "http"},  {"http://h/a#%zz", kInvalid},  // '#' does not end the path
      {"http://h/a?b#%zz", "http"}, {"http://h/a b", "http"},
      {"http://h?%zz", "http"},  // the query ends the authority too
  };
  expectSchemes(std::begin(cases), std::end(cases));
}

TEST(UriScheme, UserInformation) {
  const UriCase cases[] = {
      {"http://user@h/", "http"},
      {"http://user:pass@h/", "http"},
      {"http://a-._~!$&'()*+,;=:b@h/", "http"},
      {"http://us%41r@h/", "http"},
      {"http://@h/", "http"},
      {"http://a@b@h/", "http"},  // the host follows the last '@'
      {"http://us%zr@h/", kInvalid},
      {"http://us%4@h/", kInvalid},
      {"http://us er@h/", kInvalid},
      {"http://us/er@h/", "http"},  // '/' ends the authority: host "us", path "/er@h/"
      {"http://us[er@h/", kInvalid},
      {"http://\xC3\xA9@h/", kInvalid},
      {"http://u\"@h/", kInvalid},
      {"http://user@h o/", kInvalid},
  };
  expectSchemes(std::begin(cases), std::end(cases));
}

TEST(UriScheme, HostNames) {
  const UriCase cases[] = {
      {"http://example.com", "http"},
      {"http://a-b_c~d.e!$&'()*+,;=/", "http"},
      {"http://b\xC3\xBC"
       "cher.de/",
       "http"},                            // raw non-ASCII name
      {"http://b%C3%BCcher.de/", "http"},  // escaped non-ASCII
      {"http://a%25b/", "http"},
      {"http://a%41/", kInvalid},  // escaped ASCII is not allowed in a host
      {"http://a%zz/", kInvalid},
      {"http://a%C/", kInvalid},
      {"http://h o/", kInvalid},
      {"http://h\"/", kInvalid},
      {"http://h</", kInvalid},
      {"http://h>/", kInvalid},
      {"http://h#x", kInvalid},
      {"http://h\\x/", kInvalid},
      {"http://h^/", kInvalid},
      {"http://a]b/", kInvalid},
      {"http://a[b]/", kInvalid},
  };
  expectSchemes(std::begin(cases), std::end(cases));
}

TEST(UriScheme, Ports) {
  const UriCase cases[] = {
      {"http://h:8080/", "http"},
      {"http://h:/", "http"},
      {"http://h:", "http"},
      {"http://:80/", "http"},
      {"http://h:65536/", "http"},  // digits only: the range is not
                                    // this check's business
      {"http://h:8o/", kInvalid},
      {"http://h:-1/", kInvalid},
      {"http://h: 80/", kInvalid},
      {"http://a:1:2/", kInvalid},
      {"HTTPS://a:1:2/", kInvalid},
      {"http://a::1/", kInvalid},
      {"http://::1/", kInvalid},
      {"ws://a:1:2/", "ws"},      // only http and https forbid a second
                                  // ':'
      {"ws://a:1:x/", kInvalid},  // the last ':' still starts a port
  };
  expectSchemes(std::begin(cases), std::end(cases));
}

TEST(UriScheme, BracketedLiterals) {
  const UriCase cases[] = {
      {"http://[::1]/", "http"},
      {"http://[::1]:8080/", "http"},
      {"http://[::1]:/", "http"},
      {"http://[::]/", "http"},
      {"http://[1:2:3:4:5:6:7:8]/", "http"},
      {"http://[2001:DB8::a:b]/", "http"},
      {"http://[::ffff:192.0.2.1]/", "http"},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", "http"},
      {"http://[fe80::1%25eth0]:80/", "http"},
      {"http://[fe80::1%25en%300]/", "http"},
      {"http://u@[::1]/", "http"},
      {"http://[::1]?q", "http"},
      {"http://[::1/", kInvalid},
      {"http://[bad/", kInvalid},
      {"http://[bad]/", kInvalid},
      {"http://[]/", kInvalid},
      {"http://[:::1]/", kInvalid},
      {"http://[1::2::3]/", kInvalid},
      {"http://[1:2:3:4:5:6:7]/", kInvalid},
      {"http://[1:2:3:4:5:6:7:8:9]/", kInvalid},
      {"http://[1:2:3:4::5:6:7:8]/", kInvalid},
      {"http://[12345::]/", kInvalid},
      {"http://[::1.2.3]/", kInvalid},
      {"http://[::1.2.3.256]/", kInvalid},
      {"http://[1.2.3.4::]/", kInvalid},
      {"http://[::1 ]/", kInvalid},
      {"http://[fe80::1%eth0]/", kInvalid},  // a zone is introduced by "%25"
      {"http://[fe80::1%25]/", kInvalid},
      {"http://[fe80::1%25e th]/", kInvalid},
      {"http://[fe80::1%25e%zz]/", kInvalid},
      {"http://[::1]x/", kInvalid},
      {"http://[::1]:80:90/", kInvalid},
      {"http://[::1]:8o/", kInvalid},
      {"http://x[::1]/", kInvalid},
  };
  expectSchemes(std::begin(cases), std::end(cases));
}

TEST(UriScheme, EmptyAuthorityIsAccepted) {
  const UriCase cases[] = {
      {"http://", "http"},        {"http:///", "http"},  {"http:///x/%41", "http"},
      {"http:///x/%4", kInvalid}, {"http://?x", "http"},
  };
  expectSchemes(std::begin(cases), std::end(cases));
}

// ---- Query-component encoding ----

TEST(LaunchTargetEncoding, EveryByteOutsideTheUnreservedSetIsEscapedUpperCase) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string encoded = queryEscape(all);
  std::string expected;
  const char* hex = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      expected += c;
    } else if (c == ' ') {
      expected += '+';
    } else {
      expected += {'%', hex[b >> 4], hex[b & 15]};
    }
  }
  EXPECT_EQ(encoded, expected);
  EXPECT_EQ(queryEscape("a+b c%"), "a%2Bb+c%25");
  EXPECT_EQ(queryEscape(""), "");
}

// ---- Form decoding ----

TEST(FormDecoder, FirstMatchingPieceWins) {
  struct Case {
    std::string query;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"url=http://a", "http://a"},
      {"url=http://a&url=http://b", "http://a"},
      {"x=1&url=b", "b"},
      {"url", ""},  // no '=' gives an empty value
      {"url=", ""},
      {"url=a=b", "a=b"},       // split at the first '='
      {"URL=a", std::nullopt},  // names are compared exactly
      {"urlx=a", std::nullopt},
      {"", std::nullopt},
      {"&&url=a&&", "a"},  // empty pieces are skipped
      {"u%72l=x", "x"},    // the name is decoded too
      {"u+rl=x&u rl=y", std::nullopt},
      {"url=a+b", "a b"},
      {"url=a%2Bb", "a+b"},
      {"url=%e4%B8%AD", "\xE4\xB8\xAD"},
      {"url=%00", "\0"s},
      {"url=a%26b%3Dc", "a&b=c"},
      {"url=a#b", "a#b"},
      // Pieces the rules drop; the pieces around them are still read.
      {"url=a;b", std::nullopt},
      {"url=a;b&url=c", "c"},
      {"x=1;y=2&url=c", "c"},
      {"url=%3B&x", ";"},  // an escaped ';' is no raw ';'
      {"url=%zz&url=c", "c"},
      {"url=%4&url=c", "c"},
      {"url=a%&url=c", "c"},
      {"u%zzrl=a&url=c", "c"},  // a bad escape in the name drops the piece too
      {"url=%%41", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.query));
    EXPECT_EQ(firstQueryValue(c.query, "url"), c.value);
  }
}

TEST(FormDecoder, AQueryWithTooManyPiecesIsNotReadAtAll) {
  auto queryWithPieces = [](size_t pieces) {
    std::string q = "url=first";
    for (size_t i = 1; i < pieces; ++i) q += "&x";
    return q;
  };
  EXPECT_EQ(firstQueryValue(queryWithPieces(maxQueryPieces), "url"), "first");
  EXPECT_EQ(firstQueryValue(queryWithPieces(maxQueryPieces + 1), "url"), std::nullopt);
  // Empty pieces count as pieces.
  EXPECT_EQ(firstQueryValue("url=a" + std::string(maxQueryPieces - 1, '&'), "url"), "a");
  EXPECT_EQ(firstQueryValue("url=a" + std::string(maxQueryPieces, '&'), "url"), std::nullopt);
}

// The decoder and the target builder together, as the launch endpoint uses them.
TEST(FormDecoder, DroppedParameterMeansNoAddress) {
  std::optional<std::string> url = firstQueryValue("url=http://h/a;b", "url");
  Result<std::string> target = launchTargetFor(url.value_or(""));
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(target.value, "qel-assistant://open");

  url = firstQueryValue("url=http%3A%2F%2Fh%2Fa+b%26c", "url");
  target = launchTargetFor(url.value_or(""));
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(target.value, "qel-assistant://open?url=http%3A%2F%2Fh%2Fa+b%26c");
}

}  // namespace
}  // namespace qel

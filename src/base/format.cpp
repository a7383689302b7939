/*
 * Expands placeholders into text and writes quoted, escaped forms of strings. The formatter walks
 * the format once, handing each placeholder the next argument in order; a mismatch leaves a marker
 * in the text and formatting goes on. An error given to %w is also handed back beside the text,
 * which lets the caller chain it as a cause.
 */
#include "base/format.hpp"

#include <cstdio>

#include "base/text.hpp"

namespace qel {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void appendHexEscape(std::string& out, char kind, uint32_t value, int digits) {
  out += '\\';
  out += kind;
  // Takes the highest hex digit first, keeping leading zeros: 0x7 with two digits shifts by 4,
  // then 0, and gives 07.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kLowerHex[(value >> shift) & 0xF];
}

void appendDecimal(std::string& out, const FormatArg& arg) {
  if (arg.kind() == FormatArg::Kind::Signed) {
    out += std::to_string(arg.asSigned());
  } else {
    out += std::to_string(arg.asUnsigned());
  }
}

bool isInteger(const FormatArg& arg) {
  return arg.kind() == FormatArg::Kind::Signed || arg.kind() == FormatArg::Kind::Unsigned;
}

// Writes one argument for the verb; answers false when the kinds do not fit.
bool appendArg(std::string& out, char verb, const FormatArg& arg, Error& cause) {
  switch (verb) {
    case 's':
      if (arg.kind() != FormatArg::Kind::Text) return false;
      out += arg.text();
      return true;
    case 'd':
      if (!isInteger(arg)) return false;
      appendDecimal(out, arg);
      return true;
    case 'q':
      if (arg.kind() != FormatArg::Kind::Text) return false;
      out += quote(arg.text());
      return true;
    case 'w':
      if (arg.kind() != FormatArg::Kind::Err) return false;
      // A later %w in the same format replaces this cause, and an error that is none leaves it
      // none.
      cause = arg.error();
      out += arg.error() ? arg.error().message() : "<nil>";
      return true;
    case 'v':
      if (arg.kind() == FormatArg::Kind::Text) {
        out += arg.text();
      } else if (isInteger(arg)) {
        appendDecimal(out, arg);
      } else {
        out += arg.error() ? arg.error().message() : "<nil>";
      }
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t pos = 0; pos < text.size();) {
    DecodedRune d = decodeUtf8(text, pos);
    // A replacement character really present in the text takes three bytes, so a length of 1 marks
    // a byte that did not decode. That byte is escaped by its own value, which keeps it readable
    // in the output.
    const bool invalidByte =
        d.rune == 0xFFFD && d.length == 1 && static_cast<unsigned char>(text[pos]) >= 0x80;
    if (invalidByte) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(text[pos]), 2);
      pos += 1;
      continue;
    }
    const char32_t c = d.rune;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          appendHexEscape(out, 'x', c, 2);
        } else if (isPrintable(c)) {
          // Copies the original bytes of the character, so nothing needs encoding again.
          out.append(text.substr(pos, d.length));
        } else if (c < 0x10000) {
          appendHexEscape(out, 'u', c, 4);
        } else {
          appendHexEscape(out, 'U', c, 8);
        }
    }
    pos += d.length;
  }
  out += '"';
  return out;
}

Formatted formatArgs(std::string_view format, std::initializer_list<FormatArg> args) {
  Formatted result;
  std::string& out = result.text;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    const char ch = format[i];
    // A percent sign that ends the format has no verb after it and is written as it stands.
    if (ch != '%' || i + 1 == format.size()) {
      out += ch;
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // A mismatched argument is still used up, which keeps later placeholders matched to their own:
    // "%d %s" with the texts a and b gives "%!d(BAD) b". An unknown verb uses one up too.
    // Arguments left over at the end are ignored.
    if (!appendArg(out, verb, *next, result.cause)) {
      out += "%!";
      out += verb;
      out += "(BAD)";
    }
    ++next;
  }
  return result;
}

}  // namespace qel

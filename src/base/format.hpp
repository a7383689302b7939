// Message formatting with the placeholders used throughout the system's log lines and errors:
//   %s  a text            %d  a decimal integer        %v  default text of a value (an error's
//   %q  a quoted text     %w  like %v for an error, which also becomes the cause     message)
//   %%  a literal percent sign
// Arguments are typed, so a mismatch can never read the wrong memory; a placeholder without an
// argument, or of the wrong kind, is written as "%!x(MISSING)" / "%!x(BAD)" so that the mistake
// shows in the output instead of crashing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"

namespace qel {

class FormatArg {
 public:
  enum class Kind { Text, Signed, Unsigned, Err };

  FormatArg(std::string_view s) : kind_(Kind::Text), text_(s) {}    // NOLINT
  FormatArg(const std::string& s) : kind_(Kind::Text), text_(s) {}  // NOLINT
  FormatArg(const char* s) : kind_(Kind::Text), text_(s) {}         // NOLINT
  FormatArg(const Error& e) : kind_(Kind::Err), error_(&e) {}       // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
  FormatArg(T v) : kind_(Kind::Signed), signed_(v) {}  // NOLINT
  template <class T,
            std::enable_if_t<
                std::is_integral_v<T> && !std::is_signed_v<T> && !std::is_same_v<T, bool>, int> = 0>
  FormatArg(T v) : kind_(Kind::Unsigned), unsigned_(v) {}  // NOLINT

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t asSigned() const { return signed_; }
  uint64_t asUnsigned() const { return unsigned_; }
  const Error& error() const { return *error_; }

 private:
  Kind kind_;
  std::string_view text_;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  const Error* error_ = nullptr;
};

struct Formatted {
  std::string text;
  Error cause;  // set by %w
};

Formatted formatArgs(std::string_view format, std::initializer_list<FormatArg> args);

// The text in double quotes, with \" \\ \a \b \f \n \r \t \v escapes, \xNN for control bytes and
// bytes that are not valid UTF-8, and \uNNNN / \UNNNNNNNN for characters that are not printable.
std::string quote(std::string_view text);

template <class... Args>
std::string strformat(std::string_view format, const Args&... args) {
  return formatArgs(format, {FormatArg(args)...}).text;
}

// An error whose message is the formatted text; a %w argument becomes its cause.
template <class... Args>
Error errorf(std::string_view format, const Args&... args) {
  Formatted f = formatArgs(format, {FormatArg(args)...});
  if (f.cause) return Error::Wrap(std::move(f.text), std::move(f.cause));
  return Error::New(std::move(f.text));
}

}  // namespace qel

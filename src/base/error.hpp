// Error values that keep their cause.
//
// An Error is either "none" (default-constructed, false in a boolean context) or a message with
// an optional system code (a Win32 or socket error number) and an optional cause. Wrapping keeps
// the cause reachable, so a caller can ask whether a given system code sits anywhere in the chain
// (for example 10048, address in use, or 1056, service already running) after any number of
// wraps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace qel {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A plain error with no code and no cause.
  static Error New(std::string message);
  // An error reported by the operating system: `message` is the system's text for `code`.
  static Error System(uint32_t code, std::string message);
  // `message` already embeds the cause's message (see errorf's %w); `cause` stays reachable.
  static Error Wrap(std::string message, Error cause);

  explicit operator bool() const { return rep_ != nullptr; }

  // The full message; empty for no error.
  const std::string& message() const;
  // This link's own system code, if it has one.
  std::optional<uint32_t> code() const;
  // The wrapped cause (none when there is no cause).
  Error cause() const;
  // The first system code found walking from this error down its causes.
  std::optional<uint32_t> firstSystemCode() const;
  // True when `code` is the system code of this error or of any cause in its chain.
  bool hasCode(uint32_t code) const;

 private:
  struct Rep {
    std::string message;
    std::optional<uint32_t> code;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or an error. `value` is meaningful only when `error` is none.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error error;

  Result() = default;
  Result(T v) : value(std::move(v)) {}      // NOLINT: implicit on purpose
  Result(Error e) : error(std::move(e)) {}  // NOLINT: implicit on purpose
  bool ok() const { return !error; }
};

}  // namespace qel

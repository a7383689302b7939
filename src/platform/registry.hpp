// Registry reads.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"

namespace qel {

// Users is HKEY_USERS, whose subkeys are the loaded hives of signed-in users by SID.
enum class RegRoot { CurrentUser, LocalMachine, Users };

class Registry {
 public:
  // The default value of root\subkey as read into a 1024-unit buffer (the units the read
  // returned, which may include a terminating NUL). Nothing when the key or the value does not
  // exist; an error when either cannot be read (a value longer than the buffer included).
  virtual Result<std::optional<std::u16string>> regQueryDefaultRaw(
      RegRoot root, const std::u16string& subkey) = 0;

 protected:
  ~Registry() = default;
};

}  // namespace qel

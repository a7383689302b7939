// Registry reads, and the few values the service commands keep under the service's own key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace qel {

// Users is HKEY_USERS, whose subkeys are the loaded hives of signed-in users by SID.
enum class RegRoot { CurrentUser, LocalMachine, Users };

// A registry value as stored: its type (REG_DWORD is 4, REG_MULTI_SZ 7) and its data bytes.
struct RegValue {
  uint32_t type = 0;
  std::string data;
  bool operator==(const RegValue&) const = default;
};
using RegValues = std::map<std::u16string, RegValue>;

class Registry {
 public:
  // The default value of root\subkey as read into a 1024-unit buffer (the units the read
  // returned, which may include a terminating NUL). Nothing when the key or the value does not
  // exist; an error when either cannot be read (a value longer than the buffer included).
  virtual Result<std::optional<std::u16string>> regQueryDefaultRaw(
      RegRoot root, const std::u16string& subkey) = 0;
  // The values `names` of root\subkey, read through one open of the key (64-bit view); a value
  // that is not there is left out. Nothing when the key does not exist; an error when it exists
  // but cannot be opened for reading or a value cannot be read.
  virtual Result<std::optional<RegValues>> regReadValues(
      RegRoot root, const std::u16string& subkey, const std::vector<std::u16string>& names) = 0;
  // Writes the value `name` of the existing key root\subkey (64-bit view); an error when the key
  // does not exist or cannot be written.
  virtual Error regWriteValue(RegRoot root, const std::u16string& subkey,
                              const std::u16string& name, const RegValue& value) = 0;
  // Deletes the value `name` of root\subkey (64-bit view); none when the key or the value does
  // not exist.
  virtual Error regDeleteValue(RegRoot root, const std::u16string& subkey,
                               const std::u16string& name) = 0;

 protected:
  ~Registry() = default;
};

}  // namespace qel

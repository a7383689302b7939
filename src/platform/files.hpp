// Files and their version resources. Paths are Windows paths in UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace qel {

struct FileAttributes {
  bool isDirectory = false;
  uint64_t size = 0;
  // Last-write time as a count of 100-ns ticks; only ever compared for equality.
  int64_t modifiedTime = 0;
};

// The root block of a version resource, field for field.
struct FixedFileInfo {
  uint32_t Signature = 0, StrucVersion = 0, FileVersionMS = 0, FileVersionLS = 0,
           ProductVersionMS = 0, ProductVersionLS = 0, FileFlagsMask = 0, FileFlags = 0, FileOS = 0,
           FileType = 0, FileSubtype = 0, FileDateMS = 0, FileDateLS = 0;
};

// An access-allowed entry of a file's access control list that applies to the file itself
// (entries that only pass on to children are left out).
struct AccessGrant {
  std::string sid;  // "S-1-5-32-545"
  uint32_t accessMask = 0;
  bool operator==(const AccessGrant&) const = default;
};

// Who owns a file and who is allowed what on it. Accounts are SIDs only: turning one into a name
// may ask a domain controller, and nothing here may wait for the network.
struct FileSecurity {
  std::string ownerSid;
  bool nullDacl = false;  // no access control list at all: everyone may do everything
  std::vector<AccessGrant> grants;
};

class Files {
 public:
  // Nothing when the path does not exist; an error when it cannot be inspected.
  virtual Result<std::optional<FileAttributes>> fileAttributes(const std::string& path) = 0;
  // Absolute against the current directory, lexically cleaned.
  virtual Result<std::string> absolutePath(const std::string& path) = 0;
  // The long form of an existing path (every 8.3 short element replaced by its long name).
  virtual Result<std::string> longPathName(const std::string& path) = 0;
  // Creates the directory and its missing parents; none when it exists afterwards.
  virtual Error createDirectories(const std::string& path) = 0;
  // Opens for append-only access (creating the file), writes `bytes` in one write and closes.
  // Refuses a target reached through a link or junction, or a file with extra hard links.
  virtual Error appendToFile(const std::string& path, const std::string& bytes) = 0;
  // Truncates an existing file to length 0 through its open handle when it is larger than
  // `limit` bytes; refuses links as appendToFile does. Answers whether it truncated.
  virtual Result<bool> truncateFileIfLarger(const std::string& path, uint64_t limit) = 0;
  // The owner and access-allowed entries of a file or directory.
  virtual Result<FileSecurity> fileSecurity(const std::string& path) = 0;
  // The root block of the file's version resource; nothing when the file has none.
  virtual Result<std::optional<FixedFileInfo>> readFixedFileInfo(const std::string& path) = 0;

 protected:
  ~Files() = default;
};

}  // namespace qel

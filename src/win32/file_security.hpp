// Who owns a file and whom its access list allows what (Files::fileSecurity).
#pragma once

#include <string>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace qel::win32 {

// The owner and the access-allowed entries that apply to the file or directory itself.
Result<FileSecurity> readFileSecurity(const std::string& path);

}  // namespace qel::win32

// Lexical Windows path handling: both "\" and "/" separate, results use "\". Nothing here
// touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// The volume prefix: "C:" or "\\server\share"; empty when there is none.
std::string_view volumeName(std::string_view path);

// Whether the path leaves the local volumes' namespace: a UNC path ("\\host\share", in either
// separator), a device or long-path prefix ("\\.\", "\\?\", "\\?\UNC\") or the object
// manager's own prefix ("\??\"). Opening such a path can reach another machine.
bool isNetworkOrDevicePath(std::string_view path);

// The shortest equivalent path: separators unified and collapsed, "." removed, ".." removed with
// the element before it ("..": dropped at the root), "." for an empty result.
std::string cleanPath(std::string_view path);

// The elements joined with "\" (empty elements skipped) and cleaned.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);

// Everything but the last element, cleaned; "." when there is no directory part.
std::string dirName(std::string_view path);
// The last element, trailing separators ignored; "\" for a root, "." for an empty path.
std::string baseName(std::string_view path);

}  // namespace qel

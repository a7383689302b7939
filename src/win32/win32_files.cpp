// File-system operations, including the careful open used for the shared log file.
#include <windows.h>

#include <vector>

#include "base/winpath.hpp"
#include "win32/handles.hpp"
#include "win32/plain_file.hpp"
#include "win32/wide.hpp"
#include "win32/win32_platform.hpp"

namespace qel {

using namespace win32;

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isExistingDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The directory that holds `path`'s last element, keeping a root's separator ("C:\", "\");
// empty when the path has no directory part.
std::wstring parentOf(std::wstring_view path) {
  while (path.size() > 1 && isSeparator(path.back()) && path[path.size() - 2] != L':') {
    path.remove_suffix(1);
  }
  size_t end = path.size();
  while (end > 0 && !isSeparator(path[end - 1])) --end;
  if (end == 0) return {};
  while (end > 1 && isSeparator(path[end - 1]) && !isSeparator(path[end - 2]) &&
         path[end - 2] != L':') {
    --end;
  }
  return std::wstring(path.substr(0, end));
}

// The last element of `path` (after its last separator); empty when the path ends in one.
std::wstring_view lastElementOf(std::wstring_view path) {
  size_t start = path.size();
  while (start > 0 && !isSeparator(path[start - 1])) --start;
  return path.substr(start);
}

// The shared log file: opened relative to its checked directory (see plain_file.hpp for why).
unique_hfile openPlainFile(const std::wstring& path, DWORD access, IfMissing ifMissing) {
  std::wstring directory = parentOf(path);
  if (directory.empty()) directory = L".";
  const unique_hfile checkedDirectory = openCheckedDirectory(directory.c_str());
  if (!checkedDirectory) return unique_hfile();
  return openPlainFileIn(checkedDirectory.get(), lastElementOf(path), access, ifMissing);
}

}  // namespace

std::optional<FileAttributes> Win32Platform::fileAttributes(const std::string& path) {
  Result<std::wstring> widePath = wideFromUtf8(path);
  if (!widePath.ok()) return std::nullopt;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(widePath.value.c_str(), GetFileExInfoStandard, &data)) {
    return std::nullopt;
  }
  FileAttributes attributes;
  attributes.isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  attributes.size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  attributes.modifiedTime = static_cast<int64_t>(
      (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime);
  return attributes;
}

std::optional<std::string> Win32Platform::absolutePath(const std::string& path) {
  Result<std::wstring> widePath = wideFromUtf8(path);
  if (!widePath.ok() || widePath.value.empty()) return std::nullopt;
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    // Answers the length without the NUL when the result fits, the size needed with the NUL
    // when it does not.
    const DWORD length = GetFullPathNameW(widePath.value.c_str(), static_cast<DWORD>(full.size()),
                                          full.data(), nullptr);
    if (length == 0) return std::nullopt;
    if (length < full.size()) {
      full.resize(length);
      return cleanPath(utf8FromWide(full));
    }
    full.resize(length);
  }
}

std::optional<std::string> Win32Platform::longPathName(const std::string& path) {
  Result<std::wstring> widePath = wideFromUtf8(path);
  if (!widePath.ok() || widePath.value.empty()) return std::nullopt;
  std::wstring longPath(MAX_PATH, L'\0');
  for (;;) {
    // Answers the length without the NUL when the result fits, the size needed with the NUL
    // when it does not.
    const DWORD length = GetLongPathNameW(widePath.value.c_str(), longPath.data(),
                                          static_cast<DWORD>(longPath.size()));
    if (length == 0) return std::nullopt;
    if (length < longPath.size()) {
      longPath.resize(length);
      return utf8FromWide(longPath);
    }
    longPath.resize(length);
  }
}

bool Win32Platform::createDirectories(const std::string& path) {
  Result<std::wstring> widePath = wideFromUtf8(path);
  if (!widePath.ok() || widePath.value.empty()) return false;

  // Walk up to the nearest existing directory, then create the missing ones top-down. A failed
  // creation is not final: another process may have created the same directory meanwhile.
  std::vector<std::wstring> missing;
  for (std::wstring current = widePath.value; !current.empty() && !isExistingDirectory(current);) {
    missing.push_back(current);
    std::wstring parent = parentOf(current);
    if (parent.size() >= current.size()) break;
    current = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    CreateDirectoryW(it->c_str(), nullptr);
  }
  return isExistingDirectory(widePath.value);
}

bool Win32Platform::appendToFile(const std::string& path, const std::string& bytes) {
  Result<std::wstring> widePath = wideFromUtf8(path);
  if (!widePath.ok()) return false;
  // Append-only access (no FILE_WRITE_DATA): the system places every write at the end of file
  // atomically, so lines written at once by several processes never interleave inside a line.
  unique_hfile file = openPlainFile(widePath.value, FILE_APPEND_DATA, IfMissing::Create);
  if (!file) return false;
  DWORD written = 0;
  return WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

bool Win32Platform::truncateFileIfLarger(const std::string& path, uint64_t limit) {
  Result<std::wstring> widePath = wideFromUtf8(path);
  if (!widePath.ok()) return false;
  unique_hfile file = openPlainFile(widePath.value, GENERIC_WRITE, IfMissing::Fail);
  if (!file) return false;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size) || static_cast<uint64_t>(size.QuadPart) <= limit) {
    return false;
  }
  LARGE_INTEGER start{};
  return SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) && SetEndOfFile(file.get());
}

}  // namespace qel

// File-system operations, including the careful open used for the shared log file.
#include <windows.h>

#include <vector>

#include "handles.hpp"
#include "wide.hpp"
#include "win32_platform.hpp"
#include "winpath.hpp"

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

// The log file lives in a directory under ProgramData that ordinary users can create before the
// service does, and the service writes to it as LocalSystem. A user who controls that directory
// could make the service write (or truncate) a file elsewhere by planting a junction for the
// directory, a symbolic link or junction in place of the file, or a hard link to another file.
// So the file is opened without following a reparse point in its last element, and the object
// actually opened is checked through its handle before any byte is written; the directory is
// checked before the open so that nothing is created through a junction, and it stays open,
// without delete sharing, until the file is open: nobody can rename it away and plant a junction
// in its place between the check and the open. Every later operation goes through the file's
// handle, so the object checked is the object changed.
unique_hfile openPlainDirectory(const std::wstring& directory) {
  const DWORD attributes = GetFileAttributesW(directory.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return unique_hfile();
  }
  unique_hfile handle(CreateFileW(directory.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
  if (!handle) return handle;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return unique_hfile();
  }
  return handle;
}

unique_hfile openPlainFile(const std::wstring& path, DWORD access, DWORD disposition) {
  std::wstring directory = parentOf(path);
  if (directory.empty()) directory = L".";
  const unique_hfile pinnedDirectory = openPlainDirectory(directory);
  if (!pinnedDirectory) return unique_hfile();

  unique_hfile file(CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
  if (!file) return file;

  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return unique_hfile();
  constexpr DWORD kRefused = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
  if ((info.dwFileAttributes & kRefused) != 0 || info.nNumberOfLinks > 1) return unique_hfile();
  return file;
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
  unique_hfile file = openPlainFile(widePath.value, FILE_APPEND_DATA, OPEN_ALWAYS);
  if (!file) return false;
  DWORD written = 0;
  return WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

bool Win32Platform::truncateFileIfLarger(const std::string& path, uint64_t limit) {
  Result<std::wstring> widePath = wideFromUtf8(path);
  if (!widePath.ok()) return false;
  unique_hfile file = openPlainFile(widePath.value, GENERIC_WRITE, OPEN_EXISTING);
  if (!file) return false;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size) || static_cast<uint64_t>(size.QuadPart) <= limit) {
    return false;
  }
  LARGE_INTEGER start{};
  return SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) && SetEndOfFile(file.get());
}

}  // namespace qel
